#include <immintrin.h>

#include "engine/kernels/weight_kernels_isa.h"
#include "engine/kernels/x86/lane_sums_avx2.h"
#include "engine/kernels/x86/row_prefetch.h"
#include "engine/kernels/x86/weight_decode_avx2.h"

namespace {

// The fp16 bits at a possibly unaligned address (little-endian).
inline uint16_t fp16_bits_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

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

// Lookup tables and masks of the sign-product kernels, built once per call.
struct SignedTables {
  PieceTables pieces;        // widths 4, 2 and ternary
  __m256i book8;             // width 3: entry n is book[n & 7]
  __m256i gather3[4];        // width 3: the byte pairs of each word (see decode3_signed)
  __m256i bit_select[4];     // width 1: the code bit each lane tests (see bit_sums1)
  __m256i bit_weight[4];     // width 1: 128 >> that bit, as 16-bit lanes
  __m256i spread1;           // width 1: byte m of every dword j of a lane gathers bytes 4m + j
  __m256i split3;            // width 3: even 16-bit words to the low half of a lane, odd to the high
  __m256i flip_bits[4];      // widths 4 and 2: the flip key at the code bits piece j reads (see flip_key)
  bool flip = false;         // the book has a flip key: the lookups take the signs
};

// The code bits that negate a book entry, when one key does for every
// code: book[c ^ key] == -book[c]. Symmetric books have one (all code bits;
// ternary's 0, +, -, 0 flips its upper bit). Widths 4 and 2 then take a
// negative activation code's sign into the lookup, by flipping the key's
// bits of the weight code it meets, instead of negating the weight: one
// exclusive or per code register instead of a sign product per piece.
// 0 when there is no such key, and at widths 3 (whose decode leaves too
// few registers: no faster there) and 1 (whose bit sums need none).
template <int Width>
inline int flip_key(const int8_t* book) {
  if constexpr (Width != 4 && Width != 2) {
    return 0;
  } else {
    constexpr int codes = 1 << Width;
    for (int key = 1; key < codes; ++key) {
      bool negates = true;
      for (int c = 0; c < codes && negates; ++c) negates = book[c ^ key] == -book[c];
      if (negates) return key;
    }
    return 0;
  }
}

// Where the codes that piece j meets sit in the code registers: width 4
// keeps pieces 0 and 2 in the low and high nibbles of the first register
// and 1 and 3 in the second; width 2 pieces 0 .. 3 in bit pairs 0 .. 3 of
// one register.
template <int Width>
constexpr int flip_shift(int piece) {
  return Width == 4 ? (piece < 2 ? 0 : 4) : 2 * piece;
}

// Only what the width reads is built (the tables are made at every call);
// the rest stays zero.
template <int Width>
inline SignedTables signed_tables(const int8_t* book) {
  SignedTables t{};
  if (const int key = flip_key<Width>(book)) {
    t.flip = true;
    for (int j = 0; j < 4; ++j) t.flip_bits[j] = _mm256_set1_epi8(static_cast<char>(key << flip_shift<Width>(j)));
  }
  if constexpr (Width == 4) {
    t.pieces.book = book_table(book, 0);
  } else if constexpr (Width == 2) {
    t.pieces.book_lo2 = book_table(book, 1);
    t.pieces.book_hi2 = book_table(book, 2);
  } else if constexpr (Width == 3) {
    alignas(32) int8_t b8[32];
    for (int n = 0; n < 32; ++n) b8[n] = book[n & 7];
    t.book8 = _mm256_load_si256(reinterpret_cast<const __m256i*>(b8));
    // A group is read into two registers, h0 with the 16 bytes at 0 (lower
    // lane, words 0 .. 3) and at 24 (upper lane, words 8 .. 11), h1 with
    // those at 12 (words 4 .. 7) and at 32 (words 12 .. 15, from byte 4 of
    // the lane). 16-bit position q of a lane takes word 8 lane + q: its
    // bytes 0 and 1 (gather3[0] from h0 for q < 4, gather3[1] from h1 for
    // q >= 4) or its bytes 1 and 2 (gather3[2], gather3[3]); the positions
    // a register does not fill are zero.
    alignas(32) uint8_t g3[4][32];
    for (int k = 0; k < 4; ++k)
      for (int lane = 0; lane < 2; ++lane)
        for (int q = 0; q < 8; ++q) {
          const bool from_h1 = (k & 1) != 0;
          const bool taken = from_h1 ? q >= 4 : q < 4;
          const int word = from_h1 ? q - 4 : q;
          const int at = 3 * word + (from_h1 && lane == 1 ? 4 : 0) + (k >= 2 ? 1 : 0);
          g3[k][16 * lane + 2 * q] = static_cast<uint8_t>(taken ? at : 0x80);
          g3[k][16 * lane + 2 * q + 1] = static_cast<uint8_t>(taken ? at + 1 : 0x80);
        }
    for (int k = 0; k < 4; ++k) t.gather3[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(g3[k]));
    alignas(32) uint8_t split[32];
    for (int k = 0; k < 32; ++k) {
      const int i = k % 16, word = i / 2;  // the output word of this byte
      split[k] = static_cast<uint8_t>(2 * (word < 4 ? 2 * word : 2 * (word - 4) + 1) + i % 2);
    }
    t.split3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(split));
  } else {  // width 1
    alignas(32) uint8_t sel[4][32];
    alignas(32) int16_t bw[4][16];
    alignas(32) uint8_t spread[32];
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 32; ++k) sel[j][k] = static_cast<uint8_t>(1u << (2 * j + k / 16));
      for (int k = 0; k < 16; ++k) bw[j][k] = static_cast<int16_t>(128 >> (2 * j + k / 8));
    }
    for (int k = 0; k < 32; ++k) {
      const int i = k % 16;
      spread[k] = static_cast<uint8_t>(4 * (i % 4) + i / 4);
    }
    for (int j = 0; j < 4; ++j) {
      t.bit_select[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(sel[j]));
      t.bit_weight[j] = _mm256_load_si256(reinterpret_cast<const __m256i*>(bw[j]));
    }
    t.spread1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(spread));
  }
  return t;
}

