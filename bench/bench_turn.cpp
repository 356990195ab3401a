// One whole turn on the bench model (width 768, 12 layers, 32,000 pieces,
// 4 threads): a user turn is prefilled, the output decoded under the call
// acceptor with the value stage, repaired and written as the result JSON.
// Each iteration starts from a reset. Reported: milliseconds per turn, the
// decoded-token count and the turn's own prefill and decode rates from its
// result; beside them BM_DecodeStep, one plain decode step of the same
// model at the same positions with all logits, so that the turn's decode
// rate can be read against the forward pass alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "engine/model/vocabulary.h"
#include "runtime/globals.h"
#include "runtime/prompt_text.h"
#include "runtime/sequence_state.h"
#include "runtime/session_state.h"
#include "runtime/turn_decoding.h"
#include "runtime/varnel.h"
#include "tools/modelwriter/model_writer.h"

namespace {

constexpr int32_t kThreads = 4;
constexpr int32_t kMaxTokens = 96;

const char kTools[] =
    R"([{"name":"set_light","description":"Switch a light on or off","parameters":{"type":"object","properties":{)"
    R"("room":{"type":"string","enum":["kitchen","living room","hall","bedroom"]},"on":{"type":"boolean"},)"
    R"("level":{"type":"integer","minimum":0,"maximum":100}},"required":["room"]}},)"
    R"({"name":"send_message","description":"Send a text message","parameters":{"type":"object","properties":{)"
    R"("recipient":{"type":"string"},"body":{"type":"string","maxLength":160}},"required":["recipient","body"]}},)"
    R"({"name":"set_timer","description":"Start a timer","parameters":{"type":"object","properties":{)"
    R"("minutes":{"type":"integer","minimum":1,"maximum":600},"label":{"type":"string","maxLength":40}},)"
    R"("required":["minutes"]}},)"
    R"({"name":"play_music","description":"Play music","parameters":{"type":"object","properties":{)"
    R"("genre":{"type":"string"},"volume":{"type":"number","minimum":0,"maximum":1}}}},)"
    R"({"name":"get_weather","description":"The weather","parameters":{"type":"object","properties":{)"
    R"("city":{"type":"string"},"date":{"type":"string","format":"date"}},"required":["city"]}}])";

const char kInput[] = "turn on the kitchen light and set a timer for 20 minutes";

EngineContext* bench_session() {
  static bool tried = false;
  if (!tried) {
    tried = true;
    const std::vector<uint8_t> image = write_model(bench_config());
    g_runtime.thread_count = kThreads;
    if (varnel_load(image.data(), image.size()) != 0 ||
        varnel_init("{\"date\":\"2024-05-01\",\"locale\":\"en-GB\"}", kTools, nullptr) < 0)
      return nullptr;
  }
  return g_runtime.engine;
}

std::vector<int32_t> turn_ids(EngineContext& engine) {
  SessionState& s = session_of(engine);
  s.transcript += std::string("\n") + kInput;
  s.latest_input = kInput;
  s.first_turn = 0;
  return encode_prompt(engine.vocab,
                       {text_piece("\n"), text_piece(kInput), control_piece(kTurnEndId), text_piece("\n"),
                        control_piece(kTurnStartId), text_piece("assistant\n")},
                       false);
}

double figure(const std::string& result, const char* key) {
  const size_t at = result.find(key);
  return at == std::string::npos ? 0.0 : std::strtod(result.c_str() + at + std::char_traits<char>::length(key), nullptr);
}

void BM_Turn(benchmark::State& bench) {
  EngineContext* engine = bench_session();
  if (engine == nullptr) {
    bench.SkipWithError("the bench model or its session did not load");
    return;
  }
  std::vector<char> out(1 << 16);
  int32_t decoded = 0;
  double prefill_tps = 0, decode_tps = 0, millis = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    varnel_reset();
    std::vector<int32_t> ids = turn_ids(*engine);
    bench.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    decoded = run_turn(*engine, ids, kMaxTokens, false, out.data(), int32_t(out.size()));
    millis += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const std::string result(out.data());
    prefill_tps += figure(result, "\"prefill_tps\":");
    decode_tps += figure(result, "\"decode_tps\":");
  }
  const double n = double(bench.iterations());
  bench.counters["turn_ms"] = millis / n;
  bench.counters["decoded"] = decoded;
  bench.counters["prefill_tps"] = prefill_tps / n;
  bench.counters["decode_tps"] = decode_tps / n;
}

// One decode step with all logits at the positions the turn decodes at.
void BM_DecodeStep(benchmark::State& bench) {
  EngineContext* engine = bench_session();
  if (engine == nullptr) {
    bench.SkipWithError("the bench model or its session did not load");
    return;
  }
  varnel_reset();
  SessionState& s = session_of(*engine);
  std::vector<float> logits;
  std::vector<int32_t> ids = turn_ids(*engine);
  evaluate_tokens(*engine, ids, s.session_position, nullptr, 0, &logits);
  const int32_t first = s.session_position + int32_t(ids.size());
  int32_t at = first;
  for (auto _ : bench) {
    if (at == first + kMaxTokens) at = first;
    decode_step(*engine, 300 + at % 1000, at, nullptr, -1, &logits);
    ++at;
  }
  varnel_reset();
}

BENCHMARK(BM_DecodeStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Turn)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
