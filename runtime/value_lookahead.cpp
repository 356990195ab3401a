#include "runtime/value_lookahead.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/model/vocabulary.h"
#include "runtime/json/json_text.h"
#include "runtime/sequence_state.h"
#include "runtime/session_state.h"
#include "runtime/text_functions.h"
#include "runtime/turn_decode_state.h"
#include "schema/call_acceptor.h"
#include "schema/candidate_token.h"
#include "schema/logit_shortlist.h"
#include "schema/schema_node.h"

namespace {

// Enum scoring: most values, tokens left, room past the position, ids of
// one value.
constexpr size_t kEnumMaxValues = 16;
constexpr int32_t kEnumMinTokensLeft = 13;
constexpr int32_t kEnumPositionMargin = 24;
constexpr size_t kEnumMaxIds = 20;
// Keys this long or longer are looked for in the squashed transcript;
// shorter ones only as whole words.
constexpr size_t kEnumSquashedKeyLength = 5;
// Candidates scoring at or below this take no part in the mass.
constexpr double kEnumMassFloor = -1e29;

// Lookahead: candidates, the first one's probability below which it runs,
// tokens left, room past the position, ids of one branch, and the penalty of
// a branch whose value is not finished.
constexpr size_t kLookaheadCandidates = 4;
constexpr double kLookaheadConfident = 0.95;
constexpr int32_t kLookaheadMinTokensLeft = 29;
constexpr int32_t kLookaheadPositionMargin = 32;
constexpr size_t kBranchMaxIds = 24;
constexpr double kIncompletePenalty = 2.0;

bool accepts_text(DecoderState& decoder, std::string_view text) {
  for (char c : text)
    if (!accept_call_char(decoder, uint8_t(c))) return false;
  return true;
}

// The ids of `logits` above -1e30, the control ids that never stand inside
// a value left out, handed out largest first and equal values by lower id:
// the order of taking the first largest value and striking it out again and
// again, at the cost of a heap.
struct RankedIds {
  const std::vector<float>* logits = nullptr;
  std::vector<int32_t> heap;

  bool lower(int32_t a, int32_t b) const {
    const float va = (*logits)[size_t(a)], vb = (*logits)[size_t(b)];
    return va < vb || (va == vb && a > b);
  }

  void start(const std::vector<float>& values) {
    logits = &values;
    heap.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      const int32_t id = int32_t(i);
      if (id == kTurnEndId || id == kReasoningOpenId || id == kReasoningCloseId || id == kCallsOpenId ||
          id == kCallsCloseId)
        continue;
      if (values[i] > kLogitNotComputed) heap.push_back(id);
    }
    std::make_heap(heap.begin(), heap.end(), [this](int32_t a, int32_t b) { return lower(a, b); });
  }

  // The next id, or -1 when none is left.
  int32_t next() {
    if (heap.empty()) return -1;
    std::pop_heap(heap.begin(), heap.end(), [this](int32_t a, int32_t b) { return lower(a, b); });
    const int32_t id = heap.back();
    heap.pop_back();
    return id;
  }
};

// The next id in rank order whose piece a copy of `decoder` accepts whole;
// `accepted` then holds that copy. -1 when no id is left.
int32_t next_accepted_id(RankedIds& ranked, const PieceTable& pieces, const DecoderState& decoder,
                         DecoderState& accepted) {
  for (int32_t id = ranked.next(); id >= 0; id = ranked.next()) {
    const std::string_view text = piece_bytes(pieces, id);
    if (text.empty()) continue;
    assign_decoder_state(accepted, decoder);
    if (accepts_text(accepted, text)) return id;
  }
  return -1;
}

int32_t tokens_left(const TurnDecodeState& state) { return state.max_tokens - state.decoded_count; }

bool has_room(const EngineContext& engine, int32_t margin) {
  return int64_t(engine.session->session_position) + margin < int64_t(engine.config.context_length);
}

// The next id of a value the loop commits, fed at the session's position.
bool commit_id(EngineContext& engine, TurnDecodeState& state, int32_t id, double probability) {
  SessionState& s = session_of(engine);
  if (!feed_turn_token(engine, state, id, s.session_position, nullptr, -1, state.logits)) return false;
  s.history.push_back(id);
  ++s.session_position;
  state.call_ids.push_back(id);
  state.call_step_probabilities.push_back(probability);
  ++state.decoded_count;
  return true;
}

struct EnumCandidate {
  std::vector<int32_t> ids;
  DecoderState decoder;  // the live decoder after the candidate's text
  double score = double(kLogitNotComputed);
};

