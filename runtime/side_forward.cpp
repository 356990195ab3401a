#include "runtime/side_forward.h"

#include <algorithm>
#include <utility>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/sequence_reset.h"
#include "runtime/session_state.h"

namespace {

// Moves only, so parking cannot fail half way.
void park_session(EngineContext& engine, SideForwardState& saved) {
  KvCache& kv = engine.kv;
  saved.cached_ids = std::move(engine.cached_ids);
  saved.slot_positions = std::move(kv.slot_positions);
  saved.local_slot_positions = std::move(kv.local_slot_positions);
  saved.conv_state = std::move(engine.conv_state);
  saved.conv_position = engine.conv_position;
  saved.cache_mapping = std::move(kv.cache_mapping);
  saved.max_slots = kv.max_slots;
  saved.cache_capacity = kv.cache_capacity;
  saved.prefix_slots = kv.prefix_slots;
  saved.layout_prefix_slots = kv.layout_prefix_slots;
  saved.probe_recording = engine.probe_recording;
  saved.last_hidden = std::move(engine.last_hidden);
  saved.rope_last_cos = std::move(engine.rope_last_cos);
  saved.rope_last_sin = std::move(engine.rope_last_sin);
  saved.rope_last_position = engine.rope_last_position;
  engine.cached_ids.clear();
  engine.rope_last_cos.clear();
  engine.rope_last_sin.clear();
  kv.slot_positions.clear();
  kv.local_slot_positions.clear();
  engine.conv_state.clear();
  engine.last_hidden.clear();
}

// Puts the parked state back. The side sequence's vectors are swapped into
// the state object (freed with it) and its mapping is unmapped. The cache
// is laid out again over the restored mapping, which is the one it was laid
// out for, so every region address comes back and no cached row moves.
void restore_session(EngineContext& engine, SideForwardState& saved) {
  KvCache& kv = engine.kv;
  std::swap(engine.cached_ids, saved.cached_ids);
  std::swap(kv.slot_positions, saved.slot_positions);
  std::swap(kv.local_slot_positions, saved.local_slot_positions);
  std::swap(engine.conv_state, saved.conv_state);
  engine.conv_position = saved.conv_position;
  kv.cache_mapping = std::move(saved.cache_mapping);
  kv.max_slots = saved.max_slots;
  kv.cache_capacity = saved.cache_capacity;
  kv.prefix_slots = saved.layout_prefix_slots;
  bool laid_out = false;
  try {
    laid_out = layout_kv_cache(kv);
  } catch (...) {
    laid_out = false;
  }
  kv.prefix_slots = saved.prefix_slots;
  engine.probe_recording = saved.probe_recording;
  std::swap(engine.last_hidden, saved.last_hidden);
  std::swap(engine.rope_last_cos, saved.rope_last_cos);
  std::swap(engine.rope_last_sin, saved.rope_last_sin);
  engine.rope_last_position = saved.rope_last_position;
  // Without its region addresses the session's cache cannot be read: the
  // session is then no longer usable until the next set-up lays a new one.
  if (!laid_out && engine.session) engine.session->initialised = 0;
}

// Restores the session however the pass ends, exceptions included.
struct SessionParking {
  EngineContext& engine;
  SideForwardState saved;
  explicit SessionParking(EngineContext& e) : engine(e) { park_session(engine, saved); }
  ~SessionParking() { restore_session(engine, saved); }
  SessionParking(const SessionParking&) = delete;
  SessionParking& operator=(const SessionParking&) = delete;
};

}  // namespace

bool run_side_forward(EngineContext& engine, const std::vector<int32_t>& ids, PoolingProbe& probe,
                      int32_t prefix_slots) {
  if (ids.empty()) return true;
  SessionParking parking(engine);
  if (!reset_sequence_state(engine, int32_t(ids.size()), prefix_slots)) return false;
  const size_t limit = size_t(std::max(forward_chunk_limit(engine), 1));
  std::vector<float> unused;
  for (size_t done = 0; done < ids.size();) {
    const size_t take = std::min(limit, ids.size() - done);
    const int32_t first = int32_t(engine.cached_ids.size());
    engine.cached_ids.insert(engine.cached_ids.end(), ids.begin() + ptrdiff_t(done),
                             ids.begin() + ptrdiff_t(done + take));
    done += take;
    if (!forward_tokens_checked(engine, first, nullptr, -1, &probe, &unused)) return false;
  }
  return true;
}
