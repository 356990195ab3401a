// The program through its real binary: the usage text and where it goes,
// the refused options, the load and set-up messages with their exit codes,
// the one-shot answer on the example tools and facts, and the build that
// carries its model.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/program_options.h"
#include "program_run.h"
#include "runtime/json/json_value.h"
#include "schema/call_acceptor.h"
#include "schema/decoder_state.h"
#include "schema/normalize_tools.h"
#include "schema/schema_compile.h"
#include "schema/schema_node.h"

namespace {

// Runs the built program as a child process and compares its exit code, standard output and
// standard error with the expected text. The messages start with the path the program was run by,
// so the expected strings are built from that same path. The helpers supply a generated demo model
// and the example files, and parse the single line of JSON that a one-shot run prints. Most cases
// compare the error text exactly, so an extra line of logging there would fail them.
const std::string kProgram = VARNEL_PROGRAM;
const std::string kExamples = VARNEL_EXAMPLES_DIR;

// The expected usage comes from the program's own print_usage, so comparing against it checks the
// stream and the program name; the wording is pinned by the literal checks in the help test.
std::string usage_text(const std::string& program) {
  FILE* stream = std::tmpfile();
  print_usage(program.c_str(), stream);
  // The position after printing is the text's length, so it must be taken before the rewind.
  std::string text(size_t(std::ftell(stream)), '\0');
  std::rewind(stream);
  text.resize(std::fread(text.data(), 1, text.size(), stream));
  std::fclose(stream);
  return text;
}

// The model is written on the first call and its path is kept for the rest of the process, so
// tests share one file and must not overwrite it.
const std::string& demo_model() {
  static const std::string path = write_demo_model("program_demo.zelk");
  return path;
}

std::vector<std::string> example_args() {
  return {"--model", demo_model(), "--tools", kExamples + "/tools.json", "--system", kExamples + "/system.json"};
}

TEST(Program, HelpGoesToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    // The model file is missing and the depth is invalid, yet the run succeeds: help is answered
    // before a model is loaded, and reading stops at the flag, so the bad depth after it goes
    // unseen.
    const ProgramRun run = run_program(kProgram, {"--model", "missing.zelk", flag, "--depth", "1"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, usage_text(kProgram));
    EXPECT_EQ(run.err, "");
  }
  const std::string usage = usage_text(kProgram);
  EXPECT_EQ(usage.rfind("usage: " + kProgram + " [--model varnel3.zelk] [--tools tools.json] ", 0), 0u);
  EXPECT_NE(usage.find("\n  --serve [--port N]       run an HTTP server (default port 8080): POST /complete "
                       "{\"input\":\"...\"}, POST /reset\n"),
            std::string::npos);
  // Adding or removing a usage line means changing this count.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 13);
}

TEST(Program, EndsWithTheSetUpMessageWithoutAModel) {
  if (VARNEL_PROGRAM_EMBEDS_MODEL) GTEST_SKIP() << "this build's program carries a model (VARNEL_EMBED_MODEL)";
  const std::string expected =
      kProgram + ": no model loaded; pass a .zelk model to varnel_load or build with embedded weights\n" +
      usage_text(kProgram);
  // No arguments, and --model as the last argument (ignored).
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--model"}}) {
    const ProgramRun run = run_program(kProgram, args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, expected);
  }
}

TEST(Program, RefusesUnusableValuesBeforeReadingAnyFile) {
  // Each option follows a model path that does not exist. Seeing only the option's message, with
  // neither a load failure nor the usage, shows that the value was refused first.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--depth", "1"}, "--depth takes a layer count of 2 or more, not \"1\""},
      {{"--depth", "3x"}, "--depth takes a layer count of 2 or more, not \"3x\""},
      {{"--depth", ""}, "--depth takes a layer count of 2 or more, not \"\""},
      {{"--threads", "257"}, "--threads takes a count of at most 256, not \"257\""},
      {{"--port", "0"}, "--port takes a port number from 1 to 65535, not \"0\""},
      {{"--port", "70000"}, "--port takes a port number from 1 to 65535, not \"70000\""},
  };
  for (const auto& [option, message] : cases) {
    std::vector<std::string> args = {"--model", "missing.zelk"};
    args.insert(args.end(), option.begin(), option.end());
    const ProgramRun run = run_program(kProgram, args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, kProgram + ": " + message + "\n");
  }
}

