/*
 * Decides which slot each position's keys and values occupy, carves one anonymous mapping into
 * per-layer regions, and fills those regions token by token. A sequence starts with
 * reset_kv_sequence, which lays out the regions and empties the slot maps. Before an append,
 * prepare_kv_positions grows the cache if needed and records the positions; run_finish_qkv then
 * norms and rotates queries and keys and stores keys and values through append_kv_head. Readers
 * use collect_live_slots to find the slots that still hold the positions they want. The slot maps,
 * the region pointers and kv_bits are shared by these steps and must agree.
 */
#include "engine/layers/kv_cache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "engine/engine_context.h"
#include "engine/kernels/activation_quant.h"
#include "engine/kernels/prefetch_bytes.h"
#include "engine/kernels/cpu_features.h"
#include "engine/kernels/hadamard.h"
#include "engine/kernels/thread_pool.h"
#include "engine/layers/kv_cache_isa.h"
#include "engine/model/fp16.h"

// --- Code constants -------------------------------------------------------------

void set_kv_code_constants(KvCache& cache, int32_t bits, const float* levels,
                           const int8_t* int8_book, float global_scale) {
  // Cleared first, so entries past the current width read as zero and the int8 format starts from
  // a neutral state.
  std::fill(std::begin(cache.kv_thresholds), std::end(cache.kv_thresholds), 0.0f);
  std::fill(std::begin(cache.kv_code_book), std::end(cache.kv_code_book), int8_t(0));
  cache.kv_decode_scale = 1.0f;
  // This return comes before levels and int8_book are read, so they matter for widths 2, 3 and 4
  // only. Any other width selects the int8 cache.
  if (bits != 2 && bits != 3 && bits != 4) {
    cache.kv_bits = 0;
    return;
  }
  cache.kv_bits = bits;
  const int32_t count = 1 << bits;
  // Each threshold is the midpoint of two neighbouring levels times the square root of 2. Levels
  // 0.5 and 1.0 give 1.5 * 0.7071 = 1.06, which is 0.75 * 1.4142. Four levels give three
  // thresholds, sixteen give fifteen.
  for (int32_t i = 0; i + 1 < count; ++i)
    cache.kv_thresholds[i] = (levels[i] + levels[i + 1]) * 0.70710677f;
  for (int32_t i = 0; i < count; ++i) cache.kv_code_book[i] = int8_book[i];
  // The same factor, the square root of 2, that the thresholds carry; change the two together.
  cache.kv_decode_scale = global_scale * 1.4142135f;
}

// --- Slot rules -------------------------------------------------------------------

bool kv_layer_is_local(const KvCache& cache, int32_t layer) {
  // Without a local ring the mask is ignored and every layer is global.
  if (cache.local_ring == 0) return false;
  // A set bit marks a global layer. The index wraps at 64, so layer 64 shares bit 0 with layer 0,
  // and the shift stays below the width of the mask.
  return ((cache.shape.global_layer_mask >> (uint32_t(layer) % 64u)) & 1u) == 0;
}

int32_t kv_layer_ring(const KvCache& cache, int32_t layer) {
  return kv_layer_is_local(cache, layer) ? cache.local_ring : cache.global_ring;
}

// The pointer goes into a vector that reset_kv_sequence and grow_kv_cache may reallocate, so fetch
// it again after either call.
const int32_t* kv_layer_slot_map(const KvCache& cache, int32_t layer) {
  return kv_layer_is_local(cache, layer) ? cache.local_slot_positions.data()
                                         : cache.slot_positions.data();
}

namespace {

// Appends to out[count ..] the live slots of the run of n slots from `slot`
// holding positions from `position` on (slot slot+i live when it holds
// position+i), and returns the new count. Runs of eight slots that are all
// live (nearly every run) are told by one test of their differences and
// copied whole; a run with a dead slot goes slot by slot.
int32_t collect_live_run(const int32_t* slot_map, int32_t slot, int32_t position, int32_t n, int32_t* out,
                         int32_t count) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // XOR of equal numbers is zero, so the OR of the eight differences is zero exactly when all
    // eight slots hold the expected positions.
    uint32_t differs = 0;
    for (int32_t k = 0; k < 8; ++k)
      differs |= static_cast<uint32_t>(slot_map[slot + i + k] ^ (position + i + k));
    if (differs == 0) {
      for (int32_t k = 0; k < 8; ++k) out[count + k] = slot + i + k;
      count += 8;
      continue;
    }
    // Writes the slot number without a branch and moves on only if it is live, so a dead entry is
    // overwritten by the next one. For position 8 and map entries 8, 1, 10 from slot 0, out ends
    // as 0, 2 with a count of 2. Entries of out beyond the count may hold leftovers.
    for (int32_t k = 0; k < 8; ++k) {
      out[count] = slot + i + k;
      count += slot_map[slot + i + k] == position + i + k ? 1 : 0;
    }
  }
  for (; i < n; ++i) {
    out[count] = slot + i;
    count += slot_map[slot + i] == position + i ? 1 : 0;
  }
  return count;
}

}  // namespace

