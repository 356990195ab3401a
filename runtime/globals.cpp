#include "runtime/globals.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "engine/kernels/cpu_features.h"

#if defined(__clang__)
// clang cannot evaluate libstdc++'s std::string constructor at compile time
// (the fuzz configuration builds with clang): the earliest initialisation
// priority has the record ready before any other static initialiser runs.
__attribute__((init_priority(101))) RuntimeGlobals g_runtime{};
#else
constinit RuntimeGlobals g_runtime{};
#endif

namespace {

// Room for every error text the exported functions set (the longest, the
// set-up's budget message, is cut to 255 bytes), so that storing one never
// allocates, not even when memory has run out.
constexpr size_t kLastErrorCapacity = 256;

// Runs before main: asks the processor once whether the int8 dot-product
// instructions are usable and records the answer both here and in the flag
// the engine's kernels read. Nothing writes the flag afterwards.
struct CapabilityProbe {
  CapabilityProbe() {
    g_runtime.cpu_feature_flag = cpu_detect_int8_dot() ? 1 : 0;
    set_cpu_feature_flag(g_runtime.cpu_feature_flag);
    g_runtime.last_error.reserve(kLastErrorCapacity);
  }
};

const CapabilityProbe capability_probe;

}  // namespace

void set_last_error(const char* text) noexcept {
  std::string& error = g_runtime.last_error;
  const size_t length = std::strlen(text);
  try {
    error.assign(text, length);
  } catch (...) {
    error.assign(text, std::min(length, error.capacity()));
  }
}

void set_last_error(const std::string& text) noexcept { set_last_error(text.c_str()); }

double peak_resident_mib() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  // Linux reports ru_maxrss in KiB.
  double bytes = double(usage.ru_maxrss) * 1024.0;
  return bytes / double(1 << 20);
}

void release_free_heap_memory() { malloc_trim(0); }
