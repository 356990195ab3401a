// The call-list acceptor: decides, one output byte at a time, whether what
// the model has written can still become a compact call list
// [{"name":"T","arguments":{...}},...] that names a declared tool, whose
// arguments satisfy its schema, and that repeats no earlier call of the list.
#pragma once

#include <cstdint>

#include "runtime/json/json_value.h"
#include "schema/decoder_state.h"
#include "schema/schema_node.h"

// Most counted items (strings, literals, objects) an array of the arguments
// may hold, and most equal counted items in a row: the ',' that would start
// one more is refused, which stops a model that loops on one item.
constexpr int32_t kArrayMaxCounted = 64;
constexpr int32_t kArrayMaxEqualRun = 7;

// Most containers the arguments object may have open at once, itself
// included. The call list adds two levels (the list and the call object), and
// the whole list must stay within the JSON parser's nesting limit so that the
// decoded text can be read back.
constexpr size_t kArgumentsMaxDepth = static_cast<size_t>(kJsonMaxDepth) - 2;

// Whether the current call may name `tool`: it is among the allowed names
// (when the turn set any), and it is not a tool that takes only the empty
// arguments object and was already called in this list.
bool tool_callable(const DecoderState& state, const CompiledTool& tool);

// true when the byte is accepted and the state advanced; false when it is
// refused (the state may then be partly advanced: callers feed a copy).
bool accept_call_char(DecoderState& state, uint8_t byte);
