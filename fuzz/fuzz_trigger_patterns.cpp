// Trigger patterns: any tools text with any "triggers" is read into trigger
// sets (patterns that do not compile, or would be too large, are reported
// and skipped), and the sets are searched in any input, within bounded time
// and stack whatever the pattern.
//
// Input: the tools JSON, a "====" line, the user's input. The tools part is
// also compiled as one raw pattern.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "runtime/json/json_text.h"
#include "runtime/trigger_patterns.h"
#include "schema/normalize_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = split_fuzz_input(data, size, 2);
  const std::string& tools = parts[0];
  const std::string& input = parts[1];

  const NormalizedTools normalized = normalize_tools_json(strip_json_blanks(tools));
  const std::vector<TriggerSet> sets = read_trigger_sets(tools.c_str(), normalized.renames);
  const std::vector<std::string> matched = match_trigger_sets(sets, input);
  FUZZ_CHECK(matched.size() <= sets.size());
  if (input.size() > kTriggerInputLimit) FUZZ_CHECK(matched.empty());

  std::regex raw;
  if (tools.size() <= 256 && compile_trigger_pattern(tools, raw))
    (void)trigger_pattern_matches(raw, input);
  return 0;
}
