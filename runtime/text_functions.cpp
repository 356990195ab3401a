/*
 * String helpers that hold no state between calls and leave their arguments as they are. Turning
 * ids into text takes two steps, because one space marker may be spread over several byte pieces,
 * and the negation test searches a lower-cased copy.
 */
#include "runtime/text_functions.h"

#include <cstdio>
#include <cstring>

#include "engine/model/vocabulary.h"
#include "repair/call_exclusion.h"
#include "repair/text_utils.h"
#include "repair/word_lists.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string trim_whitespace(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  // For all-blank input begin has reached end, so the length is 0 and the result empty.
  return text.substr(begin, end - begin);
}

std::string detokenize(const Vocabulary& vocab, const std::vector<int32_t>& ids) {
  std::string joined;
  for (int32_t id : ids) {
    if (id < 0 || size_t(id) >= vocab.pieces.size()) continue;
    const uint8_t type = vocab.types[size_t(id)];
    if (type == kPieceByte)
      joined.push_back(char(uint8_t(vocab.byte_values[size_t(id)])));
    else if (type != kPieceControl && type != kPieceControl2)
      joined += vocab.pieces[size_t(id)];
  }
  std::string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    // compare stops at the end of the string, so a marker cut off there is unequal and its bytes
    // are copied singly.
    if (joined.compare(i, 3, "\xE2\x96\x81") == 0) {
      out.push_back(' ');
      i += 3;
    } else {
      out.push_back(joined[i++]);
    }
  }
  if (vocab.add_dummy_prefix && !out.empty() && out[0] == ' ') out.erase(0, 1);
  return out;
}

std::string escape_json_string(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // Without the cast a signed char such as 0xC3 would be negative, count as a control byte
        // and break UTF-8 text.
        if (uint8_t(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", unsigned(uint8_t(c)));
          out += code;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

bool detect_negation(const std::string& text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  for (const char* cue : turn_negation_cues) {
    const size_t length = std::strlen(cue);
    for (size_t at = lowered.find(cue); at != std::string::npos; at = lowered.find(cue, at)) {
      at += length;
      while (at < lowered.size() && lowered[at] == ' ') ++at;
      // A cancelled cue does not end the test: after "don't worry" the search goes on behind the
      // spaces, and a later cue can still decide.
      if (!is_idiom_after_negation(lowered, at)) return true;
    }
  }
  return false;
}
