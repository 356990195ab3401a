#include "runtime/turn_decode_state.h"

#include <cmath>

#include "engine/forward.h"
#include "engine/model/vocabulary.h"

void set_gate_outcome(TurnDecodeState& state, bool consulted, int32_t decision, double probability) {
  state.gate_consulted = consulted;
  state.gate_decision = decision;
  state.gate_probability = probability;
  state.empty_list_mode = consulted && decision == 1;
  state.text_mode = consulted && decision == 2;
  state.start_rules = !(consulted && decision == 2);
}

void decide_gate(TurnDecodeState& state, const std::vector<float>& p, const std::vector<float>& t) {
  if (p.size() != 3 || t.size() != 3) {
    set_gate_outcome(state, false, 0, 1.0);
    return;
  }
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
  double sum = 0.0;
  for (float v : logits)
    if (v > kLogitNotComputed) sum += std::exp(double(v) - lt);
  return sum > 0.0 ? 1.0 / sum : 1.0;
}

void mask_never_generated(std::vector<float>& logits) {
  for (int32_t id : {kTurnStartId, kToolsOpenId, kToolsCloseId, kToolResultOpenId, kToolResultCloseId})
    if (size_t(id) < logits.size()) logits[size_t(id)] = kLogitNotComputed;
}
