#include "runtime/turn_preparation.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "engine/engine_context.h"
#include "engine/sequence_reset.h"
#include "runtime/globals.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"
#include "runtime/prompt_text.h"
#include "runtime/row_relocation.h"
#include "runtime/sequence_state.h"
#include "runtime/session_setup.h"
#include "runtime/session_state.h"
#include "runtime/tool_retrieval.h"
#include "runtime/turn_decoding.h"
#include "runtime/turn_result.h"
#include "schema/schema_compile.h"

namespace {

// An error result {"type":"error","error":"<message>"} cut to the buffer,
// built without allocating (it is written after running out of memory).
void write_error_result(char* out, int32_t out_length, const char* message) noexcept {
  if (out == nullptr || out_length < 1) return;
  const char* parts[] = {"{\"type\":\"error\",\"error\":\"", message, "\"}"};
  size_t at = 0;
  const size_t room = size_t(out_length) - 1;
  for (const char* part : parts)
    for (const char* c = part; *c != '\0' && at < room; ++c) out[at++] = *c;
  out[at] = '\0';
}

// Without retrieval: a tool result bracketed, else the first or a later
// user turn. The turn fits itself into the context.
int32_t complete_plain_turn(EngineContext& engine, const std::string& input, bool tool_result,
                            int32_t max_tokens, char* out, int32_t out_length) {
  SessionState& s = session_of(engine);
  const bool first = !tool_result && s.first_turn;
  const std::vector<PromptPiece> pieces =
      tool_result ? tool_result_turn_pieces(bracketed_tool_result(input)) : user_turn_pieces(input, first);
  std::vector<int32_t> turn = encode_prompt(engine.vocab, pieces, false);
  const int32_t result = run_turn(engine, turn, max_tokens, tool_result, out, out_length);
  // A turn refused for its length was never fed: the prefix still waits for
  // its first turn.
  if (first && result >= 0) s.first_turn = 0;
  return result;
}

// The JSON array of the chosen tools' canonical texts.
std::string tools_block_json(const SessionState& s, const std::vector<int32_t>& selection) {
  std::string json = "[";
  for (size_t i = 0; i < selection.size(); ++i) {
    if (i) json += ',';
    json += s.tool_texts[size_t(selection[i])];
  }
  return json + "]";
}

// With retrieval: the tools closest to the input (a tool result keeps the
// previous ones), and a new tools block whenever they change, no block is
// in the history, or the turn does not fit behind the history.
int32_t complete_retrieval_turn(EngineContext& engine, const std::string& input, bool tool_result,
                                int32_t max_tokens, char* out, int32_t out_length) {
  SessionState& s = session_of(engine);
  const int64_t context = int64_t(engine.config.context_length);
  const std::vector<PromptPiece> pieces =
      tool_result ? tool_result_turn_pieces(input) : user_turn_pieces(input, s.history.empty());
  std::vector<int32_t> turn = encode_prompt(engine.vocab, pieces, false);
  const std::vector<int32_t> selection =
      tool_result ? s.selected_tools : choose_turn_tools(engine, input, s.tool_embedding_rows);

  if (!s.history.empty() && selection == s.selected_tools &&
      int64_t(s.session_position) + max_tokens + int64_t(turn.size()) <= context)
    return run_turn(engine, turn, max_tokens, tool_result, out, out_length);

  // The new block and validators for its tools only: both are installed
  // together, once the turn is known to fit behind the block.
  const std::string block_json = tools_block_json(s, selection);
  std::vector<CompiledTool> validators;
  build_argument_validators(validators, block_json.c_str());
  const std::vector<int32_t> block =
      encode_prompt(engine.vocab, tools_block_pieces(block_json), s.prefix_length < 2);
  const size_t old_block = std::min(s.history.size(), size_t(std::max(s.block_length, 0)));
  std::vector<int32_t> kept(s.history.begin() + ptrdiff_t(old_block), s.history.end());

  // Budget: the static prefix and the block come first, then the whole
  // turn, then the decode budget (shrunk to what is left, as the turn does
  // it), and the kept conversation takes what remains. Only a turn that
  // does not fit even without a decode budget loses its oldest ids; one
  // that finds no room at all behind the block is refused.
  const int64_t fixed = int64_t(s.prefix_length) + int64_t(block.size());
  const int64_t room = std::max<int64_t>(context - fixed, 0);
  if (int64_t(turn.size()) > room) {
    if (g_runtime.fail_input_overflow || room == 0) {
      write_context_overflow_result(out, out_length, int32_t(turn.size()), int32_t(room));
      return -1;
    }
    turn.erase(turn.begin(), turn.end() - room);
  }
  const int64_t free_after_turn = context - fixed - int64_t(turn.size());
  const int64_t budget = std::clamp<int64_t>(free_after_turn, 0, max_tokens);
  const int64_t history_room =
      std::clamp<int64_t>(free_after_turn - budget, 0, std::max(engine.kv.global_ring, 0));
  if (int64_t(kept.size()) > history_room) kept.erase(kept.begin(), kept.end() - history_room);

  auto install_block = [&]() {
    s.selected_tools = selection;
    s.block_length = int32_t(block.size());
    s.validators = std::move(validators);
  };
  if (s.relocation_count < kMaxRelocationsInARow &&
      reuse_cache_for_new_tool_block(engine, s.prefix_ids, block, kept)) {
    s.history = block;
    s.history.insert(s.history.end(), kept.begin(), kept.end());
    s.session_position = s.prefix_length + int32_t(s.history.size());
    install_block();
    ++s.relocation_count;
    return run_turn(engine, turn, max_tokens, tool_result, out, out_length);
  }

  // Rebuild: the static prefix is evaluated again, with the block's
  // positions counted into the fixed slots; the block, the kept
  // conversation and the turn are prefilled together by the turn. A cache
  // that cannot be mapped shows as a turn whose feed failed.
  s.relocation_count = 0;
  std::vector<int32_t> ids = block;
  ids.insert(ids.end(), kept.begin(), kept.end());
  ids.insert(ids.end(), turn.begin(), turn.end());
  bool ready = reset_sequence_state(engine, int32_t(context), int32_t(fixed));
  rebuild_head_probes(engine);
  if (ready && !s.prefix_ids.empty()) ready = evaluate_tokens(engine, s.prefix_ids, 0, nullptr, -1, nullptr);
  if (ready) save_prefix_snapshot(engine);
  s.session_position = s.prefix_length;
  s.history.clear();
  install_block();
  return run_turn(engine, ids, max_tokens, tool_result, out, out_length);
}

int32_t complete_checked(const char* input, int32_t max_tokens, char* out, int32_t out_length) {
  g_runtime.last_error.clear();
  EngineContext* engine = g_runtime.engine;
  if (engine == nullptr || !session_of(*engine).initialised) {
    set_last_error("varnel_init not called");
    write_not_initialised_result(out, out_length);
    return -1;
  }
  if (g_runtime.tool_result_expected && !is_single_json_value(input)) g_runtime.tool_result_expected = 0;
  const int64_t context = int64_t(engine->config.context_length);
  const int32_t budget = int32_t(std::clamp<int64_t>(max_tokens, 0, context));
  return complete_turn(*engine, input != nullptr ? input : "", budget, out, out_length);
}

}  // namespace

