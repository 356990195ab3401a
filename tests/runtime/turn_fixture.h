// Turns for the turn tests: a session set up through varnel_load and
// varnel_init, the ids of a user turn built the way the turn preparation
// builds them, and a scripted model for the turn's seam that makes the
// decoder write a given id sequence (or meet given logits) while every
// forward pass still runs.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/model/vocabulary.h"
#include "runtime/globals.h"
#include "runtime/json/json_value.h"
#include "runtime/prompt_text.h"
#include "runtime/session_state.h"
#include "runtime/turn_decoding.h"
#include "runtime/varnel.h"
#include "tools/modelwriter/model_writer.h"

// Loads a writer model and sets a session up on it; null when either fails.
// One thread by default: the tests run side by side, and idle pool workers
// spin.
inline EngineContext* set_up_session(const ModelWriterConfig& config, const std::string& facts,
                                     const std::string& tools, int32_t threads = 1) {
  destroy_engine(g_runtime.engine);
  g_runtime.engine = nullptr;
  const std::vector<uint8_t> image = write_model(config);
  g_runtime.thread_count = threads;
  const int32_t loaded = varnel_load(image.data(), image.size());
  g_runtime.thread_count = 0;
  if (loaded != 0) return nullptr;
  if (varnel_init(facts.c_str(), tools.c_str(), nullptr) < 0) return nullptr;
  return g_runtime.engine;
}

inline void drop_session() {
  destroy_engine(g_runtime.engine);
  g_runtime.engine = nullptr;
  g_runtime.forced = 0;
  g_runtime.fail_input_overflow = 0;
  g_runtime.tool_result_expected = 0;
}

// Records a user input as the turn preparation does (transcript and latest
// input) and returns the turn's ids.
inline std::vector<int32_t> user_turn_ids(EngineContext& engine, const std::string& input) {
  SessionState& s = session_of(engine);
  s.transcript += "\n" + input;
  s.latest_input = input;
  std::vector<PromptPiece> pieces = {text_piece("\n")};
  if (!s.first_turn) {
    pieces.push_back(control_piece(kTurnStartId));
    pieces.push_back(text_piece("user\n"));
  }
  pieces.push_back(text_piece(input));
  pieces.push_back(control_piece(kTurnEndId));
  pieces.push_back(text_piece("\n"));
  pieces.push_back(control_piece(kTurnStartId));
  pieces.push_back(text_piece("assistant\n"));
  s.first_turn = 0;
  return encode_prompt(engine.vocab, pieces, false);
}

// The id of one byte: its single-character piece, else its byte piece.
inline int32_t byte_id(const Vocabulary& v, char c) {
  const std::string stored = c == ' ' ? std::string("\xE2\x96\x81") : std::string(1, c);
  const int32_t id = piece_to_id(v, stored.data(), stored.size());
  return id >= 0 ? id : v.byte_to_id[uint8_t(c)];
}

// One id per byte of the text.
inline std::vector<int32_t> byte_ids(const Vocabulary& v, const std::string& text) {
  std::vector<int32_t> ids;
  for (char c : text) ids.push_back(byte_id(v, c));
  return ids;
}

inline void append_ids(std::vector<int32_t>& to, const std::vector<int32_t>& ids) {
  to.insert(to.end(), ids.begin(), ids.end());
}

// What the decoder writes for a turn with a reasoning block and a call
// list: 6, the reasoning, 7, the newline, 10, the list, 11 and the end.
inline std::vector<int32_t> call_turn_script(const Vocabulary& v, const std::string& reasoning,
                                             const std::vector<int32_t>& list_ids) {
  std::vector<int32_t> script = {kReasoningOpenId};
  append_ids(script, byte_ids(v, reasoning));
  script.push_back(kReasoningCloseId);
  script.push_back(byte_id(v, '\n'));
  script.push_back(kCallsOpenId);
  append_ids(script, list_ids);
  script.push_back(kCallsCloseId);
  script.push_back(kTurnEndId);
  return script;
}

