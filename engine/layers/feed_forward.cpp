#include "engine/layers/feed_forward.h"

#include <cmath>
#include <thread>
#include <vector>

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/prefetch_bytes.h"
#include "engine/kernels/thread_pool.h"
#include "engine/layers/feed_forward_isa.h"

namespace {

// Per-thread working vectors of the block, grown only.
struct FfnScratch {
  std::vector<float> z;    // z0, z2, z4
  std::vector<float> map;  // z1, z3, z5
  std::vector<float> mod;  // the modulation
  std::vector<float> tmp;  // factor intermediate
  std::vector<float> shared;   // z2, then z4, that the parts share (pooled block)
  std::vector<float> own;      // a part's own z0 (pooled block)
  std::vector<float> own_mod;  // a part's band of the modulation (pooled block)
  std::vector<float> own_out;  // a part's own map-3 rows (pooled block)
};

FfnScratch& ffn_scratch() {
  thread_local FfnScratch s;
  return s;
}

float* grown(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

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

// out = C M over rows [row_begin, row_end) (see factor_rows_avx2) on the
// widest path the machine and c allow; every path gives the same bits.
void factor_rows(const float* coef, long row_stride, long k_stride, int32_t K, const float* M,
                 int32_t c, float* out, int32_t row_begin, int32_t row_end) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag() && c % 16 == 0) {
    factor_rows_avx512(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end);
    return;
  }
  if (cpu_use_vector() && c % 8 == 0) {
    factor_rows_avx2(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector() && c % 4 == 0) {
    factor_rows_neon(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end);
    return;
  }
#endif
  for (int32_t r = row_begin; r < row_end; ++r) {
    float* o = out + static_cast<int64_t>(r) * c;
    for (int32_t j = 0; j < c; ++j) o[j] = 0.0f;
    for (int32_t k = 0; k < K; ++k) {
      const float a = coef[r * row_stride + k * k_stride];
      const float* m = M + static_cast<int64_t>(k) * c;
      for (int32_t j = 0; j < c; ++j) o[j] = std::fma(a, m[j], o[j]);
    }
  }
}

// Rows of tmp = A^T X (X: b rows of c) and of Y = tmp B.
void kron_left(const float* X, const float* A, int32_t b, int32_t c, float* tmp,
               int32_t row_begin, int32_t row_end) {
  factor_rows(A, 1, b, b, X, c, tmp, row_begin, row_end);
}

void kron_right(const float* tmp, const float* B, int32_t c, float* Y, int32_t row_begin,
                int32_t row_end) {
  factor_rows(tmp, c, 1, c, B, c, Y, row_begin, row_end);
}

// The 8 router logits: l[k] = sum_i x[i] * router[i][k], i ascending.
void router_logits(const float* x, int32_t d, const float* router, float* logits) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    router_logits_avx2(x, d, router, logits);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    router_logits_neon(x, d, router, logits);
    return;
  }
#endif
  for (int k = 0; k < 8; ++k) logits[k] = 0.0f;
  for (int32_t i = 0; i < d; ++i)
    for (int k = 0; k < 8; ++k) logits[k] = std::fma(x[i], router[static_cast<int64_t>(i) * 8 + k], logits[k]);
}

// The softmax weights p of the 8 mixture vectors.
void mixture_probabilities(const float* x, int32_t d, const float* router, float* p) {
  float logits[8];
  router_logits(x, d, router, logits);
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
  for (int k = 0; k < 8; ++k) p[k] = e[k] * inv;
}

// out[j] = 1 + sum_k p[k] * mixture[k][j] for j in [j0, j1).
void mixture_band(const float* p, const float* mixture, int32_t E, int32_t j0, int32_t j1,
                  float* out) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) {
    mixture_sum_avx512(p, mixture + j0, E, j1 - j0, out + j0);
    return;
  }
  if (cpu_use_vector()) {
    mixture_sum_avx2(p, mixture + j0, E, j1 - j0, out + j0);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    mixture_sum_neon(p, mixture + j0, E, j1 - j0, out + j0);
    return;
  }
#endif
  for (int32_t j = j0; j < j1; ++j) {
    float acc = 1.0f;
    for (int k = 0; k < 8; ++k) acc = std::fma(p[k], mixture[static_cast<int64_t>(k) * E + j], acc);
    out[j] = acc;
  }
}

