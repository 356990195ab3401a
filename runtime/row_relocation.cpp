#include "runtime/row_relocation.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/kernels/hadamard.h"
#include "engine/kernels/thread_pool.h"
#include "engine/kernels/thread_scratch.h"
#include "engine/layers/kv_cache.h"
#include "runtime/sequence_state.h"
#include "runtime/session_state.h"

namespace {

// Copies the rows of `region` at the source slots to the target slots, all
// gathered first, so sources and targets may overlap.
void move_rows(uint8_t* region, uint64_t row_bytes, const int32_t* sources, const int32_t* targets,
               int32_t count, std::vector<uint8_t>& buffer) {
  if (region == nullptr || row_bytes == 0 || count <= 0) return;
  const size_t row = size_t(row_bytes);
  uint8_t* gathered = grow_scratch(buffer, size_t(count) * row);
  for (int32_t i = 0; i < count; ++i)
    std::memcpy(gathered + size_t(i) * row, region + size_t(sources[i]) * row, row);
  for (int32_t i = 0; i < count; ++i)
    std::memcpy(region + size_t(targets[i]) * row, gathered + size_t(i) * row, row);
}

template <class T>
uint8_t* region_bytes(T* p) {
  return reinterpret_cast<uint8_t*>(p);
}

// The rows of the moved positions' keys rotated once more by the shift's
// rotary rows (the cache's own rotary step) and encoded again.
void rerotate_keys(const RelocationJob& job, int32_t layer, const int32_t* targets, int32_t count,
                   std::vector<float>& head) {
  const EngineContext& engine = *job.engine;
  const KvCache& kv = engine.kv;
  const int32_t dqk = job.qk_head_dim, half = dqk / 2, hkv = job.kv_heads;
  const size_t l = size_t(layer);
  const float* c = engine.rope_cos.data();
  const float* z = engine.rope_sin.data();
  float* x = grow_scratch(head, size_t(dqk));
  for (int32_t i = 0; i < count; ++i) {
    const size_t t = size_t(targets[i]);
    for (int32_t h = 0; h < hkv; ++h) {
      const size_t at = t * size_t(hkv) + size_t(h);
      if (kv.kv_bits == 0) {
        int8_t* codes = kv.k_int8[l] + at * size_t(dqk);
        const float scale = kv.k_scales[l][at];
        for (int32_t e = 0; e < dqk; ++e) x[e] = float(codes[e]) * scale;
        rotate_head_halves(x, half, c, z);
        kv.k_scales[l][at] = encode_int8_head(x, dqk, codes);
      } else {
        uint8_t* codes = kv.k_codes[l] + t * job.coded_key_row + size_t(h) * job.coded_key_head;
        const float f = kv.k_norms[l][at] * kv.kv_decode_scale;
        for (int32_t e = 0; e < dqk; ++e)
          x[e] = float(kv.kv_code_book[unpack_kv_code(codes, e, kv.kv_bits)]) * f;
        hadamard_transform_scaled(x, dqk);  // back to the natural domain
        rotate_head_halves(x, half, c, z);
        kv.k_norms[l][at] = encode_coded_head(x, dqk, kv.kv_bits, kv.kv_thresholds, codes);
      }
    }
  }
}

// Whether the map holds position j at its slot under `ring` (with the
// current prefix slots); the slot is stored in `slot`.
bool map_holds(const KvCache& kv, const std::vector<int32_t>& map, int32_t j, int32_t ring,
               int32_t& slot) {
  slot = kv_slot_of(j, kv.prefix_slots, ring);
  return slot >= 0 && size_t(slot) < map.size() && map[size_t(slot)] == j;
}

}  // namespace

