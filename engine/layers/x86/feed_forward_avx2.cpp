// AVX2 forms of the layer-stage kernels. Each repeats its reference's
// per-element operations in the same order, so results are bit-identical.
#include <immintrin.h>

#include "engine/layers/feed_forward_isa.h"
#include "engine/kernels/fast_math.h"
#include "engine/model/fp16.h"

namespace {

// fast_exp eight lanes at a time: the very steps of the scalar function,
// so every lane gives its bits. The clamps (maxps, then minps) send NaN to
// the lower bound, as the scalar form does.
static __m256 exp8(__m256 x) {
  __m256 t = _mm256_max_ps(x, _mm256_set1_ps(-88.37626f));
  t = _mm256_min_ps(t, _mm256_set1_ps(88.37626f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(t, _mm256_set1_ps(1.442695f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), t);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(0.00021219444f), r);
  __m256 p = _mm256_set1_ps(0.00019875691f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0013981999f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0083334520f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.041665796f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.16666666f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  const __m256 y = _mm256_add_ps(r, _mm256_mul_ps(_mm256_mul_ps(r, r), p));
  const __m256i e = _mm256_slli_epi32(
      _mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 two_n = _mm256_castsi256_ps(e);
  return _mm256_add_ps(two_n, _mm256_mul_ps(two_n, y));
}


inline __m256 silu8(__m256 u) {
  const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), u));
  return _mm256_div_ps(u, _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
}

inline float combine_lanes(const float* l) {
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// R output rows by V vectors of 8 columns starting at column j0: every
// element is one ascending chain of fused multiply-adds from 0.
template <int R, int V>
inline void factor_tile(const float* coef, long row_stride, long k_stride, int K, const float* M,
                        int c, float* out, int r0, int j0) {
  __m256 acc[R][V];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
  const float* cr = coef + r0 * row_stride;
  for (int k = 0; k < K; ++k) {
    const float* m = M + static_cast<long>(k) * c + j0;
    __m256 mv[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) mv[v] = _mm256_loadu_ps(m + 8 * v);
    const float* ck = cr + k * k_stride;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 w = _mm256_set1_ps(ck[r * row_stride]);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(w, mv[v], acc[r][v]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) _mm256_storeu_ps(out + static_cast<long>(r0 + r) * c + j0 + 8 * v, acc[r][v]);
}

// Rows [row_begin, row_end) in tiles of about eight accumulators.
template <int V>
inline void factor_band(const float* coef, long row_stride, long k_stride, int K, const float* M,
                        int c, float* out, int row_begin, int row_end, int j0) {
  constexpr int R = 8 / V;
  int r = row_begin;
  for (; r + R <= row_end; r += R)
    factor_tile<R, V>(coef, row_stride, k_stride, K, M, c, out, r, j0);
  for (; r < row_end; ++r) factor_tile<1, V>(coef, row_stride, k_stride, K, M, c, out, r, j0);
}

// One column pass over m (n rows of 8 floats, lanes >= n unused): for every
// column k, mx = max(-1e30, column maximum), l = mx + __builtin_logf(sum of
// e^(x - mx) in row order), and l is taken off every entry of the column.
void sinkhorn_column_pass(float* m, int n) {
  __m256 mx = _mm256_set1_ps(-1e30f);
  for (int r = 0; r < n; ++r) mx = _mm256_max_ps(_mm256_load_ps(m + 8 * r), mx);
  __m256 s = _mm256_setzero_ps();
  for (int r = 0; r < n; ++r)
    s = _mm256_add_ps(s, exp8(_mm256_sub_ps(_mm256_load_ps(m + 8 * r), mx)));
  alignas(32) float mxa[8], sa[8], la[8] = {};
  _mm256_store_ps(mxa, mx);
  _mm256_store_ps(sa, s);
  for (int k = 0; k < n; ++k) la[k] = mxa[k] + __builtin_logf(sa[k]);
  const __m256 l = _mm256_load_ps(la);
  for (int r = 0; r < n; ++r) _mm256_store_ps(m + 8 * r, _mm256_sub_ps(_mm256_load_ps(m + 8 * r), l));
}

void transpose_8x8(const float* from, float* to, int n) {
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) to[8 * k + r] = from[8 * r + k];
}

}  // namespace

float fast_exp_fma(float x) {
  float t = x;
  t = (t > -88.37626f) ? t : -88.37626f;
  t = (t < 88.37626f) ? t : 88.37626f;
  const float n = _mm_cvtss_f32(
      _mm_round_ss(_mm_setzero_ps(), _mm_set_ss(t * 1.442695f), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  float r = __builtin_fmaf(-n, 0.693359375f, t);
  r = __builtin_fmaf(n, 0.00021219444f, r);
  float p = 0.00019875691f;
  p = __builtin_fmaf(p, r, 0.0013981999f);
  p = __builtin_fmaf(p, r, 0.0083334520f);
  p = __builtin_fmaf(p, r, 0.041665796f);
  p = __builtin_fmaf(p, r, 0.16666666f);
  p = __builtin_fmaf(p, r, 0.5f);
  const float y = r + (r * r) * p;
  const float two_n = _mm_cvtss_f32(_mm_castsi128_ps(_mm_set1_epi32((static_cast<int>(n) + 127) << 23)));
  return two_n + two_n * y;
}

void silu_vector_avx2(const float* in, float* out, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, silu8(_mm256_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = fast_silu(in[i]);
}

void sigmoid_gate_vector_avx2(float* out, const float* gate, int n) {
  int i = 0;
  const __m256 one = _mm256_set1_ps(1.0f);
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(gate + i)));
    _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_loadu_ps(out + i), _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) out[i] = out[i] / (1.0f + fast_exp(-gate[i]));
}

float sum_of_squares_avx2(const float* x, int n) {
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    acc = _mm256_fmadd_ps(v, v, acc);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  for (; i < n; ++i) lanes[i & 7] = __builtin_fmaf(x[i], x[i], lanes[i & 7]);
  return combine_lanes(lanes);
}

float dot_f32_avx2(const float* a, const float* b, int n) {
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  for (; i < n; ++i) lanes[i & 7] = __builtin_fmaf(a[i], b[i], lanes[i & 7]);
  return combine_lanes(lanes);
}

void fma_accumulate_avx2(float* y, float a, const float* x, int n) {
  const __m256 av = _mm256_set1_ps(a);
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] = __builtin_fmaf(a, x[i], y[i]);
}

void fma_multiply_accumulate_avx2(float* y, const float* a, const float* x, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(x + i),
                                            _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] = __builtin_fmaf(a[i], x[i], y[i]);
}

