#include "schema/candidate_token.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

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

std::string_view candidate_text(const CandidateScan& scan, int32_t id) {
  return scan.pieces == nullptr ? std::string_view() : piece_bytes(*scan.pieces, id);
}

// The stop rule, then the id's probability added to the examined mass.
// False when the scan stops before this id.
bool examine(CandidateScan& scan, int32_t id, double& p) {
  if (*scan.chosen_id >= 0) {
    if (*scan.examined_mass >= kScanStopMass) {
      *scan.stop = 1;
      return false;
    }
    int32_t tries = (*scan.extra_tries)++;
    if (tries >= kScanExtraTries) {
      *scan.stop = 1;
      return false;
    }
  }
  p = id_probability(scan, id);
  *scan.examined_mass += p;
  return true;
}

// The list-closing id is judged by the decoder's state alone.
void judge_list_close(CandidateScan& scan, double p) {
  if (scan.decoder->state == kCallListClosed) {
    *scan.valid_mass += p;
    if (*scan.chosen_id < 0) *scan.chosen_id = kCallListCloseId;
  }
  mask_id(scan, kCallListCloseId);
}

bool feed_bytes(DecoderState& s, std::string_view bytes) {
  for (char ch : bytes) {
    if (!accept_call_char(s, static_cast<uint8_t>(ch))) return false;
  }
  return true;
}

// ---- The fast form ----

// How a candidate was judged: when accepted, the state its text leads to is
// `base` fed the text's bytes from `fed` on.
struct Judgement {
  bool accepted = false;
  const DecoderState* base = nullptr;
  size_t fed = 0;
};

void start_step(CandidateStepCache& c, const DecoderState* decoder) {
  c.decoder = decoder;
  c.probe_ready = 0;
  c.first_byte.fill(0);
  c.after_probe_ready.fill(0);
  c.used_slots = 0;
}

// The slot of the state after first byte `b`, tried once per step; -1 when
// the decoder refuses the byte.
int first_byte_slot(CandidateStepCache& c, const DecoderState& decoder, uint8_t b) {
  if (c.first_byte[b] == 0) {
    const size_t slot = c.used_slots;
    if (slot == c.after.size()) {
      c.after.emplace_back();
      c.after_probe.emplace_back();
    }
    assign_decoder_state(c.after[slot], decoder);
    const bool accepted = accept_call_char(c.after[slot], b);
    c.first_byte[b] = accepted ? 2 : 1;
    if (accepted) {
      c.after_slot[b] = static_cast<int16_t>(slot);
      ++c.used_slots;
    }
  }
  return c.first_byte[b] == 2 ? c.after_slot[b] : -1;
}

// `from` (the state after the text's first `skipped` bytes) walked through
// the rest of the text on a copy.
Judgement walk(CandidateStepCache& c, const DecoderState& from, std::string_view text, size_t skipped) {
  assign_decoder_state(c.walk, from);
  const bool accepted = feed_bytes(c.walk, text.substr(skipped));
  return {accepted, &c.walk, text.size()};
}

// The plain form's verdict on `text`, reached by the cheapest route: a probe
// of the decoder's state; else the state after the first byte, with a probe
// of it for the rest; else a walk of a copy.
Judgement judge(CandidateStepCache& c, const DecoderState& decoder, std::string_view text, const PieceEntry& e) {
  if (!c.probe_ready) {
    prepare_piece_probe(c.probe, decoder);
    c.probe_ready = 1;
  }
  size_t at = 0;
  ProbeVerdict v = probe_piece_bytes(c.probe, text, e.plain_run, at);
  if (v != kProbeUndecided) return {v == kProbeAccepted, &decoder, 0};
  if (at > 0) return walk(c, decoder, text, 0);
  const uint8_t b = static_cast<uint8_t>(text[0]);
  const int slot = first_byte_slot(c, decoder, b);
  if (slot < 0) return Judgement();
  const DecoderState& after = c.after[static_cast<size_t>(slot)];
  if (text.size() == 1) return {true, &after, 1};
  PieceProbe& probe = c.after_probe[static_cast<size_t>(slot)];
  if (!c.after_probe_ready[b]) {
    prepare_piece_probe(probe, after);
    c.after_probe_ready[b] = 1;
  }
  v = probe_piece_bytes(probe, text.substr(1), e.rest_plain_run, at);
  if (v != kProbeUndecided) return {v == kProbeAccepted, &after, 1};
  return walk(c, after, text, 1);
}

}  // namespace

