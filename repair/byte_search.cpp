/*
 * Finds bytes without stepping back in the text: find_bytes builds the pattern's border table
 * first, then uses it on a mismatch to keep the part that still matches.
 */
#include "repair/byte_search.h"

#include <vector>

std::vector<uint64_t> pattern_borders(const std::string& pattern) {
  const uint64_t m = pattern.size();
  std::vector<uint64_t> border(m, 0);
  for (uint64_t k = 1, b = 0; k < m; ++k) {
    while (b > 0 && pattern[k] != pattern[b]) b = border[b - 1];
    if (pattern[k] == pattern[b]) ++b;
    // For "aabaa" the table becomes 0, 1, 0, 1, 2.
    border[k] = b;
  }
  return border;
}

uint64_t find_bytes(const std::string& text, const std::string& pattern, uint64_t from) {
  const uint64_t n = text.size(), m = pattern.size();
  if (from > n) return kBytesNotFound;
  if (m == 0) return from;
  // from is at most n here, so n - from cannot wrap.
  if (m > n - from) return kBytesNotFound;
  // Knuth-Morris-Pratt.
  const std::vector<uint64_t> border = pattern_borders(pattern);
  for (uint64_t i = from, matched = 0; i < n; ++i) {
    while (matched > 0 && text[i] != pattern[matched]) matched = border[matched - 1];
    if (text[i] == pattern[matched]) ++matched;
    if (matched == m) return i + 1 - m;
  }
  return kBytesNotFound;
}
