// Trigger patterns: the whole-text form finds what a search finds, hostile
// inputs and patterns end cleanly, and the sets carry the tools'
// normalised names.
#include <gtest/gtest.h>

#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/std_regex.h"
#include "runtime/trigger_patterns.h"
#include "schema/normalize_tools.h"

namespace {

std::vector<TriggerSet> sets_of(const std::string& tools) {
  return read_trigger_sets(tools.c_str(), normalize_tools_json(tools).renames);
}

}  // namespace

// Over a table of patterns and inputs the compiled form matches exactly
// when the standard search finds the pattern (case-insensitively).
TEST(TriggerPatterns, MatchLikeASearch) {
  const std::vector<std::string> patterns = {
      "turn on", "\\bon\\b", "^lights?", "off$", "(switch|turn) (on|off)", "a.c", "\\d{3}",
      "colou?r", "[^a-z ]", "", "(?=x)x", "kitchen|bedroom"};
  const std::vector<std::string> inputs = {
      "Turn ON the lights", "online", "lights off", "please switch off", "abc 123", "Colour",
      "xyz", "", "in the Kitchen\n", "on", "OFF now", "lighting"};
  for (const std::string& p : patterns) {
    std::regex compiled;
    ASSERT_TRUE(compile_trigger_pattern(p, compiled)) << p;
    const std::regex plain(p, std::regex::ECMAScript | std::regex::icase);
    for (const std::string& in : inputs)
      EXPECT_EQ(trigger_pattern_matches(compiled, in), std::regex_search(in, plain)) << p << " / " << in;
  }
  std::regex compiled;
  for (const char* bad : {"(unclosed", "a)(b", "[z-a]", "x{2,1}", "\\", "(a)\\1"})
    EXPECT_FALSE(compile_trigger_pattern(bad, compiled)) << bad;
}

// Long inputs and large patterns end cleanly and quickly: an input past
// the search limit (1 MiB here) matches nothing, one at the limit is
// searched; patterns nested or chained past the automaton limit (which
// would recurse past any normal stack, or take minutes per search) are
// refused, a large one within it works.
TEST(TriggerPatterns, HostileInputsAndPatternsEndCleanly) {
  TriggerSet set;
  set.tool_name = "lamp";
  for (const char* p : {".*on$", "(x|y)+ turn on", "\\bturn on\\b"}) {
    std::regex compiled;
    ASSERT_TRUE(compile_trigger_pattern(p, compiled));
    set.patterns.push_back(std::move(compiled));
  }
  const std::string tail = " turn on";
  EXPECT_TRUE(match_trigger_sets({set}, std::string(size_t(1) << 20, 'x') + tail).empty());
  const std::string at_limit = std::string(kTriggerInputLimit - tail.size(), 'x') + tail;
  EXPECT_EQ(match_trigger_sets({set}, at_limit), std::vector<std::string>{"lamp"});
  EXPECT_TRUE(match_trigger_sets({set}, "x" + at_limit).empty());

  std::regex compiled;
  for (const std::string& huge :
       {std::string(40000, '(') + "a" + std::string(40000, ')'), std::string(99000, 'a'),
        std::string("(((a?){40}){40}){80}"), std::string("(a{100}){20}b"), std::string("[ab]{2000}")})
    EXPECT_FALSE(compile_trigger_pattern(huge, compiled)) << huge.substr(0, 20);
  const std::string literal(900, 'a');
  ASSERT_TRUE(compile_trigger_pattern(literal, compiled));
  EXPECT_TRUE(trigger_pattern_matches(compiled, "b" + literal + "b"));
  EXPECT_FALSE(trigger_pattern_matches(compiled, literal.substr(1)));
}

// The library reads the digits of a back-reference and of a repetition
// count into a signed long without an overflow check: such patterns are
// refused before it sees them (the sanitizer build catches the overflow),
// while escapes and short counts that are no such number still compile.
TEST(TriggerPatterns, LongNumbersAreRefusedBeforeTheLibraryReadsThem) {
  const std::string digits(30, '5');
  std::regex compiled;
  const std::vector<std::string> refused = {
      "\\" + digits, "(a)\\1", "ab\\9x", "a{" + digits + "}", "a{" + digits, "a{1," + digits + "}",
      "a{2," + digits, "[{" + digits + "]"};
  for (const std::string& bad : refused)
    EXPECT_FALSE(compile_trigger_pattern(bad, compiled)) << bad;
  for (const char* good : {"a{2}", "a{0,9}", "a{2,}b", "a{000000009}|b", "\\\\1", "\\0", "[\\\\1]"})
    EXPECT_TRUE(compile_trigger_pattern(good, compiled)) << good;
  ASSERT_TRUE(compile_trigger_pattern("\\\\1", compiled));
  EXPECT_TRUE(trigger_pattern_matches(compiled, "a\\1b"));
}

