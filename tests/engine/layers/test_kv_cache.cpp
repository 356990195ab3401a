#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/hadamard.h"
#include "engine/kernels/thread_pool.h"
#include "engine/layers/kv_cache.h"
#include "kv_cache_fixture.h"

namespace {

KvTestSetup small_setup(int32_t bits) {
  KvTestSetup s;
  s.shape.layer_count = 2;
  s.shape.query_heads = 4;
  s.shape.kv_heads = 2;
  s.shape.qk_head_dim = 16;
  s.shape.v_head_dim = 8;
  s.shape.model_dim = 64;
  s.shape.memory_layer_count = 1;
  s.shape.global_layer_mask = ~uint64_t(0);
  s.global_ring = 4;
  s.bits = bits;
  return s;
}

uint64_t offset_of(const KvCache& c, const void* p) {
  return uint64_t(static_cast<const uint8_t*>(p) - static_cast<const uint8_t*>(c.cache_mapping.address));
}

}  // namespace

TEST(KvSlots, PrefixAndRingPositions) {
  // P = 3, ring 4: positions 0..9 take slots 0..6, then 7, 8, 9 overwrite 3, 4, 5.
  const int32_t expected[10] = {0, 1, 2, 3, 4, 5, 6, 3, 4, 5};
  for (int32_t p = 0; p < 10; ++p) EXPECT_EQ(kv_slot_of(p, 3, 4), expected[p]) << p;
  EXPECT_EQ(kv_slot_of(7, 3, 0), 7);

  KvCache cache;
  init_test_cache(cache, small_setup(0));
  ASSERT_TRUE(reset_kv_sequence(cache, 100, 3));
  int32_t live[16];
  // A fresh sequence has no live slot; position 0 then sees only itself.
  EXPECT_EQ(collect_live_slots(cache, cache.slot_positions.data(), 4, false, 0, 3, live), 0);
  ASSERT_TRUE(prepare_kv_positions(cache, 0, 1));
  ASSERT_EQ(collect_live_slots(cache, cache.slot_positions.data(), 4, false, 0, 3, live), 1);
  EXPECT_EQ(live[0], 0);
  ASSERT_TRUE(prepare_kv_positions(cache, 1, 10));
  EXPECT_EQ(cache.slot_positions, (std::vector<int32_t>{0, 1, 2, 7, 8, 9, 6}));
  const int32_t n = collect_live_slots(cache, cache.slot_positions.data(), 4, false, 9,
                                       std::max(10 - 4, 3), live);
  EXPECT_EQ(std::vector<int32_t>(live, live + n), (std::vector<int32_t>{0, 1, 2, 6, 3, 4, 5}));
  // Slots 3, 4, 5 now hold 7, 8, 9: a query at 6 expecting 3, 4, 5 there
  // leaves them out.
  const int32_t m = collect_live_slots(cache, cache.slot_positions.data(), 4, false, 6, 3, live);
  EXPECT_EQ(std::vector<int32_t>(live, live + m), (std::vector<int32_t>{0, 1, 2, 6}));
}

// Long runs, which are collected eight slots at a time: dead slots at a
// run's first, middle and last place, a ring that wraps inside a run of
// eight, and a floor inside the ring, against the rule slot by slot.
TEST(KvSlots, LongRunsKeepTheRuleSlotBySlot) {
  KvCache cache;
  cache.prefix_slots = 40;
  const int32_t ring = 24, P = 40;
  std::vector<int32_t> map(static_cast<size_t>(P + ring));
  for (int32_t j = 0; j < P; ++j) map[size_t(j)] = j;
  for (int32_t j : {0, 3, 17, 31, 39}) map[size_t(j)] = -1;  // dead prefix slots
  // Positions 40 .. 90 went through the ring; each slot holds its last one,
  // except two slots left stale.
  for (int32_t q = P; q <= 90; ++q) map[size_t(kv_slot_of(q, P, ring))] = q;
  map[size_t(kv_slot_of(85, P, ring))] = 61;
  map[size_t(kv_slot_of(70, P, ring))] = 46;
  for (int32_t position : {30, 39, 75, 90})
    for (int32_t floor : {P, 70}) {
      std::vector<int32_t> want;
      for (int32_t j = 0; j < std::min(position + 1, P); ++j)
        if (map[size_t(j)] == j) want.push_back(j);
      for (int32_t q = std::max({std::min(position + 1, P), floor, position + 1 - ring}); q <= position; ++q)
        if (map[size_t(kv_slot_of(q, P, ring))] == q) want.push_back(kv_slot_of(q, P, ring));
      std::vector<int32_t> live(size_t(P + ring + 1), -5);
      const int32_t n = collect_live_slots(cache, map.data(), ring, false, position, floor, live.data());
      EXPECT_EQ(std::vector<int32_t>(live.begin(), live.begin() + n), want) << position << " " << floor;
    }
}

