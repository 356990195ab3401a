// Cost of the value repairs on outside text as it grows, on inputs built
// to make a careless rule slow: a place value whose first word is a filler
// word that the utterance repeats (every start walks over the fillers), a
// value of many such words, values that nearly match the utterance
// byte by byte, runs of relative clauses and of "email address", many
// split location calls, long digit runs for the phone numbers, and long
// article runs after route cues. Each reports the fitted growth in the
// text's size (benchmark's complexity estimate), which should be linear
// (N) throughout.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "repair/device_target.h"
#include "repair/location_merge.h"
#include "repair/person_names.h"
#include "repair/phone_numbers.h"
#include "repair/place_values.h"
#include "repair/repair_context.h"
#include "repair/route_endpoints.h"
#include "repair/span_case.h"
#include "repair/tool_index.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"

namespace {

std::string repeated(const std::string& piece, int64_t size) {
  std::string text;
  while (int64_t(text.size()) < size) text += piece;
  return text;
}

void PlaceValueFillerStarts(benchmark::State& state) {
  RepairContext context;
  context.utterance = repeated("the ", state.range(0)) + "x";
  for (auto _ : state) benchmark::DoNotOptimize(extend_to_full_span("the y", context));
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(PlaceValueFillerStarts)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// A value of 64 words, most of them fillers that every start matches.
void PlaceValueLongFillerValue(benchmark::State& state) {
  RepairContext context;
  context.utterance = repeated("the of ", state.range(0));
  const std::string value = repeated("the of ", 64 * 7) + "y";
  for (auto _ : state) benchmark::DoNotOptimize(extend_to_full_span(value, context));
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(PlaceValueLongFillerValue)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// An address that goes on and on after the preposition.
void PlaceValueLongAddress(benchmark::State& state) {
  RepairContext context;
  context.utterance = "Cafe in " + repeated("Rue ", state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(extend_to_full_span("Cafe", context));
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(PlaceValueLongAddress)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void CleanRelativeClauses(benchmark::State& state) {
  const std::string value = repeated("A which is located at ", state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(clean_location_value(value));
  state.SetComplexityN(int64_t(value.size()));
}
BENCHMARK(CleanRelativeClauses)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// "email" runs before as many " address" words: each removal makes the
// next occurrence.
void LocationIntentNestedRemovals(benchmark::State& state) {
  const int64_t k = state.range(0) / 20;
  const std::string text = repeated("email", 5 * k) + repeated(" address", 8 * k);
  for (auto _ : state) benchmark::DoNotOptimize(mentions_location_intent(text));
  state.SetComplexityN(int64_t(text.size()));
}
BENCHMARK(LocationIntentNestedRemovals)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// A value that matches the utterance up to its last byte, everywhere.
void LetterCaseNearMisses(benchmark::State& state) {
  RepairContext context;
  context.utterance = repeated("a", state.range(0));
  const std::string value = " " + repeated("A", state.range(0) / 4) + "b";
  for (auto _ : state) benchmark::DoNotOptimize(restore_letter_case(value, context, ""));
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(LetterCaseNearMisses)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void PhoneNumbersManyCandidates(benchmark::State& state) {
  RepairContext context;
  context.utterance = repeated("555-1234 or ", state.range(0));
  JsonMember member;
  member.key = "phone";
  for (auto _ : state)
    benchmark::DoNotOptimize(restore_phone_number(member, "555 1234 555 1234 5", context));
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(PhoneNumbersManyCandidates)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

const char* const kTools =
    R"([{"name":"ride","parameters":{"properties":{"location":{"type":"string"},)"
    R"("pickup_location":{"type":"string"},"destination":{"type":"string"},)"
    R"("device":{"type":"string"}},"required":["device"]}}])";

void RouteArticleRuns(benchmark::State& state) {
  const ToolIndex index = build_tool_index(kTools);
  const std::string utterance =
      repeated("to the the the the the the pick up up up up ", state.range(0));
  const std::string squashed = squash_text(utterance);
  for (auto _ : state) {
    JsonValue arguments;
    arguments.kind = kJsonObject;
    fill_route_endpoints(arguments, utterance, squashed, index, "ride");
    benchmark::DoNotOptimize(arguments);
  }
  state.SetComplexityN(int64_t(utterance.size()));
}
BENCHMARK(RouteArticleRuns)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// 64 calls, each a place found again only at the end of the utterance.
// (Every per-call pass reads the utterance once, so the cost grows with
// the calls times the utterance; here the utterance grows.)
void SplitLocationManyCalls(benchmark::State& state) {
  const ToolIndex index = build_tool_index(kTools);
  RepairContext context;
  context.utterance = repeated("x ", state.range(0)) + "A in B";
  JsonValue calls = parse_json_text(R"([{"name":"ride","arguments":{"location":"A"}}])");
  for (int64_t i = 1; i < 64; ++i) {
    calls.items.push_back(calls.items[0]);
    calls.items.back().members[1].value.members[0].value.text = i % 2 ? "B" : "A";
  }
  for (auto _ : state) {
    JsonValue list = calls;
    merge_split_location_calls(list, context, index, nullptr);
    benchmark::DoNotOptimize(list);
  }
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(SplitLocationManyCalls)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void PersonNameLongUtterance(benchmark::State& state) {
  RepairContext context;
  context.utterance = repeated("Call smith Now ", state.range(0)) + "John Smith";
  for (auto _ : state) {
    JsonValue arguments = parse_json_text(R"({"first_name":"","last_name":"Smith"})");
    split_person_name_args(arguments, context);
    benchmark::DoNotOptimize(arguments);
  }
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(PersonNameLongUtterance)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void DeviceTargetLongUtterance(benchmark::State& state) {
  const ToolIndex index = build_tool_index(kTools);
  RepairContext context;
  context.utterance = repeated("turn on the ", state.range(0)) + "desk lamp";
  const std::string squashed = squash_text(context.utterance);
  for (auto _ : state) {
    JsonValue arguments = parse_json_text(R"({"device":"light"})");
    repair_device_target_arg(arguments, context, squashed, index, nullptr, "ride");
    benchmark::DoNotOptimize(arguments);
  }
  state.SetComplexityN(int64_t(context.utterance.size()));
}
BENCHMARK(DeviceTargetLongUtterance)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void QuotedSpanAlignmentManySpans(benchmark::State& state) {
  std::vector<std::string> spans;
  int64_t size = 0;
  while (size < state.range(0)) {
    spans.push_back("Meeting with the design group");
    size += int64_t(spans.back().size());
  }
  for (auto _ : state) benchmark::DoNotOptimize(align_with_quoted_span("meeting with", spans));
  state.SetComplexityN(size);
}
BENCHMARK(QuotedSpanAlignmentManySpans)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

}  // namespace

BENCHMARK_MAIN();
