#include "schema/candidate_token.h"

#include <cmath>

#include "schema/call_acceptor.h"

namespace {

double id_probability(const CandidateScan& scan, int32_t id) {
  const LogitDistribution* d = scan.distribution;
  if (d == nullptr || d->logits == nullptr || id < 0 || static_cast<size_t>(id) >= d->logits->size()) {
    return 0.0;
  }
  double logit = static_cast<double>((*d->logits)[static_cast<size_t>(id)]);
  return std::exp(logit - d->max_logit) / d->normaliser;
}

void mask_id(CandidateScan& scan, int32_t id) {
  if (scan.masked_logits != nullptr && id >= 0 && static_cast<size_t>(id) < scan.masked_logits->size()) {
    (*scan.masked_logits)[static_cast<size_t>(id)] = -1e30f;
  }
}

const std::string& candidate_text(const CandidateScan& scan, int32_t id) {
  static const std::string empty;
  if (scan.piece_texts == nullptr || id < 0 || static_cast<size_t>(id) >= scan.piece_texts->size()) {
    return empty;
  }
  return (*scan.piece_texts)[static_cast<size_t>(id)];
}

}  // namespace

void try_candidate_token(CandidateScan& scan, int32_t id) {
  if (*scan.chosen_id >= 0) {
    if (*scan.examined_mass >= kScanStopMass) {
      *scan.stop = 1;
      return;
    }
    int32_t tries = (*scan.extra_tries)++;
    if (tries >= kScanExtraTries) {
      *scan.stop = 1;
      return;
    }
  }
  double p = id_probability(scan, id);
  *scan.examined_mass += p;

  if (id == kCallListCloseId) {
    if (scan.decoder->state == kCallListClosed) {
      *scan.valid_mass += p;
      if (*scan.chosen_id < 0) *scan.chosen_id = id;
    }
    mask_id(scan, id);
    return;
  }

  const std::string& text = candidate_text(scan, id);
  if (!text.empty()) {
    // One scratch state per thread: copying into it reuses its buffers, so
    // a refused candidate costs no allocation once the buffers have grown.
    thread_local DecoderState scratch;
    assign_decoder_state(scratch, *scan.decoder);
    bool accepted = true;
    for (char ch : text) {
      if (!accept_call_char(scratch, static_cast<uint8_t>(ch))) {
        accepted = false;
        break;
      }
    }
    if (accepted) {
      *scan.valid_mass += p;
      if (*scan.chosen_id < 0) {
        *scan.chosen_id = id;
        assign_decoder_state(*scan.chosen_decoder, scratch);
      }
    }
  }
  mask_id(scan, id);
}
