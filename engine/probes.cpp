/*
 * Pools hidden rows into a running softmax average per query, and saves and restores that pooled
 * state. make_pooling_probe sizes a probe and copies in the head's queries; ObserverList::observe
 * then passes each observation to its probes. A probe works out the depth by counting observations
 * with the same first position, so these must arrive in depth order. Snapshots hold only the
 * pooled vectors, and restoring one also resets that count.
 */
#include "engine/probes.h"

#include <algorithm>
#include <cmath>

#include "engine/engine_context.h"
#include "engine/model/fp16.h"

void PoolingProbe::observe(const float* rows, int32_t first, int32_t count) {
  // Observations with the same first position are the successive depths of
  // one forward call; a new first position starts a new call.
  int32_t i = 0;
  // Observations with first 0, 0, 0, 5 get the indexes 0, 1, 2, 0.
  if (first == last_first) {
    i = call_index;
  } else {
    last_first = first;
  }
  // The count advances before any early return, so a depth that is not pooled still takes its
  // place and later depths keep their block.
  call_index = i + 1;
  if (i >= int32_t(block_map.size()) || count <= 0 || per_block <= 0) return;

  const int32_t b = block_map[size_t(i)];
  // A negative map entry leaves that depth unpooled, and a block reaching past the last query is
  // ignored, which keeps k below query_count in the loops below.
  if (b < 0 || int64_t(b + 1) * per_block > query_count) return;
  const float inv_sqrt_width = 1.0f / std::sqrt(float(width));
  const size_t w = size_t(width);
  for (int32_t j = 0; j < count; ++j) {
    const int64_t position = int64_t(first) + j;
    // Positions past the watched sequence have no id to test; they are not
    // pooled, like the id-0 positions.
    if (watched_ids == nullptr || position < 0 || position >= int64_t(watched_ids->size()))
      continue;
    if ((*watched_ids)[size_t(position)] == 0) continue;
    const float* row = rows + size_t(j) * w;
    for (int32_t k = b * per_block; k < (b + 1) * per_block; ++k) {
      const float* q = queries.data() + size_t(k) * w;
      float dot = 0.0f;
      for (size_t e = 0; e < w; ++e) dot = std::fma(row[e], q[e], dot);
      const float s = inv_sqrt_width * dot;
      float* a = acc.data() + size_t(k) * w;
      // Weights are kept relative to the running maximum, as exp(score - max), so no exponent is
      // above 0 and large scores cannot overflow.
      if (max[size_t(k)] < s) {
        // The maximum rises: rescale what was pooled so far. Nothing was
        // pooled while it still held its start value.
        const float scale = max[size_t(k)] > kProbeMinusInfinity ? std::exp(max[size_t(k)] - s) : 0.0f;
        for (size_t e = 0; e < w; ++e) a[e] *= scale;
        sum[size_t(k)] *= scale;
        max[size_t(k)] = s;
      }
      // With scores 2 then 3, the first row has weight 1; the second scales it to exp(-1), about
      // 0.368, and adds 1, so sum is about 1.368. A row that sets the maximum always weighs 1.
      const float x = std::exp(s - max[size_t(k)]);
      sum[size_t(k)] += x;
      for (size_t e = 0; e < w; ++e) a[e] = std::fma(x, row[e], a[e]);
    }
  }
}

void ObserverList::observe(const float* rows, int32_t first, int32_t count) {
  for (PoolingProbe* probe : probes) probe->observe(rows, first, count);
}

void construct_pooling_probe(PoolingProbe& probe, int32_t query_count, int32_t width,
                             const std::vector<int32_t>* watched_ids,
                             std::vector<int32_t> block_map, int32_t per_block) {
  probe.query_count = query_count;
  probe.width = width;
  probe.per_block = per_block;
  probe.block_map = std::move(block_map);
  probe.watched_ids = watched_ids;
  // Negative sizes are clamped to 0 before the cast, which would otherwise turn them into huge
  // unsigned values.
  const size_t cells = size_t(std::max(query_count, 0)) * size_t(std::max(width, 0));
  probe.queries.assign(cells, 0.0f);
  probe.acc.assign(cells, 0.0f);
  probe.max.assign(size_t(std::max(query_count, 0)), kProbeMinusInfinity);
  probe.sum.assign(size_t(std::max(query_count, 0)), 0.0f);
  probe.call_index = 0;
  probe.last_first = -1;
}