// z[i] = SiLU(bias[i] + y[perm[i]] * (m[i] * scale[i])) for i in [i0, i1).
void hidden_band(const float* y, const int32_t* perm, const float* m, const float* scale,
                 const float* bias, float* z, int32_t i0, int32_t i1) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) {
    hidden_silu_avx512(y, perm + i0, m + i0, scale + i0, bias + i0, z + i0, i1 - i0);
    return;
  }
  if (cpu_use_vector()) {
    hidden_silu_avx2(y, perm + i0, m + i0, scale + i0, bias + i0, z + i0, i1 - i0);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    hidden_silu_neon(y, perm + i0, m + i0, scale + i0, bias + i0, z + i0, i1 - i0);
    return;
  }
#endif
  for (int32_t i = i0; i < i1; ++i) z[i] = fast_silu(std::fma(y[perm[i]], m[i] * scale[i], bias[i]));
}

// out[i] = y[perm[i]] * scale[i] for i in [i0, i1).
void gather_scale_band(const float* y, const int32_t* perm, const float* scale, float* out, int32_t i0, int32_t i1) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) {
    gather_scale_avx512(y, perm + i0, scale + i0, out + i0, i1 - i0);
    return;
  }
  if (cpu_use_vector()) {
    gather_scale_avx2(y, perm + i0, scale + i0, out + i0, i1 - i0);
    return;
  }
#endif
  for (int32_t i = i0; i < i1; ++i) out[i] = y[perm[i]] * scale[i];
}

// out[i] = x[i] * scale[i] for i in [i0, i1).
void multiply_band(const float* x, const float* scale, float* out, int32_t i0, int32_t i1) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) {
    multiply_avx512(x + i0, scale + i0, out + i0, i1 - i0);
    return;
  }
  if (cpu_use_vector()) {
    multiply_avx2(x + i0, scale + i0, out + i0, i1 - i0);
    return;
  }
#endif
  for (int32_t i = i0; i < i1; ++i) out[i] = x[i] * scale[i];
}

// Asks for the layer's block weights ahead of use (they have usually left
// the caches since the previous token), so that their misses overlap.
void prefetch_weights(const FfnShape& s, const FfnWeights& w) {
  FfnFloatSpan spans[kFfnFloatSpans];
  ffn_float_spans(s, w, spans);
  for (const FfnFloatSpan& span : spans) prefetch_bytes(span.data, span.count * sizeof(float));
}

// Rows of the b x c view that hold the block's d outputs: the third map
// computes only these (its other rows would be dropped).
int32_t used_rows(const FfnShape& s) { return (s.d + s.c - 1) / s.c; }

// Pause-spins of a waiting part before it starts yielding its processor
// (some tens of microseconds, far above a meeting on an idle machine).
constexpr int32_t kMeetSpins = 2048;

// The whole block for one token on P parts. Part p owns a band of rows of
// the b x c view; a factored map needs all rows of its input, but row r of
// its output needs only row r of the intermediate, so one part computes a
// whole band of a map without waiting. The steps between the maps (the
// modulation and SiLU after map 1, the scaled gather after map 2) gather
// from any row, and the next map reads every row of what they make; so
// each part makes its own band of them, and the parts meet after every map
// but the last and after every step between two maps, four times in all.
// Only the full-width input z0, d products, every part makes in full for
// itself. Every element is computed by exactly the operations of the
// serial form.
struct FfnPartsJob {
  const FfnShape* shape = nullptr;
  const FfnWeights* w = nullptr;
  const float* x = nullptr;
  float* out = nullptr;
  float* y1 = nullptr;   // map 1's output (z1), rows of each part's band
  float* y2 = nullptr;   // map 2's output (z3)
  float* z = nullptr;    // the input of map 2 (z2), then of map 3 (z4)
  float* tmp = nullptr;  // factor intermediate, rows of each part's band
                         // (maps 1 and 3 may use other bands, each between meetings)
  const ThreadPool* pool = nullptr;
  int32_t parts = 1;
  const FfnTail* tail = nullptr;
  float p[8] = {};       // mixture weights, made by part 0 before the first meeting
  alignas(64) std::atomic<int32_t> arrivals{0};
};

