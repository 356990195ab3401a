// Feeding a token sequence to the engine when the session moves backwards as
// well as forwards: the fed ids position by position, re-feeding positions
// whose ring slots a later position overwrote, rewinding the head probes to
// a saved state, the rollback copy of the decoder's incremental state, the
// saved state after the static prefix, and trimming the oldest conversation
// ids when a turn would not fit the context.
//
// The engine side of starting a sequence is reset_sequence_state
// (engine/sequence_reset.h). Feeds fail only when the key/value cache cannot
// be mapped or grown; the caller then reports kKvMappingErrorText.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine_context.h"

// Recreates the verifier and call-gate probes (those whose head is present)
// over the engine's fed ids and makes the observer list hold them; recording
// starts at position 0 when there is a probe; the snapshot history empties.
void rebuild_head_probes(EngineContext& engine);

// Feeds `ids` from position `start` (at most the number of ids fed so far).
// First re-feeds, from the first stale one, the cached positions inside the
// windows of the new end whose ring slots no longer hold them; rewinds the
// probes when the feed starts below their recorded position; then cuts the
// fed ids to the start and feeds in calls of at most forward_chunk_limit
// ids. Only the last call computes logits: count 0 none (an empty vector),
// count -1 with no list every row, a positive count those listed ids.
// Returns false when the cache cannot be made large enough (or `start` lies
// past the fed ids); the fed ids then end where the last completed call did.
bool evaluate_tokens(EngineContext& engine, const std::vector<int32_t>& ids, int32_t start,
                     const int32_t* listed, int32_t count, std::vector<float>* logits);

// Feeds one id at `position`, with the probe rewind of evaluate_tokens and
// no re-feed check.
bool decode_step(EngineContext& engine, int32_t id, int32_t position, const int32_t* listed,
                 int32_t count, std::vector<float>* logits);

// The probe rewind before a feed from `start`: restores the saved entry of
// exactly that position (dropping it and every newer one) or stops recording.
void rewind_probes(EngineContext& engine, int32_t start);

// Saves the probes' state as the prefix probe snapshot (valid only while
// recording with at least one probe).
void save_probe_snapshot(EngineContext& engine);

DecodeSnapshot snapshot_decode_state(const EngineContext& engine);
// Copies a snapshot's five fields back into the engine.
void restore_decode_state(EngineContext& engine, const DecodeSnapshot& snapshot);

void save_prefix_snapshot(EngineContext& engine);
// Restores the prefix decode snapshot when it is valid and was taken at
// `position`; otherwise changes nothing and returns false.
bool restore_prefix_snapshot(EngineContext& engine, int32_t position);

// Returns the engine to the end of the static prefix as a reset does: the
// prefix probe snapshot when it is valid and a probe exists (recording on,
// history empty), else recording off; and the prefix decode snapshot when it
// was taken at the session's prefix length. Cached rows are not touched.
void rewind_to_static_prefix(EngineContext& engine);

// Trims the conversation so that `n` more ids fit the context: the static
// prefix and the tools block stay, the oldest conversation ids go and the
// kept ones are fed again right behind the block. False when that feed
// fails; the session then ends where the fed ids do.
bool make_room_in_context(EngineContext& engine, int32_t n);