void move_kv_rows_worker(const RelocationJob& job, int32_t first, int32_t end) {
  const KvCache& kv = job.engine->kv;
  ThreadScratch& scratch = thread_scratch();
  for (int32_t layer = first; layer < end; ++layer) {
    const bool local = kv_layer_is_local(kv, layer);
    const int32_t* sources = local ? job.local_sources : job.sources;
    const int32_t* targets = local ? job.local_targets : job.targets;
    const int32_t count = local ? job.local_count : job.count;
    if (count <= 0) continue;
    const size_t l = size_t(layer);
    const uint64_t scale_row = uint64_t(job.kv_heads) * sizeof(float);
    if (kv.kv_bits != 0) {
      move_rows(kv.k_codes[l], job.coded_key_row, sources, targets, count, scratch.moved_rows);
      move_rows(kv.v_codes[l], job.coded_value_row, sources, targets, count, scratch.moved_rows);
      move_rows(region_bytes(kv.k_norms[l]), scale_row, sources, targets, count, scratch.moved_rows);
      move_rows(region_bytes(kv.v_norms[l]), scale_row, sources, targets, count, scratch.moved_rows);
    } else {
      move_rows(region_bytes(kv.k_int8[l]), job.int8_key_row, sources, targets, count,
                scratch.moved_rows);
      move_rows(region_bytes(kv.v_int8[l]), job.int8_value_row, sources, targets, count,
                scratch.moved_rows);
      move_rows(region_bytes(kv.k_scales[l]), scale_row, sources, targets, count, scratch.moved_rows);
      move_rows(region_bytes(kv.v_scales[l]), scale_row, sources, targets, count, scratch.moved_rows);
      // The transposed copy the single-token attention reads.
      const size_t width = size_t(kv.layer_slot_stride[l]);
      const size_t values = size_t(job.kv_heads) * size_t(job.v_head_dim);
      int8_t* transposed = kv.v_int8_t[l];
      const int8_t* rows = kv.v_int8[l];
      for (int32_t i = 0; i < count; ++i) {
        const size_t t = size_t(targets[i]);
        for (size_t e = 0; e < values; ++e) transposed[e * width + t] = rows[t * values + e];
      }
    }
    if (job.shift != 0 && job.qk_head_dim >= 2)
      rerotate_keys(job, layer, targets, count, scratch.moved_head);
  }
}

void move_kv_rows_job(void* job, int32_t first, int32_t end) {
  move_kv_rows_worker(*static_cast<const RelocationJob*>(job), first, end);
}

void run_parallel_layers(ThreadPool& pool, int32_t layer_count, RelocationJob& job) {
  parallel_for(&pool, layer_count, move_kv_rows_job, &job);
}

void relocate_kv_rows(EngineContext& engine, const std::vector<int32_t>& sources,
                      const std::vector<int32_t>& local_sources, int32_t base, int32_t shift) {
  KvCache& kv = engine.kv;
  RelocationLists& lists = session_of(engine).relocation;
  const int32_t K = int32_t(sources.size());
  const int32_t Kl = int32_t(local_sources.size());
  if (K == 0) return;
  lists.targets.resize(size_t(K));
  for (int32_t i = 0; i < K; ++i) lists.targets[size_t(i)] = base + i;
  lists.local_targets.resize(size_t(Kl));
  for (int32_t i = 0; i < Kl; ++i) lists.local_targets[size_t(i)] = base + (K - Kl + i) % kv.local_ring;
  // The first table row is then the rotation by shift * rope_inv_freq.
  if (shift != 0) compute_rope_tables(engine, shift, 1);

  const KvShape& sh = kv.shape;
  const uint64_t b = uint64_t(kv.kv_bits);
  const uint64_t hkv = uint64_t(sh.kv_heads), dqk = uint64_t(sh.qk_head_dim),
                 dv = uint64_t(sh.v_head_dim);
  RelocationJob job;
  job.qk_head_dim = sh.qk_head_dim;
  job.engine = &engine;
  job.local_sources = local_sources.data();
  job.local_targets = lists.local_targets.data();
  job.local_count = Kl;
  job.sources = sources.data();
  job.targets = lists.targets.data();
  job.count = K;
  job.coded_key_row = b * hkv * dqk / 8;
  job.coded_value_row = b * hkv * dv / 8;
  job.int8_key_row = hkv * dqk;
  job.int8_value_row = hkv * dv;
  job.kv_heads = sh.kv_heads;
  job.v_head_dim = sh.v_head_dim;
  job.shift = shift;
  job.coded_key_head = dqk * b / 8;
  run_parallel_layers(engine.pool, sh.layer_count, job);

  // Memory rows are not rotated; they follow the local ring when there is one.
  if (sh.memory_layer_count <= 0 || kv.memory_rows == nullptr) return;
  const bool local = kv.local_ring != 0;
  const int32_t* from = local ? local_sources.data() : sources.data();
  const int32_t* to = local ? lists.local_targets.data() : lists.targets.data();
  const int32_t count = local ? Kl : K;
  const uint64_t d = uint64_t(sh.model_dim), slots = uint64_t(kv.memory_slot_count);
  for (int32_t k = 0; k < sh.memory_layer_count; ++k) {
    move_rows(region_bytes(kv.memory_rows + uint64_t(k) * slots * d), d, from, to, count,
              lists.scratch);
    move_rows(region_bytes(kv.memory_row_scales + uint64_t(k) * slots * (d / 32)),
              (d / 32) * sizeof(float), from, to, count, lists.scratch);
  }
}

