// Tool normalisation and schema compilation over any tools text, the way
// session set-up runs them: normalise the blank-stripped text, compile the
// result, split it into per-tool canonical texts, and give a call written
// with the final names its caller's names back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"
#include "runtime/tool_retrieval.h"
#include "schema/normalize_tools.h"
#include "schema/restore_names.h"
#include "schema/schema_compile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string stripped = strip_json_blanks(text);

  const NormalizedTools tools = normalize_tools_json(stripped);
  const JsonValue list = parse_json_text(tools.text);
  if (tools.renames.empty()) {
    FUZZ_CHECK(tools.text == stripped || list.kind == kJsonArray);
  } else {
    FUZZ_CHECK(list.kind == kJsonArray);
    FUZZ_CHECK(list.items.size() == tools.renames.size());
  }

  std::vector<CompiledTool> compiled;
  build_argument_validators(compiled, tools.text.c_str());
  // A normalised list always splits into one canonical text per tool.
  std::vector<std::string> texts;
  const bool split = split_tool_texts(tools.text, texts);
  if (!tools.renames.empty()) FUZZ_CHECK(split && texts.size() == tools.renames.size());

  // A call per tool whose arguments are the tool's own parameters object,
  // restored to the caller's names.
  for (size_t i = 0; i < tools.renames.size() && i < list.items.size(); ++i) {
    const JsonMember* parameters = find_json_member(list.items[i], "parameters");
    if (parameters == nullptr) continue;
    JsonValue arguments = parameters->value;
    restore_argument_keys(arguments, tools.renames[i], {});
  }
  return 0;
}
