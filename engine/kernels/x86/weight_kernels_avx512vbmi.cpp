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

// The scales of groups g0 .. g0 + 7 (those below `groups`) of 16 rows,
// transposed: st[k] holds group g0 + k's 16 fp16 scales, row by row. Row r's
// scales start 2 * r * scale_stride bytes after `scales`.
inline void transpose_scales16(const uint8_t* scales, int64_t scale_stride, int32_t g0, int32_t groups, __m256i* st) {
  const int32_t n = groups - g0 < 8 ? groups - g0 : 8;
  const __mmask8 m = static_cast<__mmask8>((1u << n) - 1u);
  __m128i half[2][8];
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    __m128i x[8];
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) x[r] = _mm_maskz_loadu_epi16(m, scales + 2 * ((8 * h + r) * scale_stride + g0));
    // 8 x 8 transpose of 16-bit elements: rows become groups.
    __m128i a[8], b[8];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      a[2 * r] = _mm_unpacklo_epi16(x[2 * r], x[2 * r + 1]);
      a[2 * r + 1] = _mm_unpackhi_epi16(x[2 * r], x[2 * r + 1]);
    }
#pragma GCC unroll 2
    for (int q = 0; q < 2; ++q)
#pragma GCC unroll 2
      for (int j = 0; j < 2; ++j) {
        b[4 * q + 2 * j] = _mm_unpacklo_epi32(a[4 * q + j], a[4 * q + 2 + j]);
        b[4 * q + 2 * j + 1] = _mm_unpackhi_epi32(a[4 * q + j], a[4 * q + 2 + j]);
      }
    // b[0..3]: rows 0-3 of groups (0,1), (2,3), (4,5), (6,7); b[4..7]: rows 4-7.
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      half[h][2 * k] = _mm_unpacklo_epi64(b[k], b[4 + k]);
      half[h][2 * k + 1] = _mm_unpackhi_epi64(b[k], b[4 + k]);
    }
  }
#pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) st[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(half[0][k]), half[1][k], 1);
}

// 4 bits, 16 whole rows: each group's 16 row sums come out of one reduction
// and meet their scales in one vector, so the reduction and the scale work
// of the 4-row blocks are shared four ways. Each row's value is formed by
// the same operations as in the 4-row blocks: the group sums exact, then
// acc = fma(sum, factor * scale, acc) from 0 in ascending group order. With
// Stream set, the block runs the rolling request stream of row_prefetch.h
// for blocks of 16 rows ahead of its reads (`ahead_rows` rows exist from the
// block's first), and asks for the scales of the block after next.
template <bool Stream>
void block16_kernel4(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                     int32_t groups, const NibbleDecodeTables& t, const int8_t* act, const int32_t* act_sums,
                     const float* factors, float* out, int32_t ahead_rows) {
  constexpr int64_t group_bytes = 64;
  if (Stream && ahead_rows >= 48) {
    const char* s = reinterpret_cast<const char*>(scales + 2 * 32 * scale_stride);
    for (int64_t off = 0; off < 2 * 16 * scale_stride; off += 64) _mm_prefetch(s + off, _MM_HINT_T0);
  }
  RowPrefetch pf = start_row_prefetch<16>(groups);
  alignas(32) __m256i st[8];
  __m512 acc = _mm512_setzero_ps();
  for (int32_t g = 0; g < groups; ++g) {
    if ((g & 7) == 0) transpose_scales16(scales, scale_stride, g, groups, st);
    if (Stream) step_row_prefetch<16>(pf, codes, row_stride, group_bytes, groups, ahead_rows);
    const __m512i a0 = _mm512_loadu_si512(act + static_cast<int64_t>(g) * 128);
    const __m512i a1 = _mm512_loadu_si512(act + static_cast<int64_t>(g) * 128 + 64);
    __m512i v[16];
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) {
      __m512i w0, w1;
      decode_planes<4>(codes + k * row_stride + g * group_bytes, t, w0, w1);
      v[k] = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), w0, a0), w1, a1);
    }
    const __m512i d = _mm512_sub_epi32(
        sum_lanes_16x_epi32(v), _mm512_set1_epi32(static_cast<int32_t>(128u * static_cast<uint32_t>(act_sums[g]))));
    const __m512 f = _mm512_mul_ps(_mm512_set1_ps(factors[g]), _mm512_cvtph_ps(st[g & 7]));
    acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(d), f, acc);
  }
  _mm512_storeu_ps(out, acc);
}

// The 4-bit rows: whole blocks of 16, then the rest in blocks of 4.
template <bool Stream>
void rows4(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride, int32_t rows,
           int32_t groups, const NibbleDecodeTables& t, const int8_t* act, const int32_t* act_sums,
           const float* factors, float* out, int32_t stream_rows) {
  if (stream_rows < rows) stream_rows = rows;
  int32_t r = 0;
  for (; r + 16 <= rows; r += 16)
    block16_kernel4<Stream>(codes + r * row_stride, row_stride, scales + 2 * r * scale_stride, scale_stride, groups,
                            t, act, act_sums, factors, out + r, stream_rows - r);
  if (r < rows)
    rows_kernel<4, Stream>(codes + r * row_stride, row_stride, scales + 2 * r * scale_stride, scale_stride, rows - r,
                           groups, t, act, act_sums, factors, out + r, stream_rows - r);
}

template <int Width, class Tables>
void rows_with(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride, int32_t rows,
               int32_t groups, const Tables& tables, const int8_t* act, const int32_t* act_sums, const float* factors,
               float* out, int32_t stream) {
  if (stream)
    rows_kernel<Width, true>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, act_sums, factors,
                             out, stream);
  else
    rows_kernel<Width, false>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, act_sums, factors,
                              out, 0);
}

}  // namespace

void matvec_rows_vbmi(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                      int32_t rows, int32_t groups, int32_t width, const int8_t* book, const int8_t* act,
                      const int32_t* act_sums, const float* factors, float* out, int32_t stream) {
  if (width == 4) {
    // The shuffle form's book table is already the 16 entries in each of
    // the four 128-bit lanes.
    const NibbleDecodeTables tables{biased_book_table(book, 0)};
    if (stream)
      rows4<true>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, act_sums, factors, out, stream);
    else
      rows4<false>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, act_sums, factors, out, 0);
    return;
  }
  const ByteDecodeTables tables = byte_decode_tables(book);
  rows_with<3>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, act_sums, factors, out, stream);
}