// One activation group as the products of a width meet it: the codes a of
// each 32-byte piece and their magnitudes |a| (unsigned, so -128 is 128);
// with flipped lookups, the bits f0 (and at width 4 f1) to flip in the
// group's code registers: the flip key wherever a is negative. The
// flipped lookups read only the magnitudes and the flip bits, which a call
// makes once for all its blocks (FlipGroup).
struct FlipGroup {
  __m256i u0, u1, u2, u3, f0, f1;
};
struct SignedGroup : FlipGroup {
  __m256i a0, a1, a2, a3;
};

// Widths 4, 2 and ternary meet the plane layout as it is.
inline void plain_pieces(const int8_t* act, SignedGroup& s) {
  s.a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(act));
  s.a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(act + 32));
  s.a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(act + 64));
  s.a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(act + 96));
}

// Width 3 (see decode3_signed): piece 0 takes the even 16-bit words of
// plane 0, lane L from bytes 32L .. 32L+31; piece 2 its odd words; pieces
// 1 and 3 the same of plane 1.
inline void split_plane3(const int8_t* plane, __m256i split, __m256i& even, __m256i& odd) {
  const __m256i z0 = _mm256_permute4x64_epi64(
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane)), split), 0xD8);
  const __m256i z1 = _mm256_permute4x64_epi64(
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane + 32)), split), 0xD8);
  even = _mm256_permute2x128_si256(z0, z1, 0x20);
  odd = _mm256_permute2x128_si256(z0, z1, 0x31);
}

// Width 1 (see bit_sums1): piece j holds the codes of values 8m + 2j
// (plane 0 byte 4m + j) in byte m of its lower lane and of 8m + 2j + 1
// (plane 1 byte 4m + j) in its upper lane.
inline void spread_planes1(const int8_t* act, __m256i spread, SignedGroup& s) {
  __m256i r[4];
  for (int c = 0; c < 4; ++c)
    r[c] = _mm256_shuffle_epi8(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(act + 64 + 16 * c),
                                                   reinterpret_cast<const __m128i*>(act + 16 * c)),
                               spread);
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  s.a0 = _mm256_unpacklo_epi64(t0, t2);
  s.a1 = _mm256_unpackhi_epi64(t0, t2);
  s.a2 = _mm256_unpacklo_epi64(t1, t3);
  s.a3 = _mm256_unpackhi_epi64(t1, t3);
}

