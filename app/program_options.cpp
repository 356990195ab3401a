/*
 * Turns the command line into ProgramOptions in one pass from left to right, and prints the usage
 * text. A flag sets its field at once, while an option with a value also consumes the argument
 * after it. The pass ends early at a help request or a refused value, and the fields set before
 * that stay set. Nothing is checked across options; run_program decides what must be present.
 */
#include "app/program_options.h"

#include <algorithm>
#include <cstring>

#include "app/decimal_text.h"
#include "engine/kernels/thread_pool.h"

namespace {

// An option's name stands here, in the synopsis of print_usage and in the comparisons of
// parse_program_options, so a new option has to be added in all three.
constexpr const char* kUsageLines[] = {
    "  --model varnel3.zelk     the weights to run (required unless this build embeds them)\n",
    "  --tools tools.json       the functions the assistant may call, as a JSON array\n",
    "  --tool-index path        file holding this tool set's embeddings, reused when the schemas match\n",
    "  --system system.txt      session facts like date, locale, or device\n",
    "  --prompt \"...\"           answer one query and exit\n",
    "  --max N                  response token limit (default 512)\n",
    "  --depth N                endpoint-preserving ladder depth (2..full; default full)\n",
    "  --threads N              worker threads (default: the device's fast cores, at most 4)\n",
    "  --forced                 benchmark mode: always dispatch a call when tools are offered\n",
    "  --fail-input-overflow    refuse a turn that would not fit the context window instead of trimming it\n",
    "  --serve [--port N]       run an HTTP server (default port 8080): POST /complete {\"input\":\"...\"}, POST /reset\n",
    "                           turns accumulate as one conversation; POST /reset starts a new one\n",
};

// The result is always false, so that a caller can report and leave in one return statement.
bool refuse(FILE* errors, const char* program, const std::string& what, const char* value) {
  std::fprintf(errors, "%s: %s, not \"%s\"\n", program, what.c_str(), value);
  return false;
}

}  // namespace

bool parse_program_options(int argc, const char* const* argv, ProgramOptions& options, FILE* errors) {
  const char* program = argc > 0 ? argv[0] : "varnel";
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool has_value = i + 1 < argc;
    const auto is = [arg](const char* name) { return std::strcmp(arg, name) == 0; };
    // Help ends the pass, so later arguments are not looked at, but a bad value before it has
    // already been refused.
    if (is("--help") || is("-h")) {
      options.help = true;
      return true;
    }
    // The flags are tested before has_value, since a flag may be the last argument.
    if (is("--forced")) {
      options.forced = true;
    } else if (is("--fail-input-overflow")) {
      options.fail_input_overflow = true;
    } else if (is("--serve")) {
      options.serve = true;
    } else if (!has_value) {
      // An unknown argument with others after it passes through the whole chain and is skipped
      // alone: in "--other --serve" the server is still asked for.
      continue;  // an option missing its value, or an unknown argument
    } else if (is("--model")) {
      options.model_path = argv[++i];
    } else if (is("--system")) {
      options.system_path = argv[++i];
    } else if (is("--tools")) {
      options.tools_path = argv[++i];
    } else if (is("--tool-index")) {
      options.tool_index_path = argv[++i];
    } else if (is("--prompt")) {
      // The next argument is taken whatever it looks like: "--prompt --serve" makes "--serve" the
      // prompt and starts no server.
      options.prompt = argv[++i];
    } else if (is("--max")) {
      // Read leniently: "12x" gives 12 and "abc" gives 0, without a message.
      options.max_tokens = read_leading_int(argv[++i]);
    } else if (is("--depth")) {
      const char* value = argv[++i];
      int32_t depth = 0;
      // The whole text must be a number, so "3x" is refused rather than read as 3. No upper bound
      // is tested here.
      if (!parse_whole_int(value, depth) || depth < 2)
        return refuse(errors, program, "--depth takes a layer count of 2 or more", value);
      options.layer_depth = depth;
    } else if (is("--threads")) {
      const char* value = argv[++i];
      // The reader saturates instead of wrapping, so an enormous count does not turn into a small
      // or negative one before the limit check.
      const int32_t threads = read_leading_int(value);
      if (threads > kThreadPoolMaxThreads)
        return refuse(errors, program,
                      "--threads takes a count of at most " + std::to_string(kThreadPoolMaxThreads), value);
      // A count of 0 or below leaves the hardware default.
      if (threads != 0) options.thread_count = std::max(threads, 0);
    } else if (is("--port")) {
      const char* value = argv[++i];
      int32_t port = 0;
      // Port 0 is refused because bind would take it as a request for any free port.
      if (!parse_whole_int(value, port) || port < 1 || port > 65535)
        return refuse(errors, program, "--port takes a port number from 1 to 65535", value);
      options.port = port;
    }
  }
  return true;
}

void print_usage(const char* program, FILE* stream) {
  std::fprintf(stream,
               "usage: %s [--model varnel3.zelk] [--tools tools.json] [--system system.txt] "
               "[--prompt \"...\"] [--serve] [--port N] [--max N] [--depth N] [--threads N] [--forced] "
               "[--fail-input-overflow] [--tool-index path]\n",
               program);
  // These lines go out through fputs, so a '%' in the table needs no doubling, unlike one in the
  // format above.
  for (const char* line : kUsageLines) std::fputs(line, stream);
}
