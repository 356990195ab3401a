// One step of the greedy candidate scan inside a call list: the turn offers
// token ids, most probable first, and this test keeps the first one whose
// whole text the call-list acceptor takes, the state it leads to, and the
// probability sums the turn needs to stop early and to renormalise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/decoder_state.h"

// Control token that closes the call list; acceptable only once the list is
// complete.
constexpr int32_t kCallListCloseId = 11;

// The step's logits with their maximum and the sum of exp(logit - max).
struct LogitDistribution {
  const std::vector<float>* logits = nullptr;
  double max_logit = 0.0;
  double normaliser = 1.0;
};

// References to the turn's values for one step; the turn fills them before
// the step (chosen_id negative, the sums and counters 0, stop 0).
//
// The schema library does not depend on the engine, so in place of the
// engine's vocabulary the scan reads `piece_texts`, the text of every token
// id as the vocabulary's piece_text gives it (built once by the runtime);
// ids outside the table have the empty text and are never acceptable.
struct CandidateScan {
  int32_t* chosen_id = nullptr;
  double* examined_mass = nullptr;
  int32_t* extra_tries = nullptr;
  uint8_t* stop = nullptr;
  const LogitDistribution* distribution = nullptr;
  const DecoderState* decoder = nullptr;
  double* valid_mass = nullptr;
  std::vector<float>* masked_logits = nullptr;
  const std::vector<std::string>* piece_texts = nullptr;
  DecoderState* chosen_decoder = nullptr;
};

// Once a choice exists, the scan stops when the tried ids cover this much
// probability, or after this many further ids.
constexpr double kScanStopMass = 0.99;
constexpr int32_t kScanExtraTries = 24;

// Tests one candidate id; its effects are on the scan's referenced values.
void try_candidate_token(CandidateScan& scan, int32_t id);
