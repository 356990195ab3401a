// The regular-expression programs of "pattern" and "format": any pattern
// compiles or fails cleanly within the instruction limit, and a search over
// any text ends. The prefix test the decoder applies while a string is
// written agrees with its reference form at every prefix of the text, and
// never rules out a prefix of a text that matches.
//
// Input: the pattern, a "====" line, the text searched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "schema/pattern_prefix.h"
#include "schema/regex_program.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = split_fuzz_input(data, size, 2);
  const std::string& pattern = parts[0];
  const std::string& text = parts[1];

  RegexProgram program;
  compile_regex(program, pattern);
  if (program.ok == 1) {
    FUZZ_CHECK(!program.instructions.empty());
    FUZZ_CHECK(program.instructions.size() <= size_t(kRegexMaxInstructions));
    FUZZ_CHECK(program.instructions.back().op == kRegexMatch);
    const int32_t count = int32_t(program.instructions.size());
    for (const RegexInstruction& in : program.instructions) {
      if (in.op == kRegexSplit) FUZZ_CHECK(in.x >= 0 && in.x < count && in.y >= 0 && in.y < count);
      if (in.op == kRegexJmp) FUZZ_CHECK(in.x >= 0 && in.x < count);
      if (in.op == kRegexClass) FUZZ_CHECK(in.ranges != nullptr);
    }
  } else {
    FUZZ_CHECK(program.instructions.empty());
  }
  const bool found = regex_search(program, text);
  if (program.ok != 1) FUZZ_CHECK(found);

  // The text grows one byte at a time, as a value being decoded does.
  const size_t prefix_limit = text.size() < 256 ? text.size() : 256;
  PatternCursor cursor = start_pattern_cursor(program);
  for (size_t n = 0; n <= prefix_limit; ++n) {
    const std::string prefix = text.substr(0, n);
    const bool reference = pattern_prefix_may_match(program, prefix);
    PatternCursor branch = cursor;
    if (n % 3 == 0) settle_pattern_cursor(branch);
    FUZZ_CHECK(pattern_cursor_may_match(branch, prefix) == reference);
    FUZZ_CHECK(pattern_cursor_may_match(cursor, prefix) == reference);
    if (found) FUZZ_CHECK(reference);
  }
  (void)utf8_to_code_points(text);

  std::string format_pattern;
  if (format_to_regex(pattern, format_pattern)) {
    RegexProgram format;
    compile_regex(format, format_pattern);
    FUZZ_CHECK(format.ok == 1);
    (void)regex_search(format, text);
  }
  return 0;
}
