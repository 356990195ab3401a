#include "runtime/model_load.h"

#include <memory>
#include <string>

#include "engine/engine_context.h"
#include "engine/model/vocabulary.h"
#include "runtime/globals.h"
#include "runtime/session_state.h"

namespace {

int32_t load_engine(const void* bytes, uint64_t length) {
  g_runtime.last_error.clear();
  if (bytes == nullptr || length <= 11) {
    set_last_error("invalid .zelk model");
    return -1;
  }
  // The old engine goes before anything can fail: a failed load leaves none.
  destroy_engine(g_runtime.engine);
  g_runtime.engine = nullptr;

  auto engine = std::make_unique<EngineContext>();
  construct_engine(*engine, g_runtime.thread_count);
  SessionState& session = attach_session(*engine);
  // The engine's own copy; every tensor view points into it.
  if (!copy_model_image(session.model_bytes, bytes, length) ||
      !load_model(*engine, session.model_bytes.data(), length, g_runtime.layer_depth) ||
      !load_model_vocabulary(*engine)) {
    set_last_error("failed to load .zelk model");
    return -1;
  }
  session.piece_table = build_vocabulary_piece_table(engine->vocab, config_logit_rows(engine->config));
  g_runtime.engine = engine.release();
  return 0;
}

}  // namespace

PieceTable build_vocabulary_piece_table(const Vocabulary& vocab, uint32_t count) {
  std::vector<std::string> texts(count);
  for (uint32_t id = 0; id < count; ++id) texts[id] = piece_text(vocab, int32_t(id));
  return build_piece_table(texts);
}

extern "C" int32_t varnel_load(const void* bytes, uint64_t length) {
  try {
    return load_engine(bytes, length);
  } catch (...) {
    // Out of memory while copying or binding: no engine, as for a bad image.
    set_last_error("failed to load .zelk model");
    return -1;
  }
}
