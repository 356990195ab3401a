/*
 * Turns the raw bytes of a JSON string or number into decoded text, one byte per call, keeping
 * whatever is unfinished in the DecoderState between calls. track_value_char compares the lexical
 * states around the byte to restart, extend or close the text, and passes bytes inside a string to
 * unescape_value_char. Bytes must come in order, since later ones complete a half-read escape or a
 * waiting high surrogate.
 */
#include "schema/value_text.h"

#include <string>

#include "runtime/json/json_value.h"

namespace {

bool is_continuation(uint8_t c) { return c >= 0x80 && c <= 0xBF; }

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void flush_pending_surrogate(DecoderState& s) {
  if (s.pending_high_surrogate != 0) {
    append_utf8(s.value_text, s.pending_high_surrogate);
    s.pending_high_surrogate = 0;
  }
}

}  // namespace

int32_t unescape_value_char(DecoderState& s, uint8_t c) {
  if (s.escape_state == 0) {
    if (c == '\\') {
      s.escape_state = 1;
      return 0;
    }
    flush_pending_surrogate(s);
    s.value_text.push_back(static_cast<char>(c));
    return 1;
  }
  if (s.escape_state == 1) {
    s.escape_state = 0;
    if (c == 'u') {
      // States 2 to 5 stand for zero to three hex digits read. A waiting surrogate is not flushed
      // yet, because this escape may be its low half.
      s.escape_state = 2;
      s.hex_digits.clear();
      return 0;
    }
    flush_pending_surrogate(s);
    char out;
    switch (c) {
      case 'b': out = 0x08; break;
      case 'f': out = 0x0C; break;
      case 'n': out = 0x0A; break;
      case 'r': out = 0x0D; break;
      case 't': out = 0x09; break;
      default: out = static_cast<char>(c); break;
    }
    s.value_text.push_back(out);
    return 1;
  }
  // Inside \u.
  if (hex_value(c) < 0) {
    s.escape_state = 0;
    s.hex_digits.clear();
    s.pending_high_surrogate = 0;
    return 0;
  }
  s.hex_digits.push_back(static_cast<char>(c));
  if (s.hex_digits.size() < 4) {
    ++s.escape_state;
    return 0;
  }
  uint32_t v = 0;
  for (char h : s.hex_digits) v = v * 16 + static_cast<uint32_t>(hex_value(static_cast<uint8_t>(h)));
  s.escape_state = 0;
  s.hex_digits.clear();
  if (v >= 0xD800 && v <= 0xDBFF) {
    flush_pending_surrogate(s);
    s.pending_high_surrogate = v;
    return 0;
  }
  if (v >= 0xDC00 && v <= 0xDFFF && s.pending_high_surrogate != 0) {
    v = 0x10000 + ((s.pending_high_surrogate - 0xD800) << 10) + (v - 0xDC00);
    s.pending_high_surrogate = 0;
  } else {
    flush_pending_surrogate(s);
  }
  append_utf8(s.value_text, v);
  return 1;
}

void track_value_char(DecoderState& s, int32_t lexical_before, uint8_t c) {
  s.settled = 1;
  int32_t lexical_now = s.json.lexical;
  size_t before = s.value_text.size();
  if (lexical_before == kLexBetween) {
    if (lexical_now == kLexNumber) {
      s.value_text.assign(1, static_cast<char>(c));
      s.pattern_cursors.clear();
      // The old text is gone, so counting restarts at its first byte; a stale longer length would
      // skip the new digit.
      before = 0;
    } else if (lexical_now == kLexString) {
      s.value_text.clear();
      s.pattern_cursors.clear();
      s.escape_state = 0;
      s.hex_digits.clear();
      s.pending_high_surrogate = 0;
      s.code_points = 0;
      before = 0;
    }
  } else if (lexical_before == kLexNumber) {
    if (lexical_now == kLexNumber) s.value_text.push_back(static_cast<char>(c));
  } else if (lexical_before == kLexString || lexical_before == kLexEscape ||
             lexical_before == kLexUnicode) {
    if (lexical_now != kLexBetween) {
      s.settled = unescape_value_char(s, c);
    } else {
      // The closing quote adds nothing itself.
      flush_pending_surrogate(s);
    }
  }
  if (lexical_before == kLexBetween && lexical_now == kLexNumber) s.code_points = 0;
  for (size_t i = before; i < s.value_text.size(); ++i) {
    // Only lead bytes count, so a raw two-byte character adds one at its first byte and none at
    // its second.
    if (!is_continuation(static_cast<uint8_t>(s.value_text[i]))) ++s.code_points;
  }
}
