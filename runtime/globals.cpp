#include "runtime/globals.h"

#include <malloc.h>
#include <sys/resource.h>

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

// Runs before main: asks the processor once whether the int8 dot-product
// instructions are usable and records the answer both here and in the flag
// the engine's kernels read. Nothing writes the flag afterwards.
struct CapabilityProbe {
  CapabilityProbe() {
    g_runtime.cpu_feature_flag = cpu_detect_int8_dot() ? 1 : 0;
    set_cpu_feature_flag(g_runtime.cpu_feature_flag);
  }
};

const CapabilityProbe capability_probe;

}  // namespace

double peak_resident_mib() {
  struct rusage usage {};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  // Linux reports ru_maxrss in KiB.
  double bytes = double(usage.ru_maxrss) * 1024.0;
  return bytes / double(1 << 20);
}

void release_free_heap_memory() { malloc_trim(0); }
