/*
 * Computes a fixed-recipe exponential, the activations built on it, and the float loops for
 * reductions, scaling and RMS normalisation. Each public vector function asks cpu_use_vector() on
 * every call and goes either to an instruction-set form or to a scalar loop. The scalar loops
 * define the result, so a change to their operation order, fusing or constants has to be made in
 * the vector forms too.
 */
#include "engine/kernels/fast_math.h"

#include <cmath>
#include <cstring>

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/fast_math_isa.h"
#include "engine/model/fp16.h"

namespace {

// |v| < 2^22 here; adding and removing 1.5 * 2^23 rounds to an integer with
// ties to even (the default rounding mode, which nothing in the process
// changes).
inline float round_half_even(float v) {
  // Floats from 2^23 to 2^24 are spaced 1 apart, so the addition itself drops the fraction: 2.5
  // gives 12582914.5, which ties to 12582914 and returns 2. Without volatile, a compiler allowed
  // to reassociate could cancel the two constants.
  volatile float t = v + 12582912.0f;
  return t - 12582912.0f;
}

inline float combine_lanes(const float* l) {
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

}  // namespace

float fast_exp(float x) {
#if defined(VARNEL_ISA_X86)
  // Baseline x86-64 has no fused multiply-add, so every std::fma below is a
  // library call; the AVX2 file has the same steps with the instruction.
  // (Arm64 has the instruction in its baseline.)
  if (cpu_use_vector()) return fast_exp_fma(x);
#endif
  float t = x;
  // max/min in this order send NaN to the lower clamp, as the vector form does.
  t = (t > -88.37626f) ? t : -88.37626f;
  t = (t < 88.37626f) ? t : 88.37626f;
  // Reduces t to n * ln 2 + r with small r. For x = 1, n = 1 and r = 1 - 0.693359375 +
  // 0.00021219444 = 0.3068528; y is then about 0.35914 and the result 2 + 2 * 0.35914 = 2.71828.
  // Splitting ln 2 into a short leading part and a small correction keeps the error of r low.
  const float n = round_half_even(t * 1.442695f);
  float r = std::fma(-n, 0.693359375f, t);
  r = std::fma(n, 0.00021219444f, r);
  float p = 0.00019875691f;
  p = std::fma(p, r, 0.0013981999f);
  p = std::fma(p, r, 0.0083334520f);
  p = std::fma(p, r, 0.041665796f);
  p = std::fma(p, r, 0.16666666f);
  p = std::fma(p, r, 0.5f);
  const float y = r + (r * r) * p;
  // The clamp holds n within -127..127, so the biased exponent stays within 0..254 and never
  // reaches 255, the encoding of infinity. At n = -127 all bits are zero and two_n is 0.
  const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float two_n;
  std::memcpy(&two_n, &bits, sizeof two_n);
  return two_n + two_n * y;
}

float fast_silu(float u) { return u / (fast_exp(-u) + 1.0f); }

float fast_sigmoid(float v) { return 1.0f / (1.0f + fast_exp(-v)); }

void silu_vector_reference(const float* in, float* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = fast_silu(in[i]);
}

void silu_vector(const float* in, float* out, int n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    silu_vector_avx2(in, out, n);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    silu_vector_neon(in, out, n);
    return;
  }
#endif
  silu_vector_reference(in, out, n);
}

void sigmoid_gate_vector_reference(float* out, const float* gate, int n) {
  // One division rounds once; multiplying by fast_sigmoid would round twice and could change the
  // last bit.
  for (int i = 0; i < n; ++i) out[i] = out[i] / (1.0f + fast_exp(-gate[i]));
}

void sigmoid_gate_vector(float* out, const float* gate, int n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    sigmoid_gate_vector_avx2(out, gate, n);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    sigmoid_gate_vector_neon(out, gate, n);
    return;
  }
#endif
  sigmoid_gate_vector_reference(out, gate, n);
}

float sum_of_squares_reference(const float* x, int n) {
  float lanes[8] = {};
  // With n = 10, lanes 0 and 1 take two elements and the other six take one; n = 0 gives 0.
  for (int i = 0; i < n; ++i) lanes[i & 7] = std::fma(x[i], x[i], lanes[i & 7]);
  return combine_lanes(lanes);
}

float sum_of_squares(const float* x, int n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) return sum_of_squares_avx2(x, n);
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) return sum_of_squares_neon(x, n);
#endif
  return sum_of_squares_reference(x, n);
}

float dot_f32_reference(const float* a, const float* b, int n) {
  float lanes[8] = {};
  for (int i = 0; i < n; ++i) lanes[i & 7] = std::fma(a[i], b[i], lanes[i & 7]);
  return combine_lanes(lanes);
}

float dot_f32(const float* a, const float* b, int n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) return dot_f32_avx2(a, b, n);
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) return dot_f32_neon(a, b, n);
#endif
  return dot_f32_reference(a, b, n);
}

void rms_norm(const float* x, const uint16_t* w, float* out, int32_t len) {
  const float s = sum_of_squares(x, len);
  // The 1e-6 keeps r finite for an all-zero row, where it is about 1000. The sum is finished
  // before any output is written, which is what permits x and out to coincide.
  const float r = 1.0f / sqrtf(s / static_cast<float>(len) + 1e-6f);
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    rms_scale_avx2(x, w, r, out, len);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    rms_scale_neon(x, w, r, out, len);
    return;
  }
#endif
  for (int32_t i = 0; i < len; ++i) {
    const float xr = x[i] * r;
    // The stored weight is an offset from 1: w = 0 leaves xr unchanged, and w = 0.5 gives 1.5 *
    // xr.
    out[i] = std::fma(xr, fp16_to_float(w[i]), xr);
  }
}

void fma_accumulate(float* y, float a, const float* x, int n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    fma_accumulate_avx2(y, a, x, n);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    fma_accumulate_neon(y, a, x, n);
    return;
  }
#endif
  for (int i = 0; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

void scale_vector(const float* x, float a, float* out, int n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    scale_vector_avx2(x, a, out, n);
    return;
  }
#endif
  // Arm64 takes this loop as well; a single multiplication per element has no order or fusing to
  // match.
  for (int i = 0; i < n; ++i) out[i] = x[i] * a;
}

void fma_multiply_accumulate(float* y, const float* a, const float* x, int n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    fma_multiply_accumulate_avx2(y, a, x, n);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    fma_multiply_accumulate_neon(y, a, x, n);
    return;
  }
#endif
  for (int i = 0; i < n; ++i) y[i] = std::fma(a[i], x[i], y[i]);
}