int32_t collect_live_slots(const KvCache& cache, const int32_t* slot_map, int32_t ring,
                           bool local, int32_t position, int32_t floor, int32_t* out) {
  const int32_t P = cache.prefix_slots;
  int32_t count = 0;
  int32_t lo = 0;
  // Applies the window to the prefix part. With a window of 16 at position 19 the first wanted
  // position is 4. A window of 0 means no limit.
  if (local && cache.shape.local_window != 0)
    lo = std::max(0, position + 1 - cache.shape.local_window);
  // Prefix slots equal their positions, so slot and position start at the same number in the run
  // below. The query's own position is included.
  const int32_t prefix_end = std::min(position + 1, P);
  if (lo < prefix_end) count = collect_live_run(slot_map, lo, lo, prefix_end - lo, out, count);
  // Ring part: positions from the window floor (never inside the prefix).
  // No more than `ring` positions can hold their slots; the floor of a call
  // already ensures that, the bound keeps `out` safe whatever it is given.
  int32_t start = std::max(prefix_end, floor);
  // Going back further than one ring length would visit a slot twice. With ring 0 slots equal
  // positions, so there is nothing to bound.
  if (ring > 0) start = std::max(start, position + 1 - ring);
  // Runs of slots up to the ring's end, then on from its start.
  for (int32_t q = start; q <= position;) {
    const int32_t s = kv_slot_of(q, P, ring);
    // Cuts the run where the ring wraps. With prefix 4, ring 8, position 17 and start 10, the
    // first run is slots 10 and 11, the second slots 4 to 9 for positions 12 to 17. A slot lies
    // below prefix + ring, so n is at least 1 and the loop advances.
    int32_t n = position + 1 - q;
    if (ring > 0 && n > P + ring - s) n = P + ring - s;
    count = collect_live_run(slot_map, s, q, n, out, count);
    q += n;
  }
  return count;
}

int32_t kv_max_tokens_per_call(const KvCache& cache) {
  int32_t cap = 32;
  // A ring of 0 is not in use and sets no limit. Rings of 64 and 16 give a cap of 16.
  if (cache.global_ring > 0) cap = std::min(cap, cache.global_ring);
  if (cache.local_ring > 0) cap = std::min(cap, cache.local_ring);
  return std::max(cap, 1);
}

// --- Layout -----------------------------------------------------------------------

namespace {

// Adds 63 and clears the low six bits: 100 becomes 128, while 128 stays 128.
uint64_t round_up_64(uint64_t x) { return (x + 63u) & ~uint64_t(63); }

// Byte offsets of one layer's five regions (coded cache: the transposed
// region is absent and its offset unused).
struct LayerRegions {
  uint64_t keys, values, transposed, key_scales, value_scales;
};

// The plan is kept apart from the cache so that its total is known before the mapping is reused or
// replaced.
struct KvLayout {
  std::vector<int32_t> slot_count, slot_stride;
  std::vector<LayerRegions> regions;
  int32_t memory_slots = 0;
  uint64_t memory_rows = 0, memory_scales = 0, total = 0;
};

// Depends only on the shape, capacity, prefix, rings and kv_bits, and changes nothing in the
// cache. The same inputs give the same offsets, which grow_kv_cache relies on when it restores the
// old cache.
KvLayout compute_layout(const KvCache& cache) {
  const KvShape& sh = cache.shape;
  const uint64_t hkv = uint64_t(std::max(sh.kv_heads, 0));
  const uint64_t dqk = uint64_t(std::max(sh.qk_head_dim, 0));
  const uint64_t dv = uint64_t(std::max(sh.v_head_dim, 0));
  const uint64_t b = uint64_t(cache.kv_bits);
  const int32_t P = cache.prefix_slots;
  const int32_t L = std::max(sh.layer_count, 0);
  KvLayout lay;
  lay.slot_count.resize(size_t(L));
  lay.slot_stride.resize(size_t(L));
  lay.regions.resize(size_t(L));
  uint64_t at = 0;
  // Hands out regions in call order, each starting on a multiple of 64 bytes. Reordering the calls
  // below moves the regions.
  auto region = [&at](uint64_t bytes) {
    const uint64_t start = round_up_64(at);
    at = start + bytes;
    return start;
  };
  for (int32_t l = 0; l < L; ++l) {
    const int32_t ring = kv_layer_ring(cache, l);
    // A layer gets no more slots than its own ring can use. With prefix 4 and ring 16 it has 20
    // slots even when the capacity is 100.
    const int32_t S = std::min(cache.cache_capacity, P + ring);
    // The stride of a transposed row, rounded up so that each row starts on a cache line: 20 slots
    // take a stride of 64.
    const int32_t W = int32_t(round_up_64(uint64_t(std::max(S, 0))));
    lay.slot_count[size_t(l)] = S;
    lay.slot_stride[size_t(l)] = W;
    const uint64_t s = uint64_t(std::max(S, 0));
    LayerRegions& r = lay.regions[size_t(l)];
    if (b == 0) {
      r.keys = region(s * hkv * dqk);
      r.values = region(s * hkv * dv);
      r.transposed = region(uint64_t(W) * hkv * dv);
    } else {
      // Bits are turned into bytes per slot row, before multiplying by the slots, so rows start on
      // whole bytes. Width 3 with 4 heads of 64 gives 768 / 8 = 96 bytes. append_kv_head and
      // grow_kv_cache use the same formula and must stay in step.
      r.keys = region(s * ((b * hkv * dqk) / 8));
      r.values = region(s * ((b * hkv * dv) / 8));
      r.transposed = 0;
    }
    r.key_scales = region(4 * hkv * s);
    r.value_scales = region(4 * hkv * s);
  }
  lay.memory_slots = std::min(cache.cache_capacity, P + cache.memory_ring);
  const uint64_t K = uint64_t(std::max(sh.memory_layer_count, 0));
  const uint64_t M = uint64_t(std::max(lay.memory_slots, 0));
  const uint64_t d = uint64_t(std::max(sh.model_dim, 0));
  lay.memory_rows = region(K * M * d);
  // One float of 4 bytes for each 32 row elements, so a row of 512 has 16 scales.
  lay.memory_scales = region(4 * K * M * (d / 32));
  lay.total = at;
  return lay;
}

// Nulls the pointers of both formats. The layout then sets those of the current one, and the null
// left in the other tells later checks that it is absent.
void clear_pointers(KvCache& cache) {
  const size_t L = size_t(std::max(cache.shape.layer_count, 0));
  cache.k_int8.assign(L, nullptr);
  cache.v_int8.assign(L, nullptr);
  cache.v_int8_t.assign(L, nullptr);
  cache.k_scales.assign(L, nullptr);
  cache.v_scales.assign(L, nullptr);
  cache.k_codes.assign(L, nullptr);
  cache.v_codes.assign(L, nullptr);
  cache.k_norms.assign(L, nullptr);
  cache.v_norms.assign(L, nullptr);
  cache.memory_rows = nullptr;
  cache.memory_row_scales = nullptr;
}

}  // namespace

