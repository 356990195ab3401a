// Excluded, negated and reported calls: call-level checks of the whole
// decoded call list against the user's latest input. Calls that target
// what the input excludes ("except the kitchen") or whose tool the input
// negates ("don't turn on ...") are removed; when that would remove every
// call, none is removed and the check reports instead. Reported speech
// ("she said '...'") is only reported.
#pragma once

#include <cstdint>
#include <string>

#include "repair/repair_context.h"
#include "runtime/json/json_value.h"

// Removes the calls of the list that target a thing the utterance
// excludes. True, with nothing removed, when every item of the list would
// be removed.
bool drop_excluded_calls(JsonValue& calls, const RepairContext& context);

// Removes the calls of the list whose tool the utterance negates. True,
// with nothing removed, when every item of the list would be removed.
bool drop_negated_calls(JsonValue& calls, const RepairContext& context);

// True when the lower-cased utterance negates the call's tool: a negation
// cue followed, within its next three word starts, by a word of the tool's
// name, in a clause that is about this call's arguments.
bool is_call_negated(const std::string& lowered_utterance, const JsonValue& call);

// True when the text from `position` begins with "forget", "hesitate",
// "worry", "mind" or "disturb".
bool is_idiom_after_negation(const std::string& text, uint64_t position);

// True when the negated clause starting at `position` of the lower-cased
// utterance is followed by more words and holds none of the call's argument
// values (squashed, 2 bytes or more).
bool negation_scoped_elsewhere(const std::string& lowered_utterance, uint64_t position,
                               const JsonValue& call);

// True when a reporting verb ("said", "texted", ...) is followed within 40
// bytes by a quote mark.
bool has_reported_speech(const RepairContext& context);
