#include <immintrin.h>

#include "engine/weight_kernels_isa.h"

namespace {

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
      store(64 + 32 * half, _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(c, 4), nib)));
    }
    return;
  }
  // Widths 2 and ternary: a nibble holds the codes of two planes.
  const __m256i t_lo = table(book, 1), t_hi = table(book, 2);
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
  const __m256i lo = _mm256_and_si256(c, nib);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(c, 4), nib);
  store(0, _mm256_shuffle_epi8(t_lo, lo));
  store(32, _mm256_shuffle_epi8(t_hi, lo));
  store(64, _mm256_shuffle_epi8(t_lo, hi));
  store(96, _mm256_shuffle_epi8(t_hi, hi));
}
