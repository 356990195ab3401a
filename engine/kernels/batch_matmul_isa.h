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
// any width decoded for vpdpbusd. Per group kRowTileGroupBytes bytes: 32
// slots of 128 bytes, slot j holding, for row r = 0 .. 31 at bytes 4r ..
// 4r+3, the row's book entries (plus 128) at positions 4j .. 4j+3 of the
// one-token plane layout of the width. Rows from `rows` on hold weight 0.
// h receives the rows' group scales as floats, [g][32] (0 past `rows`);
// the fp16 scale of row r, group g is at scales + 2 * (r * scale_stride + g).
inline constexpr int32_t kRowTileRows = 32;
inline constexpr int64_t kRowTileGroupBytes = 32 * 128;
void build_row_tile_vnni(const uint8_t* codes, int64_t row_stride, const uint8_t* scales, int64_t scale_stride,
                         int32_t rows, int32_t groups, int32_t width, const int8_t* book, uint8_t* tile, float* h);

// A token tile: up to kTokenTile tokens, per group kTokenTileGroupBytes
// bytes, token t's 128 activation codes at 128t in the plane layout of the
// weight width (2 or 4 planes; plane_activation_vnni makes one group of it
// from natural order).
inline constexpr int32_t kTokenTile = 12;
inline constexpr int64_t kTokenTileGroupBytes = kTokenTile * 128;
void plane_activation_vnni(const int8_t* q, int32_t planes, int8_t* out);

// `tokens` tokens of a token tile by a row tile: out[t*out_stride + r] for
// r < rows (at most 32) is the sum over groups g, ascending, of
// fma(float(D - corr[g][t]), fac[g][t] * h[g][r], acc) from 0, where D is
// the group's vpdpbusd sum, corr[g][t] (at kTokenTile*g + t) 128 times the
// token group's code sum, fac[g][t] = s_w * a[t][g] and h [g][32] the
// rows' group scales.
void matmul_row_tile_vnni(const uint8_t* tile, const float* h, int32_t groups, const int8_t* act, const int32_t* corr,
                          const float* fac, int32_t tokens, float* out, int64_t out_stride, int32_t rows);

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
