// The two members of a decoded call that the repair reads: each is the
// first member with its key, and counts only with the right kind of value.
#pragma once

#include "runtime/json/json_value.h"

// The call's "name" member when it holds a string, else null.
inline const JsonMember* call_name(const JsonValue& call) {
  const JsonMember* m = call.kind == kJsonObject ? find_json_member(call, "name") : nullptr;
  return m && m->value.kind == kJsonString ? m : nullptr;
}
inline JsonMember* call_name(JsonValue& call) {
  return const_cast<JsonMember*>(call_name(static_cast<const JsonValue&>(call)));
}

// The call's "arguments" object, else null.
inline const JsonValue* call_arguments(const JsonValue& call) {
  const JsonMember* m = call.kind == kJsonObject ? find_json_member(call, "arguments") : nullptr;
  return m && m->value.kind == kJsonObject ? &m->value : nullptr;
}
inline JsonValue* call_arguments(JsonValue& call) {
  return const_cast<JsonValue*>(call_arguments(static_cast<const JsonValue&>(call)));
}
