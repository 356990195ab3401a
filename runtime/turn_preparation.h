// Turn preparation: the step between varnel_complete (declared in
// varnel.h) and the turn itself. The input is recorded in the transcript
// and written as the turn's text (a user turn, or a tool result handed
// back), tokenised and handed to the turn. With per-turn retrieval the turn
// also chooses its five tools; when they change, when no tools block is in
// the history yet, or when the turn does not fit behind the history, a new
// block of the chosen tools replaces the old one at the head of the
// history, placed by moving the kept conversation's cached rows (at most
// three times in a row) or by rebuilding the cache from the static prefix.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/varnel.h"

struct EngineContext;

// Tools-block changes in a row served by moving cached rows; the next one
// rebuilds the cache.
inline constexpr int32_t kMaxRelocationsInARow = 3;

// Runs one turn on `input`; `max_tokens` is already clamped to 0 .. the
// context length and `out_length` to the signed 32-bit range. Returns what
// the turn returns, or -1 after the overflow result of a turn that does not
// fit behind a new tools block (the session is then as it was, the input
// aside, which is already in the transcript).
int32_t complete_turn(EngineContext& engine, const std::string& input, int32_t max_tokens, char* out,
                      int32_t out_length);

// Whether an input, stripped of blanks, is exactly one JSON value: what a
// tool result handed back must be.
bool is_single_json_value(const char* input);
