/*
 * Turns the gate's probabilities into the modes a turn starts in, and feeds ids to the engine
 * while keeping the session in step with it. A single id takes the same path as a list: on success
 * the logits go to the seam's hook, on failure they are emptied and the session is cut back to the
 * ids the engine holds.
 */
#include "runtime/turn_decode_state.h"

#include <algorithm>
#include <cmath>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/model/vocabulary.h"
#include "runtime/sequence_state.h"
#include "runtime/session_state.h"

void set_gate_outcome(TurnDecodeState& state, bool consulted, int32_t decision, double probability) {
  state.gate_consulted = consulted;
  state.gate_decision = decision;
  state.gate_probability = probability;
  state.empty_list_mode = consulted && decision == 1;
  state.text_mode = consulted && decision == 2;
  // Only a consulted decision 2 turns the start rules off; decision 1 keeps them, and an
  // unconsulted gate leaves both modes off.
  state.start_rules = !(consulted && decision == 2);
}

void decide_gate(TurnDecodeState& state, const std::vector<float>& p, const std::vector<float>& t) {
  if (p.size() != 3 || t.size() != 3) {
    set_gate_outcome(state, false, 0, 1.0);
    return;
  }
  // Decision 1 is tested first and wins when both tests pass. With t = (0.6, 0.2, 0.5), p = (0.3,
  // 0.65, 0.05) passes by 0.65 and a lead of 0.35, while p = (0.3, 0.2, 0.5) falls through to
  // decision 2.
  if (p[1] >= t[0] && p[1] - p[0] >= t[1])
    set_gate_outcome(state, true, 1, p[1]);
  else if (p[2] >= t[2])
    set_gate_outcome(state, true, 2, p[2]);
  else
    set_gate_outcome(state, true, 0, p[0]);
}

double token_probability(const std::vector<float>& logits, int32_t token) {
  if (token < 0 || size_t(token) >= logits.size()) return 1.0;
  const double lt = logits[size_t(token)];
  // Softmax with exp(lt) divided out, so large logits do not overflow: two logits of 1000 give 1 /
  // (1 + 1) = 0.5.
  double sum = 0.0;
  for (float v : logits)
    if (v > kLogitNotComputed) sum += std::exp(double(v) - lt);
  return sum > 0.0 ? 1.0 / sum : 1.0;
}

void mask_never_generated(std::vector<float>& logits) {
  for (int32_t id : {kTurnStartId, kToolsOpenId, kToolsCloseId, kToolResultOpenId, kToolResultCloseId})
    if (size_t(id) < logits.size()) logits[size_t(id)] = kLogitNotComputed;
}

namespace {

// After a failed feed the session ends where the fed ids do, so that the
// next feed starts from a position the engine has.
void cut_session_to_fed_ids(EngineContext& engine) {
  SessionState& s = session_of(engine);
  // With a prefix of 100, 130 cached ids and a history of 40, fed is 30: the history shrinks to 30
  // and the position becomes 130.
  const int64_t fed = int64_t(engine.cached_ids.size()) - s.prefix_length;
  if (int64_t(s.history.size()) > fed) s.history.resize(size_t(std::max<int64_t>(fed, 0)));
  s.block_length = std::min(s.block_length, int32_t(s.history.size()));
  s.session_position = s.prefix_length + int32_t(s.history.size());
}

}  // namespace

void pass_logits_to_seam(const EngineContext& engine, const TurnDecodeState& state, std::vector<float>& logits) {
  if (state.seam != nullptr && state.seam->logits != nullptr && !logits.empty())
    state.seam->logits(state.seam->context, engine, logits);
}

bool feed_turn_tokens(EngineContext& engine, TurnDecodeState& state, const std::vector<int32_t>& ids,
                      int32_t position, const int32_t* listed, int32_t count, std::vector<float>& logits) {
  if (!evaluate_tokens(engine, ids, position, listed, count, &logits)) {
    state.feed_failed = true;
    logits.clear();
    cut_session_to_fed_ids(engine);
    return false;
  }
  pass_logits_to_seam(engine, state, logits);
  return true;
}

bool feed_turn_token(EngineContext& engine, TurnDecodeState& state, int32_t id, int32_t position,
                     const int32_t* listed, int32_t count, std::vector<float>& logits) {
  // Kept per thread so that feeding token by token does not allocate a vector each time.
  thread_local std::vector<int32_t> one(1);
  one.assign(1, id);
  return feed_turn_tokens(engine, state, one, position, listed, count, logits);
}
