// One turn's whole decoding state, shared by the decoding loop, the value
// stage and the result stage: the call gate's outcome and the modes it
// sets, the counters, the decoded ids by kind, the probabilities the
// confidence is computed from, the call acceptor's state and the next
// logits. Created fresh when a turn starts and dropped after its result is
// written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "schema/decoder_state.h"

struct EngineContext;

// Where a test puts outputs of its own in place of the model's during a
// turn, so that the turn's decision rules meet exact inputs. Every forward
// pass still runs, so the session advances as it does without the seam;
// each hook that is set then replaces what the engine computed. Production
// turns run without one.
struct TurnModelSeam {
  void* context = nullptr;
  // The logits of every feed of the turn that asked for any: the prefill,
  // each decoding step, each speculative and committed value step, and a
  // text reply's full logits. `engine.cached_ids` holds the ids fed so far.
  void (*logits)(void* context, const EngineContext& engine, std::vector<float>& logits) = nullptr;
  // The call gate's three probabilities.
  void (*gate)(void* context, std::vector<float>& probabilities) = nullptr;
  // The verifier's probability (-1: none).
  void (*verifier)(void* context, double& probability) = nullptr;
};

struct TurnDecodeState {
  // The call gate: decision 0 make calls, 1 answer with the empty list,
  // 2 reply in text (0 when not consulted).
  bool gate_consulted = false;
  int32_t gate_decision = 0;
  double gate_probability = 1.0;
  // Modes derived once from the gate (set_gate_outcome).
  bool empty_list_mode = false;
  bool text_mode = false;
  bool start_rules = true;

  bool in_reasoning = false;
  bool in_call_list = false;
  bool finished = false;

  int32_t steps = 0;          // loop steps done
  int32_t decoded_count = 0;  // tokens decoded: what the turn returns
  int32_t last_token = -1;

  // Decoded ids inside a reasoning block, inside the call list, and
  // elsewhere; the control pieces 6, 7, 10, 11, the turn end and the newline
  // after a closed reasoning block go into none of them.
  std::vector<int32_t> reasoning_ids;
  std::vector<int32_t> call_ids;
  std::vector<int32_t> text_ids;
  std::vector<double> call_step_probabilities;  // one per call id

  double log_prob_sum = 0.0;
  int32_t log_prob_count = 0;

  DecoderState decoder;
  std::vector<std::string> allowed_names;  // tools whose trigger patterns matched

  std::vector<float> logits;  // the next token's logits

  int32_t newline_id = -1;        // the one id of "\n", or -1
  int32_t close_bracket_id = -1;  // the one id of "]", or -1
  std::vector<int32_t> empty_list_ids;  // the ids of "[]"
  int32_t empty_list_index = 0;         // how many of them were forced so far
  std::vector<int32_t> close_piece_ids;  // with --forced: pieces that could close the list

  double prefill_seconds = 0.0;
  std::chrono::steady_clock::time_point decode_start{};

  int32_t max_tokens = 0;  // the turn's decode budget, after it was fitted to the context
  // A feed could not map the key/value cache: decoding stopped there.
  bool feed_failed = false;
  const TurnModelSeam* seam = nullptr;  // tests only
};

// Records the gate's outcome and derives the three modes from it.
void set_gate_outcome(TurnDecodeState& state, bool consulted, int32_t decision, double probability);

// The gate's decision from its three probabilities and thresholds, tested
// in this order: the empty list when p1 >= t0 and p1 - p0 >= t1, a text
// reply when p2 >= t2, else calls (a NaN fails every test). Not consulted
// (decision 0, probability 1) unless both hold exactly three values.
void decide_gate(TurnDecodeState& state, const std::vector<float>& probabilities,
                 const std::vector<float>& thresholds);

// The softmax probability of token t in L: 1 / sum of exp(L[j] - L[t]) over
// the j with L[j] > -1e30; 1.0 when L is empty, t lies outside it, or the sum
// is not positive.
double token_probability(const std::vector<float>& logits, int32_t token);

// Strikes out the control ids the model never generates (4, 8, 9, 12, 13)
// where the vector holds them.
void mask_never_generated(std::vector<float>& logits);

// Feeds `ids` from `position` for the turn (evaluate_tokens: positions whose
// ring slots a speculative step overwrote are fed again first), then hands
// the logits to the seam when one is set. `count` 0 asks for no logits, -1
// with no list for all, a positive count for the listed ids. On a failed
// feed the session is cut back to what was fed, `feed_failed` is set, the
// logits are empty and false is returned.
bool feed_turn_tokens(EngineContext& engine, TurnDecodeState& state, const std::vector<int32_t>& ids,
                      int32_t position, const int32_t* listed, int32_t count, std::vector<float>& logits);

// The same for one id.
bool feed_turn_token(EngineContext& engine, TurnDecodeState& state, int32_t id, int32_t position,
                     const int32_t* listed, int32_t count, std::vector<float>& logits);

// Hands logits that the turn computed outside a feed (a text reply's full
// logits) to the seam when one is set.
void pass_logits_to_seam(const EngineContext& engine, const TurnDecodeState& state, std::vector<float>& logits);
