// One turn from its ids to its result: the turn is fitted to the context and
// prefilled, the call gate chooses between calls, the empty list and a
// text reply, and the output is decoded greedily under the control pieces'
// protocol, inside the call list under the call acceptor (with the trigger
// patterns' restriction and the forced mode), with enum values and doubtful
// first value tokens settled by the value stage; the result stage then
// writes the result JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/turn_decode_state.h"

struct EngineContext;
struct TriggerSet;
struct CompiledTool;
struct PieceTable;

// Answers one turn whose ids the turn preparation built (the role-headed
// input ending with the assistant's turn start; after a rebuild of the tools
// block, the block and the kept conversation before it). `max_tokens` is
// the decode budget asked for (0 .. context length). The turn keeps all of
// its ids: when they and the budget do not fit behind the static prefix
// (and a tools block already in the history), the budget shrinks; only a
// turn that does not fit even without a budget loses its oldest ids, or,
// with --fail-input-overflow, ends with the context-overflow result.
// Returns the decoded-token count, 0 for a session without declared tools,
// -1 after the overflow result. Writes one result JSON into `out` when
// `out_length` is at least 1. `seam` is for tests only.
int32_t run_turn(EngineContext& engine, std::vector<int32_t>& turn_ids, int32_t max_tokens, bool tool_result_turn,
                 char* out, int32_t out_length, const TurnModelSeam* seam = nullptr);

// The tools whose trigger patterns match `input`, keeping only those that a
// tool of `tools` declares; none when `input` is empty or negated.
std::vector<std::string> matched_trigger_tools(const std::vector<TriggerSet>& sets, const std::string& input,
                                               const std::vector<CompiledTool>& tools);

// The id whose piece text is exactly `text`, when `text` encodes to that one
// id; else -1.
int32_t single_piece_id(const EngineContext& engine, const std::string& text);

// With --forced: the ids whose piece could close the list before any call,
// a "]" with no "{" before it.
std::vector<int32_t> list_close_pieces(const PieceTable& pieces);

// The greedy choice outside the call list: the first index of the largest
// value of `logits` after the ids the state rules out are struck (0 for
// empty logits).
int32_t choose_outside_call_list(const TurnDecodeState& state, const std::vector<float>& logits);

// Strikes out, in `logits`, the id that would continue a repetition of
// period 1 to 4 running through the last 6 periods of `call_ids`.
void ban_repetition(const std::vector<int32_t>& call_ids, std::vector<float>& logits);
