/*
 * Turns grouped tensors, stored as packed codes with one fp16 scale per 128 values, back into
 * floats, and from there into int8 rows or fp16 copies. build_codebooks must run first, because
 * decoding looks up every level in the Codebooks it fills. dequantize_row is the shared core: it
 * finds a group's codes and scale, maps each code to a level, and applies a Hadamard transform.
 * The int8 and fp16 converters call it row by row through a one-row float buffer.
 */
#include "engine/model/quant_tensor.h"

#include <cmath>
#include <cstring>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/hadamard.h"
#include "engine/model/fp16.h"

int code_width_of_bits(uint32_t bits) {
  switch (bits) {
    case 0:
    case 4: return kWidth4Bit;
    case 1: return kWidth1Bit;
    case 2: return kWidth2Bit;
    case 3: return kWidth3Bit;
    case 5: return kWidthTernary;
    default: return -1;
  }
}

// Bits one code takes in the packed bytes, which differs from the stored value for 0 (4 bits) and
// 5 (ternary, 2 bits). The 0 for an unknown value makes group_code return 0 and put_group_code
// write nothing.
uint32_t code_bits_of_bits(uint32_t bits) {
  switch (bits) {
    case 0:
    case 4: return 4;
    case 1: return 1;
    case 2:
    case 5: return 2;
    case 3: return 3;
    default: return 0;
  }
}

namespace {

float sqrt_group() { return std::sqrt(static_cast<float>(static_cast<unsigned>(kModelGroupSize))); }

}  // namespace

// With groups of 128 the divisor is about 11.314, so the ternary level is about 0.1082 and the
// one-bit level about 0.0705.
float ternary_level() { return 1.2240064f / sqrt_group(); }
float one_bit_level() { return 0.7978845f / sqrt_group(); }

// Lays out levels as 4 two-bit, 8 three-bit and 16 four-bit entries from the file, then 3 ternary
// at 28 and 2 one-bit at 31, 33 in all. Each int8 book times its global scale approximates the
// same levels.
void build_codebooks(const float* stored, Codebooks& books) {
  books.levels.assign(stored, stored + kModelCodebookLength);
  std::memset(books.int8_books, 0, sizeof(books.int8_books));
  const int slot[3] = {kWidth2Bit, kWidth3Bit, kWidth4Bit};
  const int first[3] = {0, 4, 12};
  const int count[3] = {4, 8, 16};
  for (int w = 0; w < 3; ++w) {
    float m = 0.0f;
    for (int i = 0; i < count[w]; ++i) m = std::fmax(m, std::fabs(stored[first[w] + i]));
    float scale = m > 0.0f ? m * kInt8ScaleFactor : 1.0f;
    // An all-zero book already has scale 1; this also catches an infinite or underflowed scale
    // before the division.
    if (!(scale > 0.0f) || !std::isfinite(scale)) scale = 1.0f;
    const float inv = 1.0f / scale;
    for (int i = 0; i < count[w]; ++i) books.int8_books[slot[w]][i] = round_to_int8(stored[first[w] + i] * inv);
    books.global_scales[slot[w]] = scale;
    books.offsets[slot[w]] = static_cast<uint64_t>(first[w]);
  }
  const float t = ternary_level();
  const float o = one_bit_level();
  books.levels.push_back(-t);
  books.levels.push_back(0.0f);
  books.levels.push_back(t);
  books.levels.push_back(-o);
  books.levels.push_back(o);
  books.offsets[kWidthTernary] = 28;
  books.offsets[kWidth1Bit] = 31;
  // Ternary by code: 0 -> 0, 1 -> +127, 2 (unused) -> 0, 3 -> -127.
  books.int8_books[kWidthTernary][0] = 0;
  books.int8_books[kWidthTernary][1] = 127;
  books.int8_books[kWidthTernary][2] = 0;
  books.int8_books[kWidthTernary][3] = -127;
  books.global_scales[kWidthTernary] = t * kInt8ScaleFactor;
  books.int8_books[kWidth1Bit][0] = -127;
  books.int8_books[kWidth1Bit][1] = 127;
  books.global_scales[kWidth1Bit] = o * kInt8ScaleFactor;
}

uint32_t group_code(const uint8_t* g, uint32_t bits, uint32_t j) {
  switch (code_bits_of_bits(bits)) {
    case 4: return (g[j >> 1] >> ((j & 1) * 4)) & 0xFu;
    case 2: return (g[j >> 2] >> ((j & 3) * 2)) & 0x3u;
    case 1: return (g[j >> 3] >> (j & 7)) & 0x1u;
    case 3: {
      const uint32_t bit = 3 * j;
      const uint32_t byte = bit >> 3, shift = bit & 7;
      uint32_t v = g[byte] >> shift;
      // A 3-bit code crosses into the next byte only when it starts at bit 6 or 7. Code 2 starts
      // at bit 6: two bits come from byte 0 and the third from byte 1, shifted left by 2. The last
      // code, 127, starts at bit 5 of byte 47, so nothing past the 48-byte group is read.
      if (shift > 5) v |= static_cast<uint32_t>(g[byte + 1]) << (8 - shift);
      return v & 0x7u;
    }
    default: return 0;
  }
}