// Group g of the activation in the order the products of the width meet
// it, written to out[128 g ..] (widths 3 and 1; the other widths read the
// plane layout as it is).
template <int Width>
void order_activation(const int8_t* act, int32_t groups, const SignedTables& t, int8_t* out) {
  for (int32_t g = 0; g < groups; ++g) {
    SignedGroup s;
    if constexpr (Width == 3) {
      split_plane3(act + 128 * g, t.split3, s.a0, s.a2);
      split_plane3(act + 128 * g + 64, t.split3, s.a1, s.a3);
    } else {
      spread_planes1(act + 128 * g, t.spread1, s);
    }
    __m256i* o = reinterpret_cast<__m256i*>(out + 128 * g);
    _mm256_store_si256(o, s.a0);
    _mm256_store_si256(o + 1, s.a1);
    _mm256_store_si256(o + 2, s.a2);
    _mm256_store_si256(o + 3, s.a3);
  }
}

// One group of the activation in product order (width 1: the codes alone;
// the bit sums take them as they are).
template <int Width, bool Flip>
inline SignedGroup signed_group(const int8_t* act, const SignedTables& t) {
  SignedGroup s;
  plain_pieces(act, s);
  if constexpr (Width != 1) {
    s.u0 = _mm256_abs_epi8(s.a0);
    s.u1 = _mm256_abs_epi8(s.a1);
    s.u2 = _mm256_abs_epi8(s.a2);
    s.u3 = _mm256_abs_epi8(s.a3);
  }
  if constexpr (Flip) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i b0 = _mm256_and_si256(_mm256_cmpgt_epi8(zero, s.a0), t.flip_bits[0]);
    const __m256i b1 = _mm256_and_si256(_mm256_cmpgt_epi8(zero, s.a1), t.flip_bits[1]);
    const __m256i b2 = _mm256_and_si256(_mm256_cmpgt_epi8(zero, s.a2), t.flip_bits[2]);
    const __m256i b3 = _mm256_and_si256(_mm256_cmpgt_epi8(zero, s.a3), t.flip_bits[3]);
    if constexpr (Width == 4) {
      s.f0 = _mm256_or_si256(b0, b2);
      s.f1 = _mm256_or_si256(b1, b3);
    } else {
      s.f0 = _mm256_or_si256(_mm256_or_si256(b0, b1), _mm256_or_si256(b2, b3));
      s.f1 = s.f0;
    }
  }
  return s;
}

// One 3-bit group (48 bytes, 16 words of 24 bits, value 8m + j at bits
// 3j .. 3j+2 of word m) as four pieces of book entries. Each 16-bit
// position q of lane L first takes bytes 0 and 1 of word m = 8L + q (into
// pa) and bytes 1 and 2 (into pb); the shifts and masks leave a byte with
// two codes in bits 0 .. 5: pa's low byte codes 0 and 1, its high byte 2 and
// 3, pb's 4 and 5, 6 and 7. A byte looks up its lower code directly (bit 3
// is ignored by the repeated book, bits 6 and 7 are clear) and its upper
// code after a shift by 3. Piece 0 holds codes 0 and 2 of each word, piece
// 1 codes 1 and 3, piece 2 codes 4 and 6, piece 3 codes 5 and 7.
inline void decode3_signed(const uint8_t* c, const SignedTables& t, __m256i& w0, __m256i& w1, __m256i& w2,
                           __m256i& w3) {
  const __m256i h0 = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(c + 24),
                                         reinterpret_cast<const __m128i*>(c));
  const __m256i h1 = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(c + 32),
                                         reinterpret_cast<const __m128i*>(c + 12));
  const __m256i ra = _mm256_or_si256(_mm256_shuffle_epi8(h0, t.gather3[0]), _mm256_shuffle_epi8(h1, t.gather3[1]));
  const __m256i rb = _mm256_or_si256(_mm256_shuffle_epi8(h0, t.gather3[2]), _mm256_shuffle_epi8(h1, t.gather3[3]));
  const __m256i lo6 = _mm256_set1_epi16(0x003F), hi6 = _mm256_set1_epi16(0x3F00), low3 = _mm256_set1_epi8(7);
  const __m256i pa = _mm256_or_si256(_mm256_and_si256(ra, lo6), _mm256_and_si256(_mm256_slli_epi16(ra, 2), hi6));
  const __m256i pb = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(rb, 4), lo6),
                                     _mm256_and_si256(_mm256_srli_epi16(rb, 2), hi6));
  w0 = _mm256_shuffle_epi8(t.book8, pa);
  w1 = _mm256_shuffle_epi8(t.book8, _mm256_and_si256(_mm256_srli_epi16(pa, 3), low3));
  w2 = _mm256_shuffle_epi8(t.book8, pb);
  w3 = _mm256_shuffle_epi8(t.book8, _mm256_and_si256(_mm256_srli_epi16(pb, 3), low3));
}

