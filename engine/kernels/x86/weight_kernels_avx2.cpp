#include <immintrin.h>

#include "engine/kernels/weight_kernels_isa.h"
#include "engine/kernels/x86/weight_decode_avx2.h"

namespace {

// The fp16 bits at a possibly unaligned address (little-endian).
inline uint16_t fp16_bits_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// [sum(a0), sum(a1), sum(a2), sum(a3)].
inline __m128i sum8x4(__m256i a0, __m256i a1, __m256i a2, __m256i a3) {
  const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a0, a1), _mm256_hadd_epi32(a2, a3));
  return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// The four rows' group sums d, scaled by their fp16 scales at h, h + s1,
// h + s2, h + s3 and the group's factor, added into acc: the float steps
// every path shares.
inline __m128 accumulate_group(__m128 acc, __m128i d, const uint8_t* h, int64_t s1, int64_t s2, int64_t s3,
                               float factor) {
  __m128i h16 = _mm_cvtsi32_si128(fp16_bits_at(h));
  h16 = _mm_insert_epi16(h16, fp16_bits_at(h + s1), 1);
  h16 = _mm_insert_epi16(h16, fp16_bits_at(h + s2), 2);
  h16 = _mm_insert_epi16(h16, fp16_bits_at(h + s3), 3);
  const __m128 f = _mm_mul_ps(_mm_set1_ps(factor), _mm_cvtph_ps(h16));
  return _mm_fmadd_ps(_mm_cvtepi32_ps(d), f, acc);
}

// The widening form, for books holding -128 (which the sign products below
// cannot negate): the 128 activation codes of one group widened to 16
// bits, in the order the weight pieces meet them (piece k covers bytes
// 32k .. 32k+31).
struct WideGroup {
  __m256i lo[4], hi[4];
};

inline WideGroup widen_group(const int8_t* a) {
  WideGroup w;
  for (int k = 0; k < 4; ++k) {
    w.lo[k] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 32 * k)));
    w.hi[k] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 32 * k + 16)));
  }
  return w;
}

inline __m256i madd_piece(__m256i acc, __m256i w, const WideGroup& a, int k) {
  acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(w)), a.lo[k]));
  return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(w, 1)), a.hi[k]));
}

template <int Width>
void rows_widening(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                   int32_t rows, int32_t groups, const PieceTables& tables, const int8_t* act, const float* factors,
                   float* out) {
  constexpr int64_t group_bytes = Width * 16;
  for (int32_t r0 = 0; r0 < rows; r0 += 4) {
    const int32_t count = rows - r0 < 4 ? rows - r0 : 4;
    const uint8_t* c0 = codes + r0 * row_stride;
    const int64_t o1 = count > 1 ? row_stride : 0, o2 = count > 2 ? 2 * row_stride : 0,
                  o3 = count > 3 ? 3 * row_stride : 0;
    const int64_t s1 = count > 1 ? 2 * scale_stride : 0, s2 = count > 2 ? 4 * scale_stride : 0,
                  s3 = count > 3 ? 6 * scale_stride : 0;
    const int64_t offsets[4] = {0, o1, o2, o3};
    __m128 acc = _mm_setzero_ps();
    for (int32_t g = 0; g < groups; ++g) {
      const WideGroup a = widen_group(act + static_cast<int64_t>(g) * 128);
      __m256i s[4];
      for (int r = 0; r < 4; ++r) {
        __m256i w[4];
        decode_pieces<Width>(c0 + offsets[r] + g * group_bytes, tables, w);
        __m256i x = _mm256_setzero_si256();
        for (int k = 0; k < 4; ++k) x = madd_piece(x, w[k], a, k);
        s[r] = x;
      }
      acc = accumulate_group(acc, sum8x4(s[0], s[1], s[2], s[3]), scales + 2 * r0 * scale_stride + 2 * g, s1, s2,
                             s3, factors[g]);
    }
    alignas(16) float res[4];
    _mm_store_ps(res, acc);
    for (int r = 0; r < count; ++r) out[r0 + r] = res[r];
  }
}

// One activation group as the sign products meet it: the codes a of each
// piece and their magnitudes |a| (unsigned, so -128 is 128).
struct SignedGroup {
  __m256i a[4], u[4];
};

inline SignedGroup signed_group(const int8_t* act) {
  SignedGroup s;
  for (int k = 0; k < 4; ++k) {
    s.a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(act + 32 * k));
    s.u[k] = _mm256_abs_epi8(s.a[k]);
  }
  return s;
}

// The group's products w * a as eight dword partial sums: vpmaddubsw of |a|
// with w carrying a's sign. Book entries in [-127, 127] negate exactly and
// a pair sum is at most 2 * 128 * 127 in magnitude, so nothing saturates.
inline __m256i signed_products(const __m256i* w, const SignedGroup& s, __m256i ones) {
  __m256i x = _mm256_madd_epi16(_mm256_maddubs_epi16(s.u[0], _mm256_sign_epi8(w[0], s.a[0])), ones);
  for (int k = 1; k < 4; ++k)
    x = _mm256_add_epi32(x, _mm256_madd_epi16(_mm256_maddubs_epi16(s.u[k], _mm256_sign_epi8(w[k], s.a[k])), ones));
  return x;
}