// Exact inverse of group_code's packing. Codes are ORed in, so the group must be zeroed beforehand
// and each position written once.
void put_group_code(uint8_t* g, uint32_t bits, uint32_t j, uint32_t code) {
  switch (code_bits_of_bits(bits)) {
    case 4: g[j >> 1] |= static_cast<uint8_t>((code & 0xFu) << ((j & 1) * 4)); break;
    case 2: g[j >> 2] |= static_cast<uint8_t>((code & 0x3u) << ((j & 3) * 2)); break;
    case 1: g[j >> 3] |= static_cast<uint8_t>((code & 0x1u) << (j & 7)); break;
    case 3: {
      const uint32_t bit = 3 * j;
      const uint32_t byte = bit >> 3, shift = bit & 7;
      g[byte] |= static_cast<uint8_t>((code & 0x7u) << shift);
      if (shift > 5) g[byte + 1] |= static_cast<uint8_t>((code & 0x7u) >> (8 - shift));
      break;
    }
    default: break;
  }
}

// Index into levels, not the level itself: 4-bit code 5 gives 12 + 5 = 17, and ternary code 3
// gives 28, which is -t.
uint64_t level_index(const Codebooks& books, uint32_t bits, uint32_t code) {
  const int w = code_width_of_bits(bits);
  if (w == kWidthTernary) {
    // levels 28..30 are -t, 0, +t.
    static const uint64_t by_code[4] = {1, 2, 1, 0};
    return books.offsets[kWidthTernary] + by_code[code & 3];
  }
  if (w < 0) return books.offsets[kWidthTernary] + 1;  // the 0 level; such tensors are refused at read
  return books.offsets[w] + code;
}

// Codes of all rows come first, each row padded to whole groups. With 300 columns a row has 3
// groups, so row 2, group 1 is block 7, at byte 448 for 4-bit codes.
const uint8_t* grouped_row_codes(const TensorView& t, uint64_t row, uint64_t group) {
  const uint64_t groups = (static_cast<uint64_t>(t.dims[1]) + kModelGroupSize - 1) / kModelGroupSize;
  const uint64_t bpg = grouped_bytes_per_group(t.bits);
  return t.data + (row * groups + group) * bpg;
}

uint16_t grouped_scale_bits(const TensorView& t, uint64_t row, uint64_t group) {
  const uint64_t groups = (static_cast<uint64_t>(t.dims[1]) + kModelGroupSize - 1) / kModelGroupSize;
  const uint64_t bpg = grouped_bytes_per_group(t.bits);
  // The scales follow the last row's codes, two bytes each, in the same row and group order.
  const uint8_t* scales = t.data + static_cast<uint64_t>(t.dims[0]) * groups * bpg;
  return load_fp16_bits(scales + 2 * (row * groups + group));
}

void dequantize_row(const Codebooks& books, const TensorView& t, uint64_t row, float* out) {
  const uint32_t G = kModelGroupSize;
  const uint64_t N = t.dims[1];
  const uint64_t groups = (N + G - 1) / G;
  const float inv_sqrt = 1.0f / sqrt_group();
  float x[kModelGroupSize];
  for (uint64_t k = 0; k < groups; ++k) {
    const uint8_t* codes = grouped_row_codes(t, row, k);
    const float s = fp16_to_float(grouped_scale_bits(t, row, k));
    // All 128 codes are decoded even in a partly used last group, since the transform mixes every
    // input into every output.
    for (uint32_t j = 0; j < G; ++j) x[j] = books.levels[level_index(books, t.bits, group_code(codes, t.bits, j))] * s;
    hadamard_transform(x, static_cast<int>(G));
    for (uint32_t j = 0; j < G; ++j) {
      const uint64_t col = k * G + j;
      // Padding columns are dropped here: for 300 columns the third group covers 256 to 383 but
      // writes only 256 to 299.
      if (col < N) out[col] = x[j] * inv_sqrt;
    }
  }
}

// Converts the first row_count rows, each with a scale of its own. dst_rows needs row_count *
// dims[1] bytes and dst_scales row_count floats; a refused call writes to neither.
bool requantize_rows_int8(const Codebooks& books, const TensorView& t, uint64_t row_count, int8_t* dst_rows,
                          float* dst_scales) {
  if (t.type != kTensorGrouped || row_count > t.dims[0]) return false;
  const uint64_t width = t.dims[1];
  std::vector<float> row(width);
  for (uint64_t r = 0; r < row_count; ++r) {
    dequantize_row(books, t, r, row.data());
    dst_scales[r] = quantize_block_int8(row.data(), static_cast<int32_t>(width), dst_rows + r * width);
  }
  return true;
}

void dequantize_tensor_fp16(const Codebooks& books, const TensorView* t, std::vector<uint16_t>& out) {
  // Clearing first means a null or non-grouped tensor leaves the output empty rather than holding
  // old values.
  out.clear();
  if (t == nullptr || t->type != kTensorGrouped) return;
  const uint64_t rows = t->dims[0], cols = t->dims[1];
  out.resize(rows * cols);
  std::vector<float> row(cols);
  for (uint64_t r = 0; r < rows; ++r) {
    dequantize_row(books, *t, r, row.data());
    float_to_fp16_n(row.data(), out.data() + r * cols, cols);
  }
}
