// NEON parts of the many-token products: the natural-order decode of weight
// rows and the 4-row tiles built from decoded rows.
#include <arm_neon.h>

#include "engine/kernels/batch_matmul_isa.h"

// Translates packed codes to int8 weights by table lookup. All 16 bytes of book are loaded even
// for 2-bit codes, which index only the first four. Any width other than 4 takes the 2-bit branch,
// so callers must pass only widths with that packing.
void decode_natural_neon(const uint8_t* codes, int32_t width, const int8_t* book, int8_t* out, int32_t groups) {
  const int8x16_t t = vld1q_s8(book);
  const uint8x16_t nib = vdupq_n_u8(0x0F), two = vdupq_n_u8(0x03);
  for (int32_t g = 0; g < groups; ++g) {
    int8_t* o = out + static_cast<int64_t>(g) * 128;
    if (width == 4) {
      // Byte k gives values 2k (low nibble) and 2k+1 (high nibble).
      const uint8_t* c = codes + static_cast<int64_t>(g) * 64;
      for (int k = 0; k < 4; ++k) {
        const uint8x16_t v = vld1q_u8(c + 16 * k);
        // The mask is required: a lookup index above 15 would yield 0 instead of a weight.
        const int8x16_t lo = vqtbl1q_s8(t, vandq_u8(v, nib));
        const int8x16_t hi = vqtbl1q_s8(t, vshrq_n_u8(v, 4));
        // Interleaving restores value order: a first byte of 0x21 gives book[1], then book[2].
        vst1q_s8(o + 32 * k, vzip1q_s8(lo, hi));
        vst1q_s8(o + 32 * k + 16, vzip2q_s8(lo, hi));
      }
    } else {  // 2-bit and ternary: value 4k+p is field p of byte k
      const uint8_t* c = codes + static_cast<int64_t>(g) * 32;
      for (int k = 0; k < 2; ++k) {
        const uint8x16_t v = vld1q_u8(c + 16 * k);
        const int8x16_t w0 = vqtbl1q_s8(t, vandq_u8(v, two));
        const int8x16_t w1 = vqtbl1q_s8(t, vandq_u8(vshrq_n_u8(v, 2), two));
        const int8x16_t w2 = vqtbl1q_s8(t, vandq_u8(vshrq_n_u8(v, 4), two));
        // The unsigned shift leaves just the top two bits, so no mask is needed.
        const int8x16_t w3 = vqtbl1q_s8(t, vshrq_n_u8(v, 6));
        // Zipping bytes and then 16-bit pairs puts the four fields of each byte side by side: 0xE4
        // becomes book[0], book[1], book[2], book[3].
        const int16x8_t a = vreinterpretq_s16_s8(vzip1q_s8(w0, w1));  // bytes 0-7
        const int16x8_t b = vreinterpretq_s16_s8(vzip1q_s8(w2, w3));
        const int16x8_t c2 = vreinterpretq_s16_s8(vzip2q_s8(w0, w1));  // bytes 8-15
        const int16x8_t d = vreinterpretq_s16_s8(vzip2q_s8(w2, w3));
        int8_t* ok = o + 64 * k;
        vst1q_s8(ok, vreinterpretq_s8_s16(vzip1q_s16(a, b)));
        vst1q_s8(ok + 16, vreinterpretq_s8_s16(vzip2q_s16(a, b)));
        vst1q_s8(ok + 32, vreinterpretq_s8_s16(vzip1q_s16(c2, d)));
        vst1q_s8(ok + 48, vreinterpretq_s8_s16(vzip2q_s16(c2, d)));
      }
    }
  }
}

// Regroups four decoded rows, row_len bytes apart, so that each 16 bytes hold the same 4-value
// unit of rows 0 to 3, the layout the lane-form dot product in matmul_tile_block_dotprod reads.
// Value i of row r goes to byte 16*(i/4) + 4*r + i%4 of its group: row 2, value 9 lands at byte
// 41.
void build_tiles_neon(const int8_t* decoded, int64_t row_len, int32_t groups, int8_t* tile) {
  for (int32_t g = 0; g < groups; ++g) {
    const int8_t* rows = decoded + static_cast<int64_t>(g) * 128;
    int8_t* out = tile + static_cast<int64_t>(g) * 512;
    for (int j = 0; j < 8; ++j) {
      // Units 4j..4j+3 of the four rows, transposed as 32-bit elements.
      const int32x4_t r0 = vreinterpretq_s32_s8(vld1q_s8(rows + 16 * j));
      const int32x4_t r1 = vreinterpretq_s32_s8(vld1q_s8(rows + row_len + 16 * j));
      const int32x4_t r2 = vreinterpretq_s32_s8(vld1q_s8(rows + 2 * row_len + 16 * j));
      const int32x4_t r3 = vreinterpretq_s32_s8(vld1q_s8(rows + 3 * row_len + 16 * j));
      // t0 and t2 collect units 0 and 2, t1 and t3 units 1 and 3, each for one pair of rows.
      const int64x2_t t0 = vreinterpretq_s64_s32(vtrn1q_s32(r0, r1));
      const int64x2_t t1 = vreinterpretq_s64_s32(vtrn2q_s32(r0, r1));
      const int64x2_t t2 = vreinterpretq_s64_s32(vtrn1q_s32(r2, r3));
      const int64x2_t t3 = vreinterpretq_s64_s32(vtrn2q_s32(r2, r3));
      int8_t* u = out + 64 * j;
      // Joining the row pairs takes the low halves for units 0 and 1 and the high halves for units
      // 2 and 3, so the stores alternate between t0/t2 and t1/t3.
      vst1q_s8(u, vreinterpretq_s8_s64(vtrn1q_s64(t0, t2)));
      vst1q_s8(u + 16, vreinterpretq_s8_s64(vtrn1q_s64(t1, t3)));
      vst1q_s8(u + 32, vreinterpretq_s8_s64(vtrn2q_s64(t0, t2)));
      vst1q_s8(u + 48, vreinterpretq_s8_s64(vtrn2q_s64(t1, t3)));
    }
  }
}
