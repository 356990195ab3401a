// AVX2 forms of the general attention's float loops. Each repeats the
// plain loop's operations per element in the same order, so the results
// are the same bits; only independent elements run side by side.
#include <immintrin.h>

#include <cstdint>

#include "engine/kernels/fast_math.h"
#include "engine/kernels/prefetch_bytes.h"
#include "engine/kernels/x86/fast_exp_avx2.h"
#include "engine/kernels/x86/lane_sums_avx2.h"
#include "engine/layers/attention_isa.h"

void add_scaled_int8_row_avx2(float* out, const int8_t* v, float c, int32_t n) {
  const __m256 vc = _mm256_set1_ps(c);
  int32_t e = 0;
  for (; e + 8 <= n; e += 8) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + e));
    const __m256 x = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
    _mm256_storeu_ps(out + e, _mm256_add_ps(_mm256_loadu_ps(out + e), _mm256_mul_ps(vc, x)));
  }
  for (; e < n; ++e) out[e] += c * float(v[e]);
}

// How many slots ahead of its use a row of the live list is asked for. The
// rows of consecutive slots lie a cache row apart (every other key/value
// head's row in between) and are reached through the slot list, so the
// processor's own prefetcher does not run ahead on them: without the
// requests, a decode step's attention waited on its rows one by one. (One
// token's key rows are also read ahead before its dot products, by plain
// loads, which keep more lines in flight; see the general attention.)
constexpr int32_t kSlotsAhead = 16;

// Asks for the first n bytes of the rows of live slots [j, j + k), where
// they all lie before `count`.
inline void prefetch_slot_rows(const int8_t* base, const int32_t* slots, int32_t j, int32_t k, int32_t count,
                               int64_t stride, int32_t n) {
  if (j + k <= count)
    for (int32_t i = j; i < j + k; ++i) prefetch_bytes<0, 3>(base + slots[i] * stride, size_t(n));
}

void dot_slot_rows_avx2(const int8_t* q, const int8_t* base, const int32_t* slots, int32_t count,
                        int64_t stride, int32_t n, int32_t* out) {
  auto widened = [](const int8_t* p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  };
  // The scalar tail of one row, summed modulo 2^32 like the vector part.
  auto tail = [&](const int8_t* row, int32_t from) {
    uint32_t t = 0;
    for (int32_t i = from; i < n; ++i) t += static_cast<uint32_t>(static_cast<int32_t>(q[i]) * row[i]);
    return t;
  };
  const int32_t body = n & ~15;
  int32_t j = 0;
  for (; j + 4 <= count; j += 4) {
    prefetch_slot_rows(base, slots, j + kSlotsAhead, 4, count, stride, n);
    const int8_t* r0 = base + slots[j] * stride;
    const int8_t* r1 = base + slots[j + 1] * stride;
    const int8_t* r2 = base + slots[j + 2] * stride;
    const int8_t* r3 = base + slots[j + 3] * stride;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    for (int32_t i = 0; i < body; i += 16) {
      const __m256i x = widened(q + i);
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(x, widened(r0 + i)));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(x, widened(r1 + i)));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(x, widened(r2 + i)));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(x, widened(r3 + i)));
    }
    alignas(16) uint32_t d[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(d), sum8x4(a0, a1, a2, a3));
    out[j] = static_cast<int32_t>(d[0] + tail(r0, body));
    out[j + 1] = static_cast<int32_t>(d[1] + tail(r1, body));
    out[j + 2] = static_cast<int32_t>(d[2] + tail(r2, body));
    out[j + 3] = static_cast<int32_t>(d[3] + tail(r3, body));
  }
  for (; j < count; ++j) {
    const int8_t* r = base + slots[j] * stride;
    __m256i a = _mm256_setzero_si256();
    for (int32_t i = 0; i < body; i += 16) a = _mm256_add_epi32(a, _mm256_madd_epi16(widened(q + i), widened(r + i)));
    out[j] = static_cast<int32_t>(sum8(a) + tail(r, body));
  }
}

