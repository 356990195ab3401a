// One tensor of the model file as bound in memory. Kept apart from
// model_file.h so that instruction-set files can include it: plain
// declarations only, no containers, no inline bodies.
#pragma once

#include <cstdint>

inline constexpr uint32_t kModelGroupSize = 128;

enum TensorType : uint8_t {
  kTensorFp16 = 1,
  kTensorFp32 = 2,
  kTensorGrouped = 3,
  kTensorRaw = 4,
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
