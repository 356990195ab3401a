// Grouped-quantised tensors: code packing, the float codebook with its two
// derived widths (ternary and 1-bit), the int8 codebooks with their global
// scales used by the integer kernels, and the row conversions the loader
// needs (dequantise a row, requantise rows to int8, expand to fp16).
//
// A row is cut into groups of 128 columns; each group holds one code per
// column and one fp16 scale. codebook level x scale gives the group in the
// Walsh-Hadamard-rotated basis; dequantisation rotates it back with the
// scaled (orthonormal) transform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/model/model_file.h"

// Width slots, in the order the books, scales and offsets are kept.
enum CodeWidth : int {
  kWidth2Bit = 0,
  kWidth3Bit = 1,
  kWidth4Bit = 2,
  kWidthTernary = 3,
  kWidth1Bit = 4,
  kWidthCount = 5,
};

// The five width slots of `bits` as stored (0 and 4 -> 4-bit, 5 ->
// ternary); -1 for a width that has no codebook.
int code_width_of_bits(uint32_t bits);
// Code bits per value as stored in a group (ternary uses 2).
uint32_t code_bits_of_bits(uint32_t bits);

struct Codebooks {
  // 33 levels: the 28 stored (2-bit 0..3, 3-bit 4..11, 4-bit 12..27), then
  // ternary -t, 0, +t (28..30) and 1-bit -o, +o (31, 32).
  std::vector<float> levels;
  // One 16-entry slot per width (entries past the width's codes are 0). The
  // ternary book is indexed by code: {0, +127, 0, -127} (code 2 does not
  // occur in valid files and decodes as 0).
  int8_t int8_books[kWidthCount][16] = {};
  float global_scales[kWidthCount] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  // Offset of each width's levels in `levels` (ternary: the -t entry).
  uint64_t offsets[kWidthCount] = {0, 4, 12, 28, 31};
};

// The derived levels: t = 1.2240064 / sqrt(128), o = 0.7978845 / sqrt(128).
float ternary_level();
float one_bit_level();

// Builds every field of `books` from the 28 stored levels.
void build_codebooks(const float* stored_levels, Codebooks& books);

// The code of element j (0..127) of one group's code bytes.
uint32_t group_code(const uint8_t* group_bytes, uint32_t bits, uint32_t j);
// Writes code `code` of element j into a group's bytes (the bits must be
// clear). Used by writers and tests.
void put_group_code(uint8_t* group_bytes, uint32_t bits, uint32_t j, uint32_t code);
// Index into `levels` of a code at this width (ternary code 2 -> the 0 level).
uint64_t level_index(const Codebooks& books, uint32_t bits, uint32_t code);

// Codes of row r, group k, and the fp16 scale bits of that group.
const uint8_t* grouped_row_codes(const TensorView& t, uint64_t row, uint64_t group);
uint16_t grouped_scale_bits(const TensorView& t, uint64_t row, uint64_t group);

// Writes the dims[1] values of row r of a grouped tensor into out.
void dequantize_row(const Codebooks& books, const TensorView& t, uint64_t row, float* out);

// Requantises rows 0 .. row_count - 1 of a grouped tensor to int8 with one
// scale per row (largest magnitude x 0.007874016, or 1 for a zero row; the
// engine's shared block quantiser of engine/activation_quant.h):
// row r goes to dst_rows + r * dims[1] and its scale to dst_scales[r].
// False (nothing written) when row_count exceeds the tensor's rows.
bool requantize_rows_int8(const Codebooks& books, const TensorView& t, uint64_t row_count,
                          int8_t* dst_rows, float* dst_scales);

// The whole tensor as fp16, row-major rows x dims[1], when it is grouped;
// otherwise (or for null) `out` is emptied.
void dequantize_tensor_fp16(const Codebooks& books, const TensorView* t, std::vector<uint16_t>& out);