namespace {

// [sum(a0), sum(a1)] of the eight 32-bit lanes of each, into the low two
// lanes.
inline __m128i sum8x2(__m256i a0, __m256i a1) {
  const __m256i h = _mm256_hadd_epi32(a0, a1);
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  return _mm_hadd_epi32(s, s);
}

// The 32-bit lanes of the products of row x with the codes q (none -128):
// |x| times q with the sign of x, in pairs (at most 2 * 128 * 127, no
// saturation), then in fours.
inline __m256i dot_lanes(__m256i x, __m256i abs_x, __m256i q, __m256i ones) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(abs_x, _mm256_sign_epi8(q, x)), ones);
}

// B heads' dots over rows of n values (a multiple of 32), two slots at a
// time (an odd last slot paired with itself), each row loaded once for all
// heads.
template <int B>
void dot_slot_rows_heads(const int8_t* q, const int8_t* base, const int32_t* slots, int32_t count, int64_t stride,
                         int32_t n, int32_t* out) {
  const __m256i ones = _mm256_set1_epi16(1);
  auto row = [](const int8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
  for (int32_t j = 0; j < count; j += 2) {
    prefetch_slot_rows(base, slots, j + kSlotsAhead, 2, count, stride, n);
    const bool pair = j + 1 < count;
    const int8_t* r0 = base + slots[j] * stride;
    const int8_t* r1 = pair ? base + slots[j + 1] * stride : r0;
    __m256i a0[B], a1[B];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) a0[b] = a1[b] = _mm256_setzero_si256();
    for (int32_t i = 0; i < n; i += 32) {
      const __m256i x0 = row(r0 + i), x1 = row(r1 + i);
      const __m256i abs0 = _mm256_abs_epi8(x0), abs1 = _mm256_abs_epi8(x1);
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) {
        const __m256i qb = row(q + size_t(b) * size_t(n) + size_t(i));
        a0[b] = _mm256_add_epi32(a0[b], dot_lanes(x0, abs0, qb, ones));
        a1[b] = _mm256_add_epi32(a1[b], dot_lanes(x1, abs1, qb, ones));
      }
    }
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) {
      int32_t* o = out + size_t(b) * size_t(count) + size_t(j);
      const __m128i d = sum8x2(a0[b], a1[b]);
      if (pair)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), d);
      else
        *o = _mm_cvtsi128_si32(d);
    }
  }
}

}  // namespace

bool dot_slot_rows_heads_avx2(const int8_t* q, int32_t heads, const int8_t* base, const int32_t* slots,
                              int32_t count, int64_t stride, int32_t n, int32_t* out) {
  if (n % 32 != 0 || heads < 1 || heads > 4) return false;
  // The sign step cannot negate -128.
  for (int32_t i = 0; i < heads * n; ++i)
    if (q[i] == -128) return false;
  switch (heads) {
    case 1: dot_slot_rows_heads<1>(q, base, slots, count, stride, n, out); break;
    case 2: dot_slot_rows_heads<2>(q, base, slots, count, stride, n, out); break;
    case 3: dot_slot_rows_heads<3>(q, base, slots, count, stride, n, out); break;
    default: dot_slot_rows_heads<4>(q, base, slots, count, stride, n, out); break;
  }
  return true;
}

namespace {

// Eight floats of int8 values at p.
inline __m256 int8x8_floats(const int8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Columns e0 .. e0 + 8K - 1 of B heads' outputs over the same rows, the
// sums held in registers across the rows and each row's values converted
// once for all B heads; with `ahead` (the first columns), the rows' first
// `ahead` bytes are asked for ahead. The loops are unrolled by pragma:
// GCC's -O2 keeps the arrays in memory otherwise, every sum waiting on its
// own store.
template <int B, int K>
inline void add_scaled_head_columns(float* const* outs, const float* const* coefs, const int8_t* base,
                                    const int32_t* slots, int32_t count, int64_t stride, int32_t e0, int32_t ahead) {
  __m256 acc[B][K];
#pragma GCC unroll 4
  for (int b = 0; b < B; ++b)
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) acc[b][k] = _mm256_loadu_ps(outs[b] + e0 + 8 * k);
  for (int32_t j = 0; j < count; ++j) {
    if (ahead) prefetch_slot_rows(base, slots, j + kSlotsAhead, 1, count, stride, ahead);
    const int8_t* v = base + slots[j] * stride + e0;
    __m256 c[B];
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b) c[b] = _mm256_broadcast_ss(coefs[b] + j);
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      const __m256 x = int8x8_floats(v + 8 * k);
#pragma GCC unroll 4
      for (int b = 0; b < B; ++b) acc[b][k] = _mm256_add_ps(acc[b][k], _mm256_mul_ps(c[b], x));
    }
  }