// Geometry and null pointers are set before mapping, so a failure leaves no pointer into released
// memory. The slot maps are not touched here; callers size them.
bool layout_kv_cache(KvCache& cache) {
  const KvLayout lay = compute_layout(cache);
  cache.layer_slot_count = lay.slot_count;
  cache.layer_slot_stride = lay.slot_stride;
  cache.memory_slot_count = lay.memory_slots;
  cache.layout_prefix_slots = cache.prefix_slots;
  clear_pointers(cache);

  // Dropping a mapping that is too small also drops its rows. A caller that needs them must take
  // the mapping out first, as grow_kv_cache does.
  if (cache.cache_mapping.address != nullptr && cache.cache_mapping.length < lay.total)
    release_mapping(cache.cache_mapping);
  if (cache.cache_mapping.address == nullptr && lay.total > 0) {
    if (!make_anonymous_mapping(cache.cache_mapping, lay.total)) return false;
  }
  // An empty layout counts as success, with null region pointers.
  if (lay.total == 0) return true;

  uint8_t* base = static_cast<uint8_t*>(cache.cache_mapping.address);
  // Offsets are multiples of 64, so the float regions are aligned whenever the base is.
  for (size_t l = 0; l < lay.regions.size(); ++l) {
    const LayerRegions& r = lay.regions[l];
    if (cache.kv_bits == 0) {
      cache.k_int8[l] = reinterpret_cast<int8_t*>(base + r.keys);
      cache.v_int8[l] = reinterpret_cast<int8_t*>(base + r.values);
      cache.v_int8_t[l] = reinterpret_cast<int8_t*>(base + r.transposed);
      cache.k_scales[l] = reinterpret_cast<float*>(base + r.key_scales);
      cache.v_scales[l] = reinterpret_cast<float*>(base + r.value_scales);
    } else {
      cache.k_codes[l] = base + r.keys;
      cache.v_codes[l] = base + r.values;
      cache.k_norms[l] = reinterpret_cast<float*>(base + r.key_scales);
      cache.v_norms[l] = reinterpret_cast<float*>(base + r.value_scales);
    }
  }
  if (cache.shape.memory_layer_count > 0) {
    cache.memory_rows = reinterpret_cast<int8_t*>(base + lay.memory_rows);
    cache.memory_row_scales = reinterpret_cast<float*>(base + lay.memory_scales);
  }
  return true;
}