std::unique_ptr<PoolingProbe> make_pooling_probe(const EngineContext& engine,
                                                 const ClassifierHead& head,
                                                 const std::vector<int32_t>* watched_ids) {
  if (!head_present(head) || head.query_gains == nullptr || head.pool_queries == nullptr)
    return nullptr;
  const int32_t blocks = int32_t(head.query_gains->dims[0]);
  const int32_t per_block = int32_t(head.query_gains->dims[1]);
  const int32_t width = int32_t(engine.config.model_dim);

  std::vector<int32_t> block_map;
  block_map.reserve(engine.run_layers.size() + 1);
  // Run layers 0, 2, 3 give the map 0, 1, 3, 4: the index counts the layers actually run, while
  // the value follows the layer id.
  block_map.push_back(0);
  for (int32_t layer : engine.run_layers) block_map.push_back(layer + 1);

  auto probe = std::make_unique<PoolingProbe>();
  construct_pooling_probe(*probe, blocks * per_block, width, watched_ids, std::move(block_map),
                          per_block);
  const size_t count = probe->queries.size();
  // The already expanded queries are preferred; otherwise the tensor bytes are read as fp16, two
  // per value. If either source is shorter than the probe's queries, the rest stay zero.
  if (!head.pool_queries_fp16.empty()) {
    const size_t n = std::min(count, head.pool_queries_fp16.size());
    for (size_t i = 0; i < n; ++i) probe->queries[i] = fp16_to_float(head.pool_queries_fp16[i]);
  } else {
    const size_t n = std::min(count, size_t(head.pool_queries->size / 2));
    for (size_t i = 0; i < n; ++i)
      probe->queries[i] = fp16_to_float(load_fp16_bits(head.pool_queries->data + 2 * i));
  }
  return probe;
}

std::vector<ProbeState> snapshot_probe_state(const ObserverList& list) {
  std::vector<ProbeState> states;
  states.reserve(list.probes.size());
  for (const PoolingProbe* probe : list.probes) states.push_back({probe->acc, probe->max, probe->sum});
  return states;
}

void restore_probe_snapshot(ObserverList& list, const std::vector<ProbeState>& states) {
  const size_t n = std::min(list.probes.size(), states.size());
  for (size_t i = 0; i < n; ++i) {
    PoolingProbe& probe = *list.probes[i];
    // A state of another shape belongs to some other probe; writing it would
    // leave vectors that observe() indexes out of bounds.
    if (states[i].acc.size() != probe.acc.size() || states[i].max.size() != probe.max.size() ||
        states[i].sum.size() != probe.sum.size())
      continue;
    probe.acc = states[i].acc;
    probe.max = states[i].max;
    probe.sum = states[i].sum;
    // A replay may begin at the same first position as the last observation; without this reset
    // its embeddings would be counted as a further depth of the old call.
    probe.call_index = 0;
    probe.last_first = -1;
  }
}

void push_probe_snapshot(std::vector<ProbeSnapshotEntry>& history, const ObserverList& list,
                         int32_t position) {
  // Room is made before appending: with 32 entries, 32 - 32 + 1 = 1 is erased from the front, and
  // the push brings the history back to 32.
  if (history.size() >= kProbeHistoryLimit)
    history.erase(history.begin(), history.begin() + ptrdiff_t(history.size() - kProbeHistoryLimit + 1));
  history.push_back({position, snapshot_probe_state(list)});
}

std::vector<ProbeState> snapshot_probe_state(const EngineContext& engine) {
  return snapshot_probe_state(engine.observers);
}

void push_probe_snapshot(EngineContext& engine, int32_t position) {
  push_probe_snapshot(engine.snapshot_history, engine.observers, position);
}

void restore_probe_snapshot(EngineContext& engine, const std::vector<ProbeState>& states) {
  restore_probe_snapshot(engine.observers, states);
}
