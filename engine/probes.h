// Observers of the forward pass's hidden rows.
//
// A PoolingProbe keeps, for every learned query, a softmax-weighted sum of
// the rows it has seen (running maximum, weight sum and weighted row sum), so
// a classifier head can read an attention pooling of the whole sequence
// without the rows being stored. The forward pass makes one observation per
// depth per call: the scaled embeddings first, then the output of each layer
// it runs; the probe's block map says which block of queries pools each one.
// The ObserverList hands every observation to the engine's probes in order.
//
// Because a session rolls back and replays positions, the pooled state can be
// copied out and written back (snapshot / push / restore).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct EngineContext;
struct ClassifierHead;

class HiddenStateObserver {
 public:
  virtual ~HiddenStateObserver() = default;
  // rows: count x width floats, the hidden rows of positions first ..
  // first + count - 1.
  virtual void observe(const float* rows, int32_t first, int32_t count) = 0;
};

class PoolingProbe : public HiddenStateObserver {
 public:
  ~PoolingProbe() override = default;
  void observe(const float* rows, int32_t first, int32_t count) override;

  int32_t query_count = 0;  // blocks x per_block
  int32_t width = 0;        // hidden width d
  int32_t per_block = 0;    // queries per block
  std::vector<int32_t> block_map;  // observation index within a call -> query block
  // Token ids of the observed positions (not owned; must outlive the probe).
  // A row is pooled only when its position's id is not 0.
  const std::vector<int32_t>* watched_ids = nullptr;
  std::vector<float> queries;  // query_count x width
  std::vector<float> acc;      // query_count x width, weighted row sums
  std::vector<float> max;      // query_count, running maximum score
  std::vector<float> sum;      // query_count, running weight sum
  int32_t call_index = 0;      // observations since last_first changed
  int32_t last_first = -1;     // first position of the latest observation
};

class ObserverList : public HiddenStateObserver {
 public:
  ~ObserverList() override = default;
  void observe(const float* rows, int32_t first, int32_t count) override;

  std::vector<PoolingProbe*> probes;  // not owned: the engine owns its probes
};

// The start value of every running maximum (stands for minus infinity).
inline constexpr float kProbeMinusInfinity = -1e30f;

// One probe's pooled state.
struct ProbeState {
  std::vector<float> acc;
  std::vector<float> max;
  std::vector<float> sum;
};

// The states of all probes (list order) just before the forward call that
// began at `position`.
struct ProbeSnapshotEntry {
  int32_t position = 0;
  std::vector<ProbeState> states;
};

// The probes' state after the static prompt prefix.
struct PrefixProbeSnapshot {
  uint8_t valid = 0;
  int32_t position = 0;
  std::vector<ProbeState> states;
};

// The most entries the snapshot history keeps; older ones are dropped.
inline constexpr size_t kProbeHistoryLimit = 32;

// Fills an empty probe: zero queries, empty pooled state.
void construct_pooling_probe(PoolingProbe& probe, int32_t query_count, int32_t width,
                             const std::vector<int32_t>* watched_ids,
                             std::vector<int32_t> block_map, int32_t per_block);

// A probe for a head, with queries copied from the head and a block map for
// the engine's run list: 0 for the embeddings, then layer id + 1 per run
// layer. Null when the head is absent.
std::unique_ptr<PoolingProbe> make_pooling_probe(const EngineContext& engine,
                                                 const ClassifierHead& head,
                                                 const std::vector<int32_t>* watched_ids);

std::vector<ProbeState> snapshot_probe_state(const ObserverList& list);
// Writes states back into probes 0 .. min(probes, states) - 1 and restarts
// their observation count.
void restore_probe_snapshot(ObserverList& list, const std::vector<ProbeState>& states);
// Appends {position, state}, first dropping the oldest entry when full.
void push_probe_snapshot(std::vector<ProbeSnapshotEntry>& history, const ObserverList& list,
                         int32_t position);

// The same on the engine's observer list and history.
std::vector<ProbeState> snapshot_probe_state(const EngineContext& engine);
void push_probe_snapshot(EngineContext& engine, int32_t position);
void restore_probe_snapshot(EngineContext& engine, const std::vector<ProbeState>& states);
