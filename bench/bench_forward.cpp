// End-to-end forward pass on a realistic generated model: prefill tokens per
// second for a 512-token prompt, decode tokens per second at positions 512
// to 640, at 1 and 4 threads, for 4-bit and 2-bit weights; and, in the same
// run, a memory-read baseline to relate decode to its roofline (weight bytes
// read per token / measured read bandwidth, the better of the memory
// benchmark's figure and a sample after the decode; the decode benchmarks
// report it as roofline_share when the memory benchmark of their thread
// count ran first, as it does in the default order, and as
// roofline_share_all_bytes over every byte a step reads: also the layers'
// float blocks, stream matrices and convolution taps, and the key/value
// rows at each step's position); the layer attention of a prefill call of
// 32 tokens, the tokens together and one by one; the layer attention of one
// decode token; and one token's feed-forward block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/kernels/cpu_features.h"
#include "engine/layers/attention.h"
#include "engine/layers/attention_single.h"
#include "engine/layers/feed_forward.h"
#include "engine/layers/kv_cache.h"
#include "engine/model/page_mapping.h"
#include "engine/sequence_reset.h"
#include "engine/kernels/thread_pool.h"
#include "tools/modelwriter/model_writer.h"
#include "read_bandwidth.h"

namespace {

// Read bandwidth (bytes per second) measured by BM_MemoryRead, by thread
// count; the decode benchmarks relate their step time to it.
std::map<int, double>& read_bandwidth() {
  static std::map<int, double> bw;
  return bw;
}

struct BenchModel {
  ModelImage image;  // as the runtime holds its copy
  std::unique_ptr<EngineContext> engine;
  double weight_bytes_per_token = 0;
  double other_bytes_per_token = 0;  // float blocks, stream matrices, convolution taps of the run layers
};

// Bytes a decode step at `position` reads from the key/value cache: every
// used slot's key and value codes and their two scales, in every run layer.
double kv_bytes_at(const EngineContext& e, int32_t position) {
  const KvShape& sh = e.kv.shape;
  const double bits = e.kv.kv_bits == 0 ? 8.0 : static_cast<double>(e.kv.kv_bits);
  const double per_slot =
      sh.kv_heads * ((sh.qk_head_dim + sh.v_head_dim) * bits / 8.0 + 2.0 * sizeof(float));
  double bytes = 0;
  for (int32_t l : e.run_layers)
    bytes += per_slot * std::min(position + 1, e.kv.layer_slot_count[static_cast<size_t>(l)]);
  return bytes;
}

ModelWriterConfig config_for_bits(uint32_t bits) {
  ModelWriterConfig c = bench_config();
  c.embedding_bits = c.qkv_bits = c.gate_bits = c.wo_bits = c.stream_bits = c.memory_bits = bits;
  return c;
}

BenchModel& model(uint32_t bits, int32_t threads) {
  static std::map<std::pair<uint32_t, int32_t>, std::unique_ptr<BenchModel>> cache;
  auto& slot = cache[{bits, threads}];
  if (!slot) {
    set_cpu_feature_flag(cpu_detect_int8_dot() ? 1 : 0);
    slot = std::make_unique<BenchModel>();
    const std::vector<uint8_t> bytes = write_model(config_for_bits(bits));
    if (copy_model_image(slot->image, bytes.data(), bytes.size()))
      slot->engine = open_engine(slot->image.data(), slot->image.size(), threads, 0);
    if (slot->engine) {
      const EngineContext& e = *slot->engine;
      double bytes = static_cast<double>(e.embedding->size);  // the logits read every row
      for (int32_t l : e.run_layers) {
        const LayerWeights& w = e.layers[l];
        for (const TensorView* t : {w.wq, w.wk, w.wv, w.w_gate, w.wo}) bytes += static_cast<double>(t->size);
      }
      slot->weight_bytes_per_token = bytes;
      // The engine's per-layer buffers, each an equal block per layer.
      const double all_layers = static_cast<double>(e.layer_floats.size() + e.conv_weights.size() +
                                                    e.stream_matrix_scales.size()) * sizeof(float) +
                                static_cast<double>(e.stream_matrix_rows.size());
      slot->other_bytes_per_token =
          all_layers * static_cast<double>(e.run_layers.size()) / static_cast<double>(e.config.layer_count);
    }
  }
  return *slot;
}

void start_sequence(EngineContext& e) {
  reset_sequence_state(e, static_cast<int32_t>(e.config.context_length), 0);
}

std::vector<int32_t> prompt(const EngineContext& e, size_t n) {
  std::mt19937 rng(7);
  std::vector<int32_t> ids(n);
  for (int32_t& id : ids) id = static_cast<int32_t>(14 + rng() % (config_logit_rows(e.config) - 14));
  return ids;
}

void prefill(EngineContext& e, const std::vector<int32_t>& ids) {
  const int32_t limit = forward_chunk_limit(e);
  for (size_t at = 0; at < ids.size(); at += limit) {
    const size_t take = std::min(ids.size() - at, static_cast<size_t>(limit));
    const int32_t first = static_cast<int32_t>(e.cached_ids.size());
    e.cached_ids.insert(e.cached_ids.end(), ids.begin() + at, ids.begin() + at + take);
    const bool last = at + take == ids.size();
    benchmark::DoNotOptimize(forward_tokens(e, first, nullptr, last ? -1 : 0, nullptr));
  }
}

void BM_Prefill512(benchmark::State& state) {
  BenchModel& m = model(static_cast<uint32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  if (!m.engine) {
    state.SkipWithError("model did not load");
    return;
  }
  EngineContext& e = *m.engine;
  const auto ids = prompt(e, 512);
  for (auto _ : state) {
    start_sequence(e);
    prefill(e, ids);
  }
  state.counters["tokens_per_s"] =
      benchmark::Counter(512.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Decode512to640(benchmark::State& state) {
  BenchModel& m = model(static_cast<uint32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  if (!m.engine) {
    state.SkipWithError("model did not load");
    return;
  }
  EngineContext& e = *m.engine;
  const auto ids = prompt(e, 640);
  start_sequence(e);
  prefill(e, std::vector<int32_t>(ids.begin(), ids.begin() + 512));
  int32_t pos = 512;
  double step_seconds = 0, kv_bytes = 0;
  for (auto _ : state) {
    if (pos == 640) {
      state.PauseTiming();
      e.cached_ids.resize(512);
      e.conv_position = -1;  // a rewind: the convolution restarts from zeros
      pos = 512;
      state.ResumeTiming();
    }
    e.cached_ids.push_back(ids[pos]);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(forward_tokens(e, pos, nullptr, -1, nullptr));
    step_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kv_bytes += kv_bytes_at(e, pos);
    ++pos;
  }
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["weight_MB_per_token"] = m.weight_bytes_per_token / 1e6;
  // Share of the roofline: the time the weight bytes need at the measured
  // read bandwidth of the same thread count, over the time a step took.
  // The bandwidth of a shared machine dips at times, which would flatter the
  // share: where the memory benchmark ran, a second sample is taken now, on
  // the engine's own pool, and the better of the two counts.
  const auto bw = read_bandwidth().find(static_cast<int>(state.range(1)));
  if (bw != read_bandwidth().end()) bw->second = std::max(bw->second, bench_read::measure(&e.pool));
  const double steps = static_cast<double>(state.iterations());
  if (bw != read_bandwidth().end() && step_seconds > 0) {
    state.counters["roofline_share"] = (m.weight_bytes_per_token / bw->second) / (step_seconds / steps);
    const double all_bytes = m.weight_bytes_per_token + m.other_bytes_per_token + kv_bytes / steps;
    state.counters["roofline_share_all_bytes"] = (all_bytes / bw->second) / (step_seconds / steps);
    state.counters["read_MB_per_token"] = all_bytes / 1e6;
  }
}

// The 4-bit model at `threads` threads after a prefill of `positions`
// tokens, for the attention benchmarks; null (the benchmark skipped) when
// it did not load, or when `single_path` asks for the int8 single-token
// attention and this processor does not take it.
EngineContext* prefilled_for_attention(benchmark::State& state, int32_t threads, size_t positions,
                                       bool single_path) {
  BenchModel& m = model(4, threads);
  if (!m.engine) {
    state.SkipWithError("model did not load");
    return nullptr;
  }
  if (single_path && !single_token_path_applies(m.engine->kv)) {
    state.SkipWithError("no int8 single-token attention here");
    return nullptr;
  }
  start_sequence(*m.engine);
  prefill(*m.engine, prompt(*m.engine, positions));
  return m.engine.get();
}

// `rows` rows of normally distributed queries for every query head.
std::vector<float> random_queries(const KvShape& sh, int32_t rows) {
  std::mt19937 rng(3);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> q(static_cast<size_t>(rows) * sh.query_heads * sh.qk_head_dim);
  for (float& x : q) x = nd(rng);
  return q;
}

// The layer attention of a 512-token prefill's last call of 32 tokens
// (positions 480 to 511, every layer, the 4-bit model): the call's tokens
// together (1) against token by token (0), in one process.
void BM_PrefillAttention(benchmark::State& state) {
  EngineContext* engine = prefilled_for_attention(state, static_cast<int32_t>(state.range(0)), 512, true);
  if (!engine) return;
  EngineContext& e = *engine;
  const KvShape& sh = e.kv.shape;
  const int32_t tokens = 32, first = 480;
  const std::vector<float> q = random_queries(sh, tokens);
  std::vector<float> out(static_cast<size_t>(tokens) * sh.query_heads * sh.v_head_dim);
  const bool together = state.range(1) != 0;
  for (auto _ : state) {
    for (int32_t l : e.run_layers) {
      if (together) {
        attend_layer(e.kv, e.pool, l, first, tokens, q.data(), out.data());
        continue;
      }
      AttendHeadsJob heads;
      make_attend_heads_job(heads, e.kv, l, first, tokens, sh.query_heads, q.data(), out.data());
      AttendTokensJob job = attend_tokens_job_of(heads, e.pool);
      run_attend_tokens(e.pool, job, tokens);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// The layer attention of one decode token at position 600 on the 4-bit
// model, every layer in turn, the cache rows near from the previous pass
// (the attention's own cost without the wait for memory): the single-token
// path where the processor takes it, else the general attention.
void BM_DecodeAttention(benchmark::State& state) {
  EngineContext* engine = prefilled_for_attention(state, static_cast<int32_t>(state.range(0)), 600, false);
  if (!engine) return;
  EngineContext& e = *engine;
  const KvShape& sh = e.kv.shape;
  const std::vector<float> q = random_queries(sh, 1);
  std::vector<float> out(static_cast<size_t>(sh.query_heads) * sh.v_head_dim);
  for (auto _ : state) {
    for (int32_t l : e.run_layers) attend_layer(e.kv, e.pool, l, 599, 1, q.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

// Read bandwidth: every thread of a pool streams its share of a 512 MiB
// buffer with vector loads (read_bandwidth.h).
void BM_MemoryRead(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  ThreadPool pool;
  construct_thread_pool(pool, threads);
  double bw = 0;
  for (auto _ : state) bw = bench_read::measure(&pool);
  state.counters["GB_per_s"] = bw / 1e9;
  state.SetLabel(bench_read::load_width_name());
  // The best figure of the session counts (the machine may be shared).
  double& best = read_bandwidth()[threads];
  if (bw > best) best = bw;
}

// One token's feed-forward block, d = 768, outside any job: serial on one
// thread; spread over the pool's parts at 4 threads where the block is
// wide enough for that (E >= 8192), else serial again. Eight blocks of
// random parameters in turn, as the layers come.
void BM_FeedForwardBlock(benchmark::State& state) {
  const int32_t E = static_cast<int32_t>(state.range(0));
  const int32_t threads = static_cast<int32_t>(state.range(1));
  constexpr int32_t d = 768, kBlocks = 8;
  ThreadPool pool;
  construct_thread_pool(pool, threads);
  FfnShape shape;
  shape.d = d;
  shape.E = E;
  ffn_factor_sizes(E, &shape.b, &shape.c);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  auto floats = [&](size_t n, float scale) {
    std::vector<float> v(n);
    for (float& x : v) x = unit(rng) * scale;
    return v;
  };
  std::vector<int32_t> perm1(static_cast<size_t>(E)), perm2(static_cast<size_t>(E));
  for (int32_t i = 0; i < E; ++i) perm1[size_t(i)] = perm2[size_t(i)] = i;
  std::shuffle(perm1.begin(), perm1.end(), rng);
  std::shuffle(perm2.begin(), perm2.end(), rng);
  shape.perm1 = perm1.data();
  shape.perm2 = perm2.data();
  std::vector<std::vector<float>> arrays;
  std::vector<FfnWeights> blocks(kBlocks);
  const size_t bb = size_t(shape.b) * shape.b, cc = size_t(shape.c) * shape.c;
  for (FfnWeights& w : blocks) {
    auto add = [&](size_t n, float scale) {
      arrays.push_back(floats(n, scale));
      return arrays.back().data();
    };
    w.ffn_in_scale = add(E, 1.0f);
    w.ffn_hidden_scale = add(E, 1.0f);
    w.ffn_hidden_bias = add(E, 0.1f);
    w.ffn_second_scale = add(E, 1.0f);
    w.ffn_out_scale = add(E, 1.0f);
    w.ffn_a1 = add(bb, 0.2f);
    w.ffn_b1 = add(cc, 0.2f);
    w.ffn_a2 = add(bb, 0.2f);
    w.ffn_b2 = add(cc, 0.2f);
    w.ffn_a3 = add(bb, 0.2f);
    w.ffn_b3 = add(cc, 0.2f);
    w.router = add(size_t(d) * 8, 0.1f);
    w.mixture = add(size_t(8) * E, 0.1f);
  }
  const std::vector<float> x = floats(d, 1.0f);
  std::vector<float> out(d);
  size_t next = 0;
  for (auto _ : state) {
    structured_ffn(&pool, shape, blocks[next], x.data(), out.data());
    next = (next + 1) % kBlocks;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(pooled_ffn_parts(&pool, shape) > 0 ? "pooled" : "serial");
}

}  // namespace

BENCHMARK(BM_MemoryRead)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Prefill512)->Args({4, 1})->Args({4, 4})->Args({2, 1})->Args({2, 4})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode512to640)->Args({4, 1})->Args({4, 4})->Args({2, 1})->Args({2, 4})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_PrefillAttention)->Args({1, 0})->Args({1, 1})->Args({4, 0})->Args({4, 1})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DecodeAttention)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FeedForwardBlock)->Args({2048, 1})->Args({2048, 4})->Args({8192, 1})->Args({8192, 4})
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
