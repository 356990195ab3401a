// Session set-up (varnel_init, declared in varnel.h) and the return to its
// start (varnel_reset): the caller's tools are normalised, their trigger patterns compiled and, for
// six or more tools on a model with an encoder head, embedded for per-turn
// retrieval; the facts become one line; the static prompt prefix is
// tokenised, checked against the context, prefilled and its end state
// saved, or, when it is the prefix of the previous set-up, the engine is
// rolled back to that saved state without a forward pass. Everything is
// computed aside and installed only once the prefix fits, so a refused
// set-up leaves the session it found. A reset rolls the engine back to the
// state saved after the static prefix and starts a new conversation there.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/varnel.h"

struct EngineContext;

// What varnel_reset does: the engine rolled back to the state saved after
// the static prefix, and a new conversation started there. Never throws;
// when memory runs out on the way the conversation is still emptied.
void restart_conversation(EngineContext& engine) noexcept;

// The error text of a static prefix of `count` ids that does not fit a
// context of `context` positions (at most 255 bytes).
std::string context_budget_message(int64_t count, int64_t context);
