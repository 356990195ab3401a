// The kernel paths of this machine, for tests that run one computation on
// each and compare: the int8 dot-product instructions (when present) with
// and without the byte permutes (when present: AVX-512 VBMI), the widening
// vector path (AVX2 on x86-64, NEON on Arm64, when present) and the
// portable code.
#pragma once

#include <string>
#include <vector>

#include "engine/kernels/cpu_features.h"

struct KernelPath {
  std::string name;
  unsigned char flag;
  bool vector;
  bool byte_permute = false;
};

inline std::vector<KernelPath> kernel_paths() {
  std::vector<KernelPath> paths;
  if (cpu_detect_byte_permute()) paths.push_back({"int8-dot with byte permutes", 1, true, true});
  if (cpu_detect_int8_dot()) paths.push_back({"int8-dot", 1, true});
  if (cpu_detect_vector()) paths.push_back({"vector", 0, true});
  paths.push_back({"portable", 0, false});
  return paths;
}

// Selects a path for its lifetime and restores the previous one after.
struct ScopedKernelPath {
  unsigned char old_flag;
  bool old_vector;
  bool old_byte_permute;
  explicit ScopedKernelPath(const KernelPath& p)
      : old_flag(cpu_feature_flag()), old_vector(cpu_use_vector()), old_byte_permute(cpu_use_byte_permute()) {
    set_cpu_feature_flag(p.flag);
    set_cpu_use_vector(p.vector);
    set_cpu_use_byte_permute(p.byte_permute);
  }
  ~ScopedKernelPath() {
    set_cpu_feature_flag(old_flag);
    set_cpu_use_vector(old_vector);
    set_cpu_use_byte_permute(old_byte_permute);
  }
};
