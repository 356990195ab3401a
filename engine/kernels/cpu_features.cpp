/*
 * Probes the processor and operating system once, on the first query, and combines the answer with
 * switches that callers may set. The int8 flag is checked against the hardware when it is written,
 * so reading it is one atomic load; the vector and byte-permute switches are stored as given and
 * checked when read. Either way, a path the machine lacks reads as off.
 */
#include "engine/kernels/cpu_features.h"

#include <atomic>

#if defined(__x86_64__)
#include <cpuid.h>

#include <cstdint>
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#elif defined(__aarch64__) && defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace {

struct CpuInfo {
  bool vector = false;
  bool int8_dot = false;
  bool byte_permute = false;
};

#if defined(__x86_64__)

uint64_t read_xcr0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (uint64_t(edx) << 32) | eax;
}

CpuInfo probe() {
  CpuInfo info;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return info;
  bool osxsave = (c >> 27) & 1, fma = (c >> 12) & 1, f16c = (c >> 29) & 1;
  if (!osxsave) return info;
  // XGETBV faults unless the OS has enabled XSAVE, so the osxsave test has to come first. XCR0
  // then tells which registers the OS preserves, which the CPUID feature bits alone do not.
  uint64_t xcr0 = read_xcr0();
  bool ymm = (xcr0 & 0x6) == 0x6;          // SSE and AVX state
  bool zmm = (xcr0 & 0xE6) == 0xE6;        // plus opmask and ZMM state
  // __cpuid_count does not check the leaf number, so the highest supported leaf is tested first;
  // below 7, all fields stay false.
  if (__get_cpuid_max(0, nullptr) < 7) return info;
  __cpuid_count(7, 0, a, b, c, d);
  bool avx2 = (b >> 5) & 1;
  bool avx512f = (b >> 16) & 1, avx512bw = (b >> 30) & 1, avx512vl = (b >> 31) & 1;
  bool vnni = (c >> 11) & 1, vbmi = (c >> 1) & 1;
  info.vector = ymm && avx2 && fma && f16c;
  // Each level includes the one before: int8_dot implies vector, and byte_permute implies
  // int8_dot.
  info.int8_dot = info.vector && zmm && avx512f && avx512bw && avx512vl && vnni;
  info.byte_permute = info.int8_dot && vbmi;
  return info;
}

#elif defined(__aarch64__)

// NEON belongs to the Arm64 baseline the whole build targets. The
// dot-product extension is optional; the operating system says whether the
// processor has it.
#if defined(__linux__)
#ifndef HWCAP_ASIMDDP
#define HWCAP_ASIMDDP (1UL << 20)
#endif
bool has_dot_product() { return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0; }
#elif defined(__APPLE__)
// macOS answers by name; a missing name (an older system) means no.
bool has_dot_product() {
  int value = 0;
  size_t size = sizeof value;
  return sysctlbyname("hw.optional.arm.FEAT_DotProd", &value, &size, nullptr, 0) == 0 && value != 0;
}
#else
bool has_dot_product() { return false; }
#endif

CpuInfo probe() {
  CpuInfo info;
  info.vector = true;
  info.int8_dot = has_dot_product();
  return info;
}

#else

// No instruction-set code for this processor: portable kernels only.
CpuInfo probe() { return CpuInfo{}; }

#endif

const CpuInfo& cpu() {
  static const CpuInfo info = probe();
  return info;
}

// The flag stays clear until set; the other two start on and so follow the hardware.
std::atomic<unsigned char> g_flag{0};
std::atomic<bool> g_vector{true};
std::atomic<bool> g_byte_permute{true};

}  // namespace

bool cpu_detect_int8_dot() { return cpu().int8_dot; }
bool cpu_detect_vector() { return cpu().vector; }
bool cpu_detect_byte_permute() { return cpu().byte_permute; }

unsigned char cpu_feature_flag() { return g_flag.load(std::memory_order_relaxed); }

void set_cpu_feature_flag(unsigned char flag) {
  // A nonzero request is normalised: 2 reads back as 1 on a capable machine and as 0 elsewhere.
  g_flag.store(flag && cpu_detect_int8_dot() ? 1 : 0, std::memory_order_relaxed);
}

bool cpu_use_vector() { return g_vector.load(std::memory_order_relaxed) && cpu_detect_vector(); }

void set_cpu_use_vector(bool on) { g_vector.store(on, std::memory_order_relaxed); }

bool cpu_use_byte_permute() { return g_byte_permute.load(std::memory_order_relaxed) && cpu_detect_byte_permute(); }

void set_cpu_use_byte_permute(bool on) { g_byte_permute.store(on, std::memory_order_relaxed); }
