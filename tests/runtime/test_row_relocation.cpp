// Moving the kept conversation's cached rows behind a new tools block:
// the next logits against a full rebuild (int8 and coded caches, local and
// global layers, n-gram memory), every moved row against its old row
// rotated by the shift, a shift of 0 that moves rows bit for bit, the local
// ring's last rows, refusals that change nothing, and a side pass after a
// move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "engine/kernels/hadamard.h"
#include "engine/layers/kv_cache.h"
#include "engine/sequence_reset.h"
#include "engine_fixture.h"
#include "runtime/classifier_heads.h"
#include "runtime/row_relocation.h"
#include "runtime/sequence_state.h"

namespace {

std::vector<int32_t> join(std::initializer_list<std::vector<int32_t>> parts) {
  std::vector<int32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The cache as a full rebuild leaves it: the static prefix (its decode
// snapshot saved) and the block in fixed slots, the conversation behind.
void start_session(EngineContext& e, const std::vector<int32_t>& prefix, const std::vector<int32_t>& block,
                   const std::vector<int32_t>& conversation) {
  const int32_t P = int32_t(prefix.size()), B = int32_t(block.size());
  ASSERT_TRUE(reset_sequence_state(e, int32_t(e.config.context_length), P + B));
  rebuild_head_probes(e);
  ASSERT_TRUE(evaluate_tokens(e, prefix, 0, nullptr, 0, nullptr));
  save_prefix_snapshot(e);
  ASSERT_TRUE(evaluate_tokens(e, join({block, conversation}), P, nullptr, 0, nullptr));
}

// Keys of one head in the natural domain, as the attention decodes them.
std::vector<float> decoded_key(const EngineContext& e, int32_t l, int32_t slot, int32_t h) {
  const KvCache& kv = e.kv;
  const int32_t hkv = kv.shape.kv_heads, dqk = kv.shape.qk_head_dim, b = kv.kv_bits;
  std::vector<float> x(static_cast<size_t>(dqk));
  const size_t at = size_t(slot) * hkv + h;
  if (b == 0) {
    for (int32_t i = 0; i < dqk; ++i) x[size_t(i)] = float(kv.k_int8[l][at * dqk + i]) * kv.k_scales[l][at];
    return x;
  }
  const uint8_t* codes = kv.k_codes[l] + size_t(slot) * (b * hkv * dqk / 8) + size_t(h) * (b * dqk / 8);
  const float f = kv.k_norms[l][at] * kv.kv_decode_scale;
  for (int32_t i = 0; i < dqk; ++i) x[size_t(i)] = float(kv.kv_code_book[unpack_kv_code(codes, i, b)]) * f;
  hadamard_transform_scaled(x.data(), dqk);
  return x;
}

// One head's stored key (codes and scale or norm) as bytes.
std::vector<uint8_t> stored_key(const EngineContext& e, int32_t l, int32_t slot, int32_t h) {
  const KvCache& kv = e.kv;
  const int32_t hkv = kv.shape.kv_heads, dqk = kv.shape.qk_head_dim, b = kv.kv_bits;
  const size_t at = size_t(slot) * hkv + h;
  const uint8_t* codes;
  size_t n;
  const float* scale;
  if (b == 0) {
    codes = reinterpret_cast<const uint8_t*>(kv.k_int8[l] + at * dqk);
    n = size_t(dqk);
    scale = kv.k_scales[l] + at;
  } else {
    n = size_t(b * dqk / 8);
    codes = kv.k_codes[l] + size_t(slot) * (b * hkv * dqk / 8) + size_t(h) * n;
    scale = kv.k_norms[l] + at;
  }
  std::vector<uint8_t> out(codes, codes + n);
  const uint8_t* s = reinterpret_cast<const uint8_t*>(scale);
  out.insert(out.end(), s, s + 4);
  return out;
}

// A head coded from natural-domain values, as the append codes it.
std::vector<uint8_t> encoded_key(const EngineContext& e, std::vector<float> x) {
  const KvCache& kv = e.kv;
  const int32_t dqk = kv.shape.qk_head_dim, b = kv.kv_bits;
  std::vector<uint8_t> codes(static_cast<size_t>(b == 0 ? dqk : b * dqk / 8));
  const float scale = b == 0 ? encode_int8_head(x.data(), dqk, reinterpret_cast<int8_t*>(codes.data()))
                             : encode_coded_head(x.data(), dqk, b, kv.kv_thresholds, codes.data());
  const uint8_t* s = reinterpret_cast<const uint8_t*>(&scale);
  codes.insert(codes.end(), s, s + 4);
  return codes;
}

// Values of one slot: codes with their scales or norms, and in the int8
// cache the transposed copy.
std::vector<uint8_t> stored_values(const EngineContext& e, int32_t l, int32_t slot) {
  const KvCache& kv = e.kv;
  const int32_t hkv = kv.shape.kv_heads, dv = kv.shape.v_head_dim, b = kv.kv_bits;
  const uint8_t* row;
  size_t n;
  const float* scales;
  if (b == 0) {
    n = size_t(hkv * dv);
    row = reinterpret_cast<const uint8_t*>(kv.v_int8[l]) + size_t(slot) * n;
    scales = kv.v_scales[l] + size_t(slot) * hkv;
  } else {
    n = size_t(b * hkv * dv / 8);
    row = kv.v_codes[l] + size_t(slot) * n;
    scales = kv.v_norms[l] + size_t(slot) * hkv;
  }
  std::vector<uint8_t> out(row, row + n);
  const uint8_t* s = reinterpret_cast<const uint8_t*>(scales);
  out.insert(out.end(), s, s + 4 * hkv);
  if (b == 0)  // the transposed copy of the slot
    for (int32_t i = 0; i < hkv * dv; ++i)
      out.push_back(uint8_t(kv.v_int8_t[l][size_t(i) * kv.layer_slot_stride[l] + slot]));
  return out;
}

std::vector<uint8_t> memory_row(const EngineContext& e, int32_t k, int32_t slot) {
  const KvCache& kv = e.kv;
  const size_t d = size_t(kv.shape.model_dim), m = size_t(kv.memory_slot_count);
  const uint8_t* row = reinterpret_cast<const uint8_t*>(kv.memory_rows + (k * m + slot) * d);
  const uint8_t* sc = reinterpret_cast<const uint8_t*>(kv.memory_row_scales + (k * m + slot) * (d / 32));
  std::vector<uint8_t> out(row, row + d);
  out.insert(out.end(), sc, sc + d / 8);
  return out;
}

// The rotation by `shift` positions, built as the rotary tables build a row.
void rotate_by(const EngineContext& e, std::vector<float>& x, int32_t shift) {
  const int32_t half = int32_t(x.size() / 2);
  std::vector<float> c(static_cast<size_t>(half)), z(static_cast<size_t>(half));
  for (int32_t i = 0; i < half; ++i) {
    c[size_t(i)] = cosf(e.rope_inv_freq[size_t(i)] * float(shift));
    z[size_t(i)] = sinf(e.rope_inv_freq[size_t(i)] * float(shift));
  }
  rotate_head_halves(x.data(), half, c.data(), z.data());
}

// What a kept row held before the move, by layer: the source slot's key
// heads decoded, its values and (per memory layer) its memory row.
struct KeptRow {
  std::vector<std::vector<std::vector<float>>> keys;  // [layer][head]
  std::vector<std::vector<std::vector<uint8_t>>> key_bytes;
  std::vector<std::vector<uint8_t>> values;           // [layer]
  std::vector<std::vector<uint8_t>> memory;           // [memory layer]
  std::vector<bool> in_layer;                         // the layer keeps the row
};

KeptRow read_kept_row(const EngineContext& e, int32_t position, bool in_local_ring) {
  const KvCache& kv = e.kv;
  KeptRow r;
  for (int32_t l = 0; l < kv.shape.layer_count; ++l) {
    const bool local = kv_layer_is_local(kv, l);
    r.in_layer.push_back(!local || in_local_ring);
    const int32_t slot = kv_slot_of(position, kv.prefix_slots, kv_layer_ring(kv, l));
    std::vector<std::vector<float>> heads;
    std::vector<std::vector<uint8_t>> bytes;
    for (int32_t h = 0; h < kv.shape.kv_heads; ++h) {
      heads.push_back(decoded_key(e, l, slot, h));
      bytes.push_back(stored_key(e, l, slot, h));
    }
    r.keys.push_back(heads);
    r.key_bytes.push_back(bytes);
    r.values.push_back(stored_values(e, l, slot));
  }
  if (kv.local_ring == 0 || in_local_ring)
    for (int32_t k = 0; k < kv.shape.memory_layer_count; ++k)
      r.memory.push_back(memory_row(e, k, kv_slot_of(position, kv.prefix_slots, kv.memory_ring)));
  return r;
}

// Each moved row against what it held: keys rotated by the shift and coded
// again (bit for bit), values and memory rows unchanged.
void expect_moved_rows(const EngineContext& e, const std::vector<KeptRow>& before, int32_t base,
                       int32_t shift) {
  const KvCache& kv = e.kv;
  const int32_t K = int32_t(before.size());
  for (int32_t i = 0; i < K; ++i) {
    const int32_t position = base + i;
    for (int32_t l = 0; l < kv.shape.layer_count; ++l) {
      if (!before[size_t(i)].in_layer[size_t(l)]) continue;
      const int32_t slot = kv_slot_of(position, kv.prefix_slots, kv_layer_ring(kv, l));
      ASSERT_EQ(kv_layer_slot_map(kv, l)[slot], position);
      EXPECT_EQ(stored_values(e, l, slot), before[size_t(i)].values[size_t(l)]) << "layer " << l << " row " << i;
      for (int32_t h = 0; h < kv.shape.kv_heads; ++h) {
        if (shift == 0) {
          EXPECT_EQ(stored_key(e, l, slot, h), before[size_t(i)].key_bytes[size_t(l)][size_t(h)])
              << "layer " << l << " row " << i;
          continue;
        }
        std::vector<float> x = before[size_t(i)].keys[size_t(l)][size_t(h)];
        rotate_by(e, x, shift);
        EXPECT_EQ(stored_key(e, l, slot, h), encoded_key(e, x)) << "layer " << l << " row " << i << " head " << h;
      }
    }
    for (size_t k = 0; k < before[size_t(i)].memory.size(); ++k)
      EXPECT_EQ(memory_row(e, int32_t(k), kv_slot_of(position, kv.prefix_slots, kv.memory_ring)),
                before[size_t(i)].memory[k])
          << "memory layer " << k << " row " << i;
  }
}

std::vector<KeptRow> read_kept_rows(const EngineContext& e, int32_t first, int32_t count) {
  const int32_t in_local = e.kv.local_ring != 0 ? std::min(e.kv.local_ring, count) : count;
  std::vector<KeptRow> rows;
  for (int32_t i = 0; i < count; ++i) rows.push_back(read_kept_row(e, first + i, i >= count - in_local));
  return rows;
}

float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0.0f;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

float spread(const std::vector<float>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

struct RebuildCase {
  std::string name;
  ModelWriterConfig config;
  size_t old_lead, new_lead;  // block ids before the shared tail
  // The largest logit difference from the rebuild, as a share of the
  // rebuild's logit spread. The coded cache codes each moved key a second
  // time, which costs about as much as one more coding.
  float tolerance;
  // A wrong move the tolerance must expose: keys rotated one position too
  // far (int8), or not rotated at all (coded, whose own noise is larger).
  bool unrotated;
};

// Without a short convolution the kept rows' keys and values depend only on
// the ids within the local window and the n-gram spans; both blocks end in
// the same 12 ids, longer than those, so the rows a full rebuild computes
// are the moved ones up to the rotation and its re-coding.
std::vector<RebuildCase> rebuild_cases() {
  ModelWriterConfig windowed = tiny_config();
  windowed.conv_kernel = 0;
  windowed.local_window = 8;
  windowed.global_layer_mask = 2;  // layer 0 local, layer 1 global
  std::vector<RebuildCase> cases;
  cases.push_back({"int8", windowed, 14, 6, 0.015f, false});
  for (uint32_t b : {4u, 3u, 2u}) {
    ModelWriterConfig c = windowed;
    c.kv_code_bits = b;
    cases.push_back({"coded" + std::to_string(b), c, 14, 6, b == 4 ? 0.03f : b == 3 ? 0.035f : 0.04f, true});
  }
  ModelWriterConfig global = tiny_config();
  global.conv_kernel = 0;
  cases.push_back({"int8 global, longer block", global, 6, 14, 0.015f, false});
  return cases;
}

}  // namespace

TEST(RowRelocation, NextLogitsMatchAFullRebuild) {
  for (const RebuildCase& c : rebuild_cases()) {
    SCOPED_TRACE(c.name);
    TestEngine moved = open_test_engine(c.config, 2);
    TestEngine rebuilt = open_test_engine(c.config, 1);
    ASSERT_TRUE(moved.engine && rebuilt.engine);
    EngineContext& e = *moved;
    const std::vector<int32_t> prefix = random_ids(e, 10, 1), tail = random_ids(e, 12, 2);
    const std::vector<int32_t> old_block = join({random_ids(e, c.old_lead, 3), tail});
    const std::vector<int32_t> new_block = join({random_ids(e, c.new_lead, 4), tail});
    const std::vector<int32_t> conversation = random_ids(e, 40, 5);
    const int32_t next = random_ids(e, 1, 6)[0];
    const int32_t P = 10, base = P + int32_t(new_block.size()), K = int32_t(conversation.size());
    const int32_t shift = int32_t(new_block.size()) - int32_t(old_block.size());

    start_session(e, prefix, old_block, conversation);
    // One kept key head of zeros, in the global layer: it stays zero.
    const int32_t zero_slot = kv_slot_of(P + int32_t(old_block.size()) + 3, e.kv.prefix_slots, e.kv.global_ring);
    const size_t zero_at = size_t(zero_slot) * e.kv.shape.kv_heads;
    if (e.kv.kv_bits == 0)
      std::memset(e.kv.k_int8[1] + zero_at * e.kv.shape.qk_head_dim, 0, size_t(e.kv.shape.qk_head_dim));
    else
      e.kv.k_norms[1][zero_at] = 0.0f;
    const std::vector<KeptRow> before = read_kept_rows(e, P + int32_t(old_block.size()), K);
    ASSERT_TRUE(reuse_cache_for_new_tool_block(e, prefix, new_block, conversation));
    EXPECT_EQ(e.kv.prefix_slots, base);
    EXPECT_EQ(e.cached_ids, join({prefix, new_block, conversation}));
    expect_moved_rows(e, before, base, shift);
    const size_t moved_at = size_t(base + 3) * e.kv.shape.kv_heads;
    if (e.kv.kv_bits == 0)
      EXPECT_EQ(e.kv.k_scales[1][moved_at], 1.0f);
    else
      EXPECT_EQ(e.kv.k_norms[1][moved_at], 0.0f);

    std::vector<float> got, want;
    ASSERT_TRUE(decode_step(e, next, base + K, nullptr, -1, &got));
    start_session(*rebuilt, prefix, new_block, {});
    ASSERT_TRUE(evaluate_tokens(*rebuilt, join({conversation, {next}}), base, nullptr, -1, &want));
    ASSERT_EQ(got.size(), want.size());
    const float deviation = max_abs_difference(got, want) / spread(want);
    EXPECT_LE(deviation, c.tolerance);

    // Rotating the moved keys once more, in place, gives the wrong move.
    e.cached_ids.resize(size_t(base + K));
    const std::vector<int32_t> rows = e.session->relocation.targets;
    const std::vector<int32_t> local_rows = e.session->relocation.local_targets;
    relocate_kv_rows(e, rows, local_rows, base, c.unrotated ? -shift : 1);
    std::vector<float> wrong;
    ASSERT_TRUE(decode_step(e, next, base + K, nullptr, -1, &wrong));
    EXPECT_GT(max_abs_difference(wrong, want) / spread(want), c.tolerance);
  }
}

// A chain of moves on a cache laid out for 40 fixed slots with a local ring
// of 8: a shorter block (K = 20, so only the last 8 kept rows move in the
// local and memory layers, to base + ((12 + i) mod 8)), then a block as
// much longer as the conversation ids dropped (shift 0: the local rows move
// to other slots, bit for bit, and no key is coded again), then no kept ids
// (only the static prefix and the new block remain).
TEST(RowRelocation, ShiftZeroAndTheLocalRing) {
  ModelWriterConfig c = tiny_config();
  c.local_window = 8;
  c.global_layer_mask = 2;
  TestEngine t = open_test_engine(c, 2);
  ASSERT_TRUE(t.engine);
  EngineContext& e = *t;
  ASSERT_EQ(e.kv.local_ring, 8);
  const std::vector<int32_t> prefix = random_ids(e, 10, 11), first_block = random_ids(e, 30, 12);
  const std::vector<int32_t> talk = random_ids(e, 20, 13), more = random_ids(e, 15, 14);
  start_session(e, prefix, first_block, talk);

  const std::vector<int32_t> second_block = random_ids(e, 10, 15);
  std::vector<KeptRow> before = read_kept_rows(e, 40, 20);
  ASSERT_TRUE(reuse_cache_for_new_tool_block(e, prefix, second_block, talk));
  EXPECT_EQ(e.kv.prefix_slots, 20);
  EXPECT_EQ(e.kv.layout_prefix_slots, 40);
  for (int32_t s = 20; s < int32_t(e.kv.local_slot_positions.size()); ++s) {
    const int32_t u = s - 20 < 8 ? (s - 20 < 4 ? s - 20 + 16 : s - 20 + 8) : -1;
    EXPECT_EQ(e.kv.local_slot_positions[size_t(s)], u < 0 ? -1 : 20 + u) << "local slot " << s;
  }
  expect_moved_rows(e, before, 20, -20);
  ASSERT_TRUE(evaluate_tokens(e, more, 40, nullptr, 0, nullptr));

  // 20 kept ids from position 35: a block of 25 puts them where they are.
  const std::vector<int32_t> kept(e.cached_ids.begin() + 35, e.cached_ids.end());
  const std::vector<int32_t> third_block = random_ids(e, 25, 16);
  before = read_kept_rows(e, 35, 20);
  ASSERT_NE(kv_slot_of(54, 20, 8), kv_slot_of(54, 35, 8)) << "the local rows should change slots";
  ASSERT_TRUE(reuse_cache_for_new_tool_block(e, prefix, third_block, kept));
  expect_moved_rows(e, before, 35, 0);
  EXPECT_EQ(e.cached_ids, join({prefix, third_block, kept}));

  const std::vector<int32_t> fourth_block = random_ids(e, 5, 17);
  ASSERT_TRUE(reuse_cache_for_new_tool_block(e, prefix, fourth_block, {}));
  EXPECT_EQ(e.cached_ids, join({prefix, fourth_block}));
  for (size_t s = 0; s < e.kv.slot_positions.size(); ++s)
    EXPECT_EQ(e.kv.slot_positions[s], s < 15 ? int32_t(s) : -1) << "slot " << s;
}

namespace {

struct RefusalCase {
  std::string name;
  ModelWriterConfig config;
  int32_t conversation = 40;
  // Changes the session or the arguments so that one test of the move fails.
  std::function<void(EngineContext&, std::vector<int32_t>& prefix, std::vector<int32_t>& block,
                     std::vector<int32_t>& kept)>
      spoil;
};

std::vector<RefusalCase> refusal_cases() {
  ModelWriterConfig windowed = tiny_config();
  windowed.local_window = 8;
  windowed.global_layer_mask = 2;
  ModelWriterConfig ringed = tiny_config();  // a global ring of 160 in a context of 400
  ringed.context_length = 400;
  ringed.cache_slot_cap = 160;
  const ModelWriterConfig plain = tiny_config();
  using V = std::vector<int32_t>;
  return {
      {"no cache laid out", plain, 40, [](EngineContext& e, V&, V&, V&) { e.kv.slot_positions.clear(); }},
      {"prefix longer than the fixed slots", plain, 40,
       [](EngineContext& e, V& prefix, V&, V&) {
         prefix.assign(e.cached_ids.begin(), e.cached_ids.begin() + 16);
       }},
      {"prefix differs", plain, 40, [](EngineContext&, V& prefix, V&, V&) { prefix[3] += 1; }},
      {"kept longer than the ring", ringed, 170,
       [](EngineContext& e, V&, V&, V& kept) { kept.assign(e.cached_ids.end() - 161, e.cached_ids.end()); }},
      {"kept id differs", plain, 40, [](EngineContext&, V&, V&, V& kept) { kept[7] += 1; }},
      {"kept row overwritten", ringed, 170,
       [](EngineContext& e, V&, V&, V& kept) {
         e.cached_ids.resize(e.cached_ids.size() - 5);  // rolled back: its ring slots hold later rows
         kept.assign(e.cached_ids.end() - 160, e.cached_ids.end());
       }},
      {"cache too small for more fixed slots", ringed, 40,
       [](EngineContext& e, V&, V& block, V&) { block = random_ids(e, 9, 21); }},
      {"layout below the fixed slots of a local ring", windowed, 40,
       [](EngineContext& e, V&, V& block, V&) { block = random_ids(e, 9, 21); }},
      {"kept reaching into the block", plain, 40,
       [](EngineContext& e, V&, V&, V& kept) { kept.insert(kept.begin(), e.cached_ids[14]); }},
      {"kept past the context", plain, 200,
       [](EngineContext& e, V&, V& block, V&) { block = random_ids(e, 60, 21); }},
      {"local row overwritten", windowed, 40,
       [](EngineContext& e, V&, V&, V&) {
         const int32_t last = int32_t(e.cached_ids.size()) - 1;
         e.kv.local_slot_positions[size_t(kv_slot_of(last, e.kv.prefix_slots, e.kv.local_ring))] = -1;
       }},
  };
}

}  // namespace

// Each test of the move refuses it before anything changes: slot maps, fed
// ids, cache bytes, fixed slot count and convolution state are as they were.
TEST(RowRelocation, RefusalsChangeNothing) {
  for (const RefusalCase& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    TestEngine t = open_test_engine(c.config);
    ASSERT_TRUE(t.engine);
    EngineContext& e = *t;
    std::vector<int32_t> prefix = random_ids(e, 10, 1), block = random_ids(e, 5, 2);
    std::vector<int32_t> kept = random_ids(e, size_t(c.conversation), 3);
    start_session(e, prefix, block, kept);
    block = random_ids(e, 3, 4);  // a shorter block: the move itself would be allowed
    c.spoil(e, prefix, block, kept);
    const std::vector<uint8_t> bytes = cache_bytes(e);
    const std::vector<int32_t> ids = e.cached_ids, slots = e.kv.slot_positions,
                               local_slots = e.kv.local_slot_positions;
    const std::vector<float> conv = e.conv_state;
    const int32_t fixed = e.kv.prefix_slots, conv_position = e.conv_position;
    EXPECT_FALSE(reuse_cache_for_new_tool_block(e, prefix, block, kept));
    EXPECT_TRUE(cache_bytes(e) == bytes);
    EXPECT_EQ(e.cached_ids, ids);
    EXPECT_EQ(e.kv.slot_positions, slots);
    EXPECT_EQ(e.kv.local_slot_positions, local_slots);
    EXPECT_EQ(e.kv.prefix_slots, fixed);
    EXPECT_TRUE(same_floats(e.conv_state, conv));
    EXPECT_EQ(e.conv_position, conv_position);
  }
}

// After a move the fixed slot count (16) is above nothing the layout knows
// (it has 24): a side pass must put the session's cache back as it was laid
// out, so the next step reads the moved rows where they are.
TEST(RowRelocation, SidePassAfterAMoveKeepsTheNextLogits) {
  ModelWriterConfig c = tiny_config();
  c.local_window = 8;
  c.global_layer_mask = 2;
  TestEngine t = open_test_engine(c);
  TestEngine twin = open_test_engine(c);
  ASSERT_TRUE(t.engine && twin.engine);
  const std::vector<int32_t> prefix = random_ids(*t, 10, 1), old_block = random_ids(*t, 14, 2);
  const std::vector<int32_t> new_block = random_ids(*t, 6, 3), talk = random_ids(*t, 30, 4);
  for (TestEngine* x : {&t, &twin}) {
    start_session(**x, prefix, old_block, talk);
    ASSERT_TRUE(reuse_cache_for_new_tool_block(**x, prefix, new_block, talk));
  }
  ASSERT_EQ(t->kv.prefix_slots, 16);
  ASSERT_EQ(t->kv.layout_prefix_slots, 24);
  EXPECT_EQ(compute_gate_probabilities(*t, random_ids(*t, 50, 5), 16).size(), 3u);
  EXPECT_TRUE(cache_bytes(*t) == cache_bytes(*twin));

  std::vector<float> got, want;
  for (int32_t p = 46; p < 49; ++p) {
    ASSERT_TRUE(decode_step(*t, talk[size_t(p - 40)], p, nullptr, -1, &got));
    ASSERT_TRUE(decode_step(*twin, talk[size_t(p - 40)], p, nullptr, -1, &want));
    EXPECT_TRUE(same_floats(got, want)) << "position " << p;
  }
}