void ffn_part(FfnPartsJob& job, int32_t part) {
  const FfnShape& s = *job.shape;
  const FfnWeights& w = *job.w;
  const int32_t b = s.b, c = s.c, d = s.d, E = s.E, P = job.parts;
  const int32_t rb = pool_part_begin(b, part, P);
  const int32_t re = pool_part_begin(b, part + 1, P);
  FfnScratch& scratch = ffn_scratch();
  float* own = grown(scratch.own, E);         // z0, in full
  float* mod = grown(scratch.own_mod, E);     // the modulation, this part's band
  float* own_out = grown(scratch.own_out, E); // map 3's rows of this part
  float* tmp = job.tmp;
  int32_t arrived = 0;
  // False once another part has thrown: it never arrives, and the job
  // throws its exception when every part has returned.
  auto meet = [&] {
    arrived += P;
    job.arrivals.fetch_add(1, std::memory_order_acq_rel);
    // A part that the system has taken off its processor keeps all others
    // waiting; after a short spin the waiters give their processors away
    // so that it can run again soon even on a busy machine.
    for (int32_t spins = 0; job.arrivals.load(std::memory_order_acquire) < arrived; ++spins) {
      if (job.pool->job_failed.load(std::memory_order_acquire)) return false;
      if (spins < kMeetSpins)
        spin_pause();
      else
        std::this_thread::yield();
    }
    return true;
  };

  // The job's first part starts with the router and the caller's side
  // work; with three parts or more it leaves the rows of the first map to
  // the others.
  int32_t r1b = rb, r1e = re;
  const bool side = job.tail && job.tail->side;
  if (side && P >= 3) {
    r1b = part == 0 ? 0 : pool_part_begin(b, part - 1, P - 1);
    r1e = part == 0 ? 0 : pool_part_begin(b, part, P - 1);
  }
  if (part == 0) {
    mixture_probabilities(job.x, d, w.router, job.p);
    if (side) job.tail->side(job.tail->user);
  }
  if (r1e > r1b) {
    multiply_band(job.x, w.ffn_in_scale, own, 0, d);
    for (int32_t i = d; i < E; ++i) own[i] = 0.0f;
    kron_left(own, w.ffn_a1, b, c, tmp, r1b, r1e);
    kron_right(tmp, w.ffn_b1, c, job.y1, r1b, r1e);
  }
  if (!meet()) return;
  // The elements of this part's rows, in the row-major view.
  const int32_t i0 = rb * c, i1 = re * c;
  mixture_band(job.p, w.mixture, E, i0, i1, mod);
  hidden_band(job.y1, s.perm1, mod, w.ffn_hidden_scale, w.ffn_hidden_bias, job.z, i0, i1);
  if (!meet()) return;
  kron_left(job.z, w.ffn_a2, b, c, tmp, rb, re);
  kron_right(tmp, w.ffn_b2, c, job.y2, rb, re);
  // z2 may be overwritten once every part has read it for map 2.
  if (!meet()) return;
  gather_scale_band(job.y2, s.perm2, w.ffn_second_scale, job.z, i0, i1);
  if (!meet()) return;
  // Only the rows holding the first d outputs of map 3 are used; they are
  // shared out afresh.
  const int32_t rows3 = used_rows(s);
  const int32_t r3b = pool_part_begin(rows3, part, P);
  const int32_t r3e = pool_part_begin(rows3, part + 1, P);
  kron_left(job.z, w.ffn_a3, b, c, tmp, r3b, r3e);
  kron_right(tmp, w.ffn_b3, c, own_out, r3b, r3e);
  const int32_t o0 = r3b * c;
  const int32_t o1 = r3e * c < d ? r3e * c : d;
  multiply_band(own_out, w.ffn_out_scale, job.out, o0, o1);
  if (job.tail && job.tail->band && o1 > o0) job.tail->band(job.tail->user, o0, o1);
}

// Started only when every part has a thread of its own (one item each):
// the parts wait for each other.
void ffn_parts_job(void* user, int32_t first, int32_t) {
  ffn_part(*static_cast<FfnPartsJob*>(user), first);
}

// Hidden widths from which spreading one token's block over the pool pays
// for its two meetings and for pulling the factors and the rows the parts
// share into every part's cache. Measured (one token, 4 threads against
// one): 2048 is faster alone (9 against 11 us), 4096 about even (17 us),
// 8192 faster pooled (31 against 46 us).
constexpr int32_t kPooledFfnMinWidth = 8192;
// Beyond this many parts the meetings cost more than the shares save.
constexpr int32_t kPooledFfnMaxParts = 8;

}  // namespace

void ffn_float_spans(const FfnShape& s, const FfnWeights& w, FfnFloatSpan* spans) {
  const size_t d = static_cast<size_t>(s.d), E = static_cast<size_t>(s.E);
  const size_t bb = static_cast<size_t>(s.b) * s.b, cc = static_cast<size_t>(s.c) * s.c;
  const FfnFloatSpan in_order[kFfnFloatSpans] = {
      {w.router, d * 8},        {w.mixture, 8 * E},          {w.ffn_in_scale, d},
      {w.ffn_a1, bb},           {w.ffn_b1, cc},              {w.ffn_hidden_scale, E},
      {w.ffn_hidden_bias, E},   {w.ffn_a2, bb},              {w.ffn_b2, cc},
      {w.ffn_second_scale, E},  {w.ffn_a3, bb},              {w.ffn_b3, cc},
      {w.ffn_out_scale, d},
  };
  for (int32_t i = 0; i < kFfnFloatSpans; ++i) {
    spans[i] = in_order[i];
    if (!spans[i].data) spans[i].count = 0;
  }
}