bool is_single_json_value(const char* input) {
  const std::string stripped = strip_json_blanks(input);
  return !stripped.empty() && parse_json_text(stripped).kind != kJsonInvalid;
}

int32_t complete_turn(EngineContext& engine, const std::string& input, int32_t max_tokens, char* out,
                      int32_t out_length) {
  SessionState& s = session_of(engine);
  const bool tool_result = g_runtime.tool_result_expected != 0;
  record_turn_input(s, input);
  if (!s.retrieval_enabled) return complete_plain_turn(engine, input, tool_result, max_tokens, out, out_length);
  return complete_retrieval_turn(engine, input, tool_result, max_tokens, out, out_length);
}

extern "C" int32_t varnel_complete(const char* input, int32_t max_tokens, char* out, uint64_t out_length) {
  const int32_t length = result_buffer_length(out_length);
  const char* message = "varnel_complete failed";
  try {
    return complete_checked(input, max_tokens, out, length);
  } catch (const std::bad_alloc&) {
    message = "varnel_complete: out of memory";
  } catch (...) {
  }
  set_last_error(message);
  write_error_result(out, length, message);
  // The turn stopped part way: the conversation starts again after the
  // static prefix, whose rows stay in their fixed slots.
  if (g_runtime.engine != nullptr) restart_conversation(*g_runtime.engine);
  return -1;
}
