// One step of the greedy candidate scan inside a call list: the turn offers
// token ids, most probable first, and this test keeps the first one whose
// whole text the call-list acceptor takes, the state it leads to, and the
// probability sums the turn needs to stop early and to renormalise.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "schema/decoder_state.h"
#include "schema/piece_probe.h"
#include "schema/piece_table.h"

// Control token that closes the call list; acceptable only once the list is
// complete.
constexpr int32_t kCallListCloseId = 11;

// The step's logits with their maximum and the sum of exp(logit - max).
struct LogitDistribution {
  const std::vector<float>* logits = nullptr;
  double max_logit = 0.0;
  double normaliser = 1.0;
};

struct CandidateStepCache;

// References to the turn's values for one step; the turn fills them before
// the step (chosen_id negative, the sums and counters 0, stop 0).
//
// The schema library does not depend on the engine, so in place of the
// engine's vocabulary the scan reads `pieces`, the table of every token id's
// text as the vocabulary's piece_text gives it (built once per load); ids
// outside it have the empty text and are never acceptable.
//
// `step_cache`, when set, lets the test judge most candidates without
// walking a copy of the decoder through their bytes (see below); null, every
// candidate is walked.
struct CandidateScan {
  int32_t* chosen_id = nullptr;
  double* examined_mass = nullptr;
  int32_t* extra_tries = nullptr;
  uint8_t* stop = nullptr;
  const LogitDistribution* distribution = nullptr;
  const DecoderState* decoder = nullptr;
  double* valid_mass = nullptr;
  std::vector<float>* masked_logits = nullptr;
  const PieceTable* pieces = nullptr;
  DecoderState* chosen_decoder = nullptr;
  CandidateStepCache* step_cache = nullptr;
};

// Once a choice exists, the scan stops when the tried ids cover this much
// probability, or after this many further ids.
constexpr double kScanStopMass = 0.99;
constexpr int32_t kScanExtraTries = 24;

// Tests one candidate id; its effects are on the scan's referenced values.
// With a step cache the outcome is the plain form's, bit for bit.
void try_candidate_token(CandidateScan& scan, int32_t id);

// Offers `ids` in order to try_candidate_token until the scan stops, and
// returns how many were offered: the turn's way through its sorted
// candidates. The texts of the ids ahead are fetched while one is judged.
size_t offer_candidates(CandidateScan& scan, const int32_t* ids, size_t count);

// Offers, until the scan stops, the ids whose value in the scan's copy of
// the logits (`masked_logits`, where tried ids are struck out) is above
// -1e30, in the turn's order: the largest value first, equal values in id
// order. That is the order of the ids within 24 of the best, sorted stably
// by value, then of repeated picks of the first largest remaining value; it
// is put together band by band of values, only as far as the scan comes.
// `order` is the caller's buffer, kept from step to step. Returns the
// number of ids offered.
size_t offer_candidates_by_logit(CandidateScan& scan, std::vector<int32_t>& order);

// The plain form, the reference for the other: a copy of the decoder is fed
// every byte of every candidate.
void try_candidate_token_plain(CandidateScan& scan, int32_t id);

// What one step has learnt about its decoder state, so that a candidate is
// judged from the piece table's facts by a probe of the parts of the
// acceptor its bytes meet, or from the state after its first byte (tried
// once per step and byte). The cache starts afresh whenever the scan it
// serves is at the start of a step (no choice, no mass examined) or refers
// to another decoder; its buffers are kept from step to step.
struct CandidateStepCache {
  const DecoderState* decoder = nullptr;
  uint8_t probe_ready = 0;
  PieceProbe probe;                       // the decoder's own state
  std::array<uint8_t, 256> first_byte{};  // 0 untried, 1 refused, 2 accepted
  std::array<int16_t, 256> after_slot{};  // index into `after` of the state after a first byte
  std::array<uint8_t, 256> after_probe_ready{};
  std::vector<DecoderState> after;        // the decoder after each accepted first byte
  std::vector<PieceProbe> after_probe;    // probes of those states, by the same slot
  size_t used_slots = 0;
  DecoderState walk;                      // a copy walked through a piece
};
