#include "runtime/turn_decoding.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/model/vocabulary.h"
#include "runtime/classifier_heads.h"
#include "runtime/globals.h"
#include "runtime/sequence_state.h"
#include "runtime/session_state.h"
#include "runtime/text_functions.h"
#include "runtime/trigger_patterns.h"
#include "runtime/turn_result.h"
#include "runtime/value_lookahead.h"
#include "schema/call_acceptor.h"
#include "schema/candidate_token.h"
#include "schema/logit_shortlist.h"

namespace {

// A reasoning block is closed when no more than this many steps remain.
constexpr int32_t kReasoningCloseSteps = 32;
// The call list is closed when no more than this many steps remain.
constexpr int32_t kCallListCloseSteps = 4;
// Repetitions of periods 1 to 4 are cut after this many periods.
constexpr int32_t kRepetitionPeriods = 6;
constexpr int32_t kLongestRepetitionPeriod = 4;

void strike(std::vector<float>& logits, int32_t id) {
  if (id >= 0 && size_t(id) < logits.size()) logits[size_t(id)] = kLogitNotComputed;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) * 1e-9;
}

// The call gate's three probabilities, off the session's probe when it has
// seen the whole sequence, else from a side pass over it.
std::vector<float> gate_probabilities(EngineContext& engine, const std::vector<int32_t>& turn_ids) {
  const SessionState& s = session_of(engine);
  std::vector<float> p;
  if (engine.gate_probe && engine.probe_recording && engine.recorded_position != 0) {
    p = evaluate_head(engine, *engine.gate_probe, engine.gate_head);
    if (!p.empty()) softmax_in_place(p);
  }
  if (p.empty()) {
    std::vector<int32_t> ids = s.prefix_ids;
    ids.insert(ids.end(), s.history.begin(), s.history.end());
    ids.insert(ids.end(), turn_ids.begin(), turn_ids.end());
    p = compute_gate_probabilities(engine, ids, s.prefix_length + s.block_length);
  }
  return p;
}

// Asks the call gate how to answer, on a turn that is not a tool-result
// turn, has tools and runs without --forced; a text reply needs every
// logit of the prefill's last position.
void consult_gate(EngineContext& engine, TurnDecodeState& state, const std::vector<int32_t>& turn_ids,
                  bool tool_result_turn) {
  const SessionState& s = session_of(engine);
  if (g_runtime.forced || tool_result_turn || s.validators.empty() || !head_present(engine.gate_head)) {
    set_gate_outcome(state, false, 0, 1.0);
    return;
  }
  std::vector<float> p = gate_probabilities(engine, turn_ids);
  if (state.seam != nullptr && state.seam->gate != nullptr) state.seam->gate(state.seam->context, p);
  decide_gate(state, p, read_gate_thresholds(engine));
  if (state.text_mode) {
    state.logits = compute_full_logits(engine);
    pass_logits_to_seam(engine, state, state.logits);
  }
}

// A fresh call acceptor for the list the model opens.
void start_call_list(TurnDecodeState& state, SessionState& s, bool tool_result_turn) {
  DecoderState fresh;
  fresh.tools = &s.validators;
  fresh.transcript = s.grounding_checks ? &s.transcript : nullptr;
  fresh.no_empty_list = tool_result_turn ? 1 : 0;
  if (!state.allowed_names.empty()) {
    fresh.allowed_names = state.allowed_names;
    fresh.no_empty_list = 1;
  }
  move_assign_decoder_state(state.decoder, fresh);
}