bool reuse_cache_for_new_tool_block(EngineContext& engine, const std::vector<int32_t>& prefix,
                                    const std::vector<int32_t>& block,
                                    const std::vector<int32_t>& kept) {
  KvCache& kv = engine.kv;
  RelocationLists& lists = session_of(engine).relocation;
  const std::vector<int32_t>& ids = engine.cached_ids;
  const int64_t P = int64_t(prefix.size()), B = int64_t(block.size()), K = int64_t(kept.size());
  const int64_t N = int64_t(ids.size());
  const int64_t base = P + B, g = N - K;

  // Whether the cache allows the move: its fixed slots hold the static
  // prefix, the laid-out regions hold the new fixed slots and the kept rows
  // behind them, and every kept row is still in its slot.
  if (kv.slot_positions.empty() || kv.prefix_slots < P) return false;
  if (kv.cache_capacity < std::min<int64_t>(base + kv.max_ring, kv.max_slots)) return false;
  if (kv.local_ring != 0 && kv.local_ring != kv.global_ring && kv.layout_prefix_slots < base)
    return false;
  if (K > kv.global_ring || g < kv.prefix_slots || base + K > kv.max_slots) return false;
  for (int64_t i = 0; i < P; ++i)
    if (ids[size_t(i)] != prefix[size_t(i)] || size_t(i) >= kv.slot_positions.size() ||
        kv.slot_positions[size_t(i)] != int32_t(i))
      return false;
  lists.sources.resize(size_t(K));
  for (int64_t i = 0; i < K; ++i) {
    const int32_t j = int32_t(g + i);
    int32_t slot = 0;
    if (ids[size_t(j)] != kept[size_t(i)] || !map_holds(kv, kv.slot_positions, j, kv.global_ring, slot))
      return false;
    lists.sources[size_t(i)] = slot;
  }
  const int64_t Kl = kv.local_ring != 0 ? std::min<int64_t>(kv.local_ring, K) : 0;
  lists.local_sources.resize(size_t(Kl));
  for (int64_t i = 0; i < Kl; ++i) {
    const int32_t j = int32_t(N - Kl + i);
    int32_t slot = 0;
    if (!map_holds(kv, kv.local_slot_positions, j, kv.local_ring, slot)) return false;
    lists.local_sources[size_t(i)] = slot;
  }

  const int32_t new_base = int32_t(base);
  kv.prefix_slots = new_base;
  relocate_kv_rows(engine, lists.sources, lists.local_sources, new_base, int32_t(base - g));

  // Slot maps: the static prefix, no row yet for the block, the kept rows
  // behind it.
  std::fill(kv.slot_positions.begin(), kv.slot_positions.end(), -1);
  for (int64_t i = 0; i < P; ++i) kv.slot_positions[size_t(i)] = int32_t(i);
  for (int64_t i = 0; i < K; ++i) kv.slot_positions[size_t(base + i)] = int32_t(base + i);
  if (kv.local_ring != 0) {
    std::fill(kv.local_slot_positions.begin(), kv.local_slot_positions.end(), -1);
    for (int64_t i = 0; i < P; ++i) kv.local_slot_positions[size_t(i)] = int32_t(i);
    for (int64_t u = K - Kl; u < K; ++u)
      kv.local_slot_positions[size_t(base + u % kv.local_ring)] = int32_t(base + u);
  }

  // The decoder continues from the static prefix; without its snapshot no
  // later feed may continue a convolution history.
  if (!restore_prefix_snapshot(engine, int32_t(P))) engine.conv_position = -1;
  rebuild_head_probes(engine);
  // Cuts the fed ids to the static prefix and feeds the block into its
  // fixed slots. The cache is already large enough for it, so this fails
  // only where the cache could not be read at all; the caller then
  // rebuilds.
  if (!evaluate_tokens(engine, block, int32_t(P), nullptr, 0, nullptr)) return false;
  engine.cached_ids.insert(engine.cached_ids.end(), kept.begin(), kept.end());
  return true;
}