// The sum of the log-probabilities of the candidate's ids, each read off
// the logits after the ids before it (the last id needs no feed, nor do the
// ids after one the model gives no chance). False when a feed failed.
bool score_candidate(EngineContext& engine, TurnDecodeState& state, EnumCandidate& candidate, int32_t position,
                     std::vector<float>& logits) {
  logits = state.logits;
  double score = 0.0;
  for (size_t k = 0; k < candidate.ids.size(); ++k) {
    score += std::log(token_probability(logits, candidate.ids[k]));
    // A candidate the model gives no chance can never be the best.
    if (k + 1 == candidate.ids.size() || std::isinf(score)) break;
    if (!feed_turn_token(engine, state, candidate.ids[k], position + int32_t(k), nullptr, -1, logits)) return false;
    mask_never_generated(logits);
  }
  candidate.score = score;
  return true;
}

// Extends a branch greedily under its decoder until its value is finished,
// it holds kBranchMaxIds ids or no admissible id is left; `logits` are
// those after the last id but one (the last is fed only when the branch
// grows on). False when a feed failed.
bool extend_branch(EngineContext& engine, TurnDecodeState& state, CallBeam& beam, int32_t position, RankedIds& ranked,
                   DecoderState& scratch) {
  const PieceTable& pieces = session_of(engine).piece_table;
  for (;;) {
    if (is_branch_complete(beam.decoder) || beam.ids.size() >= kBranchMaxIds) return true;
    // The logits after the last id, fed only now that the branch goes on.
    if (!feed_turn_token(engine, state, beam.ids.back(), position + int32_t(beam.ids.size()) - 1, nullptr, -1,
                         beam.logits))
      return false;
    mask_never_generated(beam.logits);
    ranked.start(beam.logits);
    const int32_t id = next_accepted_id(ranked, pieces, beam.decoder, scratch);
    if (id < 0) return true;
    std::swap(beam.decoder, scratch);
    const double p = token_probability(beam.logits, id);
    beam.ids.push_back(id);
    beam.probabilities.push_back(p);
    beam.log_prob_sum += std::log(p);
  }
}

double branch_score(const CallBeam& beam) {
  return beam.log_prob_sum / double(beam.ids.size()) - (is_branch_complete(beam.decoder) ? 0.0 : kIncompletePenalty);
}

}  // namespace

const SchemaNode* shared_value_node(const DecoderState& decoder) {
  if (decoder.live_paths.empty()) return nullptr;
  const SchemaNode* node = nullptr;
  for (const SchemaPath& path : decoder.live_paths) {
    if (path.empty()) return nullptr;
    if (&path == &decoder.live_paths.front())
      node = path.back().current;
    else if (path.back().current != node)
      return nullptr;
  }
  return node;
}

std::string spaced_text(const std::string& text) {
  std::string out = " ";
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out.push_back(c);
    else if (c >= 'A' && c <= 'Z')
      out.push_back(char(c - 'A' + 'a'));
    else if (out.back() != ' ')
      out.push_back(' ');
  }
  out.push_back(' ');
  return out;
}

bool is_value_mentioned(const std::string& value, const std::string& squashed_transcript,
                        const std::string& spaced_transcript) {
  const std::string key = squash_text(value);
  if (key.empty()) return false;
  if (key.size() >= kEnumSquashedKeyLength) return squashed_transcript.find(key) != std::string::npos;
  return spaced_transcript.find(" " + key + " ") != std::string::npos;
}

std::string enum_candidate_text(const std::string& value, bool strings, bool first_byte, const std::string& typed) {
  if (first_byte) return strings ? "\"" + escape_json_string(value) + "\"" : value;
  if (value.size() <= typed.size() || value.compare(0, typed.size(), typed) != 0) return std::string();
  const std::string rest = value.substr(typed.size());
  return strings ? escape_json_string(rest) : rest;
}

bool is_branch_complete(const DecoderState& d) {
  if (d.state == kCallArguments) return d.json.stack.size() == 1 && d.json.structural == kExpectCommaOrBrace;
  return d.state == kCallExpectCallClose || d.state == kCallExpectNext || d.state == kCallExpectNextCall ||
         d.state == kCallListClosed;
}