// The general choice inside the call list: the most probable candidate
// whose piece the acceptor takes, with its probability renormalised over
// the accepted candidates examined; the end of the turn when none is left.
int32_t choose_call_token(EngineContext& engine, TurnDecodeState& state, double& probability) {
  SessionState& s = session_of(engine);
  DecoderState& decoder = state.decoder;
  const std::vector<float>& logits = state.logits;

  // Closing for want of budget.
  if (state.max_tokens - state.steps <= kCallListCloseSteps) {
    if (decoder.state == kCallListClosed) {
      probability = 1.0;
      return kCallsCloseId;
    }
    if (state.close_bracket_id >= 0) {
      thread_local DecoderState closed;
      assign_decoder_state(closed, decoder);
      if (accept_call_char(closed, uint8_t(']')) && closed.state == kCallListClosed) {
        std::swap(decoder, closed);
        probability = 1.0;
        return state.close_bracket_id;
      }
    }
  }

  thread_local std::vector<float> copy;
  copy = logits;
  for (int32_t id : {kReasoningOpenId, kReasoningCloseId, kCallsOpenId, kTurnEndId}) strike(copy, id);
  ban_repetition(state.call_ids, copy);
  if (g_runtime.forced && decoder.done_calls.empty() &&
      (decoder.state == kCallExpectListOpen || decoder.state == kCallExpectCallOrEnd))
    for (int32_t id : state.close_piece_ids) strike(copy, id);

  LogitDistribution distribution{&logits, double(kLogitNotComputed), 0.0};
  for (float v : logits) distribution.max_logit = std::max(distribution.max_logit, double(v));
  for (float v : logits)
    if (v > kLogitNotComputed) distribution.normaliser += std::exp(double(v) - distribution.max_logit);

  int32_t chosen = -1;
  double examined = 0.0, valid = 0.0;
  int32_t extra = 0;
  uint8_t stop = 0;
  thread_local DecoderState chosen_decoder;
  thread_local CandidateStepCache step_cache;
  thread_local std::vector<int32_t> order;
  CandidateScan scan{&chosen,  &examined, &extra,          &stop,          &distribution, &decoder,
                     &valid,   &copy,     &s.piece_table, &chosen_decoder, &step_cache};
  offer_candidates_by_logit(scan, order);

  if (chosen < 0) return kTurnEndId;
  if (chosen != kCallsCloseId) std::swap(decoder, chosen_decoder);
  probability = std::exp(double(logits[size_t(chosen)]) - distribution.max_logit) /
                (distribution.normaliser * (valid > 0.0 ? valid : 1.0));
  return chosen;
}

// The ids whose logits the next step inside the call list needs; false when
// it needs all of them.
bool call_list_shortlist(EngineContext& engine, const DecoderState& decoder, std::vector<int32_t>& ids) {
  AdmissibleFirstBytes bytes;
  fill_admissible_first_bytes(decoder, bytes);
  return build_logit_shortlist(session_of(engine).piece_table, bytes, engine.config.vocab_size, ids);
}

// The token of a step outside the call list.
int32_t choose_outside(const TurnDecodeState& state, bool tool_result_turn) {
  if (!tool_result_turn && !state.finished && !state.in_reasoning && state.text_ids.empty() && state.start_rules) {
    if (state.empty_list_mode) return kCallsOpenId;
    if (state.decoded_count == 0) return kReasoningOpenId;
    if (state.last_token == kReasoningCloseId && state.newline_id >= 0) return state.newline_id;
    return kCallsOpenId;
  }
  if (state.in_reasoning && state.max_tokens - state.steps <= kReasoningCloseSteps) return kReasoningCloseId;
  return choose_outside_call_list(state, state.logits);
}

// What a committed token does to the turn's modes and lists.
void record_token(EngineContext& engine, TurnDecodeState& state, int32_t token, double probability,
                  bool tool_result_turn) {
  switch (token) {
    case kReasoningOpenId: state.in_reasoning = true; break;
    case kReasoningCloseId: state.in_reasoning = false; break;
    case kCallsOpenId:
      start_call_list(state, session_of(engine), tool_result_turn);
      state.in_call_list = true;
      break;
    case kCallsCloseId:
      state.in_call_list = false;
      state.finished = true;
      break;
    default:
      if (token == state.newline_id && state.last_token == kReasoningCloseId) break;
      if (state.in_reasoning) {
        state.reasoning_ids.push_back(token);
      } else if (state.in_call_list) {
        state.call_ids.push_back(token);
        state.call_step_probabilities.push_back(probability);
      } else {
        state.text_ids.push_back(token);
      }
      state.log_prob_sum += std::log(probability);
      ++state.log_prob_count;
  }
  ++state.decoded_count;
}

// Feeds a committed token at the session's position: no logits after the
// end of the output or of the list, the shortlist inside the list, all of
// them elsewhere.
bool feed_decoded_token(EngineContext& engine, TurnDecodeState& state, int32_t token, bool output_ends) {
  SessionState& s = session_of(engine);
  // Committed values feed several ids in one step, so the room made for the
  // budget can run out before the steps do. The trim then makes room for
  // every step left, or each of them would cut and re-feed the conversation.
  const bool full = int64_t(s.session_position) + 1 > int64_t(engine.config.context_length);
  if (!make_room_in_context(engine, full ? std::max(state.max_tokens - state.steps, 1) : 1)) {
    state.feed_failed = true;
    return false;
  }
  thread_local std::vector<int32_t> shortlist;
  const int32_t* listed = nullptr;
  int32_t count = -1;
  if (output_ends || state.finished) {
    count = 0;
  } else if (state.in_call_list && call_list_shortlist(engine, state.decoder, shortlist)) {
    listed = shortlist.data();
    count = int32_t(shortlist.size());
  }
  if (!feed_turn_token(engine, state, token, s.session_position, listed, count, state.logits)) return false;
  s.history.push_back(token);
  ++s.session_position;
  return true;
}

