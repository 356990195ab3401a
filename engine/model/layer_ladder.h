// Which layers a forward pass runs (the run list for a depth) and how many
// positions the key/value cache keeps per layer kind (the ring lengths, from
// a fixed memory budget). Both are decided once per model load.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/model/model_file.h"

inline constexpr uint64_t kKvCacheBudgetBytes = 0xB80000;  // 12,058,624

// The longest ring a model may ask for. The budget bounds the global ring
// only when the model has no window; a window, or a window with no global
// layer (whose ring is then the whole context), can ask for a ring as long
// as the context. Each ring slot has an entry in the cache's slot maps,
// filled at every sequence reset, so a longer ring is refused at load.
inline constexpr int32_t kMaxCacheRingSlots = 1 << 22;  // 4,194,304

// The order in which layers are added as the depth grows: 0, L - 1, then
// repeatedly the midpoint of the widest gap (lowest gap first on ties).
std::vector<int32_t> layer_ladder_order(uint32_t layer_count);

// Fills run_layers with the first `depth` ladder entries, ascending; a depth
// below 1 means every layer. False for an invalid depth (above L, or 1 on a
// model of more than one layer) or L = 0.
bool build_layer_ladder(uint32_t layer_count, int32_t depth, std::vector<int32_t>& run_layers);

struct CacheRings {
  int32_t global_ring = 0;
  int32_t local_ring = 0;
  int32_t max_ring = 0;
  int32_t memory_ring = 0;
};

// The ring lengths for a model (header fields) and the effective cache code
// width kv_bits (0 int8, else 2, 3 or 4). All sizes are computed in 64 bits.
// Expects a header that parse_model_header accepted (context_length,
// local_window and cache_slot_cap within the signed 32-bit range).
CacheRings size_context_cache(const ModelFileHeader& h, int32_t kv_bits);
