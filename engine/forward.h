// The forward pass: next-token logits for the tokens appended to the
// engine's token sequence since a given position.
//
// It sets up the observer, the cache capacity, the rotary rows and the slot
// maps for the new positions, puts the scaled token embeddings into every
// residual stream, runs the n-gram memory lookups, and then, layer by layer
// of the run list, hands the stage buffers from one stage to the next:
// stream pre-mix, memory gate, attention norm, projections, short
// convolution, key/value append, attention, output gate and projection,
// post stage, observation. The end step averages the streams of the last
// token, normalises them (the last hidden state) and computes the logits
// asked for.
#pragma once

#include <cstdint>
#include <vector>

struct EngineContext;
struct TensorView;
class HiddenStateObserver;

// The value written into logit rows nobody asked for (bits 0xF149F2CA).
inline constexpr float kLogitNotComputed = -1e30f;

// Runs the new tokens at positions first .. n-1 of engine.cached_ids (the
// caller has appended them; 0 <= first < n).
//   ids/count: count = 0 computes no logits (empty result); ids non-null and
//     count >= 1 computes only the listed rows (others -1e30); otherwise
//     (ids null or count < 0) every row.
//   observer: when given it receives the observations and no logits are
//     computed; when null the engine's observer list may observe.
// A call holds at most forward_chunk_limit(engine) tokens; a longer one is
// run as consecutive chunks of that size (only the last computes logits).
// Returns the logits, or an empty vector (also when the cache cannot grow,
// see forward_tokens_checked).
std::vector<float> forward_tokens(EngineContext& engine, int32_t first, const int32_t* ids,
                                  int32_t count, HiddenStateObserver* observer);

// The same, reporting whether the pass ran: false when the key/value cache
// could not be enlarged for the new positions (nothing is computed then).
bool forward_tokens_checked(EngineContext& engine, int32_t first, const int32_t* ids,
                            int32_t count, HiddenStateObserver* observer,
                            std::vector<float>* logits);

// Most tokens one forward call runs at once: min(32, the shortest ring in
// use). Two tokens of one call must never share a ring slot.
int32_t forward_chunk_limit(const EngineContext& engine);

// The logits of one normalised hidden state (`hidden`, the model width of
// floats; the last position's is `last_hidden`), as the end step of the
// forward pass computes them: ids non-null and count >= 1 gives only the
// listed rows (the others -1e30), otherwise every row. False, with no
// logits, when `hidden` is not of the model width.
bool compute_logits_from_hidden(EngineContext& engine, const std::vector<float>& hidden,
                                const int32_t* ids, int32_t count, std::vector<float>* logits);

// Rows [begin, end) of the attention norm: residual_rows -> normed_rows.
struct RmsNormRowsJob {
  const float* in = nullptr;
  const uint16_t* w = nullptr;
  float* out = nullptr;
  int32_t len = 0;
};
void rms_norm_row_range(void* job, int32_t begin, int32_t end);

// Prepares rope_cos / rope_sin for positions first .. first+count-1 (one
// rotation of the last row when a single position directly follows it).
void compute_rope_tables(EngineContext& engine, int32_t first, int32_t count);