void decode_turn(EngineContext& engine, TurnDecodeState& state, bool tool_result_turn) {
  const int32_t end_id = int32_t(engine.vocab.end_id);
  while (state.steps < state.max_tokens && !state.feed_failed) {
    mask_never_generated(state.logits);
    int32_t forced_id = -1;
    if (state.empty_list_mode && state.in_call_list && size_t(state.empty_list_index) < state.empty_list_ids.size()) {
      forced_id = state.empty_list_ids[size_t(state.empty_list_index)];
      std::fill(state.logits.begin(), state.logits.end(), kLogitNotComputed);
      if (forced_id >= 0 && size_t(forced_id) < state.logits.size()) state.logits[size_t(forced_id)] = 0.0f;
    }

    double probability = std::nan("");
    int32_t token;
    if (state.finished) {
      token = kTurnEndId;
      probability = 1.0;
    } else if (state.in_call_list) {
      if (state.decoder.state == kCallArguments &&
          (score_enum_values(engine, state) || (!state.feed_failed && state.decoder.state == kCallArguments &&
                                                look_ahead(engine, state)))) {
        // A whole value was committed: one step, however many ids.
        ++state.steps;
        state.in_call_list = true;
        state.finished = false;
        continue;
      }
      if (state.feed_failed) break;
      token = choose_call_token(engine, state, probability);
    } else {
      token = choose_outside(state, tool_result_turn);
    }

    if (forced_id >= 0 && token == forced_id) {
      ++state.empty_list_index;
      probability = state.gate_probability;
    } else if (std::isnan(probability)) {
      probability = token_probability(state.logits, token);
    }
    const bool output_ends = token == kTurnEndId || token == end_id;
    if (!output_ends) record_token(engine, state, token, probability, tool_result_turn);
    if (!feed_decoded_token(engine, state, token, output_ends) || output_ends) break;
    ++state.steps;
    state.last_token = token;
  }
}

}  // namespace

std::vector<std::string> matched_trigger_tools(const std::vector<TriggerSet>& sets, const std::string& input,
                                               const std::vector<CompiledTool>& tools) {
  std::vector<std::string> kept;
  if (sets.empty() || input.empty() || detect_negation(input)) return kept;
  for (std::string& name : match_trigger_sets(sets, input)) {
    // A tool of the session that this turn's tools block left out cannot be
    // named; restricting the list to it would leave no call to make.
    const bool compiled = std::any_of(tools.begin(), tools.end(), [&](const CompiledTool& t) { return t.name == name; });
    if (compiled) kept.push_back(std::move(name));
  }
  return kept;
}

std::vector<int32_t> list_close_pieces(const PieceTable& pieces) {
  std::vector<int32_t> ids;
  for (size_t id = 0; id < pieces.entries.size(); ++id) {
    const std::string_view text = piece_bytes(pieces, int32_t(id));
    const size_t close = text.find(']');
    if (close != std::string_view::npos && text.substr(0, close).find('{') == std::string_view::npos)
      ids.push_back(int32_t(id));
  }
  return ids;
}

int32_t single_piece_id(const EngineContext& engine, const std::string& text) {
  const std::vector<int32_t> ids = encode_text(engine.vocab, text, false);
  if (ids.size() != 1 || piece_text(engine.vocab, ids[0]) != text) return -1;
  return ids[0];
}

int32_t choose_outside_call_list(const TurnDecodeState& state, const std::vector<float>& logits) {
  auto struck = [&state](int32_t id) {
    if (state.in_reasoning) return id == kReasoningOpenId || id == kCallsOpenId || id == kCallsCloseId;
    return id == kReasoningCloseId || id == kCallsCloseId || (id == kReasoningOpenId && state.decoded_count >= 1) ||
           (id == kCallsOpenId && (!state.text_ids.empty() || state.text_mode));
  };
  int32_t best = 0;
  float best_value = 0.0f;
  for (size_t i = 0; i < logits.size(); ++i) {
    const float v = struck(int32_t(i)) ? kLogitNotComputed : logits[i];
    if (i == 0 || v > best_value) {
      best = int32_t(i);
      best_value = v;
    }
  }
  return best;
}

