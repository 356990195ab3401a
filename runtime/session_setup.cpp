#include "runtime/session_setup.h"

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "engine/layers/kv_cache.h"
#include "engine/sequence_reset.h"
#include "engine/model/vocabulary.h"
#include "runtime/globals.h"
#include "runtime/json/json_text.h"
#include "runtime/prompt_text.h"
#include "runtime/sequence_state.h"
#include "runtime/session_state.h"
#include "runtime/system_facts.h"
#include "runtime/tool_retrieval.h"
#include "runtime/trigger_patterns.h"
#include "schema/normalize_tools.h"
#include "schema/schema_compile.h"

namespace {

constexpr const char* kNoModel =
    "no model loaded; pass a .zelk model to varnel_load or build with embedded weights";
constexpr const char* kNoControlPieces =
    "varnel_init: the model's vocabulary lacks the control pieces 4 to 13, so it cannot hold a session";

// Retrieval starts at this many declared tools; the tools then leave the
// static prefix.
constexpr size_t kRetrievalMinTools = 6;

// Everything a set-up computes before it touches the session.
struct SessionSetup {
  NormalizedTools tools;
  std::vector<TriggerSet> triggers;
  bool retrieval = false;
  std::vector<std::string> tool_texts;
  std::vector<std::vector<float>> embedding_rows;
  std::string facts;
  std::string prefix_text;
  std::vector<int32_t> prefix_ids;
  std::vector<CompiledTool> validators;
};

// Once a set-up has started to replace the session, a failure before it
// completes leaves the session unusable (no turn runs on it) rather than
// half old and half new; the next set-up prefills again.
struct InstallGuard {
  SessionState& session;
  bool completed = false;
  ~InstallGuard() {
    if (completed) return;
    session.initialised = 0;
    session.prefix_text.clear();
  }
};

// Per-turn retrieval: six or more tools and an encoder head with outputs.
// Their texts are embedded (or taken from the process-wide cache or the
// cache file) and the session keeps its own copy of the rows.
bool prepare_retrieval(EngineContext& engine, const char* tool_index_path, SessionSetup& next) {
  const ClassifierHead& encoder = engine.encoder_head;
  if (next.tools.text.empty() || !head_present(encoder) || encoder.classifier->dims[0] == 0) return true;
  std::vector<std::string> texts;
  if (!split_tool_texts(next.tools.text, texts) || texts.size() < kRetrievalMinTools) return true;
  ToolEmbeddingCache& cache = g_runtime.tool_embedding_cache;
  const std::string path = tool_index_path != nullptr ? tool_index_path : "";
  if (!build_tool_embedding_index(cache, texts, path, encoder.classifier->dims[0], engine)) return false;
  next.retrieval = true;
  next.tool_texts = std::move(texts);
  next.embedding_rows = cache.rows;
  return true;
}

int32_t init_session(const char* system, const char* tools_json, const char* tool_index_path) {
  g_runtime.last_error.clear();
  if (g_runtime.engine == nullptr) {
    set_last_error(kNoModel);
    return -1;
  }
  EngineContext& engine = *g_runtime.engine;
  if (vocabulary_size(engine.vocab) <= kToolResultCloseId) {
    set_last_error(kNoControlPieces);
    return -1;
  }
  SessionState& session = session_of(engine);

  SessionSetup next;
  next.tools = normalize_tools_json(strip_json_blanks(tools_json));
  next.triggers = read_trigger_sets(tools_json, next.tools.renames);
  if (!prepare_retrieval(engine, tool_index_path, next)) {
    set_last_error(kKvMappingErrorText);
    return -1;
  }
  release_free_heap_memory();

  next.facts = build_facts_text(system != nullptr ? system : "");
  const std::vector<PromptPiece> pieces = static_prefix_pieces(next.facts, next.tools.text, next.retrieval);
  next.prefix_text = prompt_text(engine.vocab, pieces);
  next.prefix_ids.push_back(int32_t(engine.vocab.begin_id));
  const std::vector<int32_t> body = encode_prompt(engine.vocab, pieces, true);
  next.prefix_ids.insert(next.prefix_ids.end(), body.begin(), body.end());
  const int64_t count = int64_t(next.prefix_ids.size());
  const int64_t context = int64_t(engine.config.context_length);
  if (count >= context) {
    set_last_error(context_budget_message(count, context));
    return -1;
  }
  // The ids are compared too: texts that differ only in where the caller's
  // content holds marker text give the same text but other ids.
  const bool reuse = session.initialised && next.prefix_text == session.prefix_text &&
                     next.prefix_ids == session.prefix_ids;
  build_argument_validators(next.validators, next.tools.text.c_str());

  InstallGuard guard{session};
  session.normalized_tools_text = std::move(next.tools.text);
  session.tool_renames = std::move(next.tools.renames);
  session.trigger_sets = std::move(next.triggers);
  session.validators = std::move(next.validators);
  session.retrieval_enabled = next.retrieval ? 1 : 0;
  session.tool_texts = std::move(next.tool_texts);
  session.tool_embedding_rows = std::move(next.embedding_rows);

  if (reuse) {
    // The prefix rows are still in their fixed slots.
    rewind_to_static_prefix(engine);
  } else {
    if (!reset_sequence_state(engine, int32_t(context), int32_t(count))) {
      set_last_error(kKvMappingErrorText);
      return -1;
    }
    rebuild_head_probes(engine);
    if (!evaluate_tokens(engine, next.prefix_ids, 0, nullptr, -1, nullptr)) {
      set_last_error(kKvMappingErrorText);
      return -1;
    }
    save_probe_snapshot(engine);
    save_prefix_snapshot(engine);
    session.prefix_text = std::move(next.prefix_text);
    session.prefix_length = int32_t(count);
    session.prefix_ids = std::move(next.prefix_ids);
    session.initialised = 1;
  }
  release_free_heap_memory();

  session.base_facts = blank_facts(next.facts);
  session.facts_text = std::move(next.facts);
  start_conversation(session);
  guard.completed = true;
  return session.prefix_length;
}

}  // namespace

std::string context_budget_message(int64_t count, int64_t context) {
  char text[512];
  std::snprintf(text, sizeof text,
                "varnel_init context budget exceeded: static prefix is %lld tokens, model context is %lld "
                "tokens; reduce system/tools JSON or declare more than %d tools to enable per-turn retrieval",
                static_cast<long long>(count), static_cast<long long>(context), int(kRetrievalMinTools - 1));
  std::string message(text);
  if (message.size() > 255) message.resize(255);
  return message;
}

void restart_conversation(EngineContext& engine) noexcept {
  // The snapshots are copied over state of their own sizes and the facts
  // over a longer transcript, so neither normally allocates.
  try {
    rewind_to_static_prefix(engine);
  } catch (...) {
  }
  try {
    start_conversation(session_of(engine));
  } catch (...) {
    // Only the transcript's copy can fail, after everything else was reset.
  }
}

extern "C" void varnel_reset(void) {
  if (g_runtime.engine != nullptr) restart_conversation(*g_runtime.engine);
}

extern "C" int32_t varnel_init(const char* system, const char* tools_json, const char* tool_index_path) {
  try {
    return init_session(system, tools_json, tool_index_path);
  } catch (const std::bad_alloc&) {
    set_last_error("varnel_init: out of memory");
  } catch (const std::exception& e) {
    // Formatted in place: building a string here could throw again.
    char text[256];
    std::snprintf(text, sizeof text, "varnel_init: %s", e.what());
    set_last_error(text);
  } catch (...) {
    set_last_error("varnel_init failed");
  }
  return -1;
}