// Groups of look-ahead of the rolling prefetch: 2 KiB of each row's codes
// at 4 bits.
constexpr int32_t kPrefetchGroups = 32;

// Up to 4 rows; missing rows repeat row 0 and are dropped. With Stream set,
// while it works through its groups the block asks for the codes
// kPrefetchGroups groups further along the same four rows, running on into
// the rows of the next blocks (at most `ahead_rows` rows past this block's
// first exist).
template <int Width, bool Stream>
void block_signed(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                  int32_t rows, int32_t groups, const PieceTables& tables, const int8_t* act, const float* factors,
                  float* out, int32_t ahead_rows) {
  constexpr int64_t group_bytes = Width * 16;
  const int64_t o1 = rows > 1 ? row_stride : 0, o2 = rows > 2 ? 2 * row_stride : 0, o3 = rows > 3 ? 3 * row_stride : 0;
  const int64_t s1 = rows > 1 ? 2 * scale_stride : 0, s2 = rows > 2 ? 4 * scale_stride : 0,
                s3 = rows > 3 ? 6 * scale_stride : 0;
  const __m256i ones = _mm256_set1_epi16(1);
  int32_t pf_group = kPrefetchGroups, pf_row = 0;
  while (pf_group >= groups && groups > 0) {
    pf_group -= groups;
    pf_row += 4;
  }
  __m128 acc = _mm_setzero_ps();
  for (int32_t g = 0; g < groups; ++g) {
    if (Stream && pf_row + 4 <= ahead_rows) {
      const char* p = reinterpret_cast<const char*>(codes + pf_row * row_stride + pf_group * group_bytes);
      _mm_prefetch(p, _MM_HINT_T0);
      _mm_prefetch(p + row_stride, _MM_HINT_T0);
      _mm_prefetch(p + 2 * row_stride, _MM_HINT_T0);
      _mm_prefetch(p + 3 * row_stride, _MM_HINT_T0);
    }
    if (++pf_group == groups) {
      pf_group = 0;
      pf_row += 4;
    }
    const SignedGroup a = signed_group(act + static_cast<int64_t>(g) * 128);
    const uint8_t* c = codes + g * group_bytes;
    __m256i w[4];
    decode_pieces<Width>(c, tables, w);
    const __m256i r0 = signed_products(w, a, ones);
    decode_pieces<Width>(c + o1, tables, w);
    const __m256i r1 = signed_products(w, a, ones);
    decode_pieces<Width>(c + o2, tables, w);
    const __m256i r2 = signed_products(w, a, ones);
    decode_pieces<Width>(c + o3, tables, w);
    const __m256i r3 = signed_products(w, a, ones);
    acc = accumulate_group(acc, sum8x4(r0, r1, r2, r3), scales + 2 * g, s1, s2, s3, factors[g]);
  }
  alignas(16) float res[4];
  _mm_store_ps(res, acc);
  for (int r = 0; r < rows; ++r) out[r] = res[r];
}

template <int Width, bool Stream>
void rows_signed(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                 int32_t rows, int32_t groups, const PieceTables& tables, const int8_t* act, const float* factors,
                 float* out) {
  for (int32_t r = 0; r < rows; r += 4) {
    const int32_t count = rows - r < 4 ? rows - r : 4;
    // The scales of the block after next.
    if (Stream && r + 12 <= rows) {
      const char* s = reinterpret_cast<const char*>(scales + 2 * (r + 8) * scale_stride);
      for (int64_t off = 0; off < 8 * scale_stride; off += 64) _mm_prefetch(s + off, _MM_HINT_T0);
    }
    block_signed<Width, Stream>(codes + r * row_stride, row_stride, scales + 2 * r * scale_stride, scale_stride,
                                count, groups, tables, act, factors, out + r, rows - r);
  }
}

// True when no book entry is -128, the one value the sign products cannot
// negate.
inline bool book_negates(const int8_t* book) {
  for (int n = 0; n < 16; ++n)
    if (book[n] == -128) return false;
  return true;
}

template <int Width>
void rows_avx2(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
               int32_t rows, int32_t groups, const int8_t* book, const int8_t* act, const float* factors,
               float* out, int32_t stream) {
  const PieceTables tables = piece_tables(book);
  if (!book_negates(book))
    rows_widening<Width>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, factors, out);
  else if (stream)
    rows_signed<Width, true>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, factors, out);
  else
    rows_signed<Width, false>(codes, row_stride, scales, scale_stride, rows, groups, tables, act, factors, out);
}

}  // namespace

void matvec_rows_avx2(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                      int32_t rows, int32_t groups, int32_t width, const int8_t* book, const int8_t* act,
                      const float* factors, float* out, int32_t stream) {
  switch (width) {
    case 4: rows_avx2<4>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors, out, stream); break;
    case 2:
    case 5: rows_avx2<2>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors, out, stream); break;
    case 3: rows_avx2<3>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors, out, stream); break;
    case 1: rows_avx2<1>(codes, row_stride, scales, scale_stride, rows, groups, book, act, factors, out, stream); break;
    default:
      for (int32_t r = 0; r < rows; ++r) out[r] = 0.0f;
  }
}