void rms_scale_avx2(const float* x, const uint16_t* w, float r, float* out, int n) {
  const __m256 rv = _mm256_set1_ps(r);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xr = _mm256_mul_ps(_mm256_loadu_ps(x + i), rv);
    const __m256 wf =
        _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    _mm256_storeu_ps(out + i, _mm256_fmadd_ps(xr, wf, xr));
  }
  for (; i < n; ++i) {
    const float xr = x[i] * r;
    out[i] = __builtin_fmaf(xr, fp16_to_float(w[i]), xr);
  }
}

void factor_rows_avx2(const float* coef, long row_stride, long k_stride, int K, const float* M, int c,
                      float* out, int row_begin, int row_end) {
  int j = 0;
  for (; j + 32 <= c; j += 32)
    factor_band<4>(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end, j);
  if (j + 16 <= c) {
    factor_band<2>(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end, j);
    j += 16;
  }
  if (j + 8 <= c) factor_band<1>(coef, row_stride, k_stride, K, M, c, out, row_begin, row_end, j);
}

void conv_taps_avx2(const float* const* src, const float* w, long w_stride, int k, int n,
                    float* out) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 y = _mm256_mul_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(src[0] + i));
    for (int j = 1; j < k; ++j)
      y = _mm256_fmadd_ps(_mm256_loadu_ps(w + j * w_stride + i), _mm256_loadu_ps(src[j] + i), y);
    _mm256_storeu_ps(out + i, y);
  }
  for (; i < n; ++i) {
    float y = w[i] * src[0][i];
    for (int j = 1; j < k; ++j) y = __builtin_fmaf(w[j * w_stride + i], src[j][i], y);
    out[i] = y;
  }
}

void router_logits_avx2(const float* x, int d, const float* router, float* logits) {
  __m256 acc = _mm256_setzero_ps();
  for (int i = 0; i < d; ++i)
    acc = _mm256_fmadd_ps(_mm256_set1_ps(x[i]), _mm256_loadu_ps(router + static_cast<long>(i) * 8),
                          acc);
  _mm256_storeu_ps(logits, acc);
}

void mixture_sum_avx2(const float* p, const float* mixture, long stride, int count, float* out) {
  int j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256 acc = _mm256_set1_ps(1.0f);
    for (int k = 0; k < 8; ++k)
      acc = _mm256_fmadd_ps(_mm256_set1_ps(p[k]),
                            _mm256_loadu_ps(mixture + k * stride + j), acc);
    _mm256_storeu_ps(out + j, acc);
  }
  for (; j < count; ++j) {
    float acc = 1.0f;
    for (int k = 0; k < 8; ++k) acc = __builtin_fmaf(p[k], mixture[k * stride + j], acc);
    out[j] = acc;
  }
}

void hidden_silu_avx2(const float* z, const int* perm, const float* m, const float* s,
                      const float* bias, float* out, int E) {
  int i = 0;
  for (; i + 8 <= E; i += 8) {
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(perm + i));
    const __m256 zg = _mm256_i32gather_ps(z, idx, 4);
    const __m256 ms = _mm256_mul_ps(_mm256_loadu_ps(m + i), _mm256_loadu_ps(s + i));
    _mm256_storeu_ps(out + i, silu8(_mm256_fmadd_ps(zg, ms, _mm256_loadu_ps(bias + i))));
  }
  for (; i < E; ++i) out[i] = fast_silu(__builtin_fmaf(z[perm[i]], m[i] * s[i], bias[i]));
}

// The log-domain Sinkhorn normalisation with the rows (or the columns) of
// the n x n matrix side by side in the lanes of one register. Each row of a
// row pass only reads and writes its own entries, and so does each column
// of a column pass, so handling them together changes no operation: every
// entry sees the steps of the plain loops in the same order, with the same
// fast exponential and the library logarithm.
void sinkhorn_log_domain_avx2(const float* logits, float* out, int32_t n, int32_t iterations) {
  alignas(32) float w[64] = {};
  alignas(32) float t[64] = {};
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < n; ++k) w[8 * r + k] = logits[r * n + k];
  for (int it = 0; it < iterations; ++it) {
    transpose_8x8(w, t, n);  // the rows of w are the columns of t
    sinkhorn_column_pass(t, n);
    transpose_8x8(t, w, n);
    sinkhorn_column_pass(w, n);
  }
  for (int r = 0; r < n; ++r) {
    alignas(32) float e[8];
    _mm256_store_ps(e, exp8(_mm256_load_ps(w + 8 * r)));
    for (int k = 0; k < n; ++k) out[r * n + k] = e[k];
  }
}
