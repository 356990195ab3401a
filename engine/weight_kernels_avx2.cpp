/*
 * Turns packed weight codes into signed bytes through 16-entry byte shuffles, and computes one
 * matrix row's dot product with int8 activations. Both entry points work in groups of 128 weights:
 * 64 code bytes at width 4, 32 otherwise. They share the lookup tables and the plane order, so
 * activations must be laid out in the order that decoding writes.
 */
#include <immintrin.h>


#include "engine/weight_kernels_isa.h"

namespace {

// Mode 0 reads book[0..15]; modes 1 and 2 index by a nibble's low or high two bits, so they read
// only book[0..3]. The table is copied to both halves because the byte shuffle looks up within
// each 128-bit lane.
inline __m256i table(const int8_t* book, int mode) {
  alignas(16) int8_t t[16];
  for (int n = 0; n < 16; ++n) t[n] = book[mode == 0 ? n : (mode == 1 ? (n & 3) : (n >> 2))];
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

}  // namespace

void decode_group_planes_avx2(const uint8_t* codes, int32_t width, const int8_t* book, int8_t* out) {
  const __m256i nib = _mm256_set1_epi8(0x0F);
  auto store = [&](int at, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), v); };
  if (width == 4) {
    const __m256i t = table(book, 0);
    for (int half = 0; half < 2; ++half) {
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 32 * half));
      store(32 * half, _mm256_shuffle_epi8(t, _mm256_and_si256(c, nib)));
      // The 16-bit shift drags bits in from the neighbouring byte; the mask clears them, and a set
      // top bit would make the shuffle return 0.
      store(64 + 32 * half, _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(c, 4), nib)));
    }
    return;
  }
  // Widths 2 and ternary: a nibble holds the codes of two planes.
  const __m256i t_lo = table(book, 1), t_hi = table(book, 2);
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
  const __m256i lo = _mm256_and_si256(c, nib);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(c, 4), nib);
  // Code byte i fills out[i], out[32+i], out[64+i] and out[96+i]: 0xB4 gives book[0], book[1],
  // book[3], book[2].
  store(0, _mm256_shuffle_epi8(t_lo, lo));
  store(32, _mm256_shuffle_epi8(t_hi, lo));
  store(64, _mm256_shuffle_epi8(t_lo, hi));
  store(96, _mm256_shuffle_epi8(t_hi, hi));
}

namespace {

// Widening multiply-add of 32 weight bytes with 32 activation bytes.
inline __m256i madd32(__m256i acc, __m256i w, const int8_t* act) {
  const __m256i w_lo = _mm256_cvtepi8_epi16(_mm256_castsi256_si128(w));
  const __m256i w_hi = _mm256_cvtepi8_epi16(_mm256_extracti128_si256(w, 1));
  const __m256i a_lo = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(act)));
  const __m256i a_hi = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(act + 16)));
  // A pair sums to at most 2 * 128 * 128 = 32768, which needs the 32-bit lanes.
  acc = _mm256_add_epi32(acc, _mm256_madd_epi16(w_lo, a_lo));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(w_hi, a_hi));
}

inline int32_t sum8(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

}  // namespace

float matvec_row_avx2(const uint8_t* codes, const uint8_t* scales, int32_t groups, int32_t width,
                      const int8_t* book, const int8_t* act, const float* factors) {
  const __m256i nib = _mm256_set1_epi8(0x0F);
  // All three tables are built whatever the width, so book needs 16 readable entries here.
  const __m256i t = table(book, 0), t_lo = table(book, 1), t_hi = table(book, 2);
  float acc = 0.0f;
  for (int32_t g = 0; g < groups; ++g) {
    const int8_t* a = act + static_cast<int64_t>(g) * 128;
    __m256i s = _mm256_setzero_si256();
    if (width == 4) {
      const uint8_t* c = codes + static_cast<int64_t>(g) * 64;
      for (int half = 0; half < 2; ++half) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32 * half));
        s = madd32(s, _mm256_shuffle_epi8(t, _mm256_and_si256(v, nib)), a + 32 * half);
        s = madd32(s, _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(v, 4), nib)), a + 64 + 32 * half);
      }
    } else {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + static_cast<int64_t>(g) * 32));
      const __m256i lo = _mm256_and_si256(v, nib);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nib);
      s = madd32(s, _mm256_shuffle_epi8(t_lo, lo), a);
      s = madd32(s, _mm256_shuffle_epi8(t_hi, lo), a + 32);
      s = madd32(s, _mm256_shuffle_epi8(t_lo, hi), a + 64);
      s = madd32(s, _mm256_shuffle_epi8(t_hi, hi), a + 96);
    }
    const float h = _cvtsh_ss(static_cast<unsigned short>(scales[2 * g] | (scales[2 * g + 1] << 8)));
    // A group's sum stays within 128 * 16384 = 2^21, so its conversion to float is exact. Groups
    // accumulate in order with one rounding per fused step; reordering them can change the result.
    acc = __builtin_fmaf(static_cast<float>(sum8(s)), factors[g] * h, acc);
  }
  return acc;
}
