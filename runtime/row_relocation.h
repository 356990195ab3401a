// Moving the cached rows of the kept conversation when a new tools block
// replaces the old one at the head of the history: the static prefix's rows
// stay, the new block is fed into fixed slots behind it, and the kept rows
// (keys, values and n-gram memory rows) move to the ring slots right behind
// the block, each key re-rotated by the position shift so that it carries
// the rotary angle of its new position. The kept rows are not recomputed
// against the new block.
//
// When the cache does not allow the move (a kept row overwritten, a layout
// too small for the new fixed slots, ...) nothing is changed and the caller
// rebuilds the cache from the static prefix instead.
#pragma once

#include <cstdint>
#include <vector>

struct EngineContext;
struct ThreadPool;

// The work vectors of a move, kept by the session and reused between calls.
struct RelocationLists {
  std::vector<int32_t> sources;        // global-layer slot of each kept row before the move
  std::vector<int32_t> local_sources;  // local-layer slot of each of the last Kl kept rows
  std::vector<int32_t> targets;        // global-layer slot of each kept row after the move
  std::vector<int32_t> local_targets;  // local-layer slot of each of the last Kl after the move
  std::vector<uint8_t> scratch;        // gather buffer of the memory-layer rows
};

// What each layer's worker needs. Row widths are in bytes; the rotary rows
// of the shift are the engine's rope_cos / rope_sin.
struct RelocationJob {
  int32_t qk_head_dim = 0;
  EngineContext* engine = nullptr;
  const int32_t* local_sources = nullptr;
  const int32_t* local_targets = nullptr;
  int32_t local_count = 0;
  const int32_t* sources = nullptr;
  const int32_t* targets = nullptr;
  int32_t count = 0;
  uint64_t coded_key_row = 0;    // b * Hkv * dqk / 8
  uint64_t coded_value_row = 0;  // b * Hkv * dv / 8
  uint64_t int8_key_row = 0;     // Hkv * dqk
  uint64_t int8_value_row = 0;   // Hkv * dv
  int32_t kv_heads = 0;
  int32_t v_head_dim = 0;
  int32_t shift = 0;
  uint64_t coded_key_head = 0;   // dqk * b / 8
};

// Places a new tools block between the static prefix and the kept
// conversation: `prefix` must be the ids the session prefilled (fixed slots
// 0 .. P-1), `kept` the last ids of the fed sequence. True when the cache
// then holds prefix + block + kept, the block's positions counted into the
// fixed slots, the kept rows directly behind them, the static prefix's
// decode snapshot restored (or the convolution history invalidated) and
// fresh head probes; the next feed starts at P + B + K. False, with slot
// maps, fed ids and cache bytes untouched, when the cache does not allow
// the move.
bool reuse_cache_for_new_tool_block(EngineContext& engine, const std::vector<int32_t>& prefix,
                                    const std::vector<int32_t>& block,
                                    const std::vector<int32_t>& kept);

// Moves the rows of the slots `sources` (global layers; `local_sources`, the
// last of them, in local layers and memory layers when a local ring exists)
// to base + i (local: base + ((K - Kl + i) mod local_ring)), re-rotating
// every moved key by `shift` positions when it is not 0.
void relocate_kv_rows(EngineContext& engine, const std::vector<int32_t>& sources,
                      const std::vector<int32_t>& local_sources, int32_t base, int32_t shift);

// The moves of layers [first, end), and its pool entry.
void move_kv_rows_worker(const RelocationJob& job, int32_t first, int32_t end);
void move_kv_rows_job(void* job, int32_t first, int32_t end);

// Runs the moves over the layer ids [0, layer_count) on the pool.
void run_parallel_layers(ThreadPool& pool, int32_t layer_count, RelocationJob& job);
