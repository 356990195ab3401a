// The program's command-line options and its usage text.
//
// Options are read left to right and a later occurrence overrides an
// earlier one. An option that takes a value takes the next argument when
// one follows; as the last argument it is ignored, like every unknown
// argument. A value that cannot be used (--depth, --threads, --port) stops
// the program at once with a message naming it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

struct ProgramOptions {
  std::optional<std::string> model_path;
  std::optional<std::string> system_path;
  std::optional<std::string> tools_path;
  std::optional<std::string> tool_index_path;
  std::optional<std::string> prompt;
  int32_t max_tokens = 512;
  std::optional<int32_t> layer_depth;  // 2 or more when given
  int32_t thread_count = 0;            // 0: the hardware default
  bool forced = false;
  bool fail_input_overflow = false;
  bool serve = false;
  int32_t port = 8080;
  bool help = false;                   // --help or -h: the rest was not read
};

// Reads the options after the program name. False when a value was
// refused: the message has then been written to `errors`.
bool parse_program_options(int argc, const char* const* argv, ProgramOptions& options, FILE* errors);

// The usage text, its first line naming the program as invoked.
void print_usage(const char* program, FILE* stream);