// A model for the turn's seam. The logits after the id at position p
// favour script[p + 1 - start], where `start` is the position of the first
// decoded id (taken at the first callback, the prefill's, unless set):
// every entry is -1e30 but that one and 11, which stays a last resort that
// only a closed list accepts. `extra` adds logits by script index; the gate
// and verifier figures replace the heads' when set. The logits each
// callback was handed (the engine's) and the fed length are kept in `seen`,
// and with `keep_histories` the session's history in `histories`.
struct ScriptedModel {
  static constexpr size_t kUnset = ~size_t(0);
  std::vector<int32_t> script;
  size_t start = kUnset;
  float script_logit = 10.0f;
  std::map<size_t, std::vector<std::pair<int32_t, float>>> extra;
  std::vector<float> gate;
  double verifier = -2.0;  // below -1: the head's own figure
  std::vector<std::pair<size_t, std::vector<float>>> seen;
  bool keep_histories = false;
  std::vector<std::vector<int32_t>> histories;

  TurnModelSeam seam() {
    TurnModelSeam s;
    s.context = this;
    s.logits = [](void* c, const EngineContext& e, std::vector<float>& logits) {
      ScriptedModel& m = *static_cast<ScriptedModel*>(c);
      m.seen.emplace_back(e.cached_ids.size(), logits);
      if (m.keep_histories) m.histories.push_back(e.session->history);
      if (m.start == kUnset) m.start = e.cached_ids.size();
      std::fill(logits.begin(), logits.end(), kLogitNotComputed);
      if (logits.size() > size_t(kCallsCloseId)) logits[kCallsCloseId] = -5.0f;
      const size_t k = e.cached_ids.size() - m.start;
      if (k < m.script.size() && size_t(m.script[k]) < logits.size()) logits[size_t(m.script[k])] = m.script_logit;
      const auto it = m.extra.find(k);
      if (it != m.extra.end())
        for (const auto& [id, value] : it->second) logits[size_t(id)] = value;
    };
    s.gate = [](void* c, std::vector<float>& p) {
      ScriptedModel& m = *static_cast<ScriptedModel*>(c);
      if (!m.gate.empty()) p = m.gate;
    };
    s.verifier = [](void* c, double& v) {
      ScriptedModel& m = *static_cast<ScriptedModel*>(c);
      if (m.verifier >= -1.0) v = m.verifier;
    };
    return s;
  }
};

// Runs one user turn with `model` (null: the model's own outputs) and
// returns the result JSON; `decoded` receives run_turn's value and
// `turn_ids` the turn's ids.
inline std::string run_user_turn(EngineContext& engine, const std::string& input, int32_t max_tokens,
                                 ScriptedModel* model = nullptr, int32_t* decoded = nullptr,
                                 std::vector<int32_t>* turn_ids = nullptr) {
  std::vector<int32_t> ids = user_turn_ids(engine, input);
  if (turn_ids != nullptr) *turn_ids = ids;
  TurnModelSeam seam;
  if (model != nullptr) seam = model->seam();
  std::vector<char> out(1 << 16, '\x7f');
  const int32_t r = run_turn(engine, ids, max_tokens, false, out.data(), int32_t(out.size()),
                             model != nullptr ? &seam : nullptr);
  if (decoded != nullptr) *decoded = r;
  return std::string(out.data());
}

// The result without its speed and memory figures, which vary from run to
// run.
inline std::string without_rates(const std::string& result) {
  std::string out = result;
  for (const char* key : {"\"prefill_tps\":", "\"decode_tps\":", "\"peak_ram_mb\":"}) {
    const size_t at = out.find(key);
    if (at == std::string::npos) continue;
    size_t end = at + std::strlen(key);
    while (end < out.size() && out[end] != ',' && out[end] != '}') ++end;
    out.replace(at + std::strlen(key), end - at - std::strlen(key), "#");
  }
  return out;
}

// A member of the result JSON as compact text ("<absent>" when there is
// none; figures as written).
inline std::string member_text(const std::string& result, const std::string& key) {
  const JsonValue value = parse_json_text(result);
  const JsonMember* m = value.kind == kJsonObject ? find_json_member(value, key) : nullptr;
  if (m == nullptr) return "<absent>";
  std::string out;
  write_json(out, m->value);
  return out;
}