TEST(KvSlots, LayerKindsAndLocalWindow) {
  KvTestSetup s = small_setup(0);
  s.shape.layer_count = 3;
  s.shape.global_layer_mask = 0b010;  // layer 1 global
  s.shape.local_window = 8;
  s.local_ring = 8;
  s.global_ring = 32;
  KvCache cache;
  init_test_cache(cache, s);
  EXPECT_TRUE(kv_layer_is_local(cache, 0));
  EXPECT_FALSE(kv_layer_is_local(cache, 1));
  EXPECT_EQ(kv_layer_ring(cache, 2), 8);
  EXPECT_EQ(kv_layer_ring(cache, 1), 32);
  EXPECT_EQ(kv_max_tokens_per_call(cache), 8);

  // A local query at 20 with P = 10 and window 8 reads no prefix slot.
  ASSERT_TRUE(reset_kv_sequence(cache, 200, 10));
  ASSERT_TRUE(prepare_kv_positions(cache, 0, 21));
  int32_t live[64];
  const int32_t floor_local = std::max(21 - 8, 10);
  int32_t n = collect_live_slots(cache, cache.local_slot_positions.data(), 8, true, 20,
                                 floor_local, live);
  EXPECT_EQ(n, 8);
  for (int32_t i = 0; i < n; ++i) EXPECT_GE(live[i], 10);
  // The global layer keeps every live prefix slot.
  n = collect_live_slots(cache, cache.slot_positions.data(), 32, false, 20, 10, live);
  EXPECT_EQ(n, 21);
  // A window ending inside the prefix: a local query at 12 starts at 12 + 1 - 8 = 5;
  // with a window of 0 the local layer keeps every prefix slot.
  ASSERT_TRUE(reset_kv_sequence(cache, 200, 10));
  ASSERT_TRUE(prepare_kv_positions(cache, 0, 13));
  n = collect_live_slots(cache, cache.local_slot_positions.data(), 8, true, 12, 10, live);
  EXPECT_EQ(std::vector<int32_t>(live, live + n),
            (std::vector<int32_t>{5, 6, 7, 8, 9, 10, 11, 12}));
  cache.shape.local_window = 0;
  n = collect_live_slots(cache, cache.local_slot_positions.data(), 8, true, 12, 10, live);
  EXPECT_EQ(n, 13);
  EXPECT_EQ(live[0], 0);

  // Without a local ring every layer is global and the local map is empty.
  s.local_ring = 0;
  KvCache all_global;
  init_test_cache(all_global, s);
  ASSERT_TRUE(reset_kv_sequence(all_global, 50, 0));
  EXPECT_FALSE(kv_layer_is_local(all_global, 0));
  EXPECT_TRUE(all_global.local_slot_positions.empty());
  EXPECT_EQ(kv_max_tokens_per_call(all_global), 32);
}