void ban_repetition(const std::vector<int32_t>& call_ids, std::vector<float>& logits) {
  const size_t n = call_ids.size();
  for (size_t p = 1; p <= size_t(kLongestRepetitionPeriod); ++p) {
    const size_t span = size_t(kRepetitionPeriods) * p;
    if (n < span) continue;
    bool repeats = true;
    for (size_t i = n - span + p; i < n && repeats; ++i) repeats = call_ids[i] == call_ids[i - p];
    if (repeats) strike(logits, call_ids[n - p]);
  }
}

int32_t run_turn(EngineContext& engine, std::vector<int32_t>& turn_ids, int32_t max_tokens, bool tool_result_turn,
                 char* out, int32_t out_length, const TurnModelSeam* seam) {
  SessionState& s = session_of(engine);
  TurnDecodeState state;
  state.seam = seam;

  // Fitting the turn: it keeps every id as long as it fits behind the
  // static prefix and a tools block already in the history; the budget
  // takes what is left.
  const int64_t fixed = int64_t(s.prefix_length) + std::clamp<int64_t>(s.block_length, 0, int64_t(s.history.size()));
  const int64_t space = int64_t(engine.config.context_length) - fixed;
  const int32_t available = int32_t(std::max<int64_t>(1, space));
  if (turn_ids.size() > size_t(available)) {
    if (g_runtime.fail_input_overflow) {
      write_context_overflow_result(out, out_length, int32_t(turn_ids.size()), available);
      return -1;
    }
    turn_ids.erase(turn_ids.begin(), turn_ids.end() - available);
  }
  const int32_t turn_count = int32_t(turn_ids.size());
  state.max_tokens = int32_t(std::clamp<int64_t>(space - turn_count, 0, std::max(max_tokens, 0)));

  const auto prefill_start = std::chrono::steady_clock::now();
  // Room for the whole turn, its output included, so that decoding does not
  // trim the conversation again at every token.
  if (!make_room_in_context(engine, turn_count + state.max_tokens)) state.feed_failed = true;
  const bool has_tools = !s.validators.empty();
  static const int32_t kPrefillListed[2] = {kReasoningOpenId, kCallsOpenId};
  const int32_t* listed = has_tools && !tool_result_turn ? kPrefillListed : nullptr;
  const int32_t count = !has_tools ? 0 : tool_result_turn ? -1 : 2;
  if (!state.feed_failed &&
      feed_turn_tokens(engine, state, turn_ids, s.session_position, listed, count, state.logits)) {
    consult_gate(engine, state, turn_ids, tool_result_turn);
    s.session_position += turn_count;
    s.history.insert(s.history.end(), turn_ids.begin(), turn_ids.end());
  }
  state.prefill_seconds = seconds_since(prefill_start);

  if (!has_tools) {
    std::vector<int32_t> answer = {kCallsOpenId};
    const std::vector<int32_t> empty_list = encode_text(engine.vocab, "[]", false);
    answer.insert(answer.end(), empty_list.begin(), empty_list.end());
    answer.push_back(kCallsCloseId);
    answer.push_back(kTurnEndId);
    if (!state.feed_failed && make_room_in_context(engine, int32_t(answer.size())) &&
        feed_turn_tokens(engine, state, answer, s.session_position, nullptr, 0, state.logits)) {
      s.history.insert(s.history.end(), answer.begin(), answer.end());
      s.session_position += int32_t(answer.size());
    }
    g_runtime.tool_result_expected = 0;
    write_no_tools_result(out, out_length, state.prefill_seconds > 0.0 ? turn_count / state.prefill_seconds : 0.0);
    return 0;
  }

  state.newline_id = single_piece_id(engine, "\n");
  if (!tool_result_turn) state.allowed_names = matched_trigger_tools(s.trigger_sets, s.latest_input, s.validators);
  // Matched triggers ask for a call of their tools: they prevail over a
  // gate that chose the empty list, which the restricted list cannot hold.
  if (!state.allowed_names.empty()) state.empty_list_mode = false;
  start_call_list(state, s, tool_result_turn);
  state.decode_start = std::chrono::steady_clock::now();
  if (g_runtime.forced) state.close_piece_ids = list_close_pieces(s.piece_table);
  state.empty_list_ids = encode_text(engine.vocab, "[]", false);
  state.close_bracket_id = single_piece_id(engine, "]");

  decode_turn(engine, state, tool_result_turn);
  return report_turn(engine, state, turn_count, tool_result_turn, out, out_length);
}
