// Moving the kept conversation's cached rows behind a new tools block
// against feeding the same ids again, on the realistic generated model
// (12 layers, 4 key/value heads of 64): the move (gather, scatter and the
// re-rotation of every key) of K rows, and the prefill of K ids that a
// rebuild would run instead, for the int8 and the 4-bit coded cache at 1
// and 4 threads.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "engine/engine_context.h"
#include "engine/kernels/cpu_features.h"
#include "engine/sequence_reset.h"
#include "runtime/row_relocation.h"
#include "runtime/sequence_state.h"
#include "runtime/session_state.h"
#include "tools/modelwriter/model_writer.h"

namespace {

constexpr int32_t kFixed = 320;  // static prefix and tools block

struct BenchSession {
  std::vector<uint8_t> image;
  std::unique_ptr<EngineContext> engine;
  std::vector<int32_t> ids;
};

std::vector<int32_t> random_ids(const EngineContext& e, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t rows = config_logit_rows(e.config);
  std::vector<int32_t> ids(n);
  for (int32_t& id : ids) id = int32_t(14 + rng() % (rows - 14));
  return ids;
}

// A session holding the fixed slots and `kept` conversation ids behind them.
BenchSession& session(uint32_t kv_bits, int32_t threads, int32_t kept) {
  static std::map<std::tuple<uint32_t, int32_t, int32_t>, std::unique_ptr<BenchSession>> cache;
  auto& slot = cache[{kv_bits, threads, kept}];
  if (!slot) {
    set_cpu_feature_flag(cpu_detect_int8_dot() ? 1 : 0);
    slot = std::make_unique<BenchSession>();
    ModelWriterConfig c = bench_config();
    c.kv_code_bits = kv_bits;
    slot->image = write_model(c);
    slot->engine = open_engine(slot->image.data(), slot->image.size(), threads, 0);
    if (slot->engine) {
      EngineContext& e = *slot->engine;
      attach_session(e);
      slot->ids = random_ids(e, size_t(kFixed + kept), 7);
      reset_sequence_state(e, int32_t(e.config.context_length), kFixed);
      evaluate_tokens(e, slot->ids, 0, nullptr, 0, nullptr);
    }
  }
  return *slot;
}

// The move of K rows, in place, each key rotated by 7 positions.
void BM_MoveRows(benchmark::State& state) {
  const int32_t kept = int32_t(state.range(2));
  BenchSession& s = session(uint32_t(state.range(0)), int32_t(state.range(1)), kept);
  if (!s.engine) {
    state.SkipWithError("model did not load");
    return;
  }
  std::vector<int32_t> rows(static_cast<size_t>(kept));
  for (int32_t i = 0; i < kept; ++i) rows[size_t(i)] = kFixed + i;
  for (auto _ : state) relocate_kv_rows(*s.engine, rows, {}, kFixed, 7);
  state.counters["rows_per_s"] = benchmark::Counter(double(kept), benchmark::Counter::kIsIterationInvariantRate);
}

// What a rebuild pays instead: the K ids fed again behind the fixed slots.
void BM_RefeedRows(benchmark::State& state) {
  const int32_t kept = int32_t(state.range(2));
  BenchSession& s = session(uint32_t(state.range(0)), int32_t(state.range(1)), kept);
  if (!s.engine) {
    state.SkipWithError("model did not load");
    return;
  }
  const std::vector<int32_t> tail(s.ids.begin() + kFixed, s.ids.end());
  for (auto _ : state) evaluate_tokens(*s.engine, tail, kFixed, nullptr, 0, nullptr);
  state.counters["rows_per_s"] = benchmark::Counter(double(kept), benchmark::Counter::kIsIterationInvariantRate);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t bits : {0, 4})
    for (int64_t threads : {1, 4})
      for (int64_t kept : {256, 1024}) b->Args({bits, threads, kept});
  b->ArgNames({"kv_bits", "threads", "kept"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MoveRows)->Apply(sizes);
BENCHMARK(BM_RefeedRows)->Apply(sizes)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
