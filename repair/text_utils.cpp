#include "repair/text_utils.h"

#include <cstring>

namespace {

uint8_t byte_at(const std::string& text, uint64_t i) { return uint8_t(text[i]); }

// True when the three bytes b0 b1 b2 start at `i` and fit in the text.
bool has_three(const std::string& text, uint64_t i, uint8_t b0, uint8_t b1, uint8_t b2) {
  return i + 3 <= text.size() && byte_at(text, i) == b0 && byte_at(text, i + 1) == b1 &&
         byte_at(text, i + 2) == b2;
}

bool in_set(char c, const char* set) {
  if (c == '\0') return true;
  return set != nullptr && std::strchr(set, c) != nullptr;
}

// Quotation marks of the double-quote phase: '"', U+201C or U+201D. The
// length of the mark at `i`, or 0.
uint64_t double_mark_at(const std::string& text, uint64_t i) {
  if (text[i] == '"') return 1;
  if (has_three(text, i, 0xE2, 0x80, 0x9C) || has_three(text, i, 0xE2, 0x80, 0x9D)) return 3;
  return 0;
}

// Opening marks of the single-quote phase: an apostrophe or U+2018.
uint64_t single_open_at(const std::string& text, uint64_t i) {
  if (text[i] == '\'') return 1;
  if (has_three(text, i, 0xE2, 0x80, 0x98)) return 3;
  return 0;
}

// Closing marks of the single-quote phase: an apostrophe or U+2019.
uint64_t single_close_at(const std::string& text, uint64_t i) {
  if (text[i] == '\'') return 1;
  if (has_three(text, i, 0xE2, 0x80, 0x99)) return 3;
  return 0;
}

void double_quoted_spans(const std::string& text, std::vector<std::string>& spans) {
  const uint64_t n = text.size();
  uint64_t i = 0;
  while (i < n) {
    uint64_t open = double_mark_at(text, i);
    if (open == 0) {
      ++i;
      continue;
    }
    uint64_t start = i + open;
    if (start >= n) return;
    uint64_t close_at = start, close = 0;
    while (close_at < n && (close = double_mark_at(text, close_at)) == 0) ++close_at;
    // No closing mark, or an empty pair: no further double-quoted span.
    if (close_at >= n || close_at == start) return;
    spans.push_back(text.substr(start, close_at - start));
    i = close_at + close;
  }
}

void single_quoted_spans(const std::string& text, std::vector<std::string>& spans) {
  const uint64_t n = text.size();
  // next_close[i]: the first closing mark at or after i (n when none). An
  // abandoned opening resumes the scan just after itself, so without this
  // table a run of openings before one far closing mark would rescan the
  // same bytes once per opening.
  std::vector<uint64_t> next_close(n + 1, n);
  for (uint64_t i = n; i-- > 0;) next_close[i] = single_close_at(text, i) ? i : next_close[i + 1];

  uint64_t i = 0;
  while (i < n) {
    uint64_t open = single_open_at(text, i);
    if (open == 0 || (i > 0 && is_ascii_letter(text[i - 1]))) {
      ++i;
      continue;
    }
    uint64_t start = i + open;
    if (start >= n) return;
    uint64_t close_at = next_close[start];
    if (close_at >= n) return;
    uint64_t after = close_at + single_close_at(text, close_at);
    if (close_at == start || (after < n && is_ascii_letter(text[after]))) {
      i = start;  // abandoned: resume just after the opening mark
      continue;
    }
    spans.push_back(text.substr(start, close_at - start));
    i = after;
  }
}

// Length of the separator at `i` when the byte there is no word byte of
// tokenize_with_offsets: 2 for C2 A0..BF, 3 for E2 80/81 xx, 1 for other
// bytes; 0 for a word byte.
uint64_t separator_length(const std::string& text, uint64_t i) {
  uint8_t c = byte_at(text, i);
  if (c < 0x80) return is_ascii_letter(char(c)) || is_ascii_digit(char(c)) ? 0 : 1;
  if (c == 0xC2 && i + 1 < text.size()) {
    uint8_t next = byte_at(text, i + 1);
    if (next >= 0xA0 && next <= 0xBF) return 2;
  }
  if (c == 0xE2 && i + 2 < text.size()) {
    uint8_t next = byte_at(text, i + 1);
    if (next == 0x80 || next == 0x81) return 3;
  }
  return 0;
}

bool is_token_byte(const std::string& text, uint64_t i) {
  return i < text.size() && separator_length(text, i) == 0;
}

}  // namespace

std::string trim_chars(const std::string& text, const char* set) {
  uint64_t begin = 0, end = text.size();
  while (begin < end && in_set(text[begin], set)) ++begin;
  while (end > begin && in_set(text[end - 1], set)) --end;
  return text.substr(begin, end - begin);
}

std::string to_lower_copy(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::vector<std::string> extract_quoted_spans(const std::string& utterance) {
  std::vector<std::string> spans;
  double_quoted_spans(utterance, spans);
  single_quoted_spans(utterance, spans);
  return spans;
}

std::vector<Token> tokenize_with_offsets(const std::string& text) {
  std::vector<Token> tokens;
  const uint64_t n = text.size();
  uint64_t i = 0;
  while (i < n) {
    uint64_t skip = separator_length(text, i);
    if (skip > 0) {
      i += skip;
      continue;
    }
    uint64_t j = i;
    while (j < n) {
      if (is_token_byte(text, j)) {
        ++j;
      } else if (text[j] == '\'' && is_token_byte(text, j + 1)) {
        ++j;
      } else if (has_three(text, j, 0xE2, 0x80, 0x99) && is_token_byte(text, j + 3)) {
        j += 3;
      } else {
        break;
      }
    }
    tokens.push_back(Token{text.substr(i, j - i), i, j});
    i = j;
  }
  return tokens;
}

std::vector<std::string> split_whitespace(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '\'' || uint8_t(c) >= 0x80) {
      word.push_back(c);
    } else {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

void push_identifier_word(std::string& word, std::vector<std::string>& out) {
  static const char* const kStopWords[] = {"get", "set", "the", "and", "for", "with"};
  bool keep = word.size() > 2;
  for (const char* stop : kStopWords)
    if (word == stop) keep = false;
  if (keep) out.push_back(word);
  word.clear();
}

std::vector<std::string> split_identifier_words(const std::string& identifier) {
  std::vector<std::string> out;
  std::string word;
  for (char c : identifier) {
    if ((c >= 'a' && c <= 'z') || is_ascii_digit(c)) {
      word.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      // The word holds only lower-case letters and digits, so a capital
      // after a letter starts a new word and one after a digit does not.
      if (!word.empty() && word.back() >= 'a' && word.back() <= 'z')
        push_identifier_word(word, out);
      word.push_back(ascii_lower(c));
    } else {
      push_identifier_word(word, out);
    }
  }
  push_identifier_word(word, out);
  return out;
}
