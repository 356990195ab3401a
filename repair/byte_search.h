// Byte-string search in time linear in the text and the pattern together
// (std::string::find can take their product on texts such as "aaa…ab").
// The repair looks argument values up in the utterance and the squashed
// conversation, both outside text of any length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint64_t kBytesNotFound = UINT64_MAX;

// The offset of the first occurrence of `pattern` in `text` at or after
// `from`, or kBytesNotFound. An empty pattern is found at `from` when
// `from` is within the text (its end included).
uint64_t find_bytes(const std::string& text, const std::string& pattern, uint64_t from = 0);

// For each k, the length of the longest proper prefix of the pattern's
// first k + 1 bytes that is also their suffix (the Knuth-Morris-Pratt
// failure table).
std::vector<uint64_t> pattern_borders(const std::string& pattern);

inline bool contains_bytes(const std::string& text, const std::string& pattern) {
  return find_bytes(text, pattern) != kBytesNotFound;
}