bool grow_kv_cache(KvCache& cache, int32_t capacity) {
  if (capacity <= cache.cache_capacity) return true;
  const KvShape& sh = cache.shape;
  const int32_t old_capacity = cache.cache_capacity;
  const std::vector<int32_t> old_count = cache.layer_slot_count;
  const int32_t old_memory_slots = cache.memory_slot_count;
  // Copies of the pointer lists, because the new layout overwrites the ones in the cache. They
  // stay usable while old_mapping is held.
  const std::vector<int8_t*> old_k8 = cache.k_int8, old_v8 = cache.v_int8;
  const std::vector<float*> old_ks = cache.k_scales, old_vs = cache.v_scales;
  const std::vector<uint8_t*> old_kc = cache.k_codes, old_vc = cache.v_codes;
  const std::vector<float*> old_kn = cache.k_norms, old_vn = cache.v_norms;
  int8_t* const old_mem = cache.memory_rows;
  float* const old_mem_scales = cache.memory_row_scales;
  // Taking the mapping out keeps the layout below from reusing or releasing it, so the old rows
  // survive until they are copied.
  KvMapping old_mapping = std::move(cache.cache_mapping);

  cache.cache_capacity = capacity;
  if (!layout_kv_cache(cache)) {
    // Keep the old cache as it was: same capacity and mapping give the same
    // offsets, and the old mapping is large enough, so this cannot fail.
    cache.cache_mapping = std::move(old_mapping);
    cache.cache_capacity = old_capacity;
    layout_kv_cache(cache);
    return false;
  }

  const size_t hkv = size_t(sh.kv_heads), dqk = size_t(sh.qk_head_dim), dv = size_t(sh.v_head_dim);
  const size_t b = size_t(cache.kv_bits);
  for (size_t l = 0; l < old_count.size(); ++l) {
    // A slot number follows from position, prefix and ring, not from capacity, so rows keep their
    // slot and a straight copy of the first n is enough. The slot count cannot shrink when the
    // capacity rises.
    const size_t n = size_t(std::max(old_count[l], 0));
    if (n == 0) continue;
    if (b != 0) {
      if (!old_kc[l]) continue;
      std::memcpy(cache.k_codes[l], old_kc[l], n * ((b * hkv * dqk) / 8));
      std::memcpy(cache.v_codes[l], old_vc[l], n * ((b * hkv * dv) / 8));
      std::memcpy(cache.k_norms[l], old_kn[l], n * hkv * sizeof(float));
      std::memcpy(cache.v_norms[l], old_vn[l], n * hkv * sizeof(float));
    } else {
      if (!old_k8[l]) continue;
      std::memcpy(cache.k_int8[l], old_k8[l], n * hkv * dqk);
      std::memcpy(cache.v_int8[l], old_v8[l], n * hkv * dv);
      std::memcpy(cache.k_scales[l], old_ks[l], n * hkv * sizeof(float));
      std::memcpy(cache.v_scales[l], old_vs[l], n * hkv * sizeof(float));
      // The stride may have changed with the slot count, so the old transposed bytes cannot be
      // copied as a block and are rebuilt from the plain values.
      const size_t W = size_t(cache.layer_slot_stride[l]);
      int8_t* t = cache.v_int8_t[l];
      std::memset(t, 0, hkv * dv * W);
      const int8_t* v = cache.v_int8[l];
      // Reads the value rows already copied to the new mapping. With 4 values per head and stride
      // 64, element 2 of head 1 in slot 5 goes to byte (1 * 4 + 2) * 64 + 5 = 389.
      for (size_t s = 0; s < n; ++s)
        for (size_t h = 0; h < hkv; ++h)
          for (size_t e = 0; e < dv; ++e)
            t[(h * dv + e) * W + s] = v[s * hkv * dv + h * dv + e];
    }
  }
  if (sh.memory_layer_count > 0 && old_mem != nullptr) {
    const size_t d = size_t(sh.model_dim);
    const size_t m_old = size_t(std::max(old_memory_slots, 0));
    const size_t m_new = size_t(std::max(cache.memory_slot_count, 0));
    // The rows of memory layer k start at k times the slot count, which may have grown, so layers
    // are copied one by one. Going from 10 to 20 slots of 64 bytes moves layer 1 from byte 640 to
    // byte 1280.
    for (size_t k = 0; k < size_t(sh.memory_layer_count); ++k) {
      std::memcpy(cache.memory_rows + k * m_new * d, old_mem + k * m_old * d, m_old * d);
      std::memcpy(cache.memory_row_scales + k * m_new * (d / 32),
                  old_mem_scales + k * m_old * (d / 32), m_old * (d / 32) * sizeof(float));
    }
  }
  // Only the added entries become -1; the recorded positions stay, matching the rows that kept
  // their slots.
  cache.slot_positions.resize(size_t(capacity), -1);
  if (cache.local_ring != 0) cache.local_slot_positions.resize(size_t(capacity), -1);
  // Must come after the last copy, since the old pointers refer to this mapping.
  release_mapping(old_mapping);
  return true;
}

bool layout_kv_cache(EngineContext& engine) { return layout_kv_cache(engine.kv); }

