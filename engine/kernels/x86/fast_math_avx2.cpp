// AVX2 forms of the float kernels of fast_math.h. Each repeats its
// reference's per-element operations in the same order, so results are
// bit-identical; only independent elements run side by side. The scalar
// tails use the compiler's fused builtin rather than std::fma, so that no
// inline library function compiled here for AVX2 is shared with the
// baseline code.
#include <immintrin.h>

#include "engine/kernels/fast_math.h"
#include "engine/kernels/fast_math_isa.h"
#include "engine/kernels/x86/fast_exp_avx2.h"
#include "engine/model/fp16.h"

namespace {

// The eight lanes combined as ((l0+l1)+(l2+l3))+((l4+l5)+(l6+l7)).
inline float combine_lanes(const float* l) {
  // Float addition is not associative, so regrouping these sums could change the last bits of the
  // result.
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

}  // namespace

// Splits x into n * ln 2 + r with n whole, approximates e^r - 1 by a polynomial y, and returns 2^n
// * (1 + y). The steps mirror fast_exp8 one for one, so a change to either has to be made in both.
float fast_exp_fma(float x) {
  float t = x;
  // The operand order matters: a comparison with NaN is false, so NaN becomes the lower bound
  // here.
  t = (t > -88.37626f) ? t : -88.37626f;
  t = (t < 88.37626f) ? t : 88.37626f;
  // The rounding mode is given explicitly, so the thread's current mode has no effect. For x = 1
  // the product 1.442695 gives n = 1.
  const float n = _mm_cvtss_f32(
      _mm_round_ss(_mm_setzero_ps(), _mm_set_ss(t * 1.442695f), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  // ln 2 is subtracted in two parts, 0.693359375 - 0.00021219444, to keep more precision than one
  // float constant holds. For x = 1, r goes from 0.306640625 to about 0.306853.
  float r = __builtin_fmaf(-n, 0.693359375f, t);
  r = __builtin_fmaf(n, 0.00021219444f, r);
  float p = 0.00019875691f;
  p = __builtin_fmaf(p, r, 0.0013981999f);
  p = __builtin_fmaf(p, r, 0.0083334520f);
  p = __builtin_fmaf(p, r, 0.041665796f);
  p = __builtin_fmaf(p, r, 0.16666666f);
  p = __builtin_fmaf(p, r, 0.5f);
  // y stands for e^r - 1, about 0.35914 for x = 1, so the result is 2 * 1.35914 = 2.71828.
  const float y = r + (r * r) * p;
  // The clamps hold n within -127 to 127, so the exponent field stays within 0 to 254 and never
  // reaches the infinity pattern. At n = -127 the field is 0, two_n is zero and the function
  // returns 0.
  const float two_n = _mm_cvtss_f32(_mm_castsi128_ps(_mm_set1_epi32((static_cast<int>(n) + 127) << 23)));
  return two_n + two_n * y;
}

void silu_vector_avx2(const float* in, float* out, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, fast_silu8(_mm256_loadu_ps(in + i)));
  for (; i < n; ++i) out[i] = fast_silu(in[i]);
}

// out is both input and result: each element is divided by 1 + e^(-gate), so a gate of 0 halves
// it.
void sigmoid_gate_vector_avx2(float* out, const float* gate, int n) {
  int i = 0;
  const __m256 one = _mm256_set1_ps(1.0f);
  for (; i + 8 <= n; i += 8) {
    const __m256 e = fast_exp8(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(gate + i)));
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
  // i continues from a multiple of 8, so i & 7 is the lane the element would have had in a full
  // register: with n = 11, elements 8, 9 and 10 join lanes 0, 1 and 2.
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
  // Same lane rule as in sum_of_squares_avx2; with n = 0 the lanes are still zero and the result
  // is 0.
  for (; i < n; ++i) lanes[i & 7] = __builtin_fmaf(a[i], b[i], lanes[i & 7]);
  return combine_lanes(lanes);
}

void fma_accumulate_avx2(float* y, float a, const float* x, int n) {
  const __m256 av = _mm256_set1_ps(a);
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  // The tail must be fused like the vector loop, or an element's rounding would depend on its
  // position.
  for (; i < n; ++i) y[i] = __builtin_fmaf(a, x[i], y[i]);
}

void scale_vector_avx2(const float* x, float a, float* out, int n) {
  const __m256 av = _mm256_set1_ps(a);
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), av));
  for (; i < n; ++i) out[i] = x[i] * a;
}

void fma_multiply_accumulate_avx2(float* y, const float* a, const float* x, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(x + i),
                                            _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] = __builtin_fmaf(a[i], x[i], y[i]);
}

// Computes x * r * (1 + w), with w held as half floats, so a stored weight of 0 leaves x * r
// unchanged.
void rms_scale_avx2(const float* x, const uint16_t* w, float r, float* out, int n) {
  const __m256 rv = _mm256_set1_ps(r);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xr = _mm256_mul_ps(_mm256_loadu_ps(x + i), rv);
    const __m256 wf =
        _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    // xr serves as both factor and addend, which avoids rounding 1 + w separately. With x = 2, r =
    // 0.5 and w = 0.25, xr is 1 and the result 1.25.
    _mm256_storeu_ps(out + i, _mm256_fmadd_ps(xr, wf, xr));
  }
  for (; i < n; ++i) {
    const float xr = x[i] * r;
    out[i] = __builtin_fmaf(xr, fp16_to_float(w[i]), xr);
  }
}
