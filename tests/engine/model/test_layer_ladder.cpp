// The run list for a layer depth and the cache ring lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/model/layer_ladder.h"

namespace {

TEST(LayerLadder, OrderExamples) {
  EXPECT_EQ(layer_ladder_order(8), (std::vector<int32_t>{0, 7, 3, 5, 1, 2, 4, 6}));
  EXPECT_EQ(layer_ladder_order(12), (std::vector<int32_t>{0, 11, 5, 8, 2, 3, 6, 9, 1, 4, 7, 10}));
  EXPECT_EQ(layer_ladder_order(3), (std::vector<int32_t>{0, 2, 1}));
  EXPECT_EQ(layer_ladder_order(1), (std::vector<int32_t>{0}));
  EXPECT_EQ(layer_ladder_order(2), (std::vector<int32_t>{0, 1}));
  // Every order is a permutation of all layers.
  for (uint32_t L = 1; L <= 64; ++L) {
    std::vector<int32_t> o = layer_ladder_order(L);
    ASSERT_EQ(o.size(), L);
    std::sort(o.begin(), o.end());
    for (uint32_t i = 0; i < L; ++i) ASSERT_EQ(o[i], static_cast<int32_t>(i)) << L;
  }
}

TEST(LayerLadder, RunListForDepth) {
  struct Case {
    uint32_t layers;
    int32_t depth;
    bool ok;
    std::vector<int32_t> run;
  };
  const Case cases[] = {
      {8, 4, true, {0, 3, 5, 7}},
      {8, 2, true, {0, 7}},
      {8, 8, true, {0, 1, 2, 3, 4, 5, 6, 7}},
      {1, 1, true, {0}},
      {2, 1, false, {}},
      {4, 5, false, {}},
      {4, 0, true, {0, 1, 2, 3}},
      {4, -3, true, {0, 1, 2, 3}},
      {3, 3, true, {0, 1, 2}},
      {0, 0, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> run = {99};
    EXPECT_EQ(build_layer_ladder(c.layers, c.depth, run), c.ok) << c.layers << " " << c.depth;
    if (c.ok) {
      EXPECT_EQ(run, c.run) << c.layers << " " << c.depth;
    }
  }
}

ModelFileHeader ring_header(uint32_t d, uint32_t hkv, uint32_t head, uint32_t layers, uint32_t context) {
  ModelFileHeader h;
  h.model_dim = d;
  h.kv_heads = hkv;
  h.qk_head_dim = head;
  h.v_head_dim = head;
  h.layer_count = layers;
  h.context_length = context;
  return h;
}

TEST(CacheRings, ExamplesAndBounds) {
  struct Case {
    const char* name;
    ModelFileHeader h;
    int32_t kv_bits;
    CacheRings expect;  // global, local, max, memory
  };
  ModelFileHeader base = ring_header(512, 2, 64, 16, 4096);
  ModelFileHeader long_context = base;
  long_context.context_length = 16384;
  ModelFileHeader windowed = base;
  windowed.context_length = 16384;
  windowed.local_window = 256;
  windowed.global_layer_mask = (1ull << 3) | (1ull << 7) | (1ull << 11) | (1ull << 15) | (1ull << 40);  // bit 40 is past L
  ModelFileHeader windowed_memory = windowed;
  windowed_memory.memory_layer_count = 2;
  ModelFileHeader windowed_cap = windowed;
  windowed_cap.cache_slot_cap = 1000;
  ModelFileHeader cap_below_window = windowed;
  cap_below_window.cache_slot_cap = 100;
  ModelFileHeader local_only = base;
  local_only.local_window = 300;
  ModelFileHeader window_above_context = local_only;
  window_above_context.local_window = 9000;
  ModelFileHeader big = ring_header(2048, 8, 128, 64, 8192);
  big.memory_layer_count = 16;
  ModelFileHeader short_context = base;
  short_context.context_length = 100;
  ModelFileHeader over_budget = base;
  over_budget.local_window = 4096;
  over_budget.global_layer_mask = 1;
  over_budget.kv_heads = 64;  // the local layers alone exceed the budget
  over_budget.memory_layer_count = 2;
  const Case cases[] = {
      {"int8, no window", base, 0, {2752, 0, 2752, 2752}},
      {"4-bit codes", base, 4, {4096, 0, 4096, 4096}},
      {"3-bit codes", long_context, 3, {6720, 0, 6720, 6720}},  // h = 16 + 96: r = 6729
      {"2-bit codes", long_context, 2, {9408, 0, 9408, 9408}},  // h = 16 + 64: r = 9420
      {"window, four global layers", windowed, 0, {10304, 256, 10304, 256}},
      {"window, two memory layers", windowed_memory, 0, {10016, 256, 10016, 256}},
      {"window, ring cap 1000", windowed_cap, 0, {992, 256, 992, 256}},
      {"cap below the window", cap_below_window, 0, {160, 100, 160, 100}},
      {"window, no global layer", local_only, 0, {4096, 300, 4096, 300}},
      {"window above the context", window_above_context, 0, {4096, 4096, 4096, 4096}},
      {"large model raised to 160", big, 0, {160, 0, 160, 160}},
      {"context below 160", short_context, 0, {100, 0, 100, 100}},
      {"local share above the budget", over_budget, 0, {160, 4096, 4096, 4096}},
  };
  for (const Case& c : cases) {
    const CacheRings r = size_context_cache(c.h, c.kv_bits);
    EXPECT_EQ(r.global_ring, c.expect.global_ring) << c.name;
    EXPECT_EQ(r.local_ring, c.expect.local_ring) << c.name;
    EXPECT_EQ(r.max_ring, c.expect.max_ring) << c.name;
    EXPECT_EQ(r.memory_ring, c.expect.memory_ring) << c.name;
  }
}

TEST(CacheRings, LargeModelSizesDoNotWrap32Bits) {
  // Width 4096, 64 layers (4 global), 16 memory layers, window 4096, 32
  // kv heads of 128: the local share (8448 x 60 + 16 x 4608) x 4096 is
  // 2,378,170,368 bytes, above 2^31 and above the budget. Wrapped to a
  // negative 32-bit value it would leave a huge ring; it must give 0 -> 160.
  ModelFileHeader h = ring_header(4096, 32, 128, 64, 8192);
  h.memory_layer_count = 16;
  h.local_window = 4096;
  h.global_layer_mask = 0xF;
  const CacheRings r = size_context_cache(h, 0);
  EXPECT_EQ(r.local_ring, 4096);
  EXPECT_EQ(r.global_ring, 160);
  EXPECT_EQ(r.max_ring, 4096);
  // Without the window the per-position size (8448 x 64 + 73728) fits, and
  // the ring is the budget over it: 20 -> raised to 160.
  h.local_window = 0;
  EXPECT_EQ(size_context_cache(h, 0).global_ring, 160);
  // A 2^31 - 1 context with a ring cap: the cap wins, rounded to 32.
  ModelFileHeader g = ring_header(512, 2, 64, 16, 0x7FFFFFFF);
  g.local_window = 0x7FFFFFFF;
  g.cache_slot_cap = 0x7FFFFFFF;
  const CacheRings s = size_context_cache(g, 0);
  EXPECT_EQ(s.local_ring, 0x7FFFFFFF);
  EXPECT_EQ(s.global_ring, 0x7FFFFFE0);  // no global layer: r = context
}

}  // namespace