bool grow_kv_cache(EngineContext& engine, int32_t capacity) {
  return grow_kv_cache(engine.kv, capacity);
}

bool reset_kv_sequence(KvCache& cache, int32_t max_slots, int32_t prefix) {
  cache.max_slots = max_slots;
  // The inner max keeps the upper bound of the clamp from falling below 0 when max_slots is
  // negative.
  cache.prefix_slots = std::clamp(prefix, 0, std::max(max_slots, 0));
  // With prefix 100, ring 32 and max_slots 1000 the capacity is 132. If that comes to 0 or less,
  // the next line uses max_slots itself, at least 1.
  int32_t capacity = std::min(cache.prefix_slots + cache.max_ring, max_slots);
  if (capacity <= 0) capacity = std::max(max_slots, 1);
  cache.cache_capacity = capacity;
  if (!layout_kv_cache(cache)) {
    // No cache: no slot can be live, and no map is kept for one.
    cache.slot_positions.clear();
    cache.local_slot_positions.clear();
    return false;
  }
  // Emptying the maps is what ends the old sequence. Cached rows are not erased, but -1 matches no
  // position, so none of them counts as live.
  cache.slot_positions.assign(size_t(capacity), -1);
  if (cache.local_ring != 0)
    cache.local_slot_positions.assign(size_t(capacity), -1);
  else
    cache.local_slot_positions.clear();
  return true;
}

bool prepare_kv_positions(KvCache& cache, int32_t first, int32_t n) {
  // n is the end of the range, not a count: first 10 and n 12 append positions 10 and 11.
  if (first < 0 || n > cache.max_slots) return false;
  const int32_t need = std::min({n, cache.max_slots, cache.prefix_slots + cache.max_ring});
  if (cache.cache_capacity < need && !grow_kv_cache(cache, need)) return false;
  // Needed besides the capacity test, because a failed reset leaves cache_capacity set while the
  // mapping and the maps are empty.
  if (cache.cache_mapping.address == nullptr) return false;
  const int32_t P = cache.prefix_slots;
  // Recording a position evicts the one that held its slot: with prefix 4 and ring 8, position 12
  // replaces position 4 in slot 4. From here the maps call these slots live, although their rows
  // are written only by the append that follows for each layer.
  for (int32_t j = first; j < n; ++j) {
    cache.slot_positions[size_t(kv_slot_of(j, P, cache.global_ring))] = j;
    if (cache.local_ring != 0)
      cache.local_slot_positions[size_t(kv_slot_of(j, P, cache.local_ring))] = j;
  }
  return true;
}

// --- Entry coding ---------------------------------------------------------------

float encode_int8_head(const float* x, int32_t n, int8_t* codes) {
  return quantize_block_int8(x, n, codes);
}

float encode_coded_head(float* x, int32_t n, int32_t bits, const float* thresholds,
                        uint8_t* codes) {
  hadamard_transform_scaled(x, n);
  // The norm is taken after the transform, so it belongs to the same numbers that are coded below.
  float s2 = 0.0f;
  for (int32_t i = 0; i < n; ++i) s2 += x[i] * x[i];
  const float norm = std::sqrt(s2);
  // An all-zero head would divide by zero. With u = 0 its elements are all coded as 0.0 and the
  // returned norm is 0.
  const float u = s2 > 0.0f ? 1.0f / norm : 0.0f;
  // The codes are ORed in below, so bits left by the slot's former position must be cleared first.
  std::memset(codes, 0, size_t(n) * size_t(bits) / 8);
  const int32_t top = (1 << bits) - 1;
  for (int32_t i = 0; i < n; ++i) {
    const float y = x[i] * u;
    int32_t code = top;
    // Takes the first threshold that is not below y, or the top code when there is none, so the
    // thresholds must ascend. With -0.5, 0 and 0.5, y = 0.1 gives code 2, and y = 0 gives code 1
    // because equality takes the lower code.
    for (int32_t j = 0; j < top; ++j)
      if (y <= thresholds[j]) {
        code = j;
        break;
      }
    // A 3-bit code can straddle two bytes. For i = 2 the bit offset is 6: code 5 puts its low two
    // bits at the top of byte 0, and 5 >> 2 = 1 goes into byte 1. unpack_kv_code reads the same
    // order back.
    const int32_t bit = bits * i;
    const int32_t byte = bit >> 3;
    const int32_t shift = bit & 7;
    codes[byte] = uint8_t(codes[byte] | (code << shift));
    if (shift + bits > 8) codes[byte + 1] = uint8_t(codes[byte + 1] | (code >> (8 - shift)));
  }
  return norm;
}

namespace {

// Share `part` of `parts` of the bytes [p, p + bytes), a line at a time.
void prefetch_share(const void* p, size_t bytes, int32_t part, int32_t parts) {
  // Neighbouring shares meet at the same rounded bound, so together they cover each line once. Ten
  // lines in three parts split as 0 to 2, 3 to 5 and 6 to 9.
  const size_t lines = (bytes + 63) / 64;
  const size_t from = lines * size_t(part) / size_t(parts), to = lines * size_t(part + 1) / size_t(parts);
  prefetch_bytes(static_cast<const char*>(p) + 64 * from, 64 * (to - from));
}

}  // namespace