void try_candidate_token_plain(CandidateScan& scan, int32_t id) {
  double p = 0;
  if (!examine(scan, id, p)) return;
  if (id == kCallListCloseId) {
    judge_list_close(scan, p);
    return;
  }
  std::string_view text = candidate_text(scan, id);
  if (!text.empty()) {
    // One scratch state per thread: copying into it reuses its buffers, so
    // a refused candidate costs no allocation once the buffers have grown.
    thread_local DecoderState scratch;
    assign_decoder_state(scratch, *scan.decoder);
    if (feed_bytes(scratch, text)) {
      *scan.valid_mass += p;
      if (*scan.chosen_id < 0) {
        *scan.chosen_id = id;
        assign_decoder_state(*scan.chosen_decoder, scratch);
      }
    }
  }
  mask_id(scan, id);
}

void try_candidate_token(CandidateScan& scan, int32_t id) {
  CandidateStepCache* cache = scan.step_cache;
  if (cache == nullptr) {
    try_candidate_token_plain(scan, id);
    return;
  }
  if (cache->decoder != scan.decoder || (*scan.chosen_id < 0 && *scan.examined_mass == 0.0)) {
    start_step(*cache, scan.decoder);
  }
  double p = 0;
  if (!examine(scan, id, p)) return;
  if (id == kCallListCloseId) {
    judge_list_close(scan, p);
    return;
  }
  std::string_view text = candidate_text(scan, id);
  if (!text.empty()) {
    Judgement j = judge(*cache, *scan.decoder, text, scan.pieces->entries[static_cast<size_t>(id)]);
    if (j.accepted && *scan.chosen_id < 0) {
      // The state the turn adopts comes from the acceptor itself, which has
      // the last word: a piece it refused would never be chosen.
      assign_decoder_state(*scan.chosen_decoder, *j.base);
      if (feed_bytes(*scan.chosen_decoder, text.substr(j.fed))) {
        *scan.chosen_id = id;
      } else {
        *scan.chosen_decoder = DecoderState();
        j.accepted = false;
      }
    }
    if (j.accepted) *scan.valid_mass += p;
  }
  mask_id(scan, id);
}

size_t offer_candidates(CandidateScan& scan, const int32_t* ids, size_t count) {
  // Far enough ahead for a read from memory to land before its id is judged.
  constexpr size_t kAhead = 8;
  const PieceTable* table = scan.pieces;
  size_t i = 0;
  for (; i < count && !*scan.stop; ++i) {
    if (table != nullptr && i + kAhead < count) {
      const int32_t ahead = ids[i + kAhead];
      if (ahead >= 0 && static_cast<size_t>(ahead) < table->entries.size()) {
        __builtin_prefetch(&table->entries[static_cast<size_t>(ahead)]);
      }
    }
    try_candidate_token(scan, ids[i]);
  }
  return i;
}

namespace {

// The value ranked `rank` (0 = the largest) among every `stride`-th value in
// (-1e30, upper], or -1e30 when there are no more than `rank` of them.
float sampled_rank_value(const std::vector<float>& values, size_t stride, size_t rank, float upper,
                         std::vector<float>& sample) {
  sample.clear();
  for (size_t i = 0; i < values.size(); i += stride) {
    const float v = values[i];
    if (v > -1e30f && v <= upper) sample.push_back(v);
  }
  if (sample.size() <= rank) return -1e30f;
  std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(rank), sample.end(),
                   std::greater<float>());
  return sample[rank];
}

}  // namespace

size_t offer_candidates_by_logit(CandidateScan& scan, std::vector<int32_t>& order) {
  const std::vector<float>& copy = *scan.masked_logits;
  const size_t n = copy.size();
  auto before = [&copy](int32_t a, int32_t b) {
    const float va = copy[static_cast<size_t>(a)], vb = copy[static_cast<size_t>(b)];
    return va > vb || (va == vb && a < b);
  };
  // Bands of values (lower, upper], from the top down, each about `wanted`
  // ids wide as a sample of every 32nd id estimates it, each sorted on its
  // own: every value of a band is below every value of the one before, so
  // band after band is the order itself.
  constexpr size_t kSampleStride = 32;
  thread_local std::vector<float> sample;
  float upper = std::numeric_limits<float>::infinity();
  size_t wanted = 64;  // most scans stop within the first band
  size_t offered = 0;
  while (!*scan.stop) {
    float lower = std::max(sampled_rank_value(copy, kSampleStride, wanted / kSampleStride, upper, sample), -1e30f);
    // Many values equal to the band's top: the band is those alone.
    if (!(lower < upper)) lower = std::nextafter(upper, -std::numeric_limits<float>::infinity());
    order.clear();
    for (size_t i = 0; i < n; ++i) {
      const float v = copy[i];
      if (v > lower && v <= upper) order.push_back(static_cast<int32_t>(i));
    }
    std::sort(order.begin(), order.end(), before);
    offered += offer_candidates(scan, order.data(), order.size());
    if (!(lower > -1e30f)) break;
    upper = lower;
    wanted *= 4;
  }
  return offered;
}
