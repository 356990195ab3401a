#include "engine/kernels/cpu_features.h"

#include <atomic>
#include <cpuid.h>
#include <cstdint>

namespace {

uint64_t read_xcr0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t(edx) << 32) | eax;
}

struct CpuInfo {
  bool avx2 = false;
  bool int8_dot = false;
};

CpuInfo probe() {
  CpuInfo info;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return info;
  bool osxsave = (c >> 27) & 1, fma = (c >> 12) & 1, f16c = (c >> 29) & 1;
  if (!osxsave) return info;
  uint64_t xcr0 = read_xcr0();
  bool ymm = (xcr0 & 0x6) == 0x6;          // SSE and AVX state
  bool zmm = (xcr0 & 0xE6) == 0xE6;        // plus opmask and ZMM state
  if (__get_cpuid_max(0, nullptr) < 7) return info;
  __cpuid_count(7, 0, a, b, c, d);
  bool avx2 = (b >> 5) & 1;
  bool avx512f = (b >> 16) & 1, avx512bw = (b >> 30) & 1, avx512vl = (b >> 31) & 1;
  bool vnni = (c >> 11) & 1;
  info.avx2 = ymm && avx2 && fma && f16c;
  info.int8_dot = info.avx2 && zmm && avx512f && avx512bw && avx512vl && vnni;
  return info;
}

const CpuInfo& cpu() {
  static const CpuInfo info = probe();
  return info;
}

std::atomic<unsigned char> g_flag{0};
std::atomic<bool> g_avx2{true};

}  // namespace

bool cpu_detect_int8_dot() { return cpu().int8_dot; }
bool cpu_detect_avx2() { return cpu().avx2; }

unsigned char cpu_feature_flag() { return g_flag.load(std::memory_order_relaxed); }

void set_cpu_feature_flag(unsigned char flag) {
  g_flag.store(flag && cpu_detect_int8_dot() ? 1 : 0, std::memory_order_relaxed);
}

bool cpu_use_avx2() { return g_avx2.load(std::memory_order_relaxed) && cpu_detect_avx2(); }

void set_cpu_use_avx2(bool on) { g_avx2.store(on, std::memory_order_relaxed); }
