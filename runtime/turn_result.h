// The result stage of a turn: the decoded call list is rebuilt as text and
// checked, a list the budget cut off keeps its completed calls, a valid
// list goes through the argument repair, the confidence is taken from the
// decoding probabilities and the verifier head, the arguments are checked
// against the conversation, doubtful calls are withheld, the calls get the
// caller's names back, and the result JSON is copied into the caller's
// buffer. Also the fixed results: a session without tools, a turn that does
// not fit the context, a turn before any set-up.
//
// Every result text is cut to the caller's buffer and ended with a NUL when
// the buffer holds at least one byte; figures are written without the
// process locale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/normalize_tools.h"

struct EngineContext;
struct TurnDecodeState;

// The result stage of run_turn: writes the turn's result JSON into `out`,
// sets the tool-result flag exactly when calls were returned (not withheld),
// and returns the decoded-token count. `turn_id_count` is the number of ids
// the prefill fed.
int32_t report_turn(EngineContext& engine, TurnDecodeState& state, int32_t turn_id_count,
                    bool tool_result_turn, char* out, int32_t out_length);

// The result of a turn of `turn_tokens` ids that does not fit the
// `available` positions; clears the tool-result flag.
void write_context_overflow_result(char* out, int32_t out_length, int32_t turn_tokens, int32_t available);

// The fixed result of a turn on a session without declared tools.
void write_no_tools_result(char* out, int32_t out_length, double prefill_tps);

// The result of a turn asked for before any set-up.
void write_not_initialised_result(char* out, int32_t out_length);

// Copies min(out_length - 1, text length) bytes and a NUL; nothing when
// `out` is null or `out_length` below 1.
void copy_result_text(const std::string& text, char* out, int32_t out_length);

// A caller's buffer size as the signed count the writers take: sizes past
// the 32-bit range count as its largest value.
int32_t result_buffer_length(uint64_t out_length);

// `value` with `decimals` digits after the point, as printf's "%.*f" writes
// it in the C locale; NaN and infinities are written as 0.
std::string format_fixed(double value, int decimals);

// The call list with the caller's tool names and argument keys: each call
// object's first "name" that matches a rename's final name gets its given
// name, and its "arguments" keys theirs. A text that is not one JSON array
// (blanks may follow), or an empty rename list, comes back unchanged.
std::string restore_original_names(const std::string& calls, const std::vector<ToolRename>& renames);

// The validation block's list: "call.argument" for each argument of the
// call list (normalised names) that nothing in the squashed transcript
// supports; enum and grounded parameters are exempt, as are strings whose
// squashed form is shorter than 3 bytes and date-like strings.
std::vector<std::string> find_ungrounded_arguments(const std::string& calls, const EngineContext& engine);