void prefetch_kv_layer(const KvCache& cache, int32_t layer, int32_t used_slots, int32_t part, int32_t parts) {
  if (layer < 0 || size_t(layer) >= cache.layer_slot_count.size() || parts < 1) return;
  const size_t l = size_t(layer);
  const size_t slots = size_t(std::min(used_slots, cache.layer_slot_count[l]));
  if (slots == 0) return;
  const KvShape& sh = cache.shape;
  const size_t hkv = size_t(sh.kv_heads), dqk = size_t(sh.qk_head_dim), dv = size_t(sh.v_head_dim);
  if (cache.kv_bits == 0) {
    if (!cache.k_int8[l]) return;
    // The plain value rows are left out here; the transposed ones are requested below.
    prefetch_share(cache.k_int8[l], slots * hkv * dqk, part, parts);
    prefetch_share(cache.k_scales[l], slots * hkv * sizeof(float), part, parts);
    prefetch_share(cache.v_scales[l], slots * hkv * sizeof(float), part, parts);
    // The transposed values: one row of `slots` bytes per head dimension.
    const size_t rows = hkv * dv, W = size_t(cache.layer_slot_stride[l]);
    // Shared out by whole rows, because only the first `slots` bytes of each stride are in use and
    // an even split of the region would also fetch padding.
    for (size_t r = rows * size_t(part) / size_t(parts); r < rows * size_t(part + 1) / size_t(parts); ++r)
      prefetch_bytes(cache.v_int8_t[l] + r * W, slots);
    return;
  }
  if (!cache.k_codes[l]) return;
  const size_t b = size_t(cache.kv_bits);
  prefetch_share(cache.k_codes[l], slots * (b * hkv * dqk / 8), part, parts);
  prefetch_share(cache.v_codes[l], slots * (b * hkv * dv / 8), part, parts);
  prefetch_share(cache.k_norms[l], slots * hkv * sizeof(float), part, parts);
  prefetch_share(cache.v_norms[l], slots * hkv * sizeof(float), part, parts);
}

void prefetch_kv_head_slots(const KvCache& cache, int32_t layer, int32_t head, int32_t slot_begin,
                            int32_t slot_end) {
  if (layer < 0 || size_t(layer) >= cache.layer_slot_count.size() || cache.kv_bits != 0) return;
  const size_t l = size_t(layer);
  const KvShape& sh = cache.shape;
  if (!cache.k_int8[l] || head < 0 || head >= sh.kv_heads) return;
  const size_t s0 = size_t(std::max(slot_begin, 0));
  const size_t s1 = size_t(std::min(slot_end, cache.layer_slot_count[l]));
  if (s1 <= s0) return;
  const size_t hkv = size_t(sh.kv_heads), dqk = size_t(sh.qk_head_dim), dv = size_t(sh.v_head_dim);
  const char* keys = reinterpret_cast<const char*>(cache.k_int8[l]) + size_t(head) * dqk;
  // Consecutive slots of one head lie a full row of all heads apart, so each slot's key is
  // requested on its own.
  for (size_t s = s0; s < s1; ++s)
    for (size_t j = 0; j < dqk; j += 64) __builtin_prefetch(keys + s * hkv * dqk + j, 0, 3);
  // Scales of all heads sit side by side in a slot, so the requested range covers the other heads
  // too.
  const char* key_scales = reinterpret_cast<const char*>(cache.k_scales[l] + s0 * hkv);
  const char* value_scales = reinterpret_cast<const char*>(cache.v_scales[l] + s0 * hkv);
  for (size_t at = 0; at < (s1 - s0) * hkv * sizeof(float); at += 64) {
    __builtin_prefetch(key_scales + at, 0, 3);
    __builtin_prefetch(value_scales + at, 0, 3);
  }
  const size_t W = size_t(cache.layer_slot_stride[l]);
  for (size_t r = size_t(head) * dv; r < size_t(head + 1) * dv; ++r) {
    const char* row = reinterpret_cast<const char*>(cache.v_int8_t[l] + r * W);
    // Starts at the line that holds s0, for example 64 for slot 70. Rows begin on a line, so these
    // offsets do as well.
    for (size_t at = s0 / 64 * 64; at < s1; at += 64) __builtin_prefetch(row + at, 0, 3);
  }
}

// --- Append -----------------------------------------------------------------------

