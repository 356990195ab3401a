// The kernel paths of this machine, for tests that run one computation on
// each and compare: the int8 dot-product instructions (when present), the
// widening vector path (AVX2 on x86-64, NEON on Arm64, when present) and the
// portable code.
#pragma once

#include <string>
#include <vector>

#include "engine/kernels/cpu_features.h"

struct KernelPath {
  std::string name;
  unsigned char flag;
  bool vector;
};

inline std::vector<KernelPath> kernel_paths() {
  std::vector<KernelPath> paths;
  if (cpu_detect_int8_dot()) paths.push_back({"int8-dot", 1, true});
  if (cpu_detect_vector()) paths.push_back({"vector", 0, true});
  paths.push_back({"portable", 0, false});
  return paths;
}

// Selects a path for its lifetime and restores the previous one after.
struct ScopedKernelPath {
  unsigned char old_flag;
  bool old_vector;
  explicit ScopedKernelPath(const KernelPath& p) : old_flag(cpu_feature_flag()), old_vector(cpu_use_vector()) {
    set_cpu_feature_flag(p.flag);
    set_cpu_use_vector(p.vector);
  }
  ~ScopedKernelPath() {
    set_cpu_feature_flag(old_flag);
    set_cpu_use_vector(old_vector);
  }
};
