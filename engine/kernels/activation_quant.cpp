/*
 * Turns float vectors into int8 codes, one scale and one code sum per 128-value group. Each group
 * is gathered with zero padding, rotated by the scaled Hadamard transform and coded against its
 * largest magnitude. The one-token path deals the codes into planes chosen by the weight width,
 * after begin_activation_vector has sized the buffers; the many-token path keeps natural order and
 * splits tokens over the pool. The dispatchers choose a vector kernel when the processor has one
 * and otherwise run the portable loops.
 */
#include "engine/kernels/activation_quant.h"

#include <cmath>
#include <cstring>

#include "engine/kernels/activation_quant_isa.h"
#include "engine/kernels/cpu_features.h"
#include "engine/kernels/hadamard.h"
#include "engine/kernels/thread_pool.h"

int8_t round_to_int8(float value) {
  // Saturate first (NaN fails both tests and lands on -128), then round
  // half away from zero: the hardware conversions round ties to even.
  float y = value > -128.0f ? value : -128.0f;
  y = y < 127.0f ? y : 127.0f;
  const float t = std::trunc(y);
  // Doubling the fraction gives 1 or -1 exactly from one half upwards: 2.5 has t = 2 and becomes
  // 3, -2.5 becomes -3, and 2.4 stays 2 because 0.8 truncates to 0.
  const float r = t + std::trunc(2.0f * (y - t));
  return static_cast<int8_t>(static_cast<int32_t>(r));
}

namespace {

// Scale for a block whose largest magnitude is m. A product that is 0 (m is
// 0, or so small that the product underflows) gives 1, so that the codes
// stay finite.
float block_scale(float m) {
  // With m = 254 the scale is about 2, so the largest value codes to 127 or -127.
  const float scale = m * kInt8ScaleFactor;
  return scale > 0.0f ? scale : 1.0f;
}

}  // namespace

float quantize_block_int8_portable(const float* values, int32_t n, int8_t* codes) {
  float m = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float a = std::fabs(values[i]);
    // A NaN fails this test and so never becomes the maximum; its own code comes out as -128.
    if (a > m) m = a;
  }
  const float scale = block_scale(m);
  // The NEON form multiplies by the same reciprocal; dividing by the scale here could round
  // differently and break the exact match between paths.
  const float inv = 1.0f / scale;
  for (int32_t i = 0; i < n; ++i) codes[i] = round_to_int8(values[i] * inv);
  return scale;
}

float quantize_block_int8(const float* values, int32_t n, int8_t* codes) {
#if defined(VARNEL_ISA_X86)
  if (n >= 8 && cpu_use_vector()) return quantize_block_int8_avx2(values, n, codes);
#elif defined(VARNEL_ISA_ARM)
  if (n >= 8 && cpu_use_vector()) return quantize_block_int8_neon(values, n, codes);
#endif
  return quantize_block_int8_portable(values, n, codes);
}

float quantize_activation_group_portable(float* v, int8_t* codes) {
  hadamard_transform_portable(v, kQuantGroupSize);
  // The factor 1/sqrt(128), about 0.0884, makes the transform preserve the vector's length.
  const float rs = 1.0f / std::sqrt(static_cast<float>(kQuantGroupSize));
  for (int32_t i = 0; i < kQuantGroupSize; ++i) v[i] *= rs;
  return quantize_block_int8_portable(v, kQuantGroupSize, codes);
}

// The vector kernels take v as const, so what it holds afterwards depends on the path; the callers
// here use only the codes and the scale.
float quantize_activation_group(float* v, int8_t* codes) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) return quantize_activation_group_avx512(v, codes);
  if (cpu_use_vector()) return quantize_activation_group_avx2(v, codes);
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) return quantize_activation_group_neon(v, codes);
#endif
  return quantize_activation_group_portable(v, codes);
}

// Widths 2 and ternary store four weights per byte, value 4k+p in field p, so plane p lines up
// with field p; 4-bit weights have two fields and need two planes.
int32_t activation_plane_count(int32_t width) { return (width == 2 || width == 5) ? 4 : 2; }