namespace {

// Per-head RMS norm with the shared fp16 weights: x * r * (1 + w), as
// x*r + (x*r)*w in one fused step.
void norm_head(float* x, int32_t n, const uint16_t* w) {
  float q2 = 0.0f;
  for (int32_t i = 0; i < n; ++i) q2 += x[i] * x[i];
  // The small constant keeps an all-zero head finite, with r = 1000. For x = 3, 4 the mean square
  // is 12.5 and r is about 0.283, giving 0.849 and 1.131 before the weights. A weight of 0 leaves
  // an element at that value.
  const float r = 1.0f / std::sqrt(q2 / float(n) + 1e-6f);
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    norm_head_scale_avx2(x, n, w, r);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    norm_head_scale_neon(x, n, w, r);
    return;
  }
#endif
  for (int32_t i = 0; i < n; ++i) {
    const float xr = x[i] * r;
    x[i] = std::fma(xr, fp16_to_float(w[i]), xr);
  }
}

}  // namespace

void rotate_head_halves(float* x, int32_t half, const float* c, const float* z) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    rotate_head_halves_avx2(x, half, c, z);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_use_vector()) {
    rotate_head_halves_neon(x, half, c, z);
    return;
  }
#endif
  for (int32_t i = 0; i < half; ++i) {
    // Both halves are read before either is written, since each result needs both. With c = 0 and
    // z = 1 the pair (a, b) becomes (-b, a).
    const float a = x[i], b = x[i + half];
    x[i] = std::fma(c[i], a, -(z[i] * b));
    x[i + half] = std::fma(c[i], b, z[i] * a);
  }
}

namespace {

// Query head h of token row t: norm and rotary step in place.
void finish_query_head(const FinishQkvJob& job, int32_t t, int32_t h) {
  const int32_t dqk = job.qk_head_dim, half = dqk / 2;
  // The rotary tables may start at a later position: with first 100, rope_first 96 and t = 2 the
  // row is 102 - 96 = 6. The position must not lie before rope_first, as the difference becomes
  // unsigned.
  const int32_t p = job.first + t;
  float* x = job.q_rows + (size_t(t) * job.query_heads + h) * dqk;
  // The norm comes first because its weights belong to single dimensions, which the rotation then
  // mixes in pairs.
  norm_head(x, dqk, job.q_norm);
  rotate_head_halves(x, half, job.rope_cos + size_t(p - job.rope_first) * half,
                     job.rope_sin + size_t(p - job.rope_first) * half);
}

// Key/value head h of token row t: the key's norm and rotary step, then the
// key and the value into the slot of the token's position.
void append_kv_head(const FinishQkvJob& job, int32_t t, int32_t h) {
  KvCache& cache = *job.cache;
  const int32_t dqk = job.qk_head_dim, dv = job.v_head_dim, half = dqk / 2;
  const int32_t hkv = job.kv_heads;
  const size_t l = size_t(job.layer);
  const int32_t b = cache.kv_bits;
  const int32_t p = job.first + t;
  float* k = job.k_rows + (size_t(t) * hkv + h) * dqk;
  norm_head(k, dqk, job.k_norm);
  rotate_head_halves(k, half, job.rope_cos + size_t(p - job.rope_first) * half,
                     job.rope_sin + size_t(p - job.rope_first) * half);
  // Values get neither norm nor rotation and are coded as they arrive.
  float* v = job.v_rows + (size_t(t) * hkv + h) * dv;
  // job.ring must be the ring of this layer, or the row lands in a slot other than the one
  // prepare_kv_positions recorded.
  const size_t s = size_t(kv_slot_of(p, cache.prefix_slots, job.ring));
  if (b == 0) {
    const size_t W = size_t(cache.layer_slot_stride[l]);
    cache.k_scales[l][s * hkv + h] =
        encode_int8_head(k, dqk, cache.k_int8[l] + (s * hkv + h) * dqk);
    // Values are stored twice: this row is the source from which grow_kv_cache rebuilds the
    // transposed copy, so both must be written.
    int8_t* vh = cache.v_int8[l] + (s * hkv + h) * dv;
    cache.v_scales[l][s * hkv + h] = encode_int8_head(v, dv, vh);
    int8_t* vt = cache.v_int8_t[l];
    for (int32_t e = 0; e < dv; ++e) vt[(size_t(h) * dv + e) * W + s] = vh[e];
  } else {
    // Head offsets count whole bytes, so b times the head dimension should be a multiple of 8 for
    // the heads to fill the row exactly. Width 3 and dimension 64 give 24 bytes per head.
    const size_t krow = size_t(b) * hkv * dqk / 8, vrow = size_t(b) * hkv * dv / 8;
    const size_t khead = size_t(b) * dqk / 8, vhead = size_t(b) * dv / 8;
    // Coding works in place, so after this the key and value rows of the job hold transformed
    // numbers.
    cache.k_norms[l][s * hkv + h] = encode_coded_head(
        k, dqk, b, cache.kv_thresholds, cache.k_codes[l] + s * krow + h * khead);
    cache.v_norms[l][s * hkv + h] = encode_coded_head(
        v, dv, b, cache.kv_thresholds, cache.v_codes[l] + s * vrow + h * vhead);
  }
}

// One token, its Hq + Hkv heads spread over the pool. Heads touch disjoint
// memory.
void finish_heads_job(void* user, int32_t begin, int32_t end) {
  const FinishQkvJob& job = *static_cast<const FinishQkvJob*>(user);
  for (int32_t i = begin; i < end; ++i) finish_qkv_head(job, i);
}

}  // namespace

