// Cost of the repair's text routines on outside text as it grows: quoted
// spans over an utterance built to make each opening mark search far for
// its closing one, number grounding over a transcript, date mentions over a
// long utterance, and the tool parameter index over a tool with many
// required properties and over many tools. Each reports the fitted growth
// in the text's size (benchmark's complexity estimate), which should be
// linear (N) or N log N throughout.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "repair/date_mentions.h"
#include "repair/number_grounding.h"
#include "repair/text_utils.h"
#include "repair/tool_index.h"

namespace {

// Openings (U+2018) that a single closing apostrophe at the far end, with a
// letter after it, turns down one by one.
void QuotedSpansManyOpenings(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += "\xE2\x80\x98";
  text += "'x";
  for (auto _ : state) benchmark::DoNotOptimize(extract_quoted_spans(text));
  state.SetComplexityN(int64_t(text.size()));
}
BENCHMARK(QuotedSpansManyOpenings)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// A transcript full of near misses: digits next to the value everywhere.
void NumberGroundingNearMisses(benchmark::State& state) {
  std::string text;
  while (int64_t(text.size()) < state.range(0)) text += "set12.5then125and1,2500x";
  for (auto _ : state) benchmark::DoNotOptimize(is_number_grounded(text, "12.50"));
  state.SetComplexityN(int64_t(text.size()));
}
BENCHMARK(NumberGroundingNearMisses)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void DateMentionsLongUtterance(benchmark::State& state) {
  std::string text;
  while (int64_t(text.size()) < state.range(0))
    text += "next friday or May 9th 2027, the 3rd of June, 2026-05-09 and tomorrow ";
  for (auto _ : state) benchmark::DoNotOptimize(resolve_utterance_dates(text, 20523));
  state.SetComplexityN(int64_t(text.size()));
}
BENCHMARK(DateMentionsLongUtterance)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// One tool whose properties are all listed in "required", then a lookup
// of every property.
void ToolIndexManyRequiredProperties(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::string properties, required;
  for (int64_t i = 0; i < n; ++i) {
    std::string key = "p" + std::to_string(i);
    properties += (i ? "," : "") + ("\"" + key + "\":{\"type\":\"string\"}");
    required += (i ? "," : "") + ("\"" + key + "\"");
  }
  const std::string tools = "[{\"name\":\"t\",\"parameters\":{\"properties\":{" + properties +
                            "},\"required\":[" + required + "]}}]";
  for (auto _ : state) {
    ToolIndex index = build_tool_index(tools);
    int64_t found = 0;
    for (const ParamEntry& e : index.tools[0].params)
      found += find_param_info(index, nullptr, "t", e.key).required;
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(int64_t(tools.size()));
}
BENCHMARK(ToolIndexManyRequiredProperties)
    ->RangeMultiplier(4)
    ->Range(1 << 8, 1 << 14)
    ->Complexity();

// Many tools, and one lookup per tool.
void ToolIndexManyTools(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::string tools = "[";
  for (int64_t i = 0; i < n; ++i)
    tools +=
        (i ? "," : "") + ("{\"name\":\"tool" + std::to_string(i) +
                          "\",\"parameters\":{\"properties\":{\"k\":{\"type\":\"integer\"}}}}");
  tools += "]";
  for (auto _ : state) {
    ToolIndex index = build_tool_index(tools);
    int64_t known = 0;
    for (const ToolInfo& tool : index.tools)
      known += find_param_info(index, nullptr, tool.name, "k").known;
    benchmark::DoNotOptimize(known);
  }
  state.SetComplexityN(int64_t(tools.size()));
}
BENCHMARK(ToolIndexManyTools)->RangeMultiplier(4)->Range(1 << 8, 1 << 14)->Complexity();

}  // namespace

BENCHMARK_MAIN();
