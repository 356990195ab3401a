// Keeps the decoded text of the string or number being written inside a
// call's arguments (`value_text`, `code_points`, `settled`), so that the
// schema checks compare property names, enums, lengths and bounds with what
// the JSON text means rather than with its raw escaped bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "schema/decoder_state.h"

// Called for every byte the JSON syntax automaton has accepted inside the
// arguments; `lexical_before` is the automaton's lexical state before the
// byte, its current state is already the one after it.
void track_value_char(DecoderState& state, int32_t lexical_before, uint8_t byte);

// Decodes one byte inside a string into `value_text`; returns 1 when the text
// is complete up to this byte, 0 inside an escape or while a high surrogate
// waits for its low half.
int32_t unescape_value_char(DecoderState& state, uint8_t byte);

// What an open escape (a backslash, a \u escape short of its digits, or a
// high surrogate waiting for its low half) can still add to `value_text`
// before the text is settled again: the code point `lead`, when `has_lead`
// is 1, then one code point of [first, last]. A high surrogate that ends up
// alone is added by itself, as any later byte or the closing quote flushes
// it, so its outcome is that code point alone.
struct EscapeOutcome {
  uint8_t has_lead = 0;
  uint32_t lead = 0;
  uint32_t first = 0;
  uint32_t last = 0;
};
constexpr size_t kMaxEscapeOutcomes = 4;

// The outcomes of the state's open escape, into `out`; their count, 0 when
// no escape is open (`settled` is 1).
size_t open_escape_outcomes(const DecoderState& state, EscapeOutcome out[kMaxEscapeOutcomes]);

// The code point `append_utf8` writes as the bytes of `text` at `offset`,
// with the count of those bytes; 0 when the bytes there are no such
// encoding (too short, a continuation byte first, an overlong form).
size_t read_appended_code_point(const std::string& text, size_t offset, uint32_t& code_point);

// Whether `target` begins with `text`, then `outcome`'s lead, then a code
// point of its range, each as `append_utf8` writes it.
bool outcome_continues_into(const std::string& text, const EscapeOutcome& outcome, const std::string& target);

// `text` with `outcome`'s lead and `code_point` appended.
void append_escape_outcome(std::string& text, const EscapeOutcome& outcome, uint32_t code_point);
