// The 3- and 4-bit one-token rows with the flag set on a processor that
// also has the AVX-512 byte permutes (VBMI).
//
// 3 bits: a group's 48 code bytes are laid out in one permute so that each
// 64-bit lane holds two 24-bit code words, a multishift then brings every
// wanted code to the low bits of its byte, and a 64-entry permute looks the
// codes up in the biased book. Five instructions in place of the shuffle
// form's twenty; the same bytes.
//
// 4 bits: the permute reads only the low six bits of each index byte and
// never zeroes a byte, so with the 16-entry book repeated four times it
// looks up a nibble whatever the two bits above it hold: the code bytes
// themselves and the code bytes shifted right by four index the book
// directly, without the masks the shuffle form needs.
// GCC 12 flags the undefined pass-through operand inside several AVX-512
// intrinsics as uninitialised; the instructions never read it.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "engine/kernels/weight_kernels_isa.h"
#include "engine/kernels/x86/weight_rows_avx512.h"

namespace {

struct ByteDecodeTables {
  __m512i words;  // lane q takes code bytes 6q .. 6q+5: words 2q and 2q+1
  __m512i even;   // bit offsets of values 16q, 16q+2, .. 16q+14 in lane q
  __m512i odd;    // and of values 16q+1, 16q+3, .. 16q+15
  __m512i book;   // entry i: book[i & 7] + 128 (the permute reads 6 bits)
};

ByteDecodeTables byte_decode_tables(const int8_t* book) {
  alignas(64) uint8_t words[64], even[64], odd[64], biased[64];
  for (int q = 0; q < 8; ++q)
    for (int j = 0; j < 8; ++j) {
      words[8 * q + j] = static_cast<uint8_t>(j < 6 ? 6 * q + j : 0);
      even[8 * q + j] = static_cast<uint8_t>(6 * j);
      odd[8 * q + j] = static_cast<uint8_t>(6 * j + 3);
    }
  for (int i = 0; i < 64; ++i) biased[i] = static_cast<uint8_t>(book[i & 7] + 128);
  return {_mm512_load_si512(words), _mm512_load_si512(even), _mm512_load_si512(odd), _mm512_load_si512(biased)};
}

// Plane 0 position k holds value 2k, plane 1 value 2k+1, as in the shuffle
// form: lane q of each plane covers values 16q .. 16q+15.
template <int Width>
inline void decode_planes(const uint8_t* c, const ByteDecodeTables& t, __m512i& w0, __m512i& w1) {
  static_assert(Width == 3, "the byte-permute decode is the 3-bit one");
  const __m512i words = _mm512_permutexvar_epi8(t.words, _mm512_maskz_loadu_epi8(0x0000FFFFFFFFFFFFull, c));
  w0 = _mm512_permutexvar_epi8(_mm512_multishift_epi64_epi8(t.even, words), t.book);
  w1 = _mm512_permutexvar_epi8(_mm512_multishift_epi64_epi8(t.odd, words), t.book);
}

struct NibbleDecodeTables {
  __m512i book;  // entry i: book[i & 15] + 128
};

// Plane 0 from the low nibbles of the 64 code bytes, plane 1 from the high
// ones, as in the shuffle form.
template <int Width>
inline void decode_planes(const uint8_t* c, const NibbleDecodeTables& t, __m512i& w0, __m512i& w1) {
  static_assert(Width == 4, "the nibble permute decode is the 4-bit one");
  const __m512i v = _mm512_loadu_si512(c);
  w0 = _mm512_permutexvar_epi8(v, t.book);
  w1 = _mm512_permutexvar_epi8(_mm512_srli_epi16(v, 4), t.book);
}

}  // namespace

void matvec_rows_vbmi(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                      int32_t rows, int32_t groups, int32_t width, const int8_t* book, const int8_t* act,
                      const int32_t* act_sums, const float* factors, float* out, int32_t stream) {
  if (width == 4) {
    // The shuffle form's book table is already the 16 entries in each of
    // the four 128-bit lanes.
    const NibbleDecodeTables tables{biased_book_table(book, 0)};
    rows_kernel_streamed<4>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, act_sums,
                           factors, out, stream);
    return;
  }
  const ByteDecodeTables tables = byte_decode_tables(book);
  rows_kernel_streamed<3>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, act_sums,
                         factors, out, stream);
}