// The product of one piece w with the activation codes a (magnitudes u) as
// eight dword partial sums: vpmaddubsw of |a| with w carrying a's sign. Book
// entries in [-127, 127] negate exactly and a pair sum is at most
// 2 * 128 * 127 in magnitude, so nothing saturates.
inline __m256i piece_product(__m256i u, __m256i a, __m256i w, __m256i ones) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, _mm256_sign_epi8(w, a)), ones);
}

// Width 1: 128 times the sum of the activation codes whose code bit is set,
// as eight dword partial sums. The 16 code bytes fill both lanes; piece j
// keeps bit 2j in the lower lane and bit 2j + 1 in the upper, so a byte is 0
// or 2^bit, meeting the codes of the values that bit encodes. vpmaddubsw of
// at most 128 by a code cannot saturate (its pairs lie in [-32768, 32512]),
// and vpmaddwd by 128 >> bit brings every piece to the same factor 128.
inline __m256i bit_sums1(const uint8_t* c, const SignedTables& t, const SignedGroup& s) {
  const __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
  __m256i x = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_and_si256(v, t.bit_select[0]), s.a0), t.bit_weight[0]);
  x = _mm256_add_epi32(
      x, _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_and_si256(v, t.bit_select[1]), s.a1), t.bit_weight[1]));
  x = _mm256_add_epi32(
      x, _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_and_si256(v, t.bit_select[2]), s.a2), t.bit_weight[2]));
  return _mm256_add_epi32(
      x, _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_and_si256(v, t.bit_select[3]), s.a3), t.bit_weight[3]));
}

// With flipped lookups (see flip_key) the pieces already carry a's sign.
inline __m256i flipped_product(__m256i u, __m256i w, __m256i ones) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, w), ones);
}

// One row's group: its products as eight dword partial sums (width 1: see
// bit_sums1). Group: a FlipGroup with Flip, else a SignedGroup.
template <int Width, bool Flip, class Group>
inline __m256i row_group(const uint8_t* c, const SignedTables& t, const Group& s, __m256i ones) {
  if constexpr (Width == 1) {
    return bit_sums1(c, t, s);
  } else if constexpr (Flip) {
    __m256i w[4];
    const __m256i v0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)), s.f0);
    if constexpr (Width == 4)
      decode_codes4(v0, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 32)), s.f1),
                    t.pieces, w);
    else
      decode_codes2(v0, t.pieces, w);
    __m256i x = flipped_product(s.u0, w[0], ones);
    x = _mm256_add_epi32(x, flipped_product(s.u1, w[1], ones));
    x = _mm256_add_epi32(x, flipped_product(s.u2, w[2], ones));
    x = _mm256_add_epi32(x, flipped_product(s.u3, w[3], ones));
    // The row's sum is made here: left free, the compiler kept the four
    // products of every row of the block to add at the end, and spilled
    // them.
    __asm__("" : "+x"(x));
    return x;
  } else {
    __m256i w0, w1, w2, w3;
    if constexpr (Width == 3) {
      decode3_signed(c, t, w0, w1, w2, w3);
    } else {
      __m256i w[4];
      decode_pieces<Width>(c, t.pieces, w);
      w0 = w[0];
      w1 = w[1];
      w2 = w[2];
      w3 = w[3];
    }
    __m256i x = piece_product(s.u0, s.a0, w0, ones);
    x = _mm256_add_epi32(x, piece_product(s.u1, s.a1, w1, ones));
    x = _mm256_add_epi32(x, piece_product(s.u2, s.a2, w2, ones));
    return _mm256_add_epi32(x, piece_product(s.u3, s.a3, w3, ones));
  }
}