void prefetch_ffn_float_share(const FfnShape& s, const FfnWeights& w, int32_t part, int32_t parts) {
  if (parts < 1 || part < 0 || part >= parts) return;
  constexpr size_t kPieceLines = 8;
  FfnFloatSpan spans[kFfnFloatSpans];
  ffn_float_spans(s, w, spans);
  size_t line = 0;  // counted over all the spans, in order
  for (const FfnFloatSpan& span : spans) {
    const char* c = reinterpret_cast<const char*>(span.data);
    const size_t bytes = span.count * sizeof(float);
    for (size_t at = 0; at < bytes; at += 64, ++line)
      if (line / kPieceLines % size_t(parts) == size_t(part)) __builtin_prefetch(c + at, 0, 2);
  }
}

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

void kron_left_rows(const float* X, const float* A, int32_t b, int32_t rows_end, float* tmp,
                    int32_t rows_begin) {
  kron_left(X, A, b, 32, tmp, rows_begin, rows_end);
}

void kron32_block(Kron32Job& job, int32_t first, int32_t end) {
  const int32_t b = job.b;
  if (end - first == 1 && job.parts > 1) {
    // One part of a parallel run: its own band of rows, then the barrier.
    const int32_t p = first;
    const int32_t row_begin = 2 * static_cast<int32_t>(int64_t{p} * job.pairs / job.parts);
    const int32_t row_end = 2 * static_cast<int32_t>(int64_t{p + 1} * job.pairs / job.parts);
    kron_left_rows(job.X, job.A, b, row_end, job.tmp, row_begin);
    job.arrival_counter.fetch_add(1, std::memory_order_acq_rel);
    while (job.arrival_counter.load(std::memory_order_acquire) < job.parts) spin_pause();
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

int32_t pooled_ffn_parts(const ThreadPool* pool, const FfnShape& s) {
  const int32_t threads = pool ? pool->thread_count : 1;
  int32_t parts = threads < s.b / 2 ? threads : s.b / 2;
  if (parts > kPooledFfnMaxParts) parts = kPooledFfnMaxParts;
  return s.E >= kPooledFfnMinWidth && pool_runs_parallel(pool, parts) ? parts : 0;
}

void mixture_modulation(const float* x, int32_t d, const float* router, const float* mixture,
                        float* out, int32_t E) {
  float p[8];
  mixture_probabilities(x, d, router, p);
  mixture_band(p, mixture, E, 0, E, out);
}

void structured_ffn(ThreadPool* pool, const FfnShape& s, const FfnWeights& w, const float* x,
                    float* out, const FfnTail* tail) {
  const int32_t d = s.d;
  const int32_t E = s.E;
  FfnScratch& scratch = ffn_scratch();
  float* z = grown(scratch.z, E);
  float* y = grown(scratch.map, E);
  float* m = grown(scratch.mod, E);
  float* tmp = grown(scratch.tmp, E);

  const int32_t parts = pooled_ffn_parts(pool, s);
  if (parts > 0) {
    FfnPartsJob job;
    job.shape = &s;
    job.w = &w;
    job.x = x;
    job.out = out;
    job.y1 = y;
    job.y2 = z;
    job.z = grown(scratch.shared, E);
    job.tmp = tmp;
    job.pool = pool;
    job.parts = parts;
    job.tail = tail;
    parallel_for(pool, parts, ffn_parts_job, &job);
    return;
  }

  if (tail && tail->side) tail->side(tail->user);

  prefetch_weights(s, w);
  mixture_modulation(x, d, w.router, w.mixture, m, E);

  multiply_band(x, w.ffn_in_scale, z, 0, d);
  for (int32_t i = d; i < E; ++i) z[i] = 0.0f;
  kron_factored_linear(z, w.ffn_a1, w.ffn_b1, s.b, s.c, tmp, y);
  hidden_band(y, s.perm1, m, w.ffn_hidden_scale, w.ffn_hidden_bias, z, 0, E);
  kron_factored_linear(z, w.ffn_a2, w.ffn_b2, s.b, s.c, tmp, y);

  gather_scale_band(y, s.perm2, w.ffn_second_scale, z, 0, E);
  kron_left(z, w.ffn_a3, s.b, s.c, tmp, 0, used_rows(s));
  kron_right(tmp, w.ffn_b3, s.c, y, 0, used_rows(s));

  multiply_band(y, w.ffn_out_scale, out, 0, d);
  if (tail && tail->band) tail->band(tail->user, 0, d);
}
