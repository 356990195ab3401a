/*
 * Keeps the fed ids, the cache rows and the probes in step while a sequence grows or is rewound.
 * evaluate_tokens feeds runs of ids in chunks and decode_step feeds one; both rewind the probes,
 * cut cached_ids to the start position and append the new ids before the forward pass. Snapshots
 * of probe, convolution and rotary state let the session return to the static prefix without
 * computing it again. make_room_in_context uses evaluate_tokens to feed the newest part of a
 * conversation again when the context is full.
 */
#include "runtime/sequence_state.h"

#include <algorithm>

#include "engine/forward.h"
#include "engine/layers/kv_cache.h"
#include "engine/probes.h"
#include "runtime/session_state.h"

namespace {

// Whether the slot map still holds position i at its slot under `ring`.
bool slot_holds(const std::vector<int32_t>& map, int32_t i, int32_t prefix, int32_t ring) {
  // Comparing the stored position is what detects an overwrite, since positions a whole ring apart
  // share a slot.
  const int32_t slot = kv_slot_of(i, prefix, ring);
  return slot >= 0 && size_t(slot) < map.size() && map[size_t(slot)] == i;
}

// The first cached position below `start` inside a ring window of `end`
// whose rows a later position has overwritten, or `start` when none.
int32_t first_stale_position(const EngineContext& engine, int32_t start, int64_t end) {
  const KvCache& kv = engine.kv;
  // Fixed prefix slots are outside the rings and need no check. With 10 prefix slots, one ring of
  // 100, 200 fed ids and one new id at 150, the window starts at 51; position 151 has taken its
  // slot, so 51 is returned.
  const int64_t from = std::max<int64_t>(kv.prefix_slots, end - kv.max_ring);
  for (int64_t i = from; i < start; ++i) {
    const int32_t p = int32_t(i);
    // Each ring is checked only for positions inside its own window, as the shorter ring has
    // rightly dropped older ones.
    if (i >= end - kv.global_ring && !slot_holds(kv.slot_positions, p, kv.prefix_slots, kv.global_ring))
      return p;
    if (kv.local_ring != 0 && i >= end - kv.local_ring &&
        !slot_holds(kv.local_slot_positions, p, kv.prefix_slots, kv.local_ring))
      return p;
  }
  return start;
}

}  // namespace

void rebuild_head_probes(EngineContext& engine) {
  // The observer list holds raw pointers into the two probes, so it is emptied before they are
  // destroyed.
  engine.observers.probes.clear();
  engine.verifier_probe.reset();
  engine.gate_probe.reset();
  if (head_present(engine.verifier_head))
    engine.verifier_probe = make_pooling_probe(engine, engine.verifier_head, &engine.cached_ids);
  if (head_present(engine.gate_head))
    engine.gate_probe = make_pooling_probe(engine, engine.gate_head, &engine.cached_ids);
  if (engine.verifier_probe) engine.observers.probes.push_back(engine.verifier_probe.get());
  if (engine.gate_probe) engine.observers.probes.push_back(engine.gate_probe.get());
  engine.recorded_position = 0;
  engine.probe_recording = engine.observers.probes.empty() ? 0 : 1;
  engine.snapshot_history.clear();
}

void rewind_probes(EngineContext& engine, int32_t start) {
  if (!engine.probe_recording || start >= engine.recorded_position) return;
  std::vector<ProbeSnapshotEntry>& history = engine.snapshot_history;
  // Searches from the newest entry and stops below `start`, which relies on ascending positions.
  // With entries at 10, 20 and 30, a rewind to 20 restores that entry and keeps only 10; a rewind
  // to 25 finds no match.
  for (size_t k = history.size(); k-- > 0;) {
    if (history[k].position == start) {
      restore_probe_snapshot(engine, history[k].states);
      engine.recorded_position = start;
      history.erase(history.begin() + ptrdiff_t(k), history.end());
      return;
    }
    if (history[k].position < start) break;
  }
  // Without a snapshot at exactly `start` the probes still contain dropped ids, so recording
  // stops. rebuild_head_probes or rewind_to_static_prefix can turn it on again.
  engine.probe_recording = 0;
}

bool evaluate_tokens(EngineContext& engine, const std::vector<int32_t>& ids, int32_t start,
                     const int32_t* listed, int32_t count, std::vector<float>* logits) {
  if (logits != nullptr) logits->clear();
  // A start equal to the fed length appends; a larger one would leave a gap.
  if (start < 0 || size_t(start) > engine.cached_ids.size()) return false;

  // Re-feed: the rows of a stale position must be computed again before the
  // new ids can attend to them.
  std::vector<int32_t> refed;
  const std::vector<int32_t>* feed = &ids;
  if (!engine.kv.slot_positions.empty()) {
    const int32_t stale = first_stale_position(engine, start, int64_t(start) + int64_t(ids.size()));
    if (stale < start) {
      // These ids are copied now because the resize below cuts them from cached_ids.
      refed.assign(engine.cached_ids.begin() + stale, engine.cached_ids.begin() + start);
      refed.insert(refed.end(), ids.begin(), ids.end());
      feed = &refed;
      start = stale;
    }
  }

  rewind_probes(engine, start);
  engine.cached_ids.resize(size_t(start));
  // With nothing to feed, the call is a plain rewind and leaves the logits empty.
  if (feed->empty()) return true;

  // At least 1, or `take` could be 0 and the loop would not end.
  const size_t limit = size_t(std::max(forward_chunk_limit(engine), 1));
  std::vector<float> scratch;
  std::vector<float>* out = logits != nullptr ? logits : &scratch;
  for (size_t done = 0; done < feed->size();) {
    const size_t take = std::min(limit, feed->size() - done);
    const int32_t first = int32_t(engine.cached_ids.size());
    engine.cached_ids.insert(engine.cached_ids.end(), feed->begin() + ptrdiff_t(done),
                             feed->begin() + ptrdiff_t(done + take));
    done += take;
    // Only the final chunk passes on the caller's list. With a limit of 512, 1200 ids go in as
    // 512, 512 and 176.
    const bool last = done == feed->size();
    if (!forward_tokens_checked(engine, first, last ? listed : nullptr, last ? count : 0, nullptr,
                                out)) {
      // Removes the failed chunk only; earlier chunks stay fed, and make_room_in_context counts on
      // that.
      engine.cached_ids.resize(size_t(first));
      out->clear();
      return false;
    }
  }
  return true;
}

