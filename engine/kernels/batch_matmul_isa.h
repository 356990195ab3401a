// Instruction-set forms of the many-token products (x86/batch_matmul_avx2.cpp,
// x86/batch_matmul_avx512.cpp, arm/batch_matmul_neon.cpp,
// arm/batch_matmul_dotprod.cpp).
#pragma once

#include <cstdint>

// x86-64.

// One block of 4 rows against n tokens. tile: per group 512 bytes, unit w
// (16 bytes at 16w) holding values 4w..4w+3 of rows 0..3, each biased by
// +128. expanded: per token and group 512 bytes, unit w holding the
// token's values 4w..4w+3 four times. sums[t*groups + g] = the token
// group's code sum, factors[t*groups + g] = s_w * a[t][g], h4[g*4 + r] the
// rows' group scales. acc (4n floats) receives the results per token.
void matmul_tile_block_vnni(const uint8_t* tile, const float* h4, int32_t groups,
                            const int8_t* expanded, const int32_t* sums, const float* factors,
                            int32_t n, float* acc);

// out[t*4 + r] = dot of acts[t] with rows[r] (signed int8, exact).
void dot_tile_4x4_vnni(const int8_t* const* acts, const int8_t* const* rows, int32_t length,
                       int32_t* out);

// Natural-order decode of groups of width 4, 2 or 5 (AVX2); the same bytes
// as the portable decode.
void decode_natural_avx2(const uint8_t* codes, int32_t width, const int8_t* book, int8_t* out, int32_t groups);

// The 4-bit tile of one block of 4 rows for matmul_tile_block_vnni: codes of
// row r at codes + r * row_stride. The tile keeps 4-value units of the four
// rows side by side; its unit order is private to these two functions and
// expand_activation_vnni.
void build_q4_tile_vnni(const uint8_t* codes, int64_t row_stride, const int8_t* book, int32_t groups,
                        uint8_t* tile);
// Unit orders of the two tile builders: order 0 is build_q4_tile_vnni's,
// order 1 build_tile_natural_vnni's.
// One token group (128 codes) expanded for matmul_tile_block_vnni (512
// bytes) in the unit order of its tile.
void expand_activation_vnni(const int8_t* q, int8_t* out, int order);

// A tile (order 1) from four natural-order decoded row groups (128 signed
// values each), biased by +128.
void build_tile_natural_vnni(const int8_t* const* rows, uint8_t* tile);

// The groups of four tokens expanded for matmul_tile4x4_block_vnni: 32
// slots of 64 bytes, slot s holding unit u(s) of token t four times in lane
// t, in the unit order of the tile (2048 bytes).
void expand_activation4_vnni(const int8_t* const* q, int8_t* out, int order);

// A block of 4 rows against tiles of 4 tokens; lanes are (token, row)
// pairs, so the group sums need no horizontal reduction. x4 holds
// [tile][group][2048] from expand_activation4_vnni; sums and factors are
// [t][g] as for matmul_tile_block_vnni; acc receives 16 floats per token
// tile, token-major.
void matmul_tile4x4_block_vnni(const uint8_t* tile, const float* h4, int32_t groups, const int8_t* x4,
                               const int32_t* sums, const float* factors, int32_t token_tiles, float* acc);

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
