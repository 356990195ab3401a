/*
 * Exercises a regex engine in two stages: compile_regex turns a pattern into a RegexProgram, and
 * regex_search runs that program over a text. Compile cases fix the accepted syntax and the exact
 * program sizes, search cases fix the meaning. A pattern that fails to compile leaves ok at 0 and
 * no instructions, and searching with it reports a match. Further cases feed in patterns built to
 * exhaust stack, time or memory, and compare random patterns with std::regex.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/std_regex.h"
#include "schema/regex_program.h"

namespace {

// The result of compiling isn't checked here, because failing patterns are test cases as well;
// callers look at ok themselves.
RegexProgram compiled(const std::string& pattern) {
  RegexProgram p;
  compile_regex(p, pattern);
  return p;
}

std::string repeat_text(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += part;
  return out;
}

// Pattern, expected ok, expected instruction count (MATCH included).
struct SizeCase {
  std::string pattern;
  int ok;
  size_t instructions;
};

TEST(RegexCompile, InstructionCountsAndErrors) {
  // Repeats are unrolled. In (ab|cd){2,4} the group takes 6 instructions, four characters and two
  // for the choice; two required copies make 12, two optional ones 7 each, and MATCH brings the
  // sum to 27. Eight times [a-z]{64} would be 513 and fails, seven times is 449 and passes. The
  // size is judged on the finished program: the oversized group followed by {0} compiles to MATCH
  // alone. "a{2" and "a{x}" are literal text, but once a number and a comma are read a malformed
  // repeat is an error.
  const std::vector<SizeCase> cases = {
      {"", 1, 1},
      {"(?:)", 1, 1},
      {"()", 1, 1},
      {"abc", 1, 4},
      {"(ab|cd){2,4}", 1, 27},
      {"a{64}", 1, 65},
      {"a*", 1, 4},
      {"a+", 1, 5},
      {"a?", 1, 3},
      {"a*?", 1, 4},
      {"a{,3}", 1, 6},
      {"a{2", 1, 4},
      {"a{x}", 1, 5},
      {"a|b|c", 1, 8},
      {repeat_text("[a-z]{64}", 7), 1, 449},
      {repeat_text("[a-z]{64}", 8), 0, 0},
      {"(?:a{64}){8}", 0, 0},
      {"(?:a{64}){8}{0}", 1, 1},
      {"a{65}", 0, 0},
      {"a{3,2}", 0, 0},
      {"a{2,x}", 0, 0},
      {"a{2,", 0, 0},
      {"[z-a]", 0, 0},
      {"[\\D]", 0, 0},
      {"[a-\\d]", 0, 0},
      {"[abc", 0, 0},
      {"[^]", 0, 0},
      {"\\b", 0, 0},
      {"\\1", 0, 0},
      {"\\x", 0, 0},
      {"a\\", 0, 0},
      {"(?i)a", 0, 0},
      {"(?:ab)+", 1, 7},
      {"a)", 0, 0},
      {"(a", 0, 0},
      {"*a", 0, 0},
      {"a|*", 0, 0},
  };
  for (const SizeCase& c : cases) {
    RegexProgram p = compiled(c.pattern);
    EXPECT_EQ(p.ok, c.ok) << c.pattern;
    EXPECT_EQ(p.instructions.size(), c.instructions) << c.pattern;
  }
}

TEST(RegexCompile, FormatsCompileAndUnknownNamesGiveNone) {
  const char* names[] = {"uuid", "date",     "time",    "date-time", "email",
                         "ipv4", "ipv6",     "duration", "hostname"};
  for (const char* name : names) {
    std::string pattern;
    ASSERT_TRUE(format_to_regex(name, pattern)) << name;
    EXPECT_EQ(compiled(pattern).ok, 1) << name;
  }
  std::string hostname;
  format_to_regex("hostname", hostname);
  // An exact size shows at once when a change to the pattern or to the unrolling eats into the
  // instruction limit.
  EXPECT_EQ(compiled(hostname).instructions.size(), 256u);
  std::string unused;
  // Format names are matched with their case, so "Date" is as unknown as "uri".
  EXPECT_FALSE(format_to_regex("Date", unused));
  EXPECT_FALSE(format_to_regex("uri", unused));
}

struct MatchCase {
  std::string pattern;
  std::string text;
  bool matches;
};

TEST(RegexSearch, MatchTable) {
  // The table below copies these strings, so they must be filled before it is built.
  std::string uuid, date, date_time, time, email;
  format_to_regex("uuid", uuid);
  format_to_regex("date", date);
  format_to_regex("date-time", date_time);
  format_to_regex("time", time);
  format_to_regex("email", email);
  // The anchors mean the ends of the whole text, not of a line: ^b fails on "a\nb" and a$ on
  // "a\n". A ] directly after [ or [^ is a member of the class, and so is a - before the closing
  // bracket. The dot refuses line ends, U+2028 included, and consumes one code point, not one
  // byte. A date-time needs its zone, a time does not.
  const std::vector<MatchCase> cases = {
      {"", "anything", true},
      {"", "", true},
      {"abc", "xxabcxx", true},
      {"^abc$", "xxabcxx", false},
      {"^abc$", "abc", true},
      {"^b", "a\nb", false},
      {"a$", "a\n", false},
      {"^$", "", true},
      {"\\.", ".", true},
      {"\\.", "a", false},
      {"[]a]", "]", true},
      {"[]a]", "b", false},
      {"^[^]]$", "]", false},
      {"^[^]]$", "x", true},
      {"^[a-]+$", "a-a", true},
      {"^[\\d_]+$", "1_2", true},
      {"^[\\d_]+$", "1a", false},
      {"^\\w+$", "snake_Case9", true},
      {"^\\S$", " ", false},
      {"^.$", "\n", false},
      {"^.$", "\xE2\x80\xA8", false},             // U+2028
      {"^.$", "\xF0\x9F\x98\x80", true},          // one four-byte code point
      {"^.$", "\xFF", true},                      // invalid byte: code point 255
      {"^(?:ab|cd){2,4}$", "abcd", true},
      {"^(?:ab|cd){2,4}$", "ab", false},
      {"^(?:ab|cd){2,4}$", "abcdabcdab", false},
      {"^a{2,}$", "aaaaa", true},
      {"^a{2,}$", "a", false},
      {"^a{,3}$", "a{,3}", true},
      {"colou?r", "my color", true},
      {uuid, "123e4567-E89B-12d3-a456-426614174000", true},
      {uuid, "123e4567e89b12d3a456426614174000", false},
      {date, "2024-05-01", true},
      {date, "2024-5-01", false},
      {time, "10:30:00", true},
      {date_time, "2024-05-01T10:30:00", false},
      {date_time, "2024-05-01T10:30:00Z", true},
      {email, "a.b@example.com", true},
      {email, "a b@example.com", false},
  };
  for (const MatchCase& c : cases) {
    RegexProgram p = compiled(c.pattern);
    // Without this stop, a pattern that failed to compile would pass every row that expects a
    // match.
    ASSERT_EQ(p.ok, 1) << c.pattern;
    EXPECT_EQ(regex_search(p, c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(RegexSearch, ProgramThatDidNotCompileMatchesEverything) {
  RegexProgram p = compiled("a{65}");
  ASSERT_EQ(p.ok, 0);
  EXPECT_TRUE(regex_search(p, ""));
  EXPECT_TRUE(regex_search(p, "zzz"));
}

TEST(RegexSearch, ClassCopiesShareOneSortedRangeList) {
  RegexProgram p = compiled("[z-xa-cb-d0]{3}");
  ASSERT_EQ(p.ok, 0);  // z-x is a reversed range
  p = compiled("[x-za-cb-d0]{3}");
  ASSERT_EQ(p.ok, 1);
  ASSERT_EQ(p.instructions.size(), 4u);
  const CodeRangeList& first = p.instructions[0].ranges;
  ASSERT_TRUE(first);
  // The repeat unrolls to three class instructions and MATCH; the first and last copy must point
  // to one list, so repeating a large class costs no further range storage.
  EXPECT_EQ(first.get(), p.instructions[2].ranges.get());
  // Overlapping ranges are merged, a-c and b-d into a-d, and the result is sorted by code point,
  // whatever order the pattern had.
  ASSERT_EQ(first->size(), 3u);  // 0, a-d, x-z
  EXPECT_EQ((*first)[1].lo, uint32_t('a'));
  EXPECT_EQ((*first)[1].hi, uint32_t('d'));
  EXPECT_TRUE(regex_search(p, "0dy"));
  EXPECT_FALSE(regex_search(p, "0ew"));
}

// Patterns from a hostile tools file must come back at once, whatever their
// nesting or expansion, and searches must not backtrack.
TEST(RegexHostile, ReturnsAtOnce) {
  // Expanded literally this would be 64^6, about 69 billion, copies of nothing; an empty body must
  // stay empty without a loop over the count.
  RegexProgram p = compiled("(){64}{64}{64}{64}{64}{64}");
  EXPECT_EQ(p.ok, 1);
  EXPECT_EQ(p.instructions.size(), 1u);

  // The size here is 64^7 = 2^42, which a 32-bit counter would wrap to 0 and take for a tiny
  // program.
  p = compiled("(?:a{64}){64}{64}{64}{64}{64}{64}");
  EXPECT_EQ(p.ok, 0);

  p = compiled("()" + repeat_text("{64}", 5000));
  EXPECT_EQ(p.ok, 1);

  p = compiled("a" + repeat_text("{1}", 50000));
  EXPECT_EQ(p.ok, 1);
  EXPECT_EQ(p.instructions.size(), 2u);

  // A parser that called itself for each parenthesis would need 100,000 nested calls here.
  p = compiled(repeat_text("(", 100000) + "a" + repeat_text(")", 100000));
  EXPECT_EQ(p.ok, 1);
  EXPECT_TRUE(regex_search(p, "xa"));

  p = compiled(repeat_text("(?:", 100000) + "a");
  EXPECT_EQ(p.ok, 0);

  p = compiled(repeat_text("a|", 30000) + "a");
  EXPECT_EQ(p.ok, 0);  // 90,001 instructions

  // Each a can be taken by either branch, so a backtracking engine tries exponentially many splits
  // before it can report the failure at the final b.
  p = compiled("^(a|a?)+$");
  ASSERT_EQ(p.ok, 1);
  EXPECT_FALSE(regex_search(p, std::string(20000, 'a') + "b"));

  // The inner star can match nothing, so the outer loop must not go round forever without
  // consuming a character.
  p = compiled("^(?:a*)*b");
  ASSERT_EQ(p.ok, 1);
  EXPECT_FALSE(regex_search(p, std::string(20000, 'a')));
}

// Small random patterns over {a, b}: whether a match exists must agree with
// the standard library's backtracking engine on short texts.
struct Lcg {
  uint64_t state = 12345;
  uint32_t next(uint32_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t((state >> 33) % n);
  }
};

std::string random_pattern(Lcg& r, int depth) {
  std::string out;
  int items = 1 + int(r.next(3));
  for (int i = 0; i < items; i++) {
    std::string atom;
    // From depth 3 on only the four plain atoms can be drawn, which ends the recursion.
    switch (r.next(depth > 2 ? 4 : 7)) {
      case 0: atom = "a"; break;
      case 1: atom = "b"; break;
      case 2: atom = "[ab]"; break;
      case 3: atom = r.next(2) ? "^" : "$"; break;
      case 4: atom = "(?:" + random_pattern(r, depth + 1) + ")"; break;
      case 5: atom = "(?:" + random_pattern(r, depth + 1) + "|" + random_pattern(r, depth + 1) + ")"; break;
      default: atom = "."; break;
    }
    // Length tells groups from plain atoms: the longest atom, [ab], has 4 characters, the shortest
    // group, such as (?:a), has 5.
    if (atom.size() > 4) {
      // Groups get only small bounded repeats, which keeps the reference
      // engine's backtracking short.
      const char* quantifiers[] = {"", "", "?", "{2}", "{0,2}", "{1,2}"};
      atom += quantifiers[r.next(6)];
    } else if (atom != "^" && atom != "$") {
      const char* quantifiers[] = {"", "", "*", "+", "?", "{2}", "{1,3}", "{0,2}", "{2,}"};
      atom += quantifiers[r.next(9)];
    }
    out += atom;
  }
  return out;
}

TEST(RegexSearch, AgreesWithBacktrackingReference) {
  Lcg r;
  int compared = 0;
  for (int i = 0; i < 400; i++) {
    std::string pattern = random_pattern(r, 0);
    RegexProgram p = compiled(pattern);
    if (p.ok != 1) continue;  // over the instruction limit
    std::regex reference(pattern, std::regex::ECMAScript);
    for (int t = 0; t < 10; t++) {
      std::string text;
      int length = int(r.next(7));
      // The x occurs in no pattern as a letter, so only a dot can consume it, and it breaks up
      // runs of a and b.
      for (int k = 0; k < length; k++) text += "abx"[r.next(3)];
      EXPECT_EQ(regex_search(p, text), std::regex_search(text, reference))
          << pattern << " on " << text;
      compared++;
    }
  }
  // At most 4000 comparisons are possible, ten per pattern. The bound keeps the skipping above
  // from hollowing out the test: no more than 99 patterns may drop out.
  EXPECT_GT(compared, 3000);
}

}  // namespace
