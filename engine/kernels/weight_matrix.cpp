/*
 * Checks a grouped tensor and turns it into pointers, counts and strides over its own bytes,
 * copying nothing. The layout step runs first and suffices for prefetching; the full form then
 * adds the codebook and global scale.
 */
#include "engine/kernels/weight_matrix.h"

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/weight_kernels.h"
#include "engine/model/fp16.h"

int32_t weight_group_bytes(int32_t width) {
  return width < 1 ? 0 : static_cast<int32_t>(grouped_bytes_per_group(static_cast<uint32_t>(width)));
}

bool weight_matrix(const Codebooks& books, const TensorView& t, WeightMatrix& m) {
  if (!weight_matrix_layout(t, m)) return false;
  // Not negative here, since the layout step refused such widths.
  const int slot = code_width_of_bits(static_cast<uint32_t>(m.width));
  m.book = books.int8_books[slot];
  m.global_scale = books.global_scales[slot];
  return true;
}

bool weight_matrix_layout(const TensorView& t, WeightMatrix& m) {
  // Reset first, so a refused tensor leaves the defaults, with null pointers.
  m = WeightMatrix{};
  if (t.type != kTensorGrouped || t.group != static_cast<uint32_t>(kQuantGroupSize) || t.data == nullptr)
    return false;
  const int32_t width = weight_width(t);
  const int slot = code_width_of_bits(static_cast<uint32_t>(width));
  if (slot < 0) return false;
  const int32_t group_bytes = weight_group_bytes(width);
  const uint64_t rows = t.dims[0], columns = t.dims[1];
  if (rows > 0x7FFFFFFF || columns > 0x7FFFFFFF) return false;
  // Rounds up: 300 columns take 3 groups, the last one partly filled.
  const uint64_t groups = (columns + kQuantGroupSize - 1) / kQuantGroupSize;
  const uint64_t code_bytes = rows * groups * static_cast<uint64_t>(group_bytes);
  if (t.size < code_bytes + 2 * rows * groups) return false;
  m.codes = t.data;
  m.scales = t.data + code_bytes;
  m.rows = static_cast<int32_t>(rows);
  m.columns = static_cast<int32_t>(columns);
  m.groups = static_cast<int32_t>(groups);
  m.width = width;
  m.group_bytes = group_bytes;
  m.row_stride = static_cast<int64_t>(groups) * m.group_bytes;
  return true;
}

float weight_group_scale(const WeightMatrix& m, int32_t row, int32_t group) {
  // Widened before multiplying so large matrices cannot overflow 32 bits; with 3 groups, row 2
  // group 1 lies at byte 14.
  return fp16_to_float(load_fp16_bits(m.scales + 2 * (static_cast<int64_t>(row) * m.groups + group)));
}