TEST(KvLayout, RegionOffsetsAndLengths) {
  // P = 3, ring 4, 100 positions: 7 slots per layer, transposed stride 64.
  struct Case {
    int32_t bits;
    uint64_t layer1_keys, layer0_values, layer0_norms, memory_rows, memory_scales, total;
  };
  const Case cases[] = {{0, 1536, 256, 1408, 3072, 3520, 3576},
                        {3, 320, 128, 192, 640, 1088, 1144}};
  for (const Case& c : cases) {
    KvCache cache;
    init_test_cache(cache, small_setup(c.bits));
    ASSERT_TRUE(reset_kv_sequence(cache, 100, 3));
    EXPECT_EQ(cache.cache_capacity, 7);
    EXPECT_EQ(cache.layer_slot_count, (std::vector<int32_t>{7, 7}));
    EXPECT_EQ(cache.layer_slot_stride, (std::vector<int32_t>{64, 64}));
    EXPECT_EQ(cache.cache_mapping.length, c.total);
    if (c.bits == 0) {
      EXPECT_EQ(offset_of(cache, cache.k_int8[1]), c.layer1_keys);
      EXPECT_EQ(offset_of(cache, cache.v_int8[0]), c.layer0_values);
      EXPECT_EQ(offset_of(cache, cache.v_int8_t[0]), 384u);
      EXPECT_EQ(offset_of(cache, cache.k_scales[0]), c.layer0_norms);
      EXPECT_EQ(cache.k_codes[0], nullptr);
    } else {
      EXPECT_EQ(offset_of(cache, cache.k_codes[1]), c.layer1_keys);
      EXPECT_EQ(offset_of(cache, cache.v_codes[0]), c.layer0_values);
      EXPECT_EQ(offset_of(cache, cache.k_norms[0]), c.layer0_norms);
      EXPECT_EQ(cache.k_int8[0], nullptr);
      EXPECT_EQ(cache.v_int8_t[1], nullptr);
    }
    EXPECT_EQ(offset_of(cache, cache.memory_rows), c.memory_rows);
    EXPECT_EQ(offset_of(cache, cache.memory_row_scales), c.memory_scales);
  }
  // Without memory layers the two memory regions are empty: the length ends
  // at the last layer's end rounded up to 64.
  KvTestSetup s = small_setup(0);
  s.shape.memory_layer_count = 0;
  KvCache cache;
  init_test_cache(cache, s);
  ASSERT_TRUE(reset_kv_sequence(cache, 100, 3));
  EXPECT_EQ(cache.cache_mapping.length, 3072u);
  EXPECT_EQ(cache.memory_rows, nullptr);
}

TEST(KvLayout, RelayoutReusesRowsAndGrowthKeepsThem) {
  for (int32_t bits : {0, 4}) {
    KvTestSetup s = small_setup(bits);
    s.global_ring = 40;
    s.local_ring = 6;
    s.shape.global_layer_mask = 0b01;  // layer 1 local
    KvCache cache;
    init_test_cache(cache, s);
    ThreadPool pool;
    construct_thread_pool(pool, 3);
    ASSERT_TRUE(reset_kv_sequence(cache, 1000, 2));
    // Start small: the sequence grows the cache as it goes.
    cache.cache_capacity = 4;
    ASSERT_TRUE(layout_kv_cache(cache));
    cache.slot_positions.assign(4, -1);
    cache.local_slot_positions.assign(4, -1);
    feed_random(cache, pool, 0, 4, 7);
    for (int32_t k = 0; k < 4 * 64; ++k) cache.memory_rows[k] = int8_t(k * 7);
    for (int32_t k = 0; k < 4 * 2; ++k) cache.memory_row_scales[k] = float(k) + 0.5f;

    // Same capacity and prefix over the same mapping: same address, same rows.
    const std::vector<uint8_t> before(static_cast<uint8_t*>(cache.cache_mapping.address),
                                      static_cast<uint8_t*>(cache.cache_mapping.address) +
                                          cache.cache_mapping.length);
    void* address = cache.cache_mapping.address;
    ASSERT_TRUE(layout_kv_cache(cache));
    EXPECT_EQ(cache.cache_mapping.address, address);
    EXPECT_EQ(0, std::memcmp(before.data(), address, before.size()));

    // Copy the old rows, grow, and compare slot by slot.
    const KvShape& sh = cache.shape;
    auto snapshot = [&](int32_t l, int32_t slot) {
      std::vector<uint8_t> row;
      auto add = [&row](const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        row.insert(row.end(), b, b + n);
      };
      const size_t hkv = size_t(sh.kv_heads);
      if (bits == 0) {
        add(cache.k_int8[l] + slot * hkv * sh.qk_head_dim, hkv * sh.qk_head_dim);
        add(cache.v_int8[l] + slot * hkv * sh.v_head_dim, hkv * sh.v_head_dim);
        add(cache.k_scales[l] + slot * hkv, hkv * 4);
        add(cache.v_scales[l] + slot * hkv, hkv * 4);
        for (size_t e = 0; e < hkv * sh.v_head_dim; ++e)
          row.push_back(uint8_t(cache.v_int8_t[l][e * cache.layer_slot_stride[l] + slot]));
      } else {
        add(cache.k_codes[l] + slot * (4 * hkv * sh.qk_head_dim / 8), 4 * hkv * sh.qk_head_dim / 8);
        add(cache.v_codes[l] + slot * (4 * hkv * sh.v_head_dim / 8), 4 * hkv * sh.v_head_dim / 8);
        add(cache.k_norms[l] + slot * hkv, hkv * 4);
        add(cache.v_norms[l] + slot * hkv, hkv * 4);
      }
      return row;
    };
    std::vector<std::vector<uint8_t>> rows;
    for (int32_t l = 0; l < 2; ++l)
      for (int32_t slot = 0; slot < 4; ++slot) rows.push_back(snapshot(l, slot));
    ASSERT_TRUE(grow_kv_cache(cache, 30));
    EXPECT_EQ(cache.cache_capacity, 30);
    EXPECT_EQ(cache.layer_slot_count, (std::vector<int32_t>{30, 8}));
    EXPECT_EQ(cache.memory_slot_count, 8);
    size_t at = 0;
    for (int32_t l = 0; l < 2; ++l)
      for (int32_t slot = 0; slot < 4; ++slot) EXPECT_EQ(snapshot(l, slot), rows[at++]) << l << slot;
    for (int32_t k = 0; k < 4 * 64; ++k) ASSERT_EQ(cache.memory_rows[k], int8_t(k * 7));
    for (int32_t k = 0; k < 4 * 2; ++k) ASSERT_EQ(cache.memory_row_scales[k], float(k) + 0.5f);
    // New slots read as zero and are not live.
    EXPECT_EQ(snapshot(0, 20), std::vector<uint8_t>(rows[0].size(), 0));
    EXPECT_EQ(cache.slot_positions.size(), 30u);
    EXPECT_EQ(cache.slot_positions[10], -1);
    EXPECT_EQ(cache.local_slot_positions.size(), 30u);
    EXPECT_EQ(cache.local_slot_positions[3], 3);
  }
}

