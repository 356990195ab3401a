#include "engine/sequence_reset.h"

#include "engine/engine_context.h"
#include "engine/layers/kv_cache.h"

uint64_t conv_state_size(const EngineContext& engine) {
  const ModelConfig& c = engine.config;
  if (c.conv_kernel < 2) return 0;
  const uint64_t channels = uint64_t(c.query_heads) * c.qk_head_dim +
                            uint64_t(c.kv_heads) * (uint64_t(c.qk_head_dim) + c.v_head_dim);
  return uint64_t(c.layer_count) * (c.conv_kernel - 1) * channels;
}

bool reset_sequence_state(EngineContext& engine, int32_t max_slots, int32_t prefix_slots) {
  engine.cached_ids.clear();
  engine.last_hidden.clear();
  engine.probe_recording = 0;
  engine.conv_state.assign(size_t(conv_state_size(engine)), 0.0f);
  engine.conv_position = 0;
  const bool laid_out = reset_kv_sequence(engine.kv, max_slots, prefix_slots);
  // Room for as many ids as the cache has slots; a longer sequence grows
  // the vector. The context alone can ask for billions of ids.
  engine.cached_ids.reserve(size_t(engine.kv.cache_capacity));
  return laid_out;
}