bool score_enum_values(EngineContext& engine, TurnDecodeState& state) {
  const DecoderState& d = state.decoder;
  const SchemaNode* node = shared_value_node(d);
  if (node == nullptr || node->kind != kSchemaEnum) return false;
  const bool strings = !node->enum_strings.empty();
  const std::vector<std::string>& values = strings ? node->enum_strings : node->enum_numbers;
  if (values.empty()) return false;

  // The moment: a value's first byte, or typing a plain string or a number.
  const int32_t mode = d.live_paths.front().back().mode;
  const bool first_byte = d.args_started && mode == kCheckNone && d.json.lexical == kLexBetween &&
                          d.json.structural == kExpectValue;
  const bool typing = mode == (strings ? kCheckString : kCheckNumber);
  if (!first_byte && !typing) return false;
  if (values.size() > kEnumMaxValues || tokens_left(state) < kEnumMinTokensLeft ||
      !has_room(engine, kEnumPositionMargin))
    return false;

  // The values the conversation names, as text the acceptor takes whole
  // and whose ids spell it exactly.
  SessionState& s = session_of(engine);
  const std::string squashed = squash_text(s.transcript);
  const std::string spaced = spaced_text(s.transcript);
  std::vector<EnumCandidate> candidates;
  for (const std::string& value : values) {
    if (!is_value_mentioned(value, squashed, spaced)) continue;
    const std::string text = enum_candidate_text(value, strings, first_byte, d.value_text);
    if (text.empty()) continue;
    EnumCandidate c;
    c.ids = encode_text(engine.vocab, text, false, false);
    if (c.ids.empty() || c.ids.size() > kEnumMaxIds || join_piece_texts(engine.vocab, c.ids) != text) continue;
    c.decoder = copy_decoder_state(d);
    if (!accepts_text(c.decoder, text)) continue;
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return false;

  const int32_t position = s.session_position;
  const DecodeSnapshot snapshot = snapshot_decode_state(engine);
  std::vector<float> logits;
  size_t best = candidates.size();
  for (size_t i = 0; i < candidates.size(); ++i) {
    restore_decode_state(engine, snapshot);
    if (!score_candidate(engine, state, candidates[i], position, logits)) return false;
    if (candidates[i].score > double(kLogitNotComputed) &&
        (best == candidates.size() || candidates[i].score > candidates[best].score))
      best = i;
  }
  restore_decode_state(engine, snapshot);
  if (best == candidates.size()) return false;

  double mass = 0.0;
  for (const EnumCandidate& c : candidates)
    if (c.score > kEnumMassFloor) mass += std::exp(c.score - candidates[best].score);
  EnumCandidate& chosen = candidates[best];
  const double first = mass > 0.0 ? 1.0 / mass : 1.0;
  for (size_t k = 0; k < chosen.ids.size(); ++k)
    if (!commit_id(engine, state, chosen.ids[k], k == 0 ? first : 1.0)) return false;
  move_assign_decoder_state(state.decoder, chosen.decoder);
  state.log_prob_sum += std::log(first);
  state.log_prob_count += int32_t(chosen.ids.size());
  return true;
}

bool look_ahead(EngineContext& engine, TurnDecodeState& state) {
  const DecoderState& d = state.decoder;
  if (!d.args_started || d.live_paths.empty() || d.live_paths.front().empty() ||
      d.live_paths.front().back().mode != kCheckNone || d.json.lexical != kLexBetween ||
      d.json.structural != kExpectValue)
    return false;
  if (tokens_left(state) < kLookaheadMinTokensLeft || !has_room(engine, kLookaheadPositionMargin)) return false;

  // Candidates: the best first ids the acceptor takes.
  SessionState& s = session_of(engine);
  thread_local RankedIds ranked;
  thread_local DecoderState scratch;
  std::vector<CallBeam> beams;
  ranked.start(state.logits);
  while (beams.size() < kLookaheadCandidates) {
    const int32_t id = next_accepted_id(ranked, s.piece_table, d, scratch);
    if (id < 0) break;
    CallBeam beam;
    beam.ids.push_back(id);
    beam.probabilities.push_back(token_probability(state.logits, id));
    beam.log_prob_sum = std::log(beam.probabilities[0]);
    beam.decoder = copy_decoder_state(scratch);
    beams.push_back(std::move(beam));
  }
  if (beams.size() < 2) return false;
  const SchemaNode* node = shared_value_node(d);
  if (beams[0].probabilities[0] >= kLookaheadConfident && !(node != nullptr && node->grounded)) return false;

  const int32_t position = s.session_position;
  const DecodeSnapshot snapshot = snapshot_decode_state(engine);
  size_t best = beams.size();
  double best_score = 0.0;
  for (size_t i = 0; i < beams.size(); ++i) {
    restore_decode_state(engine, snapshot);
    if (!extend_branch(engine, state, beams[i], position, ranked, scratch)) return false;
    const double score = branch_score(beams[i]);
    if (score > double(kLogitNotComputed) && (best == beams.size() || score > best_score)) {
      best = i;
      best_score = score;
    }
  }
  restore_decode_state(engine, snapshot);
  if (best == beams.size()) return false;

  CallBeam& chosen = beams[best];
  for (size_t k = 0; k < chosen.ids.size(); ++k) {
    if (!commit_id(engine, state, chosen.ids[k], chosen.probabilities[k])) return false;
    state.log_prob_sum += std::log(chosen.probabilities[k]);
    ++state.log_prob_count;
  }
  move_assign_decoder_state(state.decoder, chosen.decoder);
  return true;
}