TEST(KvLayout, MappingFailureIsReported) {
  // A shape whose full cache cannot be mapped: about 3 MB per slot.
  KvTestSetup s;
  s.shape.layer_count = 64;
  s.shape.query_heads = 64;
  s.shape.kv_heads = 64;
  s.shape.qk_head_dim = 256;
  s.shape.v_head_dim = 256;
  s.shape.model_dim = 64;
  s.shape.global_layer_mask = ~uint64_t(0);
  s.global_ring = 1 << 30;
  KvCache cache;
  init_test_cache(cache, s);
  EXPECT_FALSE(reset_kv_sequence(cache, 1 << 30, 0));
  EXPECT_EQ(cache.cache_mapping.address, nullptr);
  EXPECT_EQ(cache.cache_mapping.length, 0u);
  for (auto* p : cache.k_int8) EXPECT_EQ(p, nullptr);
  EXPECT_FALSE(prepare_kv_positions(cache, 0, 1));

  // A small cache that cannot grow keeps its rows and its geometry.
  cache.cache_capacity = 2;
  ASSERT_TRUE(layout_kv_cache(cache));
  cache.slot_positions.assign(2, -1);
  cache.k_int8[5][3] = 42;
  cache.v_scales[63][1] = 2.5f;
  void* address = cache.cache_mapping.address;
  EXPECT_FALSE(grow_kv_cache(cache, 1 << 30));
  EXPECT_EQ(cache.cache_capacity, 2);
  EXPECT_EQ(cache.cache_mapping.address, address);
  EXPECT_EQ(cache.k_int8[5][3], 42);
  EXPECT_EQ(cache.v_scales[63][1], 2.5f);
  EXPECT_EQ(cache.slot_positions.size(), 2u);
}

