// Instruction-set forms of the many-token products (x86/batch_matmul_avx2.cpp,
// x86/batch_matmul_avx512.cpp, arm/batch_matmul_neon.cpp,
// arm/batch_matmul_dotprod.cpp).
#pragma once

#include <cstdint>

// x86-64.

// out[t*4 + r] = dot of acts[t] with rows[r] (signed int8, exact).
void dot_tile_4x4_vnni(const int8_t* const* acts, const int8_t* const* rows, int32_t length,
                       int32_t* out);

// The row tile of the many-token product (flag set): 32 rows of a matrix of
// any width decoded once. Per group kRowTileGroupBytes bytes: row r's book
// entries at 128r .. 128r+127 in the one-token plane layout of the width;
// corr [g][32] receives 128 times each row group's entry sum and h [g][32]
// the rows' group scales as floats. Rows from `rows` on hold weight 0 and
// scale 0; the fp16 scale of row r, group g is at scales + 2 * (r *
// scale_stride + g).
inline constexpr int32_t kRowTileRows = 32;
inline constexpr int64_t kRowTileGroupBytes = 32 * 128;
void build_row_tile_vnni(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                         int32_t rows, int32_t groups, int32_t width, const int8_t* book, int8_t* tile, int32_t* corr,
                         float* h);
// A token block: 16 tokens, per group kTokenBlockGroupBytes bytes, 32 slots
// of 64 bytes, slot j holding at bytes 4t .. 4t+3 token t's activation
// codes (plus 128) at positions 4j .. 4j+3 of the plane layout of the
// weight width (2 or 4 planes; plane_activation_vnni makes one group of it
// from natural order). token_block_vnni lays out one group of 16 tokens
// from their natural-order codes (a null pointer: a token of code 0).
inline constexpr int32_t kTokenBlock = 16;
inline constexpr int64_t kTokenBlockGroupBytes = 32 * 64;
void plane_activation_vnni(const int8_t* q, int32_t planes, int8_t* out);
void token_block_vnni(const int8_t* const* token_groups, int32_t planes, uint8_t* out);
// Rows row0 .. row0 + kRowBlockRows - 1 of a row tile against `blocks` (1
// to 3) token blocks, block b's groups at act + b * block_stride and its
// factors fac[g][t] = s_w * a[t][g] at fac + b * fac_stride + 16g: acc[(b *
// kRowBlockRows + r) * 16 + t] (64-byte aligned) is the sum over groups g,
// ascending, of fma(float(D - corr[g][r]), fac[g][t] * h[g][r], acc) from 0,
// D the group's vpdpbusd sum.
inline constexpr int32_t kRowBlockRows = 8;
// Writes one token block's results of a row block (acc as above, rows of
// 16 token lanes) to out[t * out_stride + r] for t < tokens, r < rows.
void store_row_block_vnni(const float* acc, int32_t tokens, int32_t rows, float* out, int64_t out_stride);
void matmul_row_block_vnni(const int8_t* tile, const int32_t* corr, const float* h, int32_t groups,
                           const uint8_t* act, int64_t block_stride, const float* fac, int64_t fac_stride,
                           int32_t blocks, int32_t row0, float* acc);
// One block of 4 rows against n tokens with widening multiplies (the flag
// clear): the four natural-order decoded rows (row r at decoded + r *
// row_len), token t's group g at act + t * token_stride + 128g,
// factors[t*groups + g] = s_w * a[t][g], h4[g*4 + r] the rows' group
// scales. acc[4t + r] is the sum over groups g, ascending, of fma(float(D),
// factors[t*groups + g] * h4[4g + r], acc) from 0, D the exact group sum.
// `widened` is scratch of 512 * groups 16-bit values.
void matmul_block_widening_avx2(const int8_t* decoded, int64_t row_len, const float* h4, int32_t groups,
                                const int8_t* act, int64_t token_stride, const float* factors, int32_t n,
                                float* acc, int16_t* widened);
// Natural-order decode of groups of any width (5 = ternary) with AVX2; the
// same bytes as the portable decode.
void decode_natural_avx2(const uint8_t* codes, int32_t width, const int8_t* book, int8_t* out, int32_t groups);

// Arm64. No bias and no expanded activation: SDOT multiplies signed by
// signed, and its lane form pairs one 4-value unit of the activation with
// four rows at once.

// Natural-order decode of groups of width 4, 2 or 5 (NEON); the same bytes
// as the portable decode.
void decode_natural_neon(const uint8_t* codes, int32_t width, const int8_t* book, int8_t* out, int32_t groups);

// The 4-row tiles of `groups` groups from four natural-order decoded rows
// (row r at decoded + r * row_len): per group 512 bytes, unit w (16 bytes
// at 16w) holding values 4w..4w+3 of rows 0, 1, 2 and 3.
void build_tiles_neon(const int8_t* decoded, int64_t row_len, int32_t groups, int8_t* tile);

// One block of 4 rows against n tokens: token t's group g at act + t *
// token_stride + 128g (natural order), factors[t*groups + g] = s_w *
// a[t][g], h4[g*4 + r] the rows' group scales. acc (4n floats) receives the
// results per token; tokens go four at a time while four remain.
void matmul_tile_block_dotprod(const int8_t* tile, const float* h4, int32_t groups, const int8_t* act,
                               int64_t token_stride, const float* factors, int32_t n, float* acc);

// out[t*4 + r] = dot of acts[t] with rows[r] (signed int8, exact).
void dot_tile_4x4_dotprod(const int8_t* const* acts, const int8_t* const* rows, int32_t length,
                          int32_t* out);
