// Starting a new token sequence on a loaded engine: nothing cached, every
// cache slot empty, no convolution history, probe recording off.
#pragma once

#include <cstdint>

struct EngineContext;

// Empties the fed ids and the last hidden state; max_slots = m; the prefix
// slot count is `prefix_slots` clamped to [0, m]; the cache is laid out for
// min(prefix + longest ring, m) slots (max(m, 1) when that is 0 or less)
// with both slot maps holding -1, and the fed ids get room for as many;
// probe recording is cleared; the convolution history becomes zeros of its
// full size (empty below two taps) continuing at position 0. Returns false
// when the cache mapping cannot be made (kKvMappingErrorText).
bool reset_sequence_state(EngineContext& engine, int32_t max_slots, int32_t prefix_slots);

// Values in the short-convolution history: per layer the last
// conv_kernel - 1 rows of the query, key and value heads; 0 below two taps.
uint64_t conv_state_size(const EngineContext& engine);
