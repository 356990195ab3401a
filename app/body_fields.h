// Readers of the fields of a request body. They look a key up by its
// quoted text anywhere in the body (inside strings and nested objects too)
// and do not parse the rest, so a body that is not quite JSON still gives
// what it plainly holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The position of the value after the first occurrence of "key" that a ':'
// follows (blanks skipped on both sides), or none when the key is absent.
// The body's length when only blanks, or nothing, follow the ':'.
std::optional<uint64_t> find_body_field(const std::string& body, const std::string& key);

// The key's string value with its escapes decoded as JSON decodes them
// (\u escapes included); the empty string when the key is absent or its
// value is not a string. An unterminated string gives what it holds.
std::string read_body_field_string(const std::string& body, const std::string& key);

// The key's value as written: a bracketed value through its closing
// bracket (strings skipped), anything else up to the next ',' or '}'.
std::string read_body_field_raw(const std::string& body, const std::string& key);
