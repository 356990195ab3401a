// Kernel throughput: the one-token matrix-vector product (weight bytes per
// second, against the vector-load read bandwidth of every thread measured
// just before, see read_bandwidth.h, and for products from memory also just
// after, the better sample counting), the many-token product (int8
// multiply-accumulates per second, against a register-only VNNI loop), at 1
// and 4 threads, and the single-token attention's score and value kernels
// on rows in the caches. The "FromMemory" and "Linear" cases go through
// linear_project, activation quantisation included; the first cycles
// through copies of its matrix that together are four times the last-level
// cache, so that every call reads its weights from memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/batch_matmul.h"
#include "engine/kernels/cpu_features.h"
#include "engine/kernels/int8_dot_isa.h"
#include "engine/kernels/thread_pool.h"
#include "engine/kernels/weight_kernels.h"
#include "engine/layers/attention_single.h"
#include "engine/layers/attention_single_isa.h"
#include "engine/model/fp16.h"
#include "engine/model/model_file.h"
#include "engine/model/quant_tensor.h"
#include "read_bandwidth.h"

namespace {

struct Matrix {
  std::vector<uint8_t> bytes;
  TensorView view;
};

Matrix make_matrix(uint32_t rows, uint32_t columns, uint32_t bits) {
  Matrix m;
  const uint32_t groups = (columns + 127) / 128;
  const uint32_t group_bytes = grouped_bytes_per_group(bits == 0 ? 4 : bits);
  const size_t codes = size_t(rows) * groups * group_bytes;
  m.bytes.resize(codes + size_t(rows) * groups * 2);
  std::mt19937 rng(rows * 31 + columns + bits);
  for (size_t i = 0; i < codes; ++i) {
    uint8_t b = uint8_t(rng());
    if (bits == 5)  // ternary: the unused code 2 becomes 3
      for (int f = 0; f < 4; ++f)
        if (((b >> (2 * f)) & 3) == 2) b |= uint8_t(1u << (2 * f));
    m.bytes[i] = b;
  }
  for (size_t i = 0; i < size_t(rows) * groups; ++i) {
    const uint16_t h = float_to_fp16(0.01f + 0.001f * float(rng() % 7));
    std::memcpy(&m.bytes[codes + 2 * i], &h, 2);
  }
  m.view.type = kTensorGrouped;
  m.view.ndim = 2;
  m.view.dims[0] = rows;
  m.view.dims[1] = columns;
  m.view.group = 128;
  m.view.bits = bits;
  m.view.data = m.bytes.data();
  m.view.size = m.bytes.size();
  return m;
}

Codebooks bench_books() {
  Codebooks b;
  const float stored[28] = {-1.5f, -0.5f, 0.5f, 1.5f, -2.1f, -1.3f, -0.7f, -0.2f, 0.2f, 0.7f, 1.3f, 2.1f,
                            -2.7f, -2.1f, -1.6f, -1.2f, -0.9f, -0.6f, -0.3f, -0.1f, 0.1f, 0.3f, 0.6f, 0.9f,
                            1.2f,  1.6f,  2.1f,  2.7f};
  build_codebooks(stored, b);
  return b;
}

ThreadPool* pool_of(int threads) {
  static std::unique_ptr<ThreadPool> pools[5];
  if (!pools[threads]) {
    pools[threads] = std::make_unique<ThreadPool>();
    construct_thread_pool(*pools[threads], threads);
  }
  return pools[threads].get();
}

// Bytes per second all `threads` threads read at once, measured now.
double read_bandwidth(int threads) { return bench_read::measure(pool_of(threads)); }

// The register-only loop of the 8-bit dot-product instruction and the bytes
// one instruction takes.
#if defined(VARNEL_ISA_X86)
uint32_t register_loop(int64_t iterations) { return vnni_register_loop(iterations); }
constexpr int kRegisterLoopBytes = 64;
#elif defined(VARNEL_ISA_ARM)
uint32_t register_loop(int64_t iterations) { return dotprod_register_loop(iterations); }
constexpr int kRegisterLoopBytes = 16;
#else
uint32_t register_loop(int64_t) { return 0; }
constexpr int kRegisterLoopBytes = 0;
#endif

// Multiply-accumulates per second of the register-only VNNI (or SDOT) loop
// run on every thread of the pool at once (best of 3).
double vnni_peak(int threads) {
  static double cached[5] = {};
  if (!cpu_detect_int8_dot()) return 0;  // no such instructions: no peak
  if (cached[threads] > 0) return cached[threads];
  const int64_t iterations = 10000000;
  double best = 0;
  for (int rep = 0; rep < 3; ++rep) {
    std::vector<uint32_t> sinks(threads);
    auto body = [&](int32_t begin, int32_t end) {
      for (int32_t i = begin; i < end; ++i) sinks[i] = register_loop(iterations);
    };
    const auto t0 = std::chrono::steady_clock::now();
    parallel_for(pool_of(threads), threads, body);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(sinks.data());
    best = std::max(best, double(iterations) * 24 * kRegisterLoopBytes * threads / s);
  }
  cached[threads] = best;
  return best;
}

void BM_ReadBandwidth(benchmark::State& state) {
  const int threads = int(state.range(0));
  double bw = 0;
  for (auto _ : state) bw = read_bandwidth(threads);
  state.counters["GB_per_s"] = bw / 1e9;
  state.SetLabel(bench_read::load_width_name());
}

void BM_VnniPeak(benchmark::State& state) {
  if (!cpu_detect_int8_dot()) {
    state.SkipWithError("no int8 dot-product instructions");
    return;
  }
  const int threads = int(state.range(0));
  double peak = 0;
  for (auto _ : state) peak = vnni_peak(threads);
  state.counters["GMAC_per_s"] = peak / 1e9;
}

// Args: rows, columns, bits, threads, flag.
void BM_Matvec(benchmark::State& state) {
  const uint32_t rows = uint32_t(state.range(0)), columns = uint32_t(state.range(1)), bits = uint32_t(state.range(2));
  const int threads = int(state.range(3));
  set_cpu_feature_flag(static_cast<unsigned char>(state.range(4)));
  static Codebooks books = bench_books();
  Matrix m = make_matrix(rows, columns, bits);
  ActivationBuffers act;
  std::vector<float> x(columns, 0.5f), out(rows);
  for (uint32_t i = 0; i < columns; ++i) x[i] = float(int(i % 13) - 6) * 0.1f;
  const int32_t groups = quantize_activation_vector(act, x.data(), columns, bits);
  KernelContext ctx{pool_of(threads), &books, &act};
  const double bw = read_bandwidth(threads);
  const auto t0 = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    matvec_quantized(ctx, m.view, out.data(), groups, 0);
    benchmark::DoNotOptimize(out.data());
    ++runs;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double bytes = double(m.bytes.size());
  state.counters["of_read_bw"] = bytes * double(runs) / seconds / bw;
  state.counters["weight_GB_per_s"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["weight_MB"] = bytes / 1e6;
  state.counters["read_bw_GB_per_s"] = bw / 1e9;
  set_cpu_feature_flag(1);
}

// The one-token linear layer (quantisation and product) on weights that
// come from memory: the calls cycle through copies of the matrix that
// together hold four times the last-level cache.
// Args: rows, columns, bits, threads, flag.
void BM_MatvecFromMemory(benchmark::State& state) {
  const uint32_t rows = uint32_t(state.range(0)), columns = uint32_t(state.range(1)), bits = uint32_t(state.range(2));
  const int threads = int(state.range(3));
  set_cpu_feature_flag(static_cast<unsigned char>(state.range(4)));
  static Codebooks books = bench_books();
  std::vector<Matrix> copies(1);
  copies[0] = make_matrix(rows, columns, bits);
  const size_t bytes = copies[0].bytes.size();
  while (copies.size() * bytes < 4 * (size_t(32) << 20)) {
    copies.push_back(copies[0]);
    copies.back().view.data = copies.back().bytes.data();
  }
  ActivationBuffers act;
  std::vector<float> x(columns), out(rows);
  for (uint32_t i = 0; i < columns; ++i) x[i] = float(int(i % 13) - 6) * 0.1f;
  KernelContext ctx{pool_of(threads), &books, &act};
  double bw = read_bandwidth(threads);
  size_t next = 0;
  const auto t0 = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    linear_project(ctx, x.data(), copies[next].view, out.data(), 1);
    benchmark::DoNotOptimize(out.data());
    next = next + 1 == copies.size() ? 0 : next + 1;
    ++runs;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The better of two samples around the product: a dip of a shared
  // machine's bandwidth at one of them does not flatter the share.
  bw = std::max(bw, read_bandwidth(threads));
  state.counters["of_read_bw"] = double(bytes) * double(runs) / seconds / bw;
  state.counters["weight_GB_per_s"] = benchmark::Counter(double(bytes) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["weight_MB"] = double(bytes) / 1e6;
  state.counters["read_bw_GB_per_s"] = bw / 1e9;
  set_cpu_feature_flag(1);
}

// The product counters of a many-token benchmark: multiply-adds per second
// and their share of the VNNI peak of the thread count.
void report_macs(benchmark::State& state, double macs, int64_t runs,
                 std::chrono::steady_clock::time_point t0, int threads) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (vnni_peak(threads) > 0) state.counters["of_peak"] = macs * double(runs) / seconds / vnni_peak(threads);
  state.counters["GMAC_per_s"] = benchmark::Counter(macs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_GMAC_per_s"] = vnni_peak(threads) / 1e9;
}

// Args: rows, columns, bits, threads, tokens.
void BM_Matmul(benchmark::State& state) {
  const uint32_t rows = uint32_t(state.range(0)), columns = uint32_t(state.range(1)), bits = uint32_t(state.range(2));
  const int threads = int(state.range(3));
  const int32_t n = int32_t(state.range(4));
  set_cpu_feature_flag(1);
  static Codebooks books = bench_books();
  Matrix m = make_matrix(rows, columns, bits);
  ActivationBuffers act;
  std::vector<float> x(size_t(columns) * n), out(size_t(rows) * n);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i % 17) - 8) * 0.1f;
  const int32_t groups = quantize_activation_rows(act, nullptr, x.data(), columns, n);
  KernelContext ctx{pool_of(threads), &books, &act};
  const auto t0 = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    if (bits == 4) matmul_q4_sdot(ctx, m.view, out.data(), n, groups);
    else matmul_quantized(ctx, m.view, out.data(), n, groups);
    benchmark::DoNotOptimize(out.data());
    ++runs;
  }
  report_macs(state, double(rows) * columns * n, runs, t0, threads);
}

