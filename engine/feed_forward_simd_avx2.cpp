// AVX2 forms of the layer-stage kernels. Each repeats its reference's
// per-element operations in the same order, so results are bit-identical.
#include <immintrin.h>

#include <cmath>

#include "engine/feed_forward_simd.h"
#include "engine/fast_math.h"
#include "engine/fp16.h"

namespace {

// Splits x into n*ln2 + r, takes e^r from a polynomial and multiplies by 2^n. For x = 1, n is 1
// and r about 0.30685, so the result is 2 * 1.35914 = 2.71828.
inline __m256 exp8(__m256 x) {
  // The bounds keep n within -127..127, which the exponent field built below can hold. A NaN turns
  // into the lower bound, since max returns its second operand then.
  __m256 t = _mm256_max_ps(x, _mm256_set1_ps(-88.37626f));
  t = _mm256_min_ps(t, _mm256_set1_ps(88.37626f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(t, _mm256_set1_ps(1.442695f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln2 is subtracted in two parts: the first constant has few significant bits, so n times it is
  // exact, and the second adds back the small excess. Rounding n to nearest keeps r within about
  // 0.347 of zero.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), t);
  r = _mm256_fmadd_ps(n, _mm256_set1_ps(0.00021219444f), r);
  __m256 p = _mm256_set1_ps(0.00019875691f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0013981999f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0083334520f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.041665796f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.16666666f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
  // p approximates (e^r - 1 - r) / r^2, so y is e^r - 1.
  const __m256 y = _mm256_add_ps(r, _mm256_mul_ps(_mm256_mul_ps(r, r), p));
  // Writes n + 127 straight into the float's exponent bits: n = 0 gives 1.0. At n = -127 the field
  // is 0, so two_n is 0 and the whole result is 0 rather than a subnormal.
  const __m256i e = _mm256_slli_epi32(
      _mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 two_n = _mm256_castsi256_ps(e);
  return _mm256_add_ps(two_n, _mm256_mul_ps(two_n, y));
}

// u / (1 + e^-u). The clamp in exp8 keeps the divisor finite: u = -100 divides by about 2.4e38 and
// gives a tiny negative number.
inline __m256 silu8(__m256 u) {
  const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), u));
  return _mm256_div_ps(u, _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
}

// Float addition is not associative, so this grouping is part of the result; another order of the
// lanes could change the last bits.
inline float combine_lanes(const float* l) {
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

}  // namespace

void silu_vector_avx2(const float* in, float* out, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, silu8(_mm256_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = fast_silu(in[i]);
}

// out is both input and result: each value is divided by 1 + e^-gate, so a gate of 0 halves it.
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
  // i continues from a multiple of 8, so the leftovers join the lanes they would have had in a
  // full vector: with n = 11, elements 8, 9 and 10 go to lanes 0, 1 and 2. std::fma rounds once,
  // like the vector step.
  for (; i < n; ++i) lanes[i & 7] = std::fma(x[i], x[i], lanes[i & 7]);
  return combine_lanes(lanes);
}

// Uses the same lanes, tail and final grouping as sum_of_squares_avx2.
float dot_f32_avx2(const float* a, const float* b, int n) {
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  for (; i < n; ++i) lanes[i & 7] = std::fma(a[i], b[i], lanes[i & 7]);
  return combine_lanes(lanes);
}

// y[i] += a * x[i] with a single rounding. The tail needs std::fma too, or an element's bits would
// depend on its position.
void fma_accumulate_avx2(float* y, float a, const float* x, int n) {
  const __m256 av = _mm256_set1_ps(a);
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

void fma_multiply_accumulate_avx2(float* y, const float* a, const float* x, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(x + i),
                                            _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] = std::fma(a[i], x[i], y[i]);
}

// w is stored as an offset from 1, so w = 0 leaves plain x*r. The product x*r is rounded once and
// used both as factor and as addend. The fp16 conversion needs F16C besides AVX2 and FMA.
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
    out[i] = std::fma(xr, fp16_to_float(w[i]), xr);
  }
}

void kron_left_avx2(const float* X, const float* A, int b, int c, float* tmp, int row_begin,
                    int row_end) {
  for (int i = row_begin; i < row_end; ++i) {
    float* out = tmp + static_cast<long>(i) * c;
    int j = 0;
    // Four registers hold 32 output columns through the whole sum over l, so tmp is stored once
    // per block instead of on every l. Each element still adds its terms in ascending l, as the
    // scalar loop does. c = 48 takes one such block and two of 8 columns.
    for (; j + 32 <= c; j += 32) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (int l = 0; l < b; ++l) {
        const __m256 w = _mm256_set1_ps(A[l * b + i]);
        const float* x = X + static_cast<long>(l) * c + j;
        a0 = _mm256_fmadd_ps(w, _mm256_loadu_ps(x), a0);
        a1 = _mm256_fmadd_ps(w, _mm256_loadu_ps(x + 8), a1);
        a2 = _mm256_fmadd_ps(w, _mm256_loadu_ps(x + 16), a2);
        a3 = _mm256_fmadd_ps(w, _mm256_loadu_ps(x + 24), a3);
      }
      _mm256_storeu_ps(out + j, a0);
      _mm256_storeu_ps(out + j + 8, a1);
      _mm256_storeu_ps(out + j + 16, a2);
      _mm256_storeu_ps(out + j + 24, a3);
    }
    for (; j + 8 <= c; j += 8) {
      __m256 a0 = _mm256_setzero_ps();
      for (int l = 0; l < b; ++l)
        a0 = _mm256_fmadd_ps(_mm256_set1_ps(A[l * b + i]),
                             _mm256_loadu_ps(X + static_cast<long>(l) * c + j), a0);
      _mm256_storeu_ps(out + j, a0);
    }
  }
}

// Works like kron_left_avx2, but the weights are the c entries of one tmp row and the summed rows
// are those of B. Only rows in the given band are read or written.
void kron_right_avx2(const float* tmp, const float* B, int c, float* Y, int row_begin,
                     int row_end) {
  for (int r = row_begin; r < row_end; ++r) {
    const float* t = tmp + static_cast<long>(r) * c;
    float* out = Y + static_cast<long>(r) * c;
    int j = 0;
    for (; j + 32 <= c; j += 32) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (int i = 0; i < c; ++i) {
        const __m256 w = _mm256_set1_ps(t[i]);
        const float* row = B + static_cast<long>(i) * c + j;
        a0 = _mm256_fmadd_ps(w, _mm256_loadu_ps(row), a0);
        a1 = _mm256_fmadd_ps(w, _mm256_loadu_ps(row + 8), a1);
        a2 = _mm256_fmadd_ps(w, _mm256_loadu_ps(row + 16), a2);
        a3 = _mm256_fmadd_ps(w, _mm256_loadu_ps(row + 24), a3);
      }
      _mm256_storeu_ps(out + j, a0);
      _mm256_storeu_ps(out + j + 8, a1);
      _mm256_storeu_ps(out + j + 16, a2);
      _mm256_storeu_ps(out + j + 24, a3);
    }
    for (; j + 8 <= c; j += 8) {
      __m256 a0 = _mm256_setzero_ps();
      for (int i = 0; i < c; ++i)
        a0 = _mm256_fmadd_ps(_mm256_set1_ps(t[i]),
                             _mm256_loadu_ps(B + static_cast<long>(i) * c + j), a0);
      _mm256_storeu_ps(out + j, a0);
    }
  }
}

// The router keeps 8 floats per input, so one register carries all the logits and no tail is
// needed; d = 0 gives zeros.
void router_logits_avx2(const float* x, int d, const float* router, float* logits) {
  __m256 acc = _mm256_setzero_ps();
  for (int i = 0; i < d; ++i)
    acc = _mm256_fmadd_ps(_mm256_set1_ps(x[i]), _mm256_loadu_ps(router + static_cast<long>(i) * 8),
                          acc);
  _mm256_storeu_ps(logits, acc);
}

// Row k of the mixture starts at k*E, so a block reads the same 8 columns from all 8 rows.
void mixture_sum_avx2(const float* p, const float* mixture, int E, float* out) {
  int j = 0;
  for (; j + 8 <= E; j += 8) {
    __m256 acc = _mm256_set1_ps(1.0f);
    for (int k = 0; k < 8; ++k)
      acc = _mm256_fmadd_ps(_mm256_set1_ps(p[k]),
                            _mm256_loadu_ps(mixture + static_cast<long>(k) * E + j), acc);
    _mm256_storeu_ps(out + j, acc);
  }
  for (; j < E; ++j) {
    float acc = 1.0f;
    for (int k = 0; k < 8; ++k) acc = std::fma(p[k], mixture[static_cast<long>(k) * E + j], acc);
    out[j] = acc;
  }
}

// The gather reads z at perm[i] unchecked, so every entry must lie in [0, E). out must not overlap
// z, since a later block may gather a position that an earlier one has already overwritten.
void hidden_silu_avx2(const float* z, const int* perm, const float* m, const float* s,
                      const float* bias, float* out, int E) {
  int i = 0;
  for (; i + 8 <= E; i += 8) {
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(perm + i));
    const __m256 zg = _mm256_i32gather_ps(z, idx, 4);
    // m*s is rounded on its own before the fused step; the tail groups its operations the same
    // way.
    const __m256 ms = _mm256_mul_ps(_mm256_loadu_ps(m + i), _mm256_loadu_ps(s + i));
    _mm256_storeu_ps(out + i, silu8(_mm256_fmadd_ps(zg, ms, _mm256_loadu_ps(bias + i))));
  }
  for (; i < E; ++i) out[i] = fast_silu(std::fma(z[perm[i]], m[i] * s[i], bias[i]));
}
