/*
 * Decides which layers run at a given depth and how many positions each cache ring holds. The
 * ladder order is built one layer at a time, and a run list is its sorted prefix, so a deeper run
 * keeps each layer of a shallower one. Ring sizing stands apart from this and divides the fixed
 * byte budget by the cost of one position.
 */
#include "engine/model/layer_ladder.h"

#include <algorithm>

std::vector<int32_t> layer_ladder_order(uint32_t L) {
  std::vector<int32_t> ladder;
  if (L == 0) return ladder;
  ladder.reserve(L);
  ladder.push_back(0);
  if (L >= 2) ladder.push_back(static_cast<int32_t>(L - 1));
  std::vector<int32_t> sorted;
  while (ladder.size() < L) {
    sorted = ladder;
    std::sort(sorted.begin(), sorted.end());
    // Starting at 1 admits only gaps of 2 or more, so the midpoint is a layer not yet listed. For
    // L = 8 the order is 0, 7, 3, 5, 1, 2, 4, 6.
    int32_t best_f = -1, best_gap = 1;
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
      const int32_t gap = sorted[i + 1] - sorted[i];
      if (gap > best_gap) {  // strict: the lower f wins ties
        best_gap = gap;
        best_f = sorted[i];
      }
    }
    if (best_f < 0) break;  // cannot happen for L >= 1
    ladder.push_back(best_f + best_gap / 2);
  }
  return ladder;
}

bool build_layer_ladder(uint32_t L, int32_t depth, std::vector<int32_t>& run_layers) {
  if (L == 0 || L > 64) return false;
  const int64_t n = static_cast<int64_t>(L);
  int64_t want = depth < 1 ? n : depth;
  if (!(want == n || (want >= 2 && want <= n))) return false;
  std::vector<int32_t> ladder = layer_ladder_order(L);
  run_layers.assign(ladder.begin(), ladder.begin() + want);
  std::sort(run_layers.begin(), run_layers.end());
  return true;
}

CacheRings size_context_cache(const ModelFileHeader& hd, int32_t kv_bits) {
  // Every size is a 64-bit product: a large model's fixed local share can
  // pass 2^31 and must not wrap.
  const int64_t L = hd.layer_count, hkv = hd.kv_heads, qk = hd.qk_head_dim, v = hd.v_head_dim;
  const int64_t d = hd.model_dim, K = hd.memory_layer_count;
  const int64_t context = hd.context_length;
  const int64_t budget = static_cast<int64_t>(kKvCacheBudgetBytes);
  // Bytes per position in one layer: with 4 heads and both widths 64, int8 codes cost 32 + 512 =
  // 544 and 4-bit codes 32 + 256 = 288.
  const int64_t h = 8 * hkv + (kv_bits == 0 ? hkv * (qk + v) : (kv_bits * hkv * (qk + v)) / 8);
  const int64_t m = d + 4 * (d / 32);
  // A shift by 64 is undefined, so a 64-layer model uses its mask whole.
  const uint64_t mask = L >= 64 ? hd.global_layer_mask : (hd.global_layer_mask & ((1ull << L) - 1));
  const int64_t g = __builtin_popcountll(mask);

  CacheRings out;
  int64_t r = 0;
  int64_t local = 0;
  if (hd.local_window == 0) {
    const int64_t S = h * L + K * m;
    r = S == 0 ? 0 : budget / S;
  } else {
    local = std::min<int64_t>(hd.local_window, context);
    if (g == 0) {
      r = context;
    } else {
      const int64_t F = (h * (L - g) + K * m) * local;
      r = F > budget ? 0 : (budget - F) / (h * g);
    }
  }
  if (hd.cache_slot_cap != 0) {
    r = std::min<int64_t>(r, hd.cache_slot_cap);
    local = std::min<int64_t>(local, hd.cache_slot_cap);
  }
  int64_t global = (r / 32) * 32;
  global = std::max<int64_t>(global, 160);
  // The context limit comes last, so it overrides the floor of 160.
  global = std::min<int64_t>(global, context);
  out.global_ring = static_cast<int32_t>(global);
  out.local_ring = static_cast<int32_t>(local);
  out.memory_ring = out.local_ring != 0 ? out.local_ring : out.global_ring;
  out.max_ring = std::max(out.global_ring, out.local_ring);
  return out;
}
