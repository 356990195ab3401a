// The JSON value type shared by the runtime, the schema compiler and the
// repair: a recursive-descent parser over bytes that never throws, and a
// compact writer. Numbers and booleans keep the text they were written with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum JsonKind : uint32_t {
  kJsonInvalid = 0,
  kJsonNull = 1,
  kJsonBool = 2,
  kJsonNumber = 3,
  kJsonString = 4,
  kJsonArray = 5,
  kJsonObject = 6,
};

struct JsonMember;

struct JsonValue {
  JsonKind kind = kJsonInvalid;
  std::string text;               // string bytes (decoded), or a literal as written
  std::vector<JsonValue> items;   // array elements in order
  std::vector<JsonMember> members;  // object members in order, duplicates kept

  JsonValue() = default;
  JsonValue(const JsonValue&) = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() = default;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// State of one parse. `text` bounds every read by its length.
struct JsonCursor {
  const std::string* text = nullptr;
  uint64_t position = 0;
  int32_t depth = 0;
};

constexpr int32_t kJsonMaxDepth = 64;

JsonValue parse_json_value(JsonCursor& cursor);
JsonValue parse_json_object(JsonCursor& cursor);
JsonValue parse_json_array(JsonCursor& cursor);

// Parses the whole text as one value: trailing whitespace is allowed, any
// other trailing byte makes the result invalid.
JsonValue parse_json_text(const std::string& text);

std::string decode_json_string(const std::string& text, uint64_t quote_position);
bool match_literal(JsonCursor& cursor, const char* literal);
int32_t parse_hex4(const std::string& text, uint64_t position);
void append_utf8(std::string& out, uint32_t code_point);

void write_json(std::string& out, const JsonValue& value);
void write_json_string(std::string& out, const std::string& bytes);

void destroy_json_value(JsonValue& value);
void destroy_json_member(JsonMember& member);
void destroy_json_members(std::vector<JsonMember>& members);
void destroy_json_items(std::vector<JsonValue>& items);
void move_assign_json_value(JsonValue& target, JsonValue& source);
void move_assign_json_members(std::vector<JsonMember>& target, std::vector<JsonMember>& source);

// The first member whose key equals `key` byte for byte, or null.
const JsonMember* find_json_member(const JsonValue& object, const std::string& key);
JsonMember* find_json_member(JsonValue& object, const std::string& key);
