// Which logits the next decoding step inside a call list needs: only those
// of ids whose text can begin with a byte the call-list acceptor may take
// next (plus the ids that close the list and end the turn), when they are
// fewer than half the vocabulary; all of them otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "schema/decoder_state.h"
#include "schema/piece_table.h"

// Control token that ends the turn; always listed.
constexpr int32_t kEndOfTurnId = 5;

// The bytes a piece may begin with, read from the decoder's state and the
// JSON automaton's lexical and structural states. Inside a string every byte
// may come (`every_byte`).
struct AdmissibleFirstBytes {
  uint8_t every_byte = 0;
  std::array<uint8_t, 256> admitted = {};
};

void fill_admissible_first_bytes(const DecoderState& decoder, AdmissibleFirstBytes& bytes);

// The ids whose logits to compute: the first-byte lists of the admitted
// bytes in byte order, then 11 and 5. Returns false, with `ids` empty, when
// every logit is to be computed instead: every byte is admitted, or twice
// the list's length is not below `vocab_size`.
bool build_logit_shortlist(const PieceTable& pieces, const AdmissibleFirstBytes& bytes, size_t vocab_size,
                           std::vector<int32_t>& ids);