TEST(KvCoding, Int8HeadRows) {
  // The largest magnitude 127 gives scale 1.0 exactly; halves round away from zero.
  float row[8] = {127.0f, 2.5f, -2.5f, 0.5f, -0.5f, 1.49f, -126.5f, 0.0f};
  int8_t codes[8];
  EXPECT_EQ(encode_int8_head(row, 8, codes), 1.0f);
  const int8_t expected[8] = {127, 3, -3, 1, -1, 1, -127, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(codes[i], expected[i]) << i;
  float zeros[4] = {0, 0, 0, 0};
  int8_t zc[4] = {9, 9, 9, 9};
  EXPECT_EQ(encode_int8_head(zeros, 4, zc), 1.0f);
  for (int8_t c : zc) EXPECT_EQ(c, 0);
}

TEST(KvCoding, ThreeBitPackingStraddlesBytes) {
  // Target transformed values on eight levels; the transform is its own
  // inverse, so coding H(y) recovers codes i mod 8.
  const int32_t n = 16;
  float y[n], x[n];
  for (int32_t i = 0; i < n; ++i) y[i] = float(i % 8) - 3.5f;
  std::memcpy(x, y, sizeof(y));
  hadamard_transform_scaled(x, n);
  float norm2 = 0;
  for (float v : y) norm2 += v * v;
  float thresholds[7];
  for (int32_t j = 0; j < 7; ++j) thresholds[j] = (float(j) - 3.0f) / std::sqrt(norm2);
  uint8_t codes[6];
  std::memset(codes, 0xff, sizeof(codes));
  const float norm = encode_coded_head(x, n, 3, thresholds, codes);
  EXPECT_NEAR(norm, std::sqrt(norm2), 1e-4f);
  const uint8_t expected[6] = {0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(codes[i], expected[i]) << i;
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(unpack_kv_code(codes, i, 3), i % 8) << i;

  // An all-zero head: norm 0, and every element codes 0 against the thresholds.
  float zeros[n] = {};
  encode_coded_head(zeros, n, 3, thresholds, codes);
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(unpack_kv_code(codes, i, 3), 3) << i;
}

TEST(KvCoding, CodeConstantsFromLevels) {
  KvCache cache;
  const float levels[4] = {-1.5f, -0.5f, 0.5f, 1.5f};
  const int8_t book[4] = {-127, -42, 42, 127};
  set_kv_code_constants(cache, 2, levels, book, 1.5f * 0.007874016f);
  EXPECT_EQ(cache.kv_bits, 2);
  EXPECT_EQ(cache.kv_thresholds[0], -2.0f * 0.70710677f);
  EXPECT_EQ(cache.kv_thresholds[1], 0.0f);
  EXPECT_EQ(cache.kv_thresholds[2], 2.0f * 0.70710677f);
  EXPECT_EQ(cache.kv_thresholds[3], 0.0f);
  EXPECT_EQ(cache.kv_decode_scale, (1.5f * 0.007874016f) * 1.4142135f);
  EXPECT_EQ(cache.kv_code_book[1], -42);
  set_kv_code_constants(cache, 5, levels, book, 1.0f);
  EXPECT_EQ(cache.kv_bits, 0);
}

TEST(KvAppend, RowsLandInTheirSlots) {
  // The first layer's appended rows decode back to the normed, rotated key
  // (int8) and the transposed copy mirrors the values.
  KvCache cache;
  KvTestSetup s = small_setup(0);
  init_test_cache(cache, s);
  ThreadPool pool;
  construct_thread_pool(pool, 4);
  ASSERT_TRUE(reset_kv_sequence(cache, 64, 2));
  feed_sequence(cache, pool, 9, 3);  // wraps: slots 2..5 hold positions 6, 7, 8, 5
  EXPECT_EQ(cache.slot_positions, (std::vector<int32_t>{0, 1, 6, 7, 8, 5}));
  const int32_t W = cache.layer_slot_stride[0];
  for (int32_t slot = 0; slot < 6; ++slot)
    for (int32_t h = 0; h < 2; ++h) {
      float m = 0;
      for (int32_t e = 0; e < 8; ++e) {
        const int8_t v = cache.v_int8[0][(slot * 2 + h) * 8 + e];
        EXPECT_EQ(cache.v_int8_t[0][(h * 8 + e) * W + slot], v);
        m = std::max(m, float(std::abs(v)));
      }
      EXPECT_EQ(m, 127.0f);  // the largest magnitude codes to 127
    }
}

TEST(KvAppend, SameBytesOnEveryPathAndThreadCount) {
  // The append's vector loops and the pool split (key/value heads over the
  // tokens and query heads by token on the int8 cache, token rows on a coded
  // one, or the heads of a single token) give the very bytes of the portable
  // loops on one thread, for the int8 and a coded cache.
  const bool saved = cpu_use_vector();
  for (int32_t bits : {0, 3}) {
    for (int32_t step : {1, 4}) {
      std::vector<std::vector<uint8_t>> images;
      std::vector<std::vector<float>> queries;
      for (int run = 0; run < 2; ++run) {
        set_cpu_use_vector(run == 0 ? false : saved);
        KvTestSetup s = small_setup(bits);
        s.shape.qk_head_dim = 32;
        s.shape.v_head_dim = 16;
        KvCache cache;
        init_test_cache(cache, s);
        ThreadPool pool;
        construct_thread_pool(pool, run == 0 ? 1 : 4);
        ASSERT_TRUE(reset_kv_sequence(cache, 64, 2));
        for (int32_t first = 0; first < 11; first += step)
          queries.push_back(
              feed_random(cache, pool, first, std::min(step, 11 - first), 9 + uint32_t(first)));
        const uint8_t* b = static_cast<const uint8_t*>(cache.cache_mapping.address);
        images.emplace_back(b, b + cache.cache_mapping.length);
      }
      EXPECT_EQ(images[0], images[1]) << bits << " " << step;
      const size_t calls = queries.size() / 2;
      for (size_t i = 0; i < calls; ++i) EXPECT_EQ(queries[i], queries[calls + i]) << bits;
    }
  }
  set_cpu_use_vector(saved);
}

TEST(KvAppendDeathTest, CallLongerThanTheRingAborts) {
  KvCache cache;
  KvTestSetup s = small_setup(0);
  s.global_ring = 8;
  init_test_cache(cache, s);
  ThreadPool pool;
  construct_thread_pool(pool, 1);
  ASSERT_TRUE(reset_kv_sequence(cache, 64, 0));
  EXPECT_EQ(kv_max_tokens_per_call(cache), 8);
  EXPECT_DEATH(feed_random(cache, pool, 0, 9, 1), "exceeds the ring");
}

TEST(KvAppend, KeysAreNormedRotatedAndCoded) {
  // One key head, zero norm weights: the finished head has RMS 1, the
  // rotation keeps each (i, i + half) pair's length and turns it by the
  // table's angle, and the int8 row decodes to it within half a step.
  KvTestSetup s = small_setup(0);
  s.shape.query_heads = 1;
  s.shape.kv_heads = 1;
  s.shape.layer_count = 1;
  s.shape.memory_layer_count = 0;
  KvCache cache;
  init_test_cache(cache, s);
  ThreadPool pool;
  construct_thread_pool(pool, 1);
  ASSERT_TRUE(reset_kv_sequence(cache, 16, 0));
  ASSERT_TRUE(prepare_kv_positions(cache, 0, 2));
  std::vector<float> raw(16);
  for (int i = 0; i < 16; ++i) raw[size_t(i)] = float(i % 5) - 1.5f;
  std::vector<float> q(32), k(32), v(16, 1.0f);
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < 16; ++i) q[size_t(t * 16 + i)] = k[size_t(t * 16 + i)] = raw[size_t(i)];
  std::vector<uint16_t> zero_w(16, 0);
  const float angle = 0.3f;
  std::vector<float> cs(16, 1.0f), sn(16, 0.0f);  // position 0: identity
  for (int i = 0; i < 8; ++i) {
    cs[size_t(8 + i)] = std::cos(angle);
    sn[size_t(8 + i)] = std::sin(angle);
  }
  FinishQkvJob job;
  job.query_heads = 1;
  job.q_rows = q.data();
  job.qk_head_dim = 16;
  job.q_norm = zero_w.data();
  job.k_norm = zero_w.data();
  job.cache = &cache;
  job.rope_cos = cs.data();
  job.rope_sin = sn.data();
  job.kv_heads = 1;
  job.k_rows = k.data();
  job.ring = 4;
  job.v_head_dim = 8;
  job.v_rows = v.data();
  run_finish_qkv(pool, job, 2);

  float ss = 0;
  for (int i = 0; i < 16; ++i) ss += k[size_t(i)] * k[size_t(i)];
  EXPECT_NEAR(ss / 16.0f, 1.0f, 1e-5f);
  for (int i = 0; i < 8; ++i) {
    const float a = k[size_t(i)], b = k[size_t(i + 8)];  // position 0: unrotated
    const float c = k[size_t(16 + i)], d = k[size_t(24 + i)];
    EXPECT_NEAR(c, std::cos(angle) * a - std::sin(angle) * b, 1e-5f);
    EXPECT_NEAR(d, std::sin(angle) * a + std::cos(angle) * b, 1e-5f);
  }
  EXPECT_EQ(q, k);  // queries get the same treatment
  for (int t = 0; t < 2; ++t) {
    const float scale = cache.k_scales[0][t];
    for (int i = 0; i < 16; ++i)
      EXPECT_NEAR(float(cache.k_int8[0][t * 16 + i]) * scale, k[size_t(t * 16 + i)],
                  0.5f * scale + 1e-6f);
  }
}
