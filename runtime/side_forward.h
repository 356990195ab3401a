// Side passes: forward passes that must not disturb the session (head
// scores when the session's probes have not seen the whole sequence, tool
// embeddings). The session's sequence state is moved aside, the ids run
// from position 0 through a cache mapping of their own with a probe as the
// only observer, and the session's state is put back.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/layers/kv_cache.h"

struct EngineContext;
class PoolingProbe;

// The engine state a side pass moves aside and puts back. It owns what it
// holds: a mapping still parked here is unmapped when it is destroyed.
struct SideForwardState {
  std::vector<int32_t> cached_ids;
  std::vector<int32_t> slot_positions;
  std::vector<int32_t> local_slot_positions;
  std::vector<float> conv_state;
  int32_t conv_position = 0;
  KvMapping cache_mapping;
  int32_t max_slots = 0;
  int32_t cache_capacity = 0;
  int32_t prefix_slots = 0;
  // The prefix slot count the session's cache was laid out with. A
  // relocation raises prefix_slots without laying the cache out again, and
  // the region offsets depend on the count used for the layout, so the
  // session's cache is re-laid with this one.
  int32_t layout_prefix_slots = 0;
  uint8_t probe_recording = 0;
  std::vector<float> last_hidden;
  // The last rotary rows: not needed for correctness (they depend only on
  // positions), but putting them back keeps the session's next step exactly
  // as it would have been without the pass.
  std::vector<float> rope_last_cos;
  std::vector<float> rope_last_sin;
  int32_t rope_last_position = -2;
};

// Feeds `ids` from position 0 through a fresh cache of at most that many
// positions (`prefix_slots` of them fixed) with `probe` observing, then
// restores the session. The probe's pooled state is the result. False when
// the side cache cannot be mapped or grown; the session is put back in
// every case.
bool run_side_forward(EngineContext& engine, const std::vector<int32_t>& ids, PoolingProbe& probe,
                      int32_t prefix_slots);