TEST(Program, ReportsAModelItCannotLoad) {
  const std::string folder = scratch_folder();
  const std::string empty = folder + "empty.zelk";
  const std::string garbage = folder + "garbage.zelk";
  // Opening for writing and closing at once leaves a file of zero bytes.
  std::fclose(std::fopen(empty.c_str(), "wb"));
  FILE* g = std::fopen(garbage.c_str(), "wb");
  std::fputs("not a model, only text", g);
  std::fclose(g);
  // Four ways to fail: no such file, a directory, an empty file, and content that is not a model.
  // They all give the same message.
  for (const std::string& path : {folder + "missing.zelk", folder, empty, garbage}) {
    ProgramRun run = run_program(kProgram, {"--model", path, "--prompt", "hi"});
    EXPECT_EQ(run.exit_code, 1) << path;
    EXPECT_EQ(run.err, kProgram + ": cannot load model " + path + "\n");
    // Depth 3 passes option parsing, which takes 2 or more, so this run gets as far as loading;
    // the message then names the depth as well.
    run = run_program(kProgram, {"--model", path, "--depth", "3", "--prompt", "hi"});
    EXPECT_EQ(run.exit_code, 1) << path;
    EXPECT_EQ(run.err, kProgram + ": cannot load model " + path + " at --depth 3\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(Program, ReportsASetUpThatFailsWithTheUsage) {
  // The tiny model's context cannot hold the example tools.
  const std::string small = write_demo_model("program_small.zelk", 256);
  const ProgramRun run =
      run_program(kProgram, {"--model", small, "--tools", kExamples + "/tools.json", "--prompt", "hi"});
  EXPECT_EQ(run.exit_code, 1);
  // Only the program prefix and a usage text starting on a new line are required, so the reason in
  // between can be reworded without touching this test.
  EXPECT_EQ(run.err.rfind(kProgram + ": ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\nusage: "), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(Program, NeedsAPromptOrTheServer) {
  // Model, tools and facts are all given, so the missing prompt or server option is the only thing
  // left to report.
  const ProgramRun run = run_program(kProgram, example_args());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, kProgram + ": --prompt or --serve is required\n" + usage_text(kProgram));
}

// Output that cannot be written (a full disk) is a failure, not an answer:
// the usage asked for and the one-shot result alike.
TEST(Program, ReportsStandardOutputItCannotWrite) {
  // On Linux, writes to /dev/full fail as if the disk had no space. Short output can sit in a
  // stream's buffer, so such a failure may show only when the stream is flushed.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  std::vector<std::string> answer = example_args();
  answer.insert(answer.end(), {"--prompt", "turn on the kitchen lights", "--max", "8"});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, answer}) {
    const ProgramRun run = run_program(kProgram, args, "/dev/full");
    EXPECT_EQ(run.exit_code, 1) << args.front();
    EXPECT_EQ(run.err, kProgram + ": cannot write to standard output\n");
  }
}

// The first newline must also be the last character, so the result is exactly one line and a
// caller can read it as such. The newline is cut off before parsing.
JsonValue one_line_json(const std::string& out) {
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  return parse_json_text(out.substr(0, out.size() - 1));
}

TEST(Program, AnswersOnePromptWithTheResultJson) {
  std::vector<std::string> args = example_args();
  args.insert(args.end(), {"--prompt", "turn on the kitchen lights", "--max", "48", "--threads", "2"});
  const ProgramRun run = run_program(kProgram, args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const JsonValue result = one_line_json(run.out);
  ASSERT_EQ(result.kind, kJsonObject) << run.out;
  // These members must be present whatever the outcome of the turn; only their presence is
  // checked, not their values.
  const char* keys[] = {"type", "success", "error", "error_code", "reason", "function_calls",
                        "suppressed_calls", "reasoning", "confidence"};
  for (const char* key : keys) EXPECT_NE(find_json_member(result, key), nullptr) << key << " in " << run.out;
  const JsonMember* calls = find_json_member(result, "function_calls");
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(calls->value.kind, kJsonArray);
  // Every call returned names one of the example tools.
  for (const JsonValue& call : calls->value.items) {
    const JsonMember* name = find_json_member(call, "name");
    ASSERT_NE(name, nullptr) << run.out;
    EXPECT_NE(std::string("set_lights set_thermostat start_timer get_weather send_message").find(name->value.text),
              std::string::npos);
  }
  // The same run again gives the same calls: decoding is deterministic.
  const ProgramRun again = run_program(kProgram, args);
  // Only the calls are compared, each list written back from its parsed form, so other members
  // such as the confidence may differ between the runs.
  const JsonValue second = one_line_json(again.out);
  std::string first_calls, second_calls;
  write_json(first_calls, calls->value);
  write_json(second_calls, find_json_member(second, "function_calls")->value);
  EXPECT_EQ(first_calls, second_calls);
}

// The README's main job on the demo model: its reasoning closes at once, so
// the turn reaches the call list and returns calls that name the example
// tools and that the decoding grammar takes again as a whole list.
TEST(Program, TheMainJobOnTheDemoModelReturnsCalls) {
  std::vector<std::string> args = example_args();
  args.insert(args.end(), {"--max", "256", "--prompt", "Turn on the kitchen lights"});
  const ProgramRun run = run_program(kProgram, args);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const JsonValue result = one_line_json(run.out);
  const JsonMember* success = find_json_member(result, "success");
  ASSERT_NE(success, nullptr) << run.out;
  // The parsed value keeps the literal's text, hence the comparison with "true" as a string.
  EXPECT_EQ(success->value.text, "true") << run.out;
  const JsonMember* calls = find_json_member(result, "function_calls");
  ASSERT_NE(calls, nullptr) << run.out;
  ASSERT_FALSE(calls->value.items.empty()) << run.out;

  FILE* file = std::fopen((kExamples + "/tools.json").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text.push_back(static_cast<char>(c));
  std::fclose(file);
  // The example tools are parsed, written back, normalized and then compiled into validators,
  // which gives the grammar check below the tool definitions it needs.
  std::string tools_text;
  write_json(tools_text, parse_json_text(text));
  std::vector<CompiledTool> tools;
  build_argument_validators(tools, normalize_tools_json(tools_text).text.c_str());
  // One validator for each of the five example tools; fewer would make the grammar refuse calls to
  // the one left out.
  ASSERT_EQ(tools.size(), 5u);
  std::string list;
  write_json(list, calls->value);
  DecoderState decoder;
  // The decoder holds a pointer to this vector, which must therefore outlive it and stay in place.
  decoder.tools = &tools;
  // Counts the characters accepted before the first refusal. The cast keeps bytes of 0x80 and
  // above from turning negative where char is signed.
  size_t taken = 0;
  while (taken < list.size() && accept_call_char(decoder, static_cast<uint8_t>(list[taken]))) ++taken;
  EXPECT_EQ(taken, list.size()) << list;
  // Taking every character is not enough: a cut-off list such as [{"name":"set_lights" could be
  // accepted to its end and still be open. The closed state shows that the list is complete.
  EXPECT_EQ(decoder.state, kCallListClosed) << list;
}

TEST(Program, ReadsAMissingToolsFileAsNoTools) {
  // The tools path names no file and the system path is a folder. Neither stops the run, which
  // goes on to answer that no tools are declared.
  const ProgramRun run = run_program(kProgram, {"--model", demo_model(), "--tools", scratch_folder() + "none.json",
                                                "--system", scratch_folder(), "--prompt", "hello"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const JsonValue result = one_line_json(run.out);
  const JsonMember* reasoning = find_json_member(result, "reasoning");
  ASSERT_NE(reasoning, nullptr) << run.out;
  EXPECT_EQ(reasoning->value.text, "no tools declared, returning the empty call");
}

TEST(Program, ServesWhenAlsoGivenAPrompt) {
  ServerProcess server;
  std::vector<std::string> args = example_args();
  args.insert(args.end(), {"--prompt", "turn on the kitchen lights"});
  // A one-shot run would print its result and exit. The answer to /reset and the process still
  // running afterwards show that serving takes precedence over the prompt.
  ASSERT_TRUE(server.start(kProgram, args)) << server.err;
  EXPECT_EQ(round_trip(server.port, post("/reset", "")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_TRUE(server.running());
}

TEST(Program, ABuildCarryingItsModelNeedsNoModelOption) {
  // This is a second binary, separate from the one the other tests run.
  const std::string embedded = VARNEL_EMBEDDED_PROGRAM;
  ProgramRun run = run_program(embedded, {"--prompt", "hello"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(one_line_json(run.out).kind, kJsonObject) << run.out;
  // --model still wins over the carried model.
  run = run_program(embedded, {"--model", scratch_folder() + "missing.zelk", "--prompt", "hello"});
  EXPECT_EQ(run.exit_code, 1);
  // A named model that cannot be loaded is an error; the program does not fall back to the one it
  // carries.
  EXPECT_EQ(run.err, embedded + ": cannot load model " + scratch_folder() + "missing.zelk\n");
}

}  // namespace
