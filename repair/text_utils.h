// Small text operations shared by the repair passes: ASCII letter tests and
// lower-casing, trimming, the quoted spans of an utterance, and four ways of
// cutting text into words. Everything works on bytes (lengths and offsets
// count bytes), returns new values and never depends on the process locale.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// True when every byte is an ASCII digit (so also for the empty text).
inline bool is_digits_only(const std::string& text) {
  for (char c : text)
    if (!is_ascii_digit(c)) return false;
  return true;
}

// True for an id key: the key, lower-cased, is "id" or ends with "_id".
inline bool is_id_key(const std::string& key) {
  std::string lower;
  for (char c : key) lower.push_back(ascii_lower(c));
  return lower == "id" || (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "_id") == 0);
}

// True when `word` equals one of the words of a small fixed set byte for
// byte.
inline bool word_in_set(const std::string& word, std::initializer_list<const char*> set) {
  for (const char* entry : set)
    if (word == entry) return true;
  return false;
}

// One word of a text with its place: `text` is the text from `begin` to
// `end` (byte offsets, `end` just past the last byte).
struct Token {
  std::string text;
  uint64_t begin = 0;
  uint64_t end = 0;
};

// Removes from both ends every byte that occurs in `set` (a NUL-terminated
// string; the NUL byte itself always counts as a member).
std::string trim_chars(const std::string& text, const char* set);

// A copy with 'A' to 'Z' lowered and every other byte kept.
std::string to_lower_copy(const std::string& text);

// The quoted passages of an utterance, without their marks: first the
// double-quoted ones (straight or curly marks, which close each other; an
// empty or unclosed pair ends the search), then the single-quoted ones (an
// apostrophe or U+2018 not preceded by a letter, closed by an apostrophe or
// U+2019 that no letter follows), each group in text order.
std::vector<std::string> extract_quoted_spans(const std::string& utterance);

// Words of ASCII letters, digits and bytes 0x80 and above, with their
// offsets. UTF-8 no-break space and Latin-1 signs (C2 A0..BF) and general
// punctuation (E2 80/81 xx) separate words; an apostrophe or U+2019 between
// word bytes joins them ("don't", "o’clock").
std::vector<Token> tokenize_with_offsets(const std::string& text);

// Words separated by runs of space, tab and line feed (a carriage return is
// part of a word).
std::vector<std::string> split_whitespace(const std::string& text);

// The words with one blank between each two (empty for no words).
std::string join_words(const std::vector<std::string>& words);

// Words of ASCII letters, digits, apostrophes and bytes 0x80 and above, as
// written (not lower-cased).
std::vector<std::string> split_words(const std::string& text);

// The lower-case words of an identifier (a key or a tool name): a capital
// after a letter starts a word, any byte other than a letter or digit ends
// one; words of two bytes or fewer and a few stop words are left out.
// "getUserName" gives "user", "name".
std::vector<std::string> split_identifier_words(const std::string& identifier);

// Appends `word` to `out` when it is longer than two bytes and none of
// "get", "set", "the", "and", "for", "with"; empties `word` either way.
void push_identifier_word(std::string& word, std::vector<std::string>& out);