// The groups' magnitudes and flip bits, made once per call for all its
// blocks (the codes themselves are not kept).
template <int Width>
void prepare_flip_groups(const int8_t* act, int32_t groups, const SignedTables& t, FlipGroup* out) {
  for (int32_t g = 0; g < groups; ++g)
    out[g] = signed_group<Width, true>(act + static_cast<int64_t>(g) * 128, t);
}

// The four rows' sums of one group of a block (rows at c and the offsets).
template <int Width, bool Flip, class Group>
inline __m128i block_group(const uint8_t* c, int64_t o1, int64_t o2, int64_t o3, const SignedTables& t,
                           const Group& a, __m256i ones) {
  const __m256i r0 = row_group<Width, Flip>(c, t, a, ones);
  const __m256i r1 = row_group<Width, Flip>(c + o1, t, a, ones);
  const __m256i r2 = row_group<Width, Flip>(c + o2, t, a, ones);
  const __m256i r3 = row_group<Width, Flip>(c + o3, t, a, ones);
  return sum8x4(r0, r1, r2, r3);
}

// Up to 4 rows; missing rows repeat row 0 and are dropped. With Stream set,
// the block runs the rolling request stream of row_prefetch.h ahead of its
// reads; with Flip, its groups' magnitudes and flip bits come from flips.
template <int Width, bool Stream, bool Flip>
void block_signed(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                  int32_t rows, int32_t groups, const SignedTables& tables, const int8_t* book, const int8_t* act,
                  const FlipGroup* flips, const int32_t* act_sums, const float* factors, float* out,
                  int32_t ahead_rows, bool resume) {
  constexpr int64_t group_bytes = Width * 16;
  const int32_t lo1 = book[0], hi1 = book[1];  // width 1
  const int64_t o1 = rows > 1 ? row_stride : 0, o2 = rows > 2 ? 2 * row_stride : 0, o3 = rows > 3 ? 3 * row_stride : 0;
  const int64_t s1 = rows > 1 ? 2 * scale_stride : 0, s2 = rows > 2 ? 4 * scale_stride : 0,
                s3 = rows > 3 ? 6 * scale_stride : 0;
  const __m256i ones = _mm256_set1_epi16(1);
  RowPrefetch pf = start_row_prefetch(groups);
  alignas(16) float res[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (resume)
    for (int r = 0; r < rows; ++r) res[r] = out[r];
  __m128 acc = _mm_load_ps(res);
  for (int32_t g = 0; g < groups; ++g) {
    if (Stream) step_row_prefetch(pf, codes, row_stride, group_bytes, groups, ahead_rows);
    const uint8_t* c = codes + g * group_bytes;
    __m128i d;
    if constexpr (Flip)
      d = block_group<Width, true>(c, o1, o2, o3, tables, flips[g], ones);
    else
      d = block_group<Width, false>(c, o1, o2, o3, tables,
                                    signed_group<Width, false>(act + static_cast<int64_t>(g) * 128, tables), ones);
    if constexpr (Width == 1) {
      // book[code] = lo + (hi - lo) code, so the group's sum is lo times the
      // sum of all its activation codes plus (hi - lo) times the sum over
      // set bits (d / 128, exact).
      d = _mm_add_epi32(_mm_mullo_epi32(_mm_srai_epi32(d, 7), _mm_set1_epi32(hi1 - lo1)),
                        _mm_set1_epi32(lo1 * act_sums[g]));
    }
    acc = accumulate_group(acc, d, scales + 2 * g, s1, s2, s3, factors[g]);
  }
  _mm_store_ps(res, acc);
  for (int r = 0; r < rows; ++r) out[r] = res[r];
}

// Groups of the activation one call puts in product order (a stack buffer
// of 16 KiB) or prepares for flipped lookups (24 KiB) at a time; longer
// rows are taken window by window, each block resuming its rows' sums
// where the last window left them.
constexpr int32_t kOrderedGroups = 128;

template <int Width, bool Stream, bool Flip>
void rows_signed(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                 int32_t rows, int32_t groups, const SignedTables& tables, const int8_t* book, const int8_t* act,
                 const int32_t* act_sums, const float* factors, float* out, int32_t stream_rows) {
  constexpr bool ordered = Width == 3 || Width == 1;
  if (stream_rows < rows) stream_rows = rows;
  alignas(32) int8_t ordered_act[ordered ? kOrderedGroups * 128 : 32];
  FlipGroup flips[Flip ? kOrderedGroups : 1];
  for (int32_t g0 = 0; g0 == 0 || g0 < groups; g0 += kOrderedGroups) {
    const int32_t n = groups - g0 < kOrderedGroups ? groups - g0 : kOrderedGroups;
    const int8_t* a = act + static_cast<int64_t>(g0) * 128;
    if constexpr (ordered) {
      order_activation<Width>(a, n, tables, ordered_act);
      a = ordered_act;
    }
    if constexpr (Flip) prepare_flip_groups<Width>(a, n, tables, flips);
    for (int32_t r = 0; r < rows; r += 4) {
      const int32_t count = rows - r < 4 ? rows - r : 4;
      // The scales of the block after next.
      if (Stream && r + 12 <= stream_rows) {
        const char* s = reinterpret_cast<const char*>(scales + 2 * (r + 8) * scale_stride + 2 * g0);
        for (int64_t off = 0; off < 8 * scale_stride; off += 64) _mm_prefetch(s + off, _MM_HINT_T0);
      }
      block_signed<Width, Stream, Flip>(codes + r * row_stride + g0 * (Width * 16), row_stride,
                                        scales + 2 * r * scale_stride + 2 * g0, scale_stride, count, n, tables,
                                        book, a, flips, act_sums + g0, factors + g0, out + r, stream_rows - r,
                                        g0 > 0);
    }
  }
}

// rows_signed with the request stream when `stream` (its rows) is set.
template <int Width, bool Flip>
void rows_signed_streamed(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                          int32_t rows, int32_t groups, const SignedTables& tables, const int8_t* book,
                          const int8_t* act, const int32_t* act_sums, const float* factors, float* out,
                          int32_t stream) {
  if (stream)
    rows_signed<Width, true, Flip>(codes, row_stride, scales, scale_stride, rows, groups, tables, book, act,
                                   act_sums, factors, out, stream);
  else
    rows_signed<Width, false, Flip>(codes, row_stride, scales, scale_stride, rows, groups, tables, book, act,
                                    act_sums, factors, out, 0);
}

// True when no book entry is -128, the one value the sign products cannot
// negate (width 1 takes no negation).
inline bool book_negates(const int8_t* book) {
  for (int n = 0; n < 16; ++n)
    if (book[n] == -128) return false;
  return true;
}

template <int Width>
void rows_avx2(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
               int32_t rows, int32_t groups, const int8_t* book, const int8_t* act, const int32_t* act_sums,
               const float* factors, float* out, int32_t stream) {
  if (Width != 1 && !book_negates(book)) {
    rows_widening<Width>(codes, row_stride, scales, scale_stride, rows, groups, piece_tables(book), act, factors,
                         out);
    return;
  }
  const SignedTables tables = signed_tables<Width>(book);
  if constexpr (Width == 4 || Width == 2) {
    if (tables.flip) {
      rows_signed_streamed<Width, true>(codes, row_stride, scales, scale_stride, rows, groups, tables, book, act,
                                        act_sums, factors, out, stream);
      return;
    }
  }
  rows_signed_streamed<Width, false>(codes, row_stride, scales, scale_stride, rows, groups, tables, book, act,
                                     act_sums, factors, out, stream);
}

}  // namespace

void matvec_rows_avx2(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                      int32_t rows, int32_t groups, int32_t width, const int8_t* book, const int8_t* act,
                      const int32_t* act_sums, const float* factors, float* out, int32_t stream) {
  switch (width) {
    case 4:
      rows_avx2<4>(codes, row_stride, scales, scale_stride, rows, groups, book, act, act_sums, factors, out, stream);
      break;
    case 2:
    case 5:
      rows_avx2<2>(codes, row_stride, scales, scale_stride, rows, groups, book, act, act_sums, factors, out, stream);
      break;
    case 3:
      rows_avx2<3>(codes, row_stride, scales, scale_stride, rows, groups, book, act, act_sums, factors, out, stream);
      break;
    case 1:
      rows_avx2<1>(codes, row_stride, scales, scale_stride, rows, groups, book, act, act_sums, factors, out, stream);
      break;
    default:
      for (int32_t r = 0; r < rows; ++r) out[r] = 0.0f;
  }
}
