// The pattern test carried along a growing value must answer exactly as the
// run over the whole value, at every byte: for every format, for random
// anchored patterns, and for texts holding multi-byte, cut-short and broken
// UTF-8 sequences.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "schema/pattern_prefix.h"
#include "schema/regex_program.h"

namespace {

RegexProgram compiled(const std::string& pattern) {
  RegexProgram p;
  compile_regex(p, pattern);
  return p;
}

// Feeds `text` byte by byte to one cursor and compares it with the reference
// after every byte; returns the number of prefixes that could still match.
int compare_along(const RegexProgram& p, const std::string& text, const std::string& label) {
  PatternCursor cursor = start_pattern_cursor(p);
  int open = 0;
  for (size_t n = 0; n <= text.size(); ++n) {
    const std::string prefix = text.substr(0, n);
    const bool want = pattern_prefix_may_match(p, prefix);
    EXPECT_EQ(pattern_cursor_may_match(cursor, prefix), want) << label << " at " << n;
    // A second query of the same text changes nothing.
    EXPECT_EQ(pattern_cursor_may_match(cursor, prefix), want) << label << " again at " << n;
    open += want;
  }
  return open;
}

// Bytes that exercise the code point reading: ASCII the patterns care about,
// whole two-, three- and four-byte sequences, lone leads and continuations,
// and bytes that start no sequence.
std::string random_text(std::mt19937& rng, const std::string& alphabet) {
  static const char* const kPieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xe2\x82",
                                        "\xf0\x9f", "\x80", "\xbf", "\xff", "\xf8"};
  std::string t;
  const int n = static_cast<int>(rng() % 14);
  for (int i = 0; i < n; ++i) {
    if (rng() % 5 == 0) {
      t += kPieces[rng() % 10];
    } else {
      t += alphabet[rng() % alphabet.size()];
    }
  }
  return t;
}

TEST(PatternCursor, FormatsAgreeWithTheWholeRun) {
  const char* const names[] = {"uuid", "date", "time", "date-time", "email", "ipv4", "ipv6", "duration", "hostname"};
  const char* const samples[] = {"123e4567-e89b-12d3-a456-426614174000", "2024-01-05", "12:30:05.25+01:00",
                                 "2024-01-05T12:30:05Z", "a.b@example.com", "192.168.0.1", "fe80::1:2",
                                 "P1Y2M3DT4H5M6.5S", "host-1.example.org"};
  std::mt19937 rng(3);
  int open = 0;
  for (size_t f = 0; f < 9; ++f) {
    std::string pattern;
    ASSERT_TRUE(format_to_regex(names[f], pattern));
    const RegexProgram p = compiled(pattern);
    ASSERT_EQ(p.ok, 1) << names[f];
    open += compare_along(p, samples[f], names[f]);
    // Derailed values: the sample with one byte changed or cut.
    for (int k = 0; k < 40; ++k) {
      std::string t = samples[f];
      const size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[at] = "x/9:-.Z\xc3"[rng() % 8]; break;
        case 1: t.insert(at, 1, "0a:@\xe2"[rng() % 5]); break;
        default: t.erase(at, 1 + rng() % 3); break;
      }
      compare_along(p, t, std::string(names[f]) + " " + t);
    }
  }
  EXPECT_GT(open, 100);  // the samples are meetable all along
}

// Random anchored patterns over a small alphabet, with classes of multi-byte
// code points, alternations, repeats and anchors in odd places.
std::string random_pattern(std::mt19937& rng, int depth) {
  static const char* const kAtoms[] = {"a", "b", "[ab]", "[^a]", ".", "\xc3\xa9", "[\xc3\xa0-\xc3\xbf]", "[0-9]", "$", "\\d"};
  std::string out;
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    std::string atom;
    const uint32_t r = rng() % 12;
    if (r < 8 || depth > 1) {
      atom = kAtoms[rng() % 10];
    } else if (r < 10) {
      atom = "(" + random_pattern(rng, depth + 1) + "|" + random_pattern(rng, depth + 1) + ")";
    } else {
      atom = "(?:" + random_pattern(rng, depth + 1) + ")";
    }
    if (atom != "$") {
      switch (rng() % 6) {
        case 0: atom += "*"; break;
        case 1: atom += "+"; break;
        case 2: atom += "?"; break;
        case 3: atom += "{1,3}"; break;
        default: break;
      }
    }
    out += atom;
  }
  return out;
}

TEST(PatternCursor, RandomPatternsAgreeWithTheWholeRun) {
  std::mt19937 rng(11);
  int judged = 0;
  for (int k = 0; k < 1500; ++k) {
    // Most anchored at the start (the only ones ever ruled out), some not.
    std::string pattern = (k % 5 ? "^" : "") + random_pattern(rng, 0) + (k % 3 ? "$" : "");
    const RegexProgram p = compiled(pattern);
    if (p.ok != 1) continue;
    for (int t = 0; t < 6; ++t) {
      const std::string text = random_text(rng, "ab09-");
      compare_along(p, text, pattern + " / " + text);
      judged += !pattern_prefix_may_match(p, text);
    }
  }
  EXPECT_GT(judged, 1000);  // many prefixes were ruled out, so both forms were put to work
}

// Every prefix of a text that matches may still match, a multi-byte code
// point cut short by the prefix included: its lead byte and first
// continuation bytes may yet become the code point the pattern needs.
TEST(PatternCursor, PrefixesOfAMatchMayMatch) {
  std::mt19937 rng(5);
  static const char* const kPieces[] = {"a", "b", "0", "-", "\xc3\xa9", "\xc3\xbf", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  int matches = 0;
  for (int k = 0; k < 1500; ++k) {
    const std::string pattern = "^" + random_pattern(rng, 0) + (k % 2 ? "$" : "");
    const RegexProgram p = compiled(pattern);
    if (p.ok != 1) continue;
    for (int t = 0; t < 8; ++t) {
      std::string text;
      const int n = static_cast<int>(rng() % 6);
      for (int i = 0; i < n; ++i) text += kPieces[rng() % 8];
      if (!regex_search(p, text)) continue;
      ++matches;
      const int open = compare_along(p, text, pattern + " / " + text);
      EXPECT_EQ(open, static_cast<int>(text.size()) + 1) << pattern << " / " << text;
    }
  }
  EXPECT_GT(matches, 500);
}

TEST(PatternCursor, LongTextsPassUnjudged) {
  // 18 instructions: from 8192 / 18 = 455.1 code points on nothing is judged,
  // not even a value ruled out long before.
  const RegexProgram p = compiled("^a{15}$");
  ASSERT_EQ(p.instructions.size(), 18u);
  std::string text(20, 'a');
  text += std::string(434, '\xc3');  // lone leads: one code point each
  // Around the limit: a cut-short sequence counts its bytes, then one code point.
  compare_along(p, text + "\xe2\x82\xac\xc3\xa9", "long");
  PatternCursor c = start_pattern_cursor(p);
  EXPECT_FALSE(pattern_cursor_may_match(c, std::string(455, 'a')));
  EXPECT_TRUE(pattern_cursor_may_match(c, std::string(456, 'a')));
}

TEST(PatternCursor, AShorterTextStartsOver) {
  const RegexProgram p = compiled("^ab");
  PatternCursor c = start_pattern_cursor(p);
  EXPECT_FALSE(pattern_cursor_may_match(c, "xyz"));
  EXPECT_TRUE(pattern_cursor_may_match(c, "a"));
  EXPECT_FALSE(pattern_cursor_may_match(c, "ax"));
}

}  // namespace