bool decode_step(EngineContext& engine, int32_t id, int32_t position, const int32_t* listed,
                 int32_t count, std::vector<float>* logits) {
  if (logits != nullptr) logits->clear();
  // Unlike evaluate_tokens, this does not look for overwritten rows, so the caller must pass a
  // position whose preceding rows are still in their slots.
  if (position < 0 || size_t(position) > engine.cached_ids.size()) return false;
  rewind_probes(engine, position);
  engine.cached_ids.resize(size_t(position));
  engine.cached_ids.push_back(id);
  std::vector<float> scratch;
  std::vector<float>* out = logits != nullptr ? logits : &scratch;
  if (!forward_tokens_checked(engine, position, listed, count, nullptr, out)) {
    engine.cached_ids.resize(size_t(position));
    out->clear();
    return false;
  }
  return true;
}

void save_probe_snapshot(EngineContext& engine) {
  PrefixProbeSnapshot& saved = engine.prefix_probe_snapshot;
  if (engine.probe_recording && !engine.observers.probes.empty()) {
    saved.states = snapshot_probe_state(engine);
    saved.position = engine.recorded_position;
    saved.valid = 1;
  } else {
    // Marks an older snapshot unusable, so that a later rewind does not restore it.
    saved.valid = 0;
  }
}

DecodeSnapshot snapshot_decode_state(const EngineContext& engine) {
  DecodeSnapshot s;
  s.conv_state = engine.conv_state;
  s.conv_position = engine.conv_position;
  s.rope_last_cos = engine.rope_last_cos;
  s.rope_last_sin = engine.rope_last_sin;
  s.rope_last_position = engine.rope_last_position;
  return s;
}

void restore_decode_state(EngineContext& engine, const DecodeSnapshot& snapshot) {
  engine.conv_state = snapshot.conv_state;
  engine.conv_position = snapshot.conv_position;
  engine.rope_last_cos = snapshot.rope_last_cos;
  engine.rope_last_sin = snapshot.rope_last_sin;
  engine.rope_last_position = snapshot.rope_last_position;
}

void save_prefix_snapshot(EngineContext& engine) {
  engine.prefix_decode_snapshot = snapshot_decode_state(engine);
  engine.prefix_decode_snapshot_valid = 1;
}

bool restore_prefix_snapshot(EngineContext& engine, int32_t position) {
  // The convolution history fits only the position it was saved at, so any other position is
  // refused and the engine state stays as it was.
  if (!engine.prefix_decode_snapshot_valid || engine.prefix_decode_snapshot.conv_position != position)
    return false;
  restore_decode_state(engine, engine.prefix_decode_snapshot);
  return true;
}

// Leaves cached_ids alone; the next feed at the prefix length cuts it.
void rewind_to_static_prefix(EngineContext& engine) {
  const PrefixProbeSnapshot& probes = engine.prefix_probe_snapshot;
  if (probes.valid && !engine.observers.probes.empty()) {
    restore_probe_snapshot(engine, probes.states);
    engine.recorded_position = probes.position;
    engine.probe_recording = 1;
    engine.snapshot_history.clear();
  } else {
    engine.probe_recording = 0;
  }
  restore_prefix_snapshot(engine, session_of(engine).prefix_length);
}

bool make_room_in_context(EngineContext& engine, int32_t n) {
  SessionState& s = session_of(engine);
  const int64_t context = int64_t(engine.config.context_length);
  if (int64_t(s.session_position) + n <= context) return true;

  // The tools block is at most what history holds.
  const int32_t block = std::clamp(s.block_length, 0, int32_t(s.history.size()));
  const int32_t base = s.prefix_length + block;
  const int64_t conversation = int64_t(s.history.size()) - block;
  // With a context of 1000, n 100, a prefix of 200 and a history of 800 whose first 50 are the
  // block, base is 250 and room 650, so the newest 650 of 750 conversation ids stay and the
  // session ends at 900.
  const int64_t room = context - n - base;
  const int64_t k = room > conversation ? conversation : room;
  const int32_t keep = int32_t(std::max<int64_t>(k, 0));

  // A copy, because history is cut before these ids are put back.
  const std::vector<int32_t> tail(s.history.end() - keep, s.history.end());
  bool fed = true;
  // The kept ids move to lower positions, so their rows are computed again from `base` on.
  if (keep >= 1) fed = evaluate_tokens(engine, tail, base, nullptr, -1, nullptr);
  // On a failed feed the session keeps what was fed behind the block.
  int32_t kept = keep;
  // If the second chunk of 512 fails with base 250, cached_ids holds 762 ids and 512 are kept.
  if (!fed)
    kept = int32_t(std::clamp<int64_t>(int64_t(engine.cached_ids.size()) - base, 0, keep));
  // History begins with the block and excludes the static prefix, so session_position equals
  // prefix_length plus the history size afterwards.
  s.history.resize(size_t(block));
  s.history.insert(s.history.end(), tail.begin(), tail.begin() + kept);
  s.session_position = base + kept;
  return fed;
}
