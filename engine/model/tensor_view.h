// One tensor of the model file as bound in memory. Kept apart from
// model_file.h so that instruction-set files can include it: plain
// declarations only, no containers, no inline bodies.
#pragma once

#include <cstdint>

inline constexpr uint32_t model_group_size = 128;

enum TensorType : uint8_t {
  tensor_fp16 = 1,
  tensor_fp32 = 2,
  tensor_grouped = 3,
  tensor_raw = 4,
};

struct TensorView {
  uint8_t type = 0;
  uint8_t ndim = 0;
  uint32_t dims[4] = {0, 0, 0, 0};
  uint32_t group = 0;
  uint32_t bits = 0;  // as stored: 0 stays 0 (4-bit)
  const uint8_t* data = nullptr;  // into the image; not owned
  uint64_t size = 0;
};
