// Cost of the call-level repair checks on a long utterance as it grows:
// exclusion cues whose clauses all end at one far delimiter, negation cues
// before the tool's word whose clauses all end at one far delimiter with
// words after it (each occurrence then asks whether the clause holds the
// call's values), and reporting verbs without a quote mark; then the whole
// repair pipeline over a call list of a home tool. Each reports the fitted
// growth in the utterance's size, which should be linear (N) or N log N.
#include <benchmark/benchmark.h>

#include <string>

#include "repair/call_exclusion.h"
#include "repair/repair_pipeline.h"
#include "runtime/json/json_value.h"

namespace {

RepairContext long_utterance(const std::string& unit, int64_t size, const std::string& tail) {
  RepairContext context;
  while (int64_t(context.utterance.size()) < size) context.utterance += unit;
  context.utterance += tail;
  context.grounding_enabled = 1;
  return context;
}

const char* const kCalls =
    R"([{"name":"turn_on_light","arguments":{"room":"kitchen","level":40}},)"
    R"({"name":"turn_on_light","arguments":{"room":"bedroom"}}])";

void ExclusionFarDelimiter(benchmark::State& state) {
  const RepairContext context = long_utterance("skip the lamp ", state.range(0), ", and more");
  const JsonValue calls = parse_json_text(kCalls);
  for (auto _ : state) {
    JsonValue copy = calls;
    benchmark::DoNotOptimize(drop_excluded_calls(copy, context));
  }
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(ExclusionFarDelimiter)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();

void NegationFarDelimiter(benchmark::State& state) {
  const RepairContext context =
      long_utterance("don't turn the lights ", state.range(0), ", then play music");
  const JsonValue calls = parse_json_text(kCalls);
  for (auto _ : state) {
    JsonValue copy = calls;
    benchmark::DoNotOptimize(drop_negated_calls(copy, context));
  }
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(NegationFarDelimiter)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();

void ReportedSpeechNoQuote(benchmark::State& state) {
  const RepairContext context = long_utterance("she said so and he wrote back ", state.range(0), "");
  for (auto _ : state) benchmark::DoNotOptimize(has_reported_speech(context));
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(ReportedSpeechNoQuote)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();

// Every pass of the pipeline over a long request naming rooms, levels,
// amounts, temperatures, dates and exclusions.
void PipelineLongUtterance(benchmark::State& state) {
  RepairContext context = long_utterance(
      "Please turn on the kitchen light by 10 at 22 C, not the hall, except the Bedroom "
      "tomorrow and keep going \"Lamp\" in New York, ",
      state.range(0), "thanks");
  context.facts = "date: 2025-03-14";
  context.transcript = context.facts + "\n" + context.utterance;
  context.tools_json =
      R"([{"name":"turn_on_light","parameters":{"type":"object","properties":{)"
      R"("room":{"type":"string"},"level":{"type":"string","enum":["low","high"]},)"
      R"("temp_f":{"type":"integer"},"device":{"type":"string"},"date":{"type":"string"},)"
      R"("location":{"type":"string"},"note":{"type":"string","default":"x"}},)"
      R"("required":["room","level","device"]}}])";
  const std::string calls =
      R"([{"name":"turn_on_light","arguments":{"room":"kitchen","level":"low","temp_f":22,)"
      R"("device":"lamp","date":"2025-01-01","location":"New York","note":"light"}},)"
      R"({"name":"turn_on_light","arguments":{"room":"hall","level":"high","device":"light"}}])";
  for (auto _ : state) {
    uint8_t doubt = 0, refusal = 0;
    benchmark::DoNotOptimize(repair_call_arguments(calls, context, &doubt, &refusal));
  }
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(PipelineLongUtterance)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity();

}  // namespace

BENCHMARK_MAIN();
