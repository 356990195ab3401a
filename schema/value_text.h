// Keeps the decoded text of the string or number being written inside a
// call's arguments (`value_text`, `code_points`, `settled`), so that the
// schema checks compare property names, enums, lengths and bounds with what
// the JSON text means rather than with its raw escaped bytes.
#pragma once

#include <cstdint>

#include "schema/decoder_state.h"

// Called for every byte the JSON syntax automaton has accepted inside the
// arguments; `lexical_before` is the automaton's lexical state before the
// byte, its current state is already the one after it.
void track_value_char(DecoderState& state, int32_t lexical_before, uint8_t byte);

// Decodes one byte inside a string into `value_text`; returns 1 when the text
// is complete up to this byte, 0 inside an escape or while a high surrogate
// waits for its low half.
int32_t unescape_value_char(DecoderState& state, uint8_t byte);
