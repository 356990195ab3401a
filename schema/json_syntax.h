// Byte-at-a-time recogniser of one compact JSON value (no whitespace between
// tokens). The decoder runs it over each call's arguments object and reads
// its lexical and structural states to tell keys, values and separators
// apart, so the numeric values of those states are fixed.
#pragma once

#include <cstdint>
#include <string>

// `lexical` values.
enum JsonLexical : int32_t {
  kLexBetween = 0,    // between tokens
  kLexString = 1,     // inside a string
  kLexEscape = 2,     // right after a backslash in a string
  kLexUnicode = 3,    // inside the four hex digits of \u
  kLexNumber = 4,     // inside a number
  kLexLiteral = 5,    // inside true, false or null
};

// `structural` values: what may come next between tokens.
enum JsonStructural : int32_t {
  kExpectValue = 0,          // a value
  kExpectKeyOrClose = 1,     // a key or '}'
  kExpectColon = 2,          // ':'
  kExpectCommaOrBrace = 3,   // ',' or '}'
  kExpectCommaOrBracket = 4, // ',' or ']'
};

struct JsonSyntaxState {
  std::string stack;            // 'a' or 'o' per open container, innermost last
  int32_t lexical = kLexBetween;
  int32_t structural = kExpectValue;
  int32_t number_state = 1;     // position in the number grammar (0..7)
  int32_t hex_left = 0;         // hex digits still due in a \u escape
  const char* literal = "";     // "true", "false" or "null" while lexical is 5
  int32_t literal_pos = 0;      // next byte of `literal` to match
  uint8_t in_key = 0;           // the string being read is an object key
  uint8_t done = 0;             // the top-level value is complete
  // 1 while the innermost container's last byte was its opening bracket, so
  // that ']' / '}' may close it empty; 0 once anything else was read in it.
  uint8_t just_opened = 0;
};

// The number grammar alone, over `JsonSyntaxState::number_state`: 1 when
// `byte` continues the number (the state is advanced), 0 when the number
// ends before it, -1 when it is refused.
int32_t json_number_step(int32_t& number_state, uint8_t byte);
// Whether a number may end in this state (it is a whole number so far).
bool json_number_may_end(int32_t number_state);

// 1 when `byte` continues a compact JSON value (the state is advanced), 0
// when it is refused (the state may be partly advanced; callers feed copies).
bool json_syntax_accept_char(JsonSyntaxState& state, uint8_t byte);
