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

constexpr uint32_t kHighFirst = 0xD800, kHighLast = 0xDBFF, kLowFirst = 0xDC00, kLowLast = 0xDFFF;
constexpr uint32_t kLastCodePoint = 0x10FFFF;

uint32_t combine_surrogates(uint32_t high, uint32_t low) {
  return 0x10000 + ((high - kHighFirst) << 10) + (low - kLowFirst);
}

void add_outcome(EscapeOutcome* out, size_t& n, uint8_t has_lead, uint32_t lead, uint32_t first, uint32_t last) {
  if (first > last || n == kMaxEscapeOutcomes) return;
  out[n++] = {has_lead, lead, first, last};
}

size_t utf8_length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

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
      flush_pending_surrogate(s);
    }
  }
  if (lexical_before == kLexBetween && lexical_now == kLexNumber) s.code_points = 0;
  for (size_t i = before; i < s.value_text.size(); ++i) {
    if (!is_continuation(static_cast<uint8_t>(s.value_text[i]))) ++s.code_points;
  }
}

size_t open_escape_outcomes(const DecoderState& s, EscapeOutcome out[kMaxEscapeOutcomes]) {
  size_t n = 0;
  const uint32_t p = s.pending_high_surrogate;
  if (s.escape_state == 0) {
    // A high surrogate waits: alone, or joined by a low one.
    if (p != 0) {
      add_outcome(out, n, 0, 0, p, p);
      add_outcome(out, n, 0, 0, combine_surrogates(p, kLowFirst), combine_surrogates(p, kLowLast));
    }
    return n;
  }
  // After the backslash every escape can still be \u, whose four digits
  // reach every value the simple escapes give; inside \u the digits so far
  // fix the leading hex places.
  uint32_t first = 0, last = 0xFFFF;
  if (s.escape_state >= 2) {
    const size_t k = s.hex_digits.size() < 4 ? s.hex_digits.size() : 3;
    uint32_t fixed = 0;
    for (size_t i = 0; i < k; ++i) {
      fixed = fixed * 16 + static_cast<uint32_t>(hex_value(static_cast<uint8_t>(s.hex_digits[i])));
    }
    const uint32_t span = 1u << (4 * (4 - k));
    first = fixed * span;
    last = first + span - 1;
  }
  const uint32_t high_first = first > kHighFirst ? first : kHighFirst;
  const uint32_t high_last = last < kHighLast ? last : kHighLast;
  const bool highs = high_first <= high_last;
  if (p == 0) {
    // The value itself (a high surrogate left alone included), or a high
    // surrogate joined by any low one.
    add_outcome(out, n, 0, 0, first, last);
    if (highs) {
      add_outcome(out, n, 0, 0, combine_surrogates(high_first, kLowFirst), combine_surrogates(high_last, kLowLast));
    }
    return n;
  }
  // A low surrogate joins the waiting one; any other value first adds the
  // waiting one by itself.
  const uint32_t low_first = first > kLowFirst ? first : kLowFirst;
  const uint32_t low_last = last < kLowLast ? last : kLowLast;
  if (low_first <= low_last) {
    add_outcome(out, n, 0, 0, combine_surrogates(p, low_first), combine_surrogates(p, low_last));
  }
  add_outcome(out, n, 1, p, first, last < kLowFirst - 1 ? last : kLowFirst - 1);
  add_outcome(out, n, 1, p, first > kLowLast + 1 ? first : kLowLast + 1, last);
  if (highs) {
    add_outcome(out, n, 1, p, combine_surrogates(high_first, kLowFirst), combine_surrogates(high_last, kLowLast));
  }
  return n;
}

size_t read_appended_code_point(const std::string& text, size_t offset, uint32_t& cp) {
  if (offset >= text.size()) return 0;
  const uint8_t b = static_cast<uint8_t>(text[offset]);
  size_t len;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (text.size() - offset < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    const uint8_t c = static_cast<uint8_t>(text[offset + k]);
    if (!is_continuation(c)) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (utf8_length(cp) != len || cp > kLastCodePoint) return 0;
  return len;
}

bool outcome_continues_into(const std::string& text, const EscapeOutcome& o, const std::string& target) {
  if (target.size() <= text.size() || target.compare(0, text.size(), text) != 0) return false;
  size_t at = text.size();
  uint32_t cp = 0;
  if (o.has_lead) {
    const size_t used = read_appended_code_point(target, at, cp);
    if (used == 0 || cp != o.lead) return false;
    at += used;
  }
  return read_appended_code_point(target, at, cp) != 0 && cp >= o.first && cp <= o.last;
}

void append_escape_outcome(std::string& text, const EscapeOutcome& o, uint32_t cp) {
  if (o.has_lead) append_utf8(text, o.lead);
  append_utf8(text, cp);
}
