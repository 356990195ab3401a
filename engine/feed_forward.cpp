/*
 * Computes a layer's feed-forward block: x is scaled, zero-padded from d to E entries and sent
 * through three factored maps, with permutations and per-element scales between them and a
 * modulated SiLU after the first. A factored map reads its E values as a b x c matrix X and
 * computes A^T X B, a left step into tmp and a right step into Y. Both steps work on bands of
 * rows, so the c = 32 form can share its rows over the pool. Working vectors belong to the calling
 * thread.
 */
#include "engine/feed_forward.h"

#include <immintrin.h>

#include <cmath>
#include <vector>

#include "engine/cpu_features.h"
#include "engine/fast_math.h"
#include "engine/feed_forward_simd.h"
#include "engine/thread_pool.h"

namespace {

// Per-thread working vectors of the block, grown only.
struct FfnScratch {
  std::vector<float> z;    // z0, z2, z4
  std::vector<float> map;  // z1, z3, z5
  std::vector<float> mod;  // the modulation
  std::vector<float> tmp;  // factor intermediate
};

FfnScratch& ffn_scratch() {
  thread_local FfnScratch s;
  return s;
}

// Growing may move the storage and old contents are not cleared, so a caller takes its pointer
// after this and writes entries before reading them.
float* grown(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// The AVX2 kron kernels step 8 columns at a time without a tail: a width of 12 would leave 4
// columns unwritten, so it goes scalar.
bool vector_path(int32_t c) { return cpu_use_avx2() && c % 8 == 0; }

// Row i of tmp is the sum over l of A[l*b + i] times row l of X. The ascending l fixes the
// rounding that the vector form repeats.
void kron_left_scalar(const float* X, const float* A, int32_t b, int32_t c, float* tmp,
                      int32_t row_begin, int32_t row_end) {
  for (int32_t i = row_begin; i < row_end; ++i) {
    float* out = tmp + static_cast<int64_t>(i) * c;
    for (int32_t j = 0; j < c; ++j) out[j] = 0.0f;
    for (int32_t l = 0; l < b; ++l) {
      const float a = A[l * b + i];
      const float* x = X + static_cast<int64_t>(l) * c;
      for (int32_t j = 0; j < c; ++j) out[j] = std::fma(a, x[j], out[j]);
    }
  }
}

// Row r of Y depends on row r of tmp alone. Y must not overlap tmp, as the output row is cleared
// before its input is read.
void kron_right_scalar(const float* tmp, const float* B, int32_t c, float* Y, int32_t row_begin,
                       int32_t row_end) {
  for (int32_t r = row_begin; r < row_end; ++r) {
    const float* t = tmp + static_cast<int64_t>(r) * c;
    float* out = Y + static_cast<int64_t>(r) * c;
    for (int32_t j = 0; j < c; ++j) out[j] = 0.0f;
    for (int32_t i = 0; i < c; ++i) {
      const float a = t[i];
      const float* row = B + static_cast<int64_t>(i) * c;
      for (int32_t j = 0; j < c; ++j) out[j] = std::fma(a, row[j], out[j]);
    }
  }
}

void kron_left(const float* X, const float* A, int32_t b, int32_t c, float* tmp,
               int32_t row_begin, int32_t row_end) {
  if (vector_path(c))
    kron_left_avx2(X, A, b, c, tmp, row_begin, row_end);
  else
    kron_left_scalar(X, A, b, c, tmp, row_begin, row_end);
}

void kron_right(const float* tmp, const float* B, int32_t c, float* Y, int32_t row_begin,
                int32_t row_end) {
  if (vector_path(c))
    kron_right_avx2(tmp, B, c, Y, row_begin, row_end);
  else
    kron_right_scalar(tmp, B, c, Y, row_begin, row_end);
}

// One factored map, picking the pool form for c = 32.
void factored_map(ThreadPool* pool, const FfnShape& s, const float* X, const float* A,
                  const float* B, float* tmp, float* Y) {
  if (s.c == 32)
    run_kron32(pool, X, A, B, s.b, tmp, Y);
  else
    kron_factored_linear(X, A, B, s.b, s.c, tmp, Y);
}

}  // namespace

// k ends as floor(log2(E)) and b gets half of it, rounded down: E = 2048 gives k = 11, so b = 32
// and c = 64.
void ffn_factor_sizes(int32_t E, int32_t* b, int32_t* c) {
  int32_t k = 0;
  while (k < 31 && (int64_t{1} << (k + 1)) <= E) ++k;
  *b = int32_t{1} << (k / 2);
  *c = E / *b;
}

void kron_factored_linear_reference(const float* X, const float* A, const float* B, int32_t b,
                                    int32_t c, float* tmp, float* Y) {
  kron_left_scalar(X, A, b, c, tmp, 0, b);
  kron_right_scalar(tmp, B, c, Y, 0, b);
}

void kron_factored_linear(const float* X, const float* A, const float* B, int32_t b, int32_t c,
                          float* tmp, float* Y) {
  kron_left(X, A, b, c, tmp, 0, b);
  kron_right(tmp, B, c, Y, 0, b);
}

// Note the order of the arguments: rows_end comes before rows_begin, the reverse of kron_left.
void kron_left_rows(const float* X, const float* A, int32_t b, int32_t rows_end, float* tmp,
                    int32_t rows_begin) {
  kron_left(X, A, b, 32, tmp, rows_begin, rows_end);
}

void kron32_block(Kron32Job& job, int32_t first, int32_t end) {
  const int32_t b = job.b;
  if (end - first == 1 && job.parts > 1) {
    // One part of a parallel run: its own band of rows, then the barrier.
    const int32_t p = first;
    // Bands are cut in whole pairs of rows and meet without gaps: b = 32 has 16 pairs, which 3
    // parts split into rows [0, 10), [10, 20) and [20, 32).
    const int32_t row_begin = 2 * static_cast<int32_t>(int64_t{p} * job.pairs / job.parts);
    const int32_t row_end = 2 * static_cast<int32_t>(int64_t{p + 1} * job.pairs / job.parts);
    kron_left_rows(job.X, job.A, b, row_end, job.tmp, row_begin);
    // The right step reads only tmp rows this part wrote itself; the wait holds back writes to Y
    // until every part has finished reading X. It spins, so all parts must be running at once.
    job.arrival_counter.fetch_add(1, std::memory_order_acq_rel);
    while (job.arrival_counter.load(std::memory_order_acquire) < job.parts) _mm_pause();
    kron_right(job.tmp, job.B, 32, job.Y, row_begin, row_end);
    return;
  }
  // Serial: all of tmp, then all of Y, no counter.
  kron_left_rows(job.X, job.A, b, b, job.tmp, 0);
  kron_right(job.tmp, job.B, 32, job.Y, 0, b);
}

void kron32_job(void* job, int32_t first, int32_t end) {
  kron32_block(*static_cast<Kron32Job*>(job), first, end);
}

void run_kron32(ThreadPool* pool, const float* X, const float* A, const float* B, int32_t b,
                float* tmp, float* Y) {
  Kron32Job job;
  job.X = X;
  job.A = A;
  job.b = b;
  job.tmp = tmp;
  job.B = B;
  job.Y = Y;
  job.pairs = b / 2;
  const int32_t threads = pool ? pool->thread_count : 1;
  // More parts than threads would leave the running ones spinning for a part that has no thread. b
  // = 1 has no pairs; the floor of 1 below sends its single row down the serial path.
  job.parts = job.pairs < threads ? job.pairs : threads;
  if (job.parts < 1) job.parts = 1;
  // A nested or one-thread call runs the whole range serially (the pool
  // hands the job [0, parts) then); the parts never wait on each other.
  if (!pool_runs_parallel(pool, job.parts)) {
    kron32_block(job, 0, job.parts);
    return;
  }
  parallel_for(pool, job.parts, kron32_job, &job);
}

void mixture_modulation(const float* x, int32_t d, const float* router, const float* mixture,
                        float* out, int32_t E) {
  float logits[8];
  if (cpu_use_avx2()) {
    router_logits_avx2(x, d, router, logits);
  } else {
    for (int k = 0; k < 8; ++k) logits[k] = 0.0f;
    for (int32_t i = 0; i < d; ++i)
      for (int k = 0; k < 8; ++k)
        logits[k] = std::fma(x[i], router[static_cast<int64_t>(i) * 8 + k], logits[k]);
  }
  // With the largest logit subtracted, the largest term becomes 1, so finite logits cannot
  // overflow expf and total stays between 1 and 8.
  float mu = logits[0];
  for (int k = 1; k < 8; ++k)
    if (logits[k] > mu) mu = logits[k];
  float e[8];
  float total = 0.0f;
  for (int k = 0; k < 8; ++k) {
    e[k] = expf(logits[k] - mu);
    total += e[k];
  }
  const float inv = 1.0f / total;
  float p[8];
  for (int k = 0; k < 8; ++k) p[k] = e[k] * inv;
  if (cpu_use_avx2()) {
    mixture_sum_avx2(p, mixture, E, out);
    return;
  }
  for (int32_t j = 0; j < E; ++j) {
    // Starting at 1 makes a mixture of zeros a neutral modulation.
    float acc = 1.0f;
    for (int k = 0; k < 8; ++k) acc = std::fma(p[k], mixture[static_cast<int64_t>(k) * E + j], acc);
    out[j] = acc;
  }
}

// x is last read while z is filled and out is written only at the end, so the two may be the same
// array. d must not exceed E.
void structured_ffn(ThreadPool* pool, const FfnShape& s, const FfnWeights& w, const float* x,
                    float* out) {
  const int32_t d = s.d;
  const int32_t E = s.E;
  FfnScratch& scratch = ffn_scratch();
  float* z = grown(scratch.z, E);
  float* y = grown(scratch.map, E);
  float* m = grown(scratch.mod, E);
  float* tmp = grown(scratch.tmp, E);

  mixture_modulation(x, d, w.router, w.mixture, m, E);

  for (int32_t i = 0; i < d; ++i) z[i] = x[i] * w.ffn_in_scale[i];
  // z may still hold an earlier call's values, so the padding has to be written each time.
  for (int32_t i = d; i < E; ++i) z[i] = 0.0f;
  factored_map(pool, s, z, w.ffn_a1, w.ffn_b1, tmp, y);

  // The permutation gathers from y while z is written, so the two must be separate vectors; the
  // maps then alternate between them.
  if (cpu_use_avx2()) {
    hidden_silu_avx2(y, s.perm1, m, w.ffn_hidden_scale, w.ffn_hidden_bias, z, E);
  } else {
    for (int32_t i = 0; i < E; ++i)
      z[i] = fast_silu(std::fma(y[s.perm1[i]], m[i] * w.ffn_hidden_scale[i], w.ffn_hidden_bias[i]));
  }
  factored_map(pool, s, z, w.ffn_a2, w.ffn_b2, tmp, y);

  for (int32_t i = 0; i < E; ++i) z[i] = y[s.perm2[i]] * w.ffn_second_scale[i];
  factored_map(pool, s, z, w.ffn_a3, w.ffn_b3, tmp, y);

  for (int32_t i = 0; i < d; ++i) out[i] = y[i] * w.ffn_out_scale[i];
}