// The many-token linear layer (quantisation of the rows and the product).
// Args: rows, columns, bits, threads, tokens, flag.
void BM_Linear(benchmark::State& state) {
  const uint32_t rows = uint32_t(state.range(0)), columns = uint32_t(state.range(1)), bits = uint32_t(state.range(2));
  const int threads = int(state.range(3));
  const int32_t n = int32_t(state.range(4));
  set_cpu_feature_flag(static_cast<unsigned char>(state.range(5)));
  static Codebooks books = bench_books();
  Matrix m = make_matrix(rows, columns, bits);
  ActivationBuffers act;
  std::vector<float> x(size_t(columns) * n), out(size_t(rows) * n);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(int(i % 17) - 8) * 0.1f;
  KernelContext ctx{pool_of(threads), &books, &act};
  const auto t0 = std::chrono::steady_clock::now();
  int64_t runs = 0;
  for (auto _ : state) {
    linear_project(ctx, x.data(), m.view, out.data(), n);
    benchmark::DoNotOptimize(out.data());
    ++runs;
  }
  report_macs(state, double(rows) * columns * n, runs, t0, threads);
  set_cpu_feature_flag(1);
}

void matvec_args(benchmark::internal::Benchmark* b) {
  for (int bits : {4, 2})
    for (int threads : {1, 4})
      for (auto [r, c] : {std::pair{768, 768}, {2048, 768}, {768, 2048}, {32768, 768}}) b->Args({r, c, bits, threads, 1});
  // Matrices well beyond the last-level cache.
  for (int bits : {4, 2})
    for (int threads : {1, 4}) b->Args({131072, 768, bits, threads, 1});
  // The flag-clear path for comparison.
  b->Args({32768, 768, 4, 1, 0});
  b->Args({32768, 768, 4, 4, 0});
}

