/*
 * Recognises compact JSON one byte at a time by moving a small state machine forward. The lexical
 * state picks the branch inside a token; between tokens the structural state decides what may
 * follow, and the stack of 'a' and 'o' says which container a finished value falls back into.
 * Strings used as values, numbers, literals and closed containers all end through one helper,
 * which sets the next expectation or marks the whole value done. The number grammar stands apart
 * from the rest of the state, so it can be stepped by itself.
 */
#include "schema/json_syntax.h"

namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

bool is_hex(uint8_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A value (scalar or container) has just been completed.
void complete_value(JsonSyntaxState& s) {
  s.lexical = kLexBetween;
  // A closing bracket is popped before this call, so the top of the stack is the container around
  // the finished value; an empty stack means the top-level value itself has ended.
  if (s.stack.empty()) {
    s.done = 1;
    return;
  }
  s.structural = s.stack.back() == 'o' ? kExpectCommaOrBrace : kExpectCommaOrBracket;
}

}  // namespace

// The sign and first digit of a number are normally taken by the between-tokens code, which enters
// here at state 0, 1 or 2. For -0.5e+3 the states are 0 after '-', then 2, 3, 4, 5, 6 and 7.
// States 0, 3, 5 and 6 still need a digit, so there an unfit byte is refused with -1 instead of
// ending the number with 0.
int32_t json_number_step(int32_t& number_state, uint8_t c) {
  bool digit = is_digit(c);
  bool dot = c == '.';
  bool exp = c == 'e' || c == 'E';
  bool sign = c == '+' || c == '-';
  switch (number_state) {
    case 0:
      if (c == '0') { number_state = 2; return 1; }
      if (digit) { number_state = 1; return 1; }
      return -1;
    case 1:
      if (digit) return 1;
      if (dot) { number_state = 3; return 1; }
      if (exp) { number_state = 5; return 1; }
      return 0;
    case 2:
      // A digit after a leading zero is an error, not the end of the number: 01 is refused, while
      // 0 followed by ',' ends normally.
      if (digit) return -1;
      if (dot) { number_state = 3; return 1; }
      if (exp) { number_state = 5; return 1; }
      return 0;
    case 3:
      if (digit) { number_state = 4; return 1; }
      return -1;
    case 4:
      if (digit) return 1;
      if (exp) { number_state = 5; return 1; }
      return 0;
    case 5:
      if (digit) { number_state = 7; return 1; }
      if (sign) { number_state = 6; return 1; }
      return -1;
    case 6:
      if (digit) { number_state = 7; return 1; }
      return -1;
    case 7:
      if (digit) return 1;
      return 0;
    default:
      return -1;
  }
}

bool json_number_may_end(int32_t number_state) {
  return number_state == 1 || number_state == 2 || number_state == 4 || number_state == 7;
}

namespace {

bool accept_between_tokens(JsonSyntaxState& s, uint8_t c) {
  // The flag is read before it is cleared, because it must hold for just the one byte after an
  // opening bracket. In [] the ']' still sees it set; in [1,] the comma has cleared it, so the ']'
  // is refused although a value is expected in both cases.
  bool opened = s.just_opened != 0;
  s.just_opened = 0;
  switch (s.structural) {
    case kExpectValue:
      if (c == '"') { s.lexical = kLexString; s.in_key = 0; return true; }
      if (c == '-') { s.lexical = kLexNumber; s.number_state = 0; return true; }
      if (c == '0') { s.lexical = kLexNumber; s.number_state = 2; return true; }
      if (c >= '1' && c <= '9') { s.lexical = kLexNumber; s.number_state = 1; return true; }
      if (c == 't' || c == 'f' || c == 'n') {
        s.literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
        s.literal_pos = 1;
        s.lexical = kLexLiteral;
        return true;
      }
      if (c == '[') { s.stack.push_back('a'); s.structural = kExpectValue; s.just_opened = 1; return true; }
      if (c == '{') { s.stack.push_back('o'); s.structural = kExpectKeyOrClose; s.just_opened = 1; return true; }
      if (c == ']' && opened && !s.stack.empty() && s.stack.back() == 'a') {
        s.stack.pop_back();
        complete_value(s);
        return true;
      }
      return false;
    case kExpectKeyOrClose:
      if (c == '"') { s.lexical = kLexString; s.in_key = 1; return true; }
      if (c == '}' && opened && !s.stack.empty() && s.stack.back() == 'o') {
        s.stack.pop_back();
        complete_value(s);
        return true;
      }
      return false;
    case kExpectColon:
      if (c == ':') { s.structural = kExpectValue; return true; }
      return false;
    case kExpectCommaOrBrace:
      // Returning to the key state with the flag cleared leaves a quote as the one acceptable
      // byte, so {"a":1,} is refused.
      if (c == ',') { s.structural = kExpectKeyOrClose; return true; }
      if (c == '}' && !s.stack.empty() && s.stack.back() == 'o') {
        s.stack.pop_back();
        complete_value(s);
        return true;
      }
      return false;
    case kExpectCommaOrBracket:
      if (c == ',') { s.structural = kExpectValue; return true; }
      if (c == ']' && !s.stack.empty() && s.stack.back() == 'a') {
        s.stack.pop_back();
        complete_value(s);
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

bool json_syntax_accept_char(JsonSyntaxState& s, uint8_t c) {
  // Once the top-level value is complete nothing more is taken, not even a blank.
  if (s.done) return false;
  switch (s.lexical) {
    case kLexString:
      if (c == '"') {
        s.lexical = kLexBetween;
        if (s.in_key) {
          s.in_key = 0;
          s.structural = kExpectColon;
        } else {
          complete_value(s);
        }
        return true;
      }
      if (c == '\\') { s.lexical = kLexEscape; return true; }
      // Raw control bytes below 0x20 are refused inside strings. Bytes from 0x80 up pass one by
      // one, with no check that they form valid UTF-8.
      return c >= 0x20;
    case kLexEscape:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '"': case '/': case '\\':
          s.lexical = kLexString;
          return true;
        case 'u':
          s.lexical = kLexUnicode;
          s.hex_left = 4;
          return true;
        default:
          return false;
      }
    case kLexUnicode:
      if (!is_hex(c)) return false;
      // The count starts at 4, so the fourth hex digit brings it to 0 and the string resumes.
      if (--s.hex_left <= 0) {
        s.hex_left = 0;
        s.lexical = kLexString;
      }
      return true;
    case kLexNumber: {
      int step = json_number_step(s.number_state, c);
      if (step < 0) return false;
      if (step > 0) return true;
      // A number has no closing byte of its own. In [12, the ',' yields step 0, the number is
      // completed, the array then expects ',' or ']', and the same ',' is taken as the separator.
      complete_value(s);
      // The byte that ended the number is read again between tokens; a
      // finished top-level number admits nothing after it.
      if (s.done) return false;
      return accept_between_tokens(s, c);
    }
    case kLexLiteral: {
      const char* lit = s.literal ? s.literal : "";
      // The terminator is tested first so that a NUL input byte cannot match the end of the
      // literal and push the position past it.
      if (lit[s.literal_pos] == '\0' || static_cast<uint8_t>(lit[s.literal_pos]) != c) return false;
      ++s.literal_pos;
      if (lit[s.literal_pos] == '\0') complete_value(s);
      return true;
    }
    case kLexBetween:
      return accept_between_tokens(s, c);
    default:
      return false;
  }
}
