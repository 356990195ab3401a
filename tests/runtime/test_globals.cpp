// The process-wide record: its start-up state, the capability flag handed
// to the kernels before main, the memory helpers and exit-time teardown.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kernels/cpu_features.h"
#include "runtime/globals.h"

namespace {

TEST(RuntimeGlobals, StartsWithTheDefaultsAndTheProbedFlag) {
  // Nothing in this test program writes the settings, as for a host that
  // uses the exported functions alone.
  EXPECT_EQ(g_runtime.tool_result_expected, 0);
  EXPECT_EQ(g_runtime.fail_input_overflow, 0);
  EXPECT_EQ(g_runtime.forced, 0);
  EXPECT_EQ(g_runtime.thread_count, 0);
  EXPECT_EQ(g_runtime.layer_depth, 0);
  EXPECT_EQ(g_runtime.engine, nullptr);
  EXPECT_TRUE(g_runtime.last_error.empty());
  EXPECT_TRUE(g_runtime.tool_embedding_cache.rows.empty());
  EXPECT_EQ(g_runtime.tool_embedding_cache.tool_set_key, 0u);
  EXPECT_EQ(g_runtime.tool_embedding_cache.embedding_dim, 0u);
  EXPECT_TRUE(g_runtime.tool_embedding_cache.file_path.empty());
  // The static initialiser ran before main and told the engine as well.
  const unsigned char detected = cpu_detect_int8_dot() ? 1 : 0;
  EXPECT_EQ(g_runtime.cpu_feature_flag, detected);
  EXPECT_EQ(cpu_feature_flag(), detected);
}

TEST(RuntimeGlobals, PeakResidentSizeFollowsTouchedMemory) {
  double before = peak_resident_mib();
  EXPECT_GT(before, 0.0);
  const size_t bytes = size_t(96) << 20;
  char* block = static_cast<char*>(std::malloc(bytes));
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, bytes);
  // Keep the optimiser from dropping the allocation and the writes.
  __asm__ __volatile__("" : : "r"(block) : "memory");
  double after = peak_resident_mib();
  std::free(block);
  release_free_heap_memory();
  // ru_maxrss is KiB here: a 96 MiB block must show up as about 96 MiB more
  // (a missing conversion would be off by 1024).
  EXPECT_GE(after, 64.0);
  EXPECT_LT(after, before + 96.0 + 64.0);
  EXPECT_GE(peak_resident_mib(), after);  // a peak never shrinks
}

TEST(RuntimeGlobals, ExitDestroysTheCacheAndErrorButNotTheEngine) {
  // The engine pointer is left alone at exit: a bogus pointer here would
  // crash the child if teardown touched it.
  EXPECT_EXIT(
      {
        g_runtime.last_error = std::string(1000, 'e');
        g_runtime.tool_embedding_cache.rows.assign(50, std::vector<float>(64, 0.5f));
        g_runtime.tool_embedding_cache.file_path = "/tmp/never-written";
        g_runtime.engine = reinterpret_cast<EngineContext*>(std::uintptr_t(16));
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
