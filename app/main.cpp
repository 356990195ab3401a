// varnel: loads a model, sets a session up from a tools file and a facts
// file, then answers one prompt with the turn's result JSON on standard
// output, or serves turns over HTTP on the loopback address.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/embedded_model.h"
#include "app/file_reading.h"
#include "app/http_server.h"
#include "app/program_options.h"
#include "runtime/globals.h"
#include "runtime/varnel.h"

namespace {

// The model named by --model, or else the one this build carries; without
// either nothing is loaded and the set-up reports it. False (with the
// message written) when the model cannot be read or is refused.
bool load_program_model(const char* program, const ProgramOptions& options) {
  std::string path;
  bool loaded = false;
  if (options.model_path) {
    path = *options.model_path;
    std::vector<uint8_t> bytes;
    loaded = read_model_file(path, bytes) && varnel_load(bytes.empty() ? nullptr : bytes.data(), bytes.size()) == 0;
  } else {
    const EmbeddedModel model = embedded_model();
    if (model.bytes == nullptr) return true;
    path = "(embedded)";
    loaded = varnel_load(model.bytes, model.size) == 0;
  }
  if (loaded) return true;
  if (options.layer_depth)
    std::fprintf(stderr, "%s: cannot load model %s at --depth %d\n", program, path.c_str(), int(*options.layer_depth));
  else
    std::fprintf(stderr, "%s: cannot load model %s\n", program, path.c_str());
  return false;
}

std::string read_option_file(const std::optional<std::string>& path) {
  return path ? read_text_file(*path) : std::string();
}

// The exit code once the program's output is written: 1, with a message,
// when standard output could not take all of it (a full disk).
int finish_output(const char* program) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
  std::fprintf(stderr, "%s: cannot write to standard output\n", program);
  return 1;
}

int run_program(int argc, const char* const* argv) {
  const char* program = argc > 0 ? argv[0] : "varnel";
  ProgramOptions options;
  if (!parse_program_options(argc, argv, options, stderr)) return 1;
  if (options.help) {
    print_usage(program, stdout);
    return finish_output(program);
  }
  g_runtime.fail_input_overflow = options.fail_input_overflow ? 1 : 0;
  g_runtime.thread_count = options.thread_count;
  g_runtime.layer_depth = options.layer_depth.value_or(0);

  if (!load_program_model(program, options)) return 1;
  if (options.forced) g_runtime.forced = 1;

  const std::string system = read_option_file(options.system_path);
  const std::string tools = read_option_file(options.tools_path);
  const char* tool_index = options.tool_index_path ? options.tool_index_path->c_str() : nullptr;
  if (varnel_init(system.c_str(), tools.c_str(), tool_index) < 0) {
    const std::string& error = g_runtime.last_error;
    std::fprintf(stderr, "%s: %s\n", program, error.empty() ? "failed to initialize Varnel" : error.c_str());
    print_usage(program, stderr);
    return 1;
  }

  if (options.serve) return run_http_server(options.port, options.max_tokens);
  if (options.prompt) {
    std::vector<char> result(kResultBufferBytes, 0);
    varnel_complete(options.prompt->c_str(), options.max_tokens, result.data(), result.size());
    std::fwrite(result.data(), 1, strnlen(result.data(), result.size()), stdout);
    std::fputc('\n', stdout);
    return finish_output(program);
  }
  std::fprintf(stderr, "%s: --prompt or --serve is required\n", program);
  print_usage(program, stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_program(argc, argv);
  } catch (const std::exception&) {
    std::fprintf(stderr, "%s: out of memory\n", argc > 0 ? argv[0] : "varnel");
    return 1;
  }
}