// Works on token row 0 only, hence its use for one-token jobs. With 8 query heads, item 10 is
// key/value head 2.
void finish_qkv_head(const FinishQkvJob& job, int32_t item) {
  if (item < job.query_heads)
    finish_query_head(job, 0, item);
  else
    append_kv_head(job, 0, item - job.query_heads);
}

void finish_qkv_and_append_kv(FinishQkvJob& job, int32_t begin, int32_t end) {
  for (int32_t t = begin; t < end; ++t) {
    for (int32_t h = 0; h < job.query_heads; ++h) finish_query_head(job, t, h);
    for (int32_t h = 0; h < job.kv_heads; ++h) append_kv_head(job, t, h);
  }
}

void finish_qkv_job(void* job, int32_t begin, int32_t end) {
  finish_qkv_and_append_kv(*static_cast<FinishQkvJob*>(job), begin, end);
}

void check_kv_append(const FinishQkvJob& job, int32_t tokens) {
  const KvCache& cache = *job.cache;
  const int32_t l = job.layer;
  // The range test on l comes first, so the pointer lists are not indexed with a bad layer.
  const bool mapped = l >= 0 && size_t(l) < cache.layer_slot_count.size() &&
                      (cache.kv_bits == 0 ? cache.k_int8[size_t(l)] != nullptr
                                          : cache.k_codes[size_t(l)] != nullptr);
  // A ring of 0 sets no limit here; the slot test below still bounds such a layer.
  if (tokens > job.ring && job.ring > 0) {
    std::fprintf(stderr, "varnel: key/value append of %d tokens exceeds the ring of %d\n",
                 tokens, job.ring);
    std::abort();
  }
  bool inside = mapped;
  for (int32_t t = 0; inside && t < tokens; ++t)
    inside = kv_slot_of(job.first + t, cache.prefix_slots, job.ring) <
             cache.layer_slot_count[size_t(l)];
  if (!inside) {
    std::fprintf(stderr, "varnel: key/value append outside the laid-out cache\n");
    std::abort();
  }
}

namespace {

// Several tokens over the int8 cache. The transposed value rows hold a
// byte per slot, so token rows on different threads would write into the
// same cache lines of every row. Instead a work item is either one
// key/value head over all the tokens (the rows of a head are its own) or
// the query heads of one token, taken from a shared counter, the larger
// key/value items first.
struct FinishByHeadJob {
  const FinishQkvJob* job = nullptr;
  int32_t tokens = 0;
  // Shared by the workers of one run and starting at 0, so a job object serves a single run.
  std::atomic<int32_t> next{0};
};

// The range given by the pool is ignored: a call keeps taking items until none are left, so the
// work is finished however many calls run.
void finish_by_head_job(void* user, int32_t, int32_t) {
  FinishByHeadJob& j = *static_cast<FinishByHeadJob*>(user);
  const FinishQkvJob& job = *j.job;
  const int32_t items = job.kv_heads + j.tokens;
  for (;;) {
    // Relaxed order is enough, because the counter only hands out distinct numbers and no data
    // passes through it. With 4 key/value heads and 8 tokens, items 0 to 3 are heads and 4 to 11
    // are the query rows of tokens 0 to 7.
    const int32_t item = j.next.fetch_add(1, std::memory_order_relaxed);
    if (item >= items) break;
    if (item < job.kv_heads) {
      for (int32_t t = 0; t < j.tokens; ++t) append_kv_head(job, t, item);
    } else {
      for (int32_t h = 0; h < job.query_heads; ++h) finish_query_head(job, item - job.kv_heads, h);
    }
  }
}

}  // namespace

void run_finish_qkv(ThreadPool& pool, FinishQkvJob& job, int32_t tokens) {
  // Runs before any work is handed out, so a job that does not fit stops before a row is written.
  check_kv_append(job, tokens);
  if (tokens == 1) {
    parallel_for(&pool, job.query_heads + job.kv_heads, finish_heads_job, &job);
  } else if (job.cache->kv_bits == 0 && pool_runs_parallel(&pool, tokens)) {
    FinishByHeadJob by_head;
    by_head.job = &job;
    by_head.tokens = tokens;
    // Asks for one draining call per thread. by_head lives on this stack frame, so parallel_for
    // must not return before its calls have ended.
    parallel_for(&pool, pool.thread_count, finish_by_head_job, &by_head);
  } else {
    // Tokens may run side by side here because check_kv_append has limited them to one ring
    // length, which gives each its own slot.
    parallel_for(&pool, tokens, finish_qkv_job, &job);
  }
}
