#include <immintrin.h>

#include "engine/kernels/batch_matmul_isa.h"

namespace {

inline __m256i book_table(const int8_t* book) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(book)));
}

inline void store(int8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

}  // namespace

void decode_natural_avx2(const uint8_t* codes, int32_t width, const int8_t* book, int8_t* out, int32_t groups) {
  const __m256i t = book_table(book);
  const __m256i nib = _mm256_set1_epi8(0x0F);
  const __m256i two = _mm256_set1_epi8(0x03);
  for (int32_t g = 0; g < groups; ++g) {
    int8_t* o = out + static_cast<int64_t>(g) * 128;
    if (width == 4) {
      const uint8_t* c = codes + static_cast<int64_t>(g) * 64;
      for (int half = 0; half < 2; ++half) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32 * half));
        const __m256i lo = _mm256_shuffle_epi8(t, _mm256_and_si256(v, nib));
        const __m256i hi = _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(v, 4), nib));
        // Byte k gives values 2k (low nibble) and 2k+1 (high nibble).
        const __m256i a = _mm256_unpacklo_epi8(lo, hi);  // values 0-15 | 32-47
        const __m256i b = _mm256_unpackhi_epi8(lo, hi);  // values 16-31 | 48-63
        store(o + 64 * half, _mm256_permute2x128_si256(a, b, 0x20));
        store(o + 64 * half + 32, _mm256_permute2x128_si256(a, b, 0x31));
      }
    } else {  // 2-bit and ternary: value 4k+p is field p of byte k
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + static_cast<int64_t>(g) * 32));
      const __m256i w0 = _mm256_shuffle_epi8(t, _mm256_and_si256(v, two));
      const __m256i w1 = _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(v, 2), two));
      const __m256i w2 = _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(v, 4), two));
      const __m256i w3 = _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(v, 6), two));
      const __m256i a = _mm256_unpacklo_epi8(w0, w1), b = _mm256_unpackhi_epi8(w0, w1);
      const __m256i c2 = _mm256_unpacklo_epi8(w2, w3), d = _mm256_unpackhi_epi8(w2, w3);
      const __m256i q0 = _mm256_unpacklo_epi16(a, c2);  // bytes 0-3  | 16-19
      const __m256i q1 = _mm256_unpackhi_epi16(a, c2);  // bytes 4-7  | 20-23
      const __m256i q2 = _mm256_unpacklo_epi16(b, d);   // bytes 8-11 | 24-27
      const __m256i q3 = _mm256_unpackhi_epi16(b, d);   // bytes 12-15| 28-31
      store(o, _mm256_permute2x128_si256(q0, q1, 0x20));
      store(o + 32, _mm256_permute2x128_si256(q2, q3, 0x20));
      store(o + 64, _mm256_permute2x128_si256(q0, q1, 0x31));
      store(o + 96, _mm256_permute2x128_si256(q2, q3, 0x31));
    }
  }
}