// Non-string triggers are skipped silently, a pattern that does not compile
// is reported with the caller's tool name and skipped, and a tool without a
// compiled pattern has no set.
TEST(TriggerPatterns, SetsFromTheToolsJson) {
  testing::internal::CaptureStderr();
  const std::vector<TriggerSet> sets = sets_of(
      "[{\"type\":\"function\",\"function\":{\"name\":\"Set Light\",\"triggers\":[5,\"(oops\",\"lamp\"]}},"
      " {\"name\":\"Get Weather\",\"triggers\":[\"(bad\"]},"
      " {\"name\":\"Plain\"}]");
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors,
            "varnel: ignoring invalid trigger for Set Light: (oops\n"
            "varnel: ignoring invalid trigger for Get Weather: (bad\n");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].tool_name, "set_light");
  EXPECT_EQ(sets[0].patterns.size(), 1u);
  EXPECT_EQ(match_trigger_sets(sets, "the LAMP please"), std::vector<std::string>{"set_light"});

  EXPECT_TRUE(sets_of("{\"name\":\"x\",\"triggers\":[\"a\"]}").empty());  // not an array
  EXPECT_TRUE(sets_of("[{\"name\":\"x\",\"triggers\":\"a\"}]").empty());
}

// Caller names that normalise to one name are told apart by number; each
// element's triggers go to the tool that element declares, also when its
// trigger object is a "function" member the normalisation did not take.
TEST(TriggerPatterns, CollidingNamesMapToTheirOwnTools) {
  const std::string tools =
      "[{\"name\":\"set_light\",\"triggers\":[\"second\"]},"
      "{\"name\":\"Set Light\",\"triggers\":[\"first\"]},"
      "{\"name\":\"Lamp\",\"function\":{\"name\":\"set light\",\"triggers\":[\"third\"]}}]";
  const NormalizedTools normalized = normalize_tools_json(tools);
  ASSERT_EQ(normalized.renames.size(), 3u);
  const std::vector<TriggerSet> sets = read_trigger_sets(tools.c_str(), normalized.renames);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].tool_name, normalized.renames[0].name);
  EXPECT_EQ(sets[1].tool_name, normalized.renames[1].name);
  EXPECT_NE(sets[0].tool_name, sets[1].tool_name);
  EXPECT_EQ(sets[2].tool_name, "lamp");
  EXPECT_EQ(match_trigger_sets(sets, "first"), std::vector<std::string>{normalized.renames[1].name});
}

// Patterns read every byte above 0x7F as a plain byte, whatever global
// locale the host has installed: in a single-byte locale those bytes are
// letters with upper and lower cases, which would change what \w, \b,
// [[:alpha:]] and case folding find in UTF-8 text. The table holds the
// answers of the classic locale; they must hold under each 8-bit locale
// that is installed as well.
TEST(TriggerPatterns, MatchesIgnoreTheGlobalLocale) {
  const struct {
    const char* pattern;
    const char* input;
    bool found;
  } cases[] = {
      {"\\bcaf\\b", "caf\xC3\xA9", true},   // the bytes of an e-acute are no word bytes
      {"^\\w+$", "caf\xC3\xA9", false},
      {"[[:alpha:]]", "\xC3\xA9", false},
      {"\xE9", "\xC9", false},               // no case folding above 0x7F
      {"CAF", "caf\xC3\xA9", true},
  };
  auto check = [&](const std::string& where) {
    for (const auto& c : cases) {
      std::regex compiled;
      ASSERT_TRUE(compile_trigger_pattern(c.pattern, compiled)) << where << " " << c.pattern;
      EXPECT_EQ(trigger_pattern_matches(compiled, c.input), c.found) << where << " " << c.pattern;
    }
  };
  check("classic");
  int checked = 0;
  for (const char* name : {"de_DE.ISO-8859-1", "de_DE.iso88591", "de_DE", "fr_FR.ISO-8859-1", "en_US.ISO-8859-1"}) {
    try {
      std::locale::global(std::locale(name));
    } catch (const std::runtime_error&) {
      continue;
    }
    ++checked;
    check(name);
  }
  std::locale::global(std::locale::classic());
  if (checked == 0) GTEST_SKIP() << "no single-byte locale is installed; checked the classic locale only";
}