#pragma GCC unroll 4
  for (int b = 0; b < B; ++b)
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) _mm256_storeu_ps(outs[b] + e0 + 8 * k, acc[b][k]);
}

// Column blocks of 8K as long as they fit, then of 8, then single columns.
template <int B, int K>
void add_scaled_heads(float* const* outs, const float* const* coefs, const int8_t* base, const int32_t* slots,
                      int32_t count, int64_t stride, int32_t n) {
  int32_t e = 0;
  for (; e + 8 * K <= n; e += 8 * K)
    add_scaled_head_columns<B, K>(outs, coefs, base, slots, count, stride, e, e == 0 ? n : 0);
  for (; e + 8 <= n; e += 8) add_scaled_head_columns<B, 1>(outs, coefs, base, slots, count, stride, e, e == 0 ? n : 0);
  for (; e < n; ++e)
    for (int b = 0; b < B; ++b) {
      float o = outs[b][e];
      for (int32_t j = 0; j < count; ++j) o += coefs[b][j] * float(base[slots[j] * stride + e]);
      outs[b][e] = o;
    }
}

}  // namespace

void add_scaled_slot_rows_avx2(float* out, const int8_t* base, const int32_t* slots, const float* c,
                               int32_t count, int64_t stride, int32_t n) {
  add_scaled_heads<1, 8>(&out, &c, base, slots, count, stride, n);
}

void add_scaled_slot_rows_heads_avx2(float* const* outs, const float* const* coefs, int32_t heads,
                                     const int8_t* base, const int32_t* slots, int32_t count, int64_t stride,
                                     int32_t n) {
  switch (heads) {
    case 1: add_scaled_heads<1, 8>(outs, coefs, base, slots, count, stride, n); break;
    case 2: add_scaled_heads<2, 4>(outs, coefs, base, slots, count, stride, n); break;
    case 3: add_scaled_heads<3, 4>(outs, coefs, base, slots, count, stride, n); break;
    case 4: add_scaled_heads<4, 2>(outs, coefs, base, slots, count, stride, n); break;
    default:
      for (int32_t h = 0; h < heads; ++h) add_scaled_heads<1, 8>(outs + h, coefs + h, base, slots, count, stride, n);
  }
}

float score_slots_avx2(const int32_t* dots, const float* k, float f, int32_t count, float* s) {
  const __m256 vf = _mm256_set1_ps(f);
  // maxps returns its second operand where the first is NaN, as the plain
  // loop's comparison passes NaN over.
  __m256 m = _mm256_set1_ps(-1e30f);
  int32_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const __m256 d = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(dots + j)));
    const __m256 x = _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(k + j), d), vf);
    _mm256_storeu_ps(s + j, x);
    m = _mm256_max_ps(x, m);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m);
  float max = lanes[0];
  for (int i = 1; i < 8; ++i)
    if (lanes[i] > max) max = lanes[i];
  for (; j < count; ++j) {
    s[j] = (k[j] * float(dots[j])) * f;
    if (s[j] > max) max = s[j];
  }
  return max;
}

void weight_slots_avx2(float* e, const float* v, float w, int32_t count) {
  const __m256 vw = _mm256_set1_ps(w);
  int32_t j = 0;
  for (; j + 8 <= count; j += 8)
    _mm256_storeu_ps(e + j, _mm256_mul_ps(_mm256_loadu_ps(v + j), _mm256_mul_ps(_mm256_loadu_ps(e + j), vw)));
  for (; j < count; ++j) e[j] = v[j] * (e[j] * w);
}

void exp_shifted_avx2(const float* s, float m, float* e, int32_t n) {
  const __m256 vm = _mm256_set1_ps(m);
  int32_t k = 0;
  for (; k + 8 <= n; k += 8)
    _mm256_storeu_ps(e + k, fast_exp8(_mm256_sub_ps(_mm256_loadu_ps(s + k), vm)));
  for (; k < n; ++k) e[k] = fast_exp(s[k] - m);
}
