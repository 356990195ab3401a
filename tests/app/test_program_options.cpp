// Option parsing: left to right, later occurrences win, a value-taking
// option at the end and unknown arguments are skipped, the values the
// program stores, and the values it refuses at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/program_options.h"

namespace {

// Calls the option parser directly, without starting the program, and gathers what it returns, the
// options it filled in and the text it wrote to its error stream. The parse helper builds the
// argument list and fills this struct, so each test compares plain values. A refusal shows as a
// false result together with one exact message, and the tests print that message when a parse
// expected to succeed does not.
struct Parsed {
  bool ok = false;
  ProgramOptions options;
  std::string errors;
};

Parsed parse(std::vector<const char*> args) {
  // The parser expects the program name first and uses it to begin its messages. The list has no
  // closing null pointer, so the count passed along is the only bound on reading.
  args.insert(args.begin(), "varnel");
  Parsed p;
  FILE* errors = std::tmpfile();
  p.ok = parse_program_options(int(args.size()), args.data(), p.options, errors);
  // The stream was just written to, and C requires repositioning before it can be read.
  std::rewind(errors);
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, errors)) > 0) p.errors.append(buffer, n);
  std::fclose(errors);
  return p;
}

TEST(ProgramOptions, ReadsLeftToRightAndLaterOccurrencesWin) {
  // The unknown option takes no value with it, so the --model after it is still read and replaces
  // a.zelk. For --max, "12x" replaces 64 with 12, while --depth refuses a number with trailing
  // text.
  const Parsed p = parse({"--model", "a.zelk", "--tools", "t.json", "--bogus", "--model", "b.zelk", "--system",
                          "s.txt", "--max", "64", "--max", "12x", "--prompt", "hi", "--forced", "--serve",
                          "--fail-input-overflow", "--tool-index", "idx.bin", "--port", "9000", "--depth", "3"});
  ASSERT_TRUE(p.ok) << p.errors;
  EXPECT_EQ(p.options.model_path, "b.zelk");
  EXPECT_EQ(p.options.tools_path, "t.json");
  EXPECT_EQ(p.options.system_path, "s.txt");
  EXPECT_EQ(p.options.tool_index_path, "idx.bin");
  EXPECT_EQ(p.options.prompt, "hi");
  EXPECT_EQ(p.options.max_tokens, 12);  // read as atoi reads it
  EXPECT_EQ(p.options.layer_depth, 3);
  EXPECT_EQ(p.options.port, 9000);
  EXPECT_TRUE(p.options.forced && p.options.serve && p.options.fail_input_overflow);
  EXPECT_FALSE(p.options.help);
}

TEST(ProgramOptions, DefaultsAndValuesThatTakeTheNextArgument) {
  const Parsed none = parse({});
  ASSERT_TRUE(none.ok);
  EXPECT_FALSE(none.options.model_path || none.options.prompt || none.options.layer_depth);
  EXPECT_EQ(none.options.max_tokens, 512);
  EXPECT_EQ(none.options.port, 8080);
  EXPECT_EQ(none.options.thread_count, 0);

  // As the last argument a value-taking option is ignored.
  const Parsed last = parse({"--prompt", "x", "--model"});
  ASSERT_TRUE(last.ok);
  EXPECT_FALSE(last.options.model_path);
  EXPECT_EQ(last.options.prompt, "x");
  // The next argument is the value, whatever it looks like.
  const Parsed taken = parse({"--model", "--serve"});
  // The text --serve was used up as the model path, so it no longer switches the server on.
  EXPECT_EQ(taken.options.model_path, "--serve");
  EXPECT_FALSE(taken.options.serve);
  // --help stops reading, so a bad value after it is never seen.
  const Parsed help = parse({"--serve", "-h", "--depth", "1"});
  EXPECT_TRUE(help.ok && help.options.help);
  EXPECT_TRUE(parse({"--help"}).options.help);
  EXPECT_FALSE(parse({"-help"}).options.help);
}

TEST(ProgramOptions, ThreadCountsBelowOneLeaveTheDefault) {
  // A negative count and a zero differ once a count is stored: after 3, -1 puts the default 0
  // back, while 0 leaves the 3. Text without a number reads as zero, so it leaves the default as
  // well.
  const std::pair<std::vector<const char*>, int32_t> cases[] = {
      {{"--threads", "3"}, 3},
      {{"--threads", "-2"}, 0},
      {{"--threads", "abc"}, 0},
      {{"--threads", "3", "--threads", "0"}, 3},  // 0 is not stored
      {{"--threads", "3", "--threads", "-1"}, 0},
      {{"--threads", "256"}, 256},
  };
  for (const auto& [args, threads] : cases) {
    const Parsed p = parse(args);
    ASSERT_TRUE(p.ok) << p.errors;
    EXPECT_EQ(p.options.thread_count, threads) << args[1];
  }
}

TEST(ProgramOptions, RefusesUnusableValuesWithAMessage) {
  // The large values guard against narrowing before the range check: 4294967298 is 2^32 + 2 and
  // would become an acceptable depth of 2 in 32 bits. The other rows sit just outside a limit or
  // carry text that is not a whole number.
  const std::pair<std::vector<const char*>, std::string> cases[] = {
      {{"--depth", "1"}, "varnel: --depth takes a layer count of 2 or more, not \"1\"\n"},
      {{"--depth", "3x"}, "varnel: --depth takes a layer count of 2 or more, not \"3x\"\n"},
      {{"--depth", ""}, "varnel: --depth takes a layer count of 2 or more, not \"\"\n"},
      {{"--depth", "4294967298"}, "varnel: --depth takes a layer count of 2 or more, not \"4294967298\"\n"},
      {{"--threads", "257"}, "varnel: --threads takes a count of at most 256, not \"257\"\n"},
      {{"--threads", "99999999999"}, "varnel: --threads takes a count of at most 256, not \"99999999999\"\n"},
      {{"--port", "0"}, "varnel: --port takes a port number from 1 to 65535, not \"0\"\n"},
      {{"--port", "65536"}, "varnel: --port takes a port number from 1 to 65535, not \"65536\"\n"},
      {{"--port", "-1"}, "varnel: --port takes a port number from 1 to 65535, not \"-1\"\n"},
      {{"--port", "80x"}, "varnel: --port takes a port number from 1 to 65535, not \"80x\"\n"},
  };
  for (const auto& [args, message] : cases) {
    const Parsed p = parse(args);
    EXPECT_FALSE(p.ok) << args[1];
    EXPECT_EQ(p.errors, message);
  }
  // The first refusal stops the reading: a later good value does not help.
  EXPECT_FALSE(parse({"--depth", "1", "--depth", "2"}).ok);
  // The smallest depth and, below, the largest port are accepted, so both limits are inclusive.
  EXPECT_TRUE(parse({"--depth", "2"}).ok);
  EXPECT_TRUE(parse({"--port", "65535"}).ok);
}

}  // namespace
