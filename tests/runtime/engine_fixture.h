// Engines for the session tests: a model from the project's writer, opened
// with a session attached, and the byte-level views the tests compare.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/engine_context.h"
#include "engine/model/model_weights.h"
#include "runtime/session_state.h"
#include "tools/modelwriter/model_writer.h"

// The image outlives the engine: members are destroyed in reverse order.
struct TestEngine {
  std::vector<uint8_t> image;
  std::unique_ptr<EngineContext> engine;
  EngineContext& operator*() { return *engine; }
  EngineContext* operator->() { return engine.get(); }
};

inline TestEngine open_test_engine(const ModelWriterConfig& config, int32_t threads = 1) {
  TestEngine t;
  t.image = write_model(config);
  if (!t.image.empty()) t.engine = open_engine(t.image.data(), t.image.size(), threads, 0);
  if (t.engine) attach_session(*t.engine);
  return t;
}

// The tiny model without short convolution and memory layers: a position's
// rows then depend only on the rows its attention reads.
inline ModelWriterConfig plain_attention_config() {
  ModelWriterConfig c = tiny_config();
  c.conv_kernel = 0;
  c.memory_layer_count = 0;
  return c;
}

inline std::vector<int32_t> random_ids(const EngineContext& e, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  // Ids above the control pieces, so that none is 0 (never pooled).
  const uint32_t rows = config_logit_rows(e.config);
  std::vector<int32_t> ids(n);
  for (int32_t& id : ids) id = int32_t(14 + rng() % (rows - 14));
  return ids;
}

inline bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
}

inline std::vector<uint8_t> cache_bytes(const EngineContext& e) {
  const uint8_t* p = static_cast<const uint8_t*>(e.kv.cache_mapping.address);
  if (p == nullptr) return {};
  return std::vector<uint8_t>(p, p + e.kv.cache_mapping.length);
}