void matmul_args(benchmark::internal::Benchmark* b) {
  for (int bits : {4, 2})
    for (int threads : {1, 4})
      for (auto [r, c] : {std::pair{768, 768}, {2048, 768}, {768, 2048}}) b->Args({r, c, bits, threads, 32});
  b->Args({32768, 768, 4, 4, 32});
}

// One work item of a decode step's attention on the bench model's shapes:
// 3 query heads of a key/value head, 64 dimensions, 208 slots (keys 256
// bytes apart, value rows 4096 bytes apart), everything in the caches.
// Kernel 0 scores the slots, kernel 1 takes the weighted value sums. With
// the flag set; int8 multiply-accumulates per second.
void BM_AttentionKernels(benchmark::State& state) {
  const bool values = state.range(0) != 0;
  set_cpu_feature_flag(cpu_detect_int8_dot() ? 1 : 0);
  constexpr int32_t group = 3, dim = 64, n = 208, key_stride = 256, stride = 4096;
  std::mt19937 rng(9);
  std::vector<int8_t> q8(size_t(group) * dim), keys(size_t(n) * key_stride),
      rows(size_t(dim) * stride);
  for (auto& v : q8) v = int8_t(rng());
  for (auto& v : keys) v = int8_t(rng());
  for (auto& v : rows) v = int8_t(rng());
  const size_t plane_size = stride + 32;
  std::vector<uint8_t> planes(3 * group * plane_size);
  for (auto& v : planes) v = uint8_t(rng() % 128);
  std::vector<float> qs(group, 0.1f), ks(size_t(n) * 4, 0.02f), factors(group, 1e-7f);
  std::vector<int32_t> slots(n);
  for (int32_t i = 0; i < n; ++i) slots[size_t(i)] = i;
  std::vector<float> out(size_t(group) * kAttentionChunkLimit);
  for (auto _ : state) {
    if (values)
      accumulate_value_planes_group(planes.data(), plane_size, group, n, rows.data(), stride, dim,
                                    out.data(), dim + 2, factors.data());
    else
      score_chunk(q8.data(), qs.data(), group, dim, keys.data(), key_stride, ks.data(), 4,
                  slots.data(), n, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  const double macs = double(group) * n * dim * (values ? 3 : 1);
  state.counters["GMAC_per_s"] =
      benchmark::Counter(macs * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

// A 4096 x 14336 matrix (30 MB at 4 bits) from memory: every width with the
// flag set and clear, at 1 and 4 threads, and the transposed shape at 4 bits.
void from_memory_args(benchmark::internal::Benchmark* b) {
  for (int bits : {4, 3, 2, 1, 5})
    for (int flag : {1, 0})
      for (int threads : {1, 4}) b->Args({4096, 14336, bits, threads, flag});
  for (int threads : {1, 4}) b->Args({14336, 4096, 4, threads, 1});
  // The bench model's one-token shapes at 4 threads (its four projections of
  // one input together, and its output projection): short runs per thread.
  for (int rows : {2048, 768}) b->Args({rows, 768, 4, 4, 1});
}

// 512 tokens by the 4096 x 14336 matrix: 4 bits with the flag set and clear,
// and the other widths with the flag set, at 1 and 4 threads.
void linear_args(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 4}) {
    b->Args({4096, 14336, 4, threads, 512, 1});
    b->Args({4096, 14336, 4, threads, 512, 0});
  }
  for (int bits : {3, 2, 1, 5}) b->Args({4096, 14336, bits, 4, 512, 1});
  // The forward pass's own chunks: 32 tokens by the bench model's shapes.
  for (int threads : {1, 4}) b->Args({768, 768, 4, threads, 32, 1});
}

}  // namespace

BENCHMARK(BM_ReadBandwidth)->Arg(1)->Arg(4)->Iterations(1);
BENCHMARK(BM_VnniPeak)->Arg(1)->Arg(4)->Iterations(1);
BENCHMARK(BM_Matvec)->Apply(matvec_args)->UseRealTime();
BENCHMARK(BM_Matmul)->Apply(matmul_args)->UseRealTime();
BENCHMARK(BM_MatvecFromMemory)->Apply(from_memory_args)->UseRealTime();
BENCHMARK(BM_AttentionKernels)->Arg(0)->Arg(1);
BENCHMARK(BM_Linear)->Apply(linear_args)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