namespace {

int32_t group_count(int32_t length) {
  // Rounds up: 300 values give 427 / 128 = 3 groups.
  return length > 0 ? (length + kQuantGroupSize - 1) / kQuantGroupSize : 0;
}

// Copies group g of x into v, zero-filled past `length`.
void gather_group(const float* x, int32_t length, int32_t g, float* v) {
  const int32_t first = g * kQuantGroupSize;
  // For length 300 and g = 2 this is 44, leaving 84 zeros. g must be below group_count(length), or
  // the copy size would go negative.
  int32_t valid = length - first;
  if (valid > kQuantGroupSize) valid = kQuantGroupSize;
  std::memcpy(v, x + first, sizeof(float) * static_cast<size_t>(valid));
  for (int32_t i = valid; i < kQuantGroupSize; ++i) v[i] = 0.0f;
}

int32_t code_sum(const int8_t* codes) {
  int32_t s = 0;
  for (int32_t i = 0; i < kQuantGroupSize; ++i) s += codes[i];
  return s;
}

// With four planes of 32, codes 0, 4 and 8 land at out[0..2] and code 1 at out[32].
template <int32_t Planes>
void deal_into_planes(const int8_t* q, int8_t* out) {
  constexpr int32_t plane_len = kQuantGroupSize / Planes;
  for (int32_t p = 0; p < Planes; ++p)
    for (int32_t j = 0; j < plane_len; ++j) out[p * plane_len + j] = q[j * Planes + p];
}

// Lives on the caller's stack and only borrows its pointers, so it must outlast every range run by
// parallel_for.
struct RowsJob {
  ActivationBuffers* act;
  const float* x;
  int32_t length;
  int32_t groups;
};

// Each token writes only its own cells, so separate ranges need no locking; the scratch group is
// local to the call.
void quantize_activation_token(const RowsJob& job, int32_t first, int32_t last) {
  alignas(64) float v[kQuantGroupSize];
  ActivationBuffers& act = *job.act;
  for (int32_t t = first; t < last; ++t) {
    const float* row = job.x + static_cast<int64_t>(t) * job.length;
    for (int32_t g = 0; g < job.groups; ++g) {
      // With 3 groups, token 2 group 1 is cell 7 and its codes start at byte 896.
      const int64_t at = static_cast<int64_t>(t) * job.groups + g;
      int8_t* codes = act.batch_act_values.data() + at * kQuantGroupSize;
      gather_group(row, job.length, g, v);
      act.batch_act_scales[at] = quantize_activation_group(v, codes);
      act.batch_act_sums[at] = code_sum(codes);
    }
  }
}

void quantize_activation_token_job(void* user, int32_t first, int32_t last) {
  quantize_activation_token(*static_cast<const RowsJob*>(user), first, last);
}

void run_quantize_activation_rows(ThreadPool* pool, int32_t tokens, RowsJob& job) {
  parallel_for(pool, tokens, quantize_activation_token_job, &job);
}

}  // namespace

// Must finish before any group is filled, since resizing can move the buffers. Old contents are
// not cleared, so every group has to be filled before use.
int32_t begin_activation_vector(ActivationBuffers& act, int32_t length, int32_t width) {
  if (width == 0) width = 4;
  const int32_t groups = group_count(length);
  act.token_act_width = width;
  act.token_act_groups = groups;
  act.token_act_values.resize(static_cast<size_t>(groups) * kQuantGroupSize);
  act.token_act_scales.resize(static_cast<size_t>(groups));
  act.token_act_sums.resize(static_cast<size_t>(groups));
  return groups;
}

void quantize_activation_vector_group(ActivationBuffers& act, const float* x, int32_t length, int32_t g) {
  alignas(64) float v[kQuantGroupSize];
  alignas(64) int8_t q[kQuantGroupSize];
  const int32_t planes = activation_plane_count(act.token_act_width);
  gather_group(x, length, g, v);
  act.token_act_scales[g] = quantize_activation_group(v, q);
  int8_t* out = act.token_act_values.data() + static_cast<size_t>(g) * kQuantGroupSize;
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) {
    // The dealing kernel also returns the sum, which does not depend on the order of the codes.
    act.token_act_sums[g] = deal_codes_avx512(q, planes, out);
    return;
  }
  if (cpu_use_vector()) {
    act.token_act_sums[g] = deal_codes_avx2(q, planes, out);
    return;
  }
#endif
  act.token_act_sums[g] = code_sum(q);
  // Code i goes to plane i mod planes, position i / planes. The plane count
  // is spelt out so that the loops take no division per code.
  if (planes == 4)
    deal_into_planes<4>(q, out);
  else
    deal_into_planes<2>(q, out);
}

int32_t quantize_activation_vector(ActivationBuffers& act, const float* x, int32_t length,
                                   int32_t width) {
  const int32_t groups = begin_activation_vector(act, length, width);
  for (int32_t g = 0; g < groups; ++g) quantize_activation_vector_group(act, x, length, g);
  return groups;
}

int32_t quantize_activation_rows(ActivationBuffers& act, ThreadPool* pool, const float* x,
                                 int32_t length, int32_t n) {
  const int32_t groups = group_count(length);
  if (n < 0) n = 0;
  const size_t cells = static_cast<size_t>(n) * static_cast<size_t>(groups);
  act.batch_act_tokens = n;
  act.batch_act_groups = groups;
  act.batch_act_values.assign(cells * kQuantGroupSize, 0);
  act.batch_act_scales.assign(cells, 0.0f);
  act.batch_act_sums.assign(cells, 0);
  // Stops before the pool when there are no tokens or no values; the group count is still
  // returned.
  if (cells == 0) return groups;
  RowsJob job{&act, x, length, groups};
  run_quantize_activation_rows(pool, n, job);
  return groups;
}
