// The value stage of the decoding loop: inside a call's arguments, two
// choices are better made over a whole value than token by token. Enum
// scoring writes the enum value the conversation names that the model finds
// most likely; the lookahead rolls each of a few plausible first tokens of
// a value forward and keeps the branch whose value reads best. Both
// speculate at the session's next positions and roll back through a decode
// snapshot, so that only the committed ids stay; a value is committed only
// when the call acceptor takes every byte of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/decoder_state.h"

struct EngineContext;
struct SchemaNode;
struct TurnDecodeState;

// One lookahead branch.
struct CallBeam {
  std::vector<int32_t> ids;
  std::vector<double> probabilities;  // one per id
  DecoderState decoder;               // has accepted the branch's bytes
  double log_prob_sum = 0.0;
  std::vector<float> logits;          // after the last id but one; the last is fed as it grows
};

// Each returns whether it committed a value (the loop's step then ends).
// The loop calls them while the decoder reads the arguments: enum scoring
// first, then, when nothing was committed, the lookahead.
bool score_enum_values(EngineContext& engine, TurnDecodeState& state);
bool look_ahead(EngineContext& engine, TurnDecodeState& state);

// The schema node that every live reading is writing a value of, or null.
const SchemaNode* shared_value_node(const DecoderState& decoder);

// Whether a mentioned enum value: its squashed form occurs in the squashed
// transcript (5 bytes or more), or stands as a word of the spaced
// transcript (shorter).
bool is_value_mentioned(const std::string& value, const std::string& squashed_transcript,
                        const std::string& spaced_transcript);

// The transcript as words: lower-case letters and digits, every run of other
// bytes one space, a space before and after.
std::string spaced_text(const std::string& text);

// The text enum scoring writes for a mentioned value: the whole value at a
// value's first byte (a string quoted and escaped), else the rest after
// the typed text, without a closing quote; empty when the value does not
// continue the typed text.
std::string enum_candidate_text(const std::string& value, bool strings, bool first_byte, const std::string& typed);

// Whether a branch has finished its value: the arguments object is open at
// its top with a value just completed, or the call is complete.
bool is_branch_complete(const DecoderState& decoder);
