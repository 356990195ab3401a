// Pooling probes: online softmax pooling against a direct two-pass
// computation, the observation/block bookkeeping, snapshots and restores.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/probes.h"

namespace {

constexpr int32_t kWidth = 8;
constexpr int32_t kPerBlock = 2;
constexpr int32_t kBlocks = 3;

// A probe of 3 blocks x 2 queries whose observation i of a call uses block
// map[i]; query k is a fixed pseudo-random vector.
struct ProbeFixture {
  std::vector<int32_t> ids;
  PoolingProbe probe;

  explicit ProbeFixture(std::vector<int32_t> block_map = {0, 2, 1}, int32_t positions = 64)
      : ids(size_t(positions), 7) {
    construct_pooling_probe(probe, kBlocks * kPerBlock, kWidth, &ids, std::move(block_map),
                            kPerBlock);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& q : probe.queries) q = u(rng);
  }
};

std::vector<float> random_rows(int32_t count, uint32_t seed, float spread = 3.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-spread, spread);
  std::vector<float> rows(size_t(count) * kWidth);
  for (float& v : rows) v = u(rng);
  return rows;
}

double score(const float* row, const float* query) {
  double dot = 0;
  for (int e = 0; e < kWidth; ++e) dot += double(row[e]) * query[e];
  return dot / std::sqrt(double(kWidth));
}

// Softmax-weighted mean of `rows` under query k, computed directly.
std::vector<double> direct_pool(const std::vector<const float*>& rows, const float* query) {
  double m = -1e300;
  for (const float* r : rows) m = std::max(m, score(r, query));
  std::vector<double> mean(kWidth, 0.0);
  double z = 0;
  for (const float* r : rows) {
    const double w = std::exp(score(r, query) - m);
    z += w;
    for (int e = 0; e < kWidth; ++e) mean[size_t(e)] += w * r[e];
  }
  for (double& v : mean) v /= z;
  return mean;
}

void expect_pool_matches(const PoolingProbe& probe, int32_t k, const std::vector<const float*>& rows) {
  const std::vector<double> want = direct_pool(rows, probe.queries.data() + size_t(k) * kWidth);
  for (int e = 0; e < kWidth; ++e) {
    const double got = double(probe.acc[size_t(k) * kWidth + size_t(e)]) / probe.sum[size_t(k)];
    EXPECT_NEAR(got, want[size_t(e)], 2e-5) << "query " << k << " element " << e;
  }
}

TEST(Probes, StartsEmptyAndFirstObservationHasWeightOne) {
  ProbeFixture f;
  for (float m : f.probe.max) EXPECT_EQ(m, kProbeMinusInfinity);
  EXPECT_EQ(f.probe.last_first, -1);
  const std::vector<float> row = random_rows(1, 1);
  f.probe.observe(row.data(), 3, 1);  // observation 0 -> block 0: queries 0, 1
  for (int32_t k = 0; k < kPerBlock; ++k) {
    EXPECT_EQ(f.probe.sum[size_t(k)], 1.0f);
    EXPECT_FLOAT_EQ(f.probe.max[size_t(k)], float(score(row.data(), f.probe.queries.data() + k * kWidth)));
    for (int e = 0; e < kWidth; ++e) EXPECT_EQ(f.probe.acc[size_t(k * kWidth + e)], row[size_t(e)]);
  }
  for (int32_t k = kPerBlock; k < kBlocks * kPerBlock; ++k) EXPECT_EQ(f.probe.sum[size_t(k)], 0.0f);
  EXPECT_EQ(f.probe.last_first, 3);
  EXPECT_EQ(f.probe.call_index, 1);
}

// Several forward calls of several depths each: every query's pooled mean
// equals the softmax mean over exactly the rows its block saw.
TEST(Probes, OnlinePoolingMatchesDirectComputation) {
  ProbeFixture f({0, 2, 1});
  f.ids[5] = 0;  // position 5 is never pooled, at any depth
  std::vector<std::vector<float>> keep;
  std::vector<std::vector<const float*>> seen(kBlocks);
  const int32_t calls[][2] = {{0, 4}, {4, 3}, {7, 1}, {8, 1}, {9, 6}};  // first, count
  uint32_t seed = 10;
  for (const auto& call : calls) {
    for (int32_t depth = 0; depth < 4; ++depth) {  // one more than the block map
      keep.push_back(random_rows(call[1], seed++, 2.0f + depth));
      const std::vector<float>& rows = keep.back();
      f.probe.observe(rows.data(), call[0], call[1]);
      if (depth >= 3) continue;  // beyond the block map: ignored
      const int32_t block = f.probe.block_map[size_t(depth)];
      for (int32_t j = 0; j < call[1]; ++j)
        if (call[0] + j != 5) seen[size_t(block)].push_back(rows.data() + size_t(j) * kWidth);
    }
  }
  for (int32_t b = 0; b < kBlocks; ++b)
    for (int32_t k = b * kPerBlock; k < (b + 1) * kPerBlock; ++k) expect_pool_matches(f.probe, k, seen[size_t(b)]);
}

// The pooled state is defined to the bit: score (1 / sqrtf(width)) x a fused
// dot product, rescale by expf(old max - s) only when the maximum rises,
// weight expf(s - max), accumulation by one fused multiply-add per element.
TEST(Probes, PooledStateIsBitExact) {
  ProbeFixture f({0});
  std::vector<float> acc(kPerBlock * kWidth, 0.0f), mx(kPerBlock, -1e30f), sum(kPerBlock, 0.0f);
  const float inv = 1.0f / sqrtf(float(kWidth));
  for (int32_t call = 0; call < 6; ++call) {
    // Growing spreads make the maximum rise several times.
    const std::vector<float> rows = random_rows(3, 40u + uint32_t(call), 1.0f + float(call));
    f.probe.observe(rows.data(), 3 * call, 3);
    for (int32_t j = 0; j < 3; ++j) {
      const float* row = rows.data() + j * kWidth;
      for (int32_t k = 0; k < kPerBlock; ++k) {
        float dot = 0.0f;
        for (int e = 0; e < kWidth; ++e) dot = std::fma(row[e], f.probe.queries[size_t(k * kWidth + e)], dot);
        const float s = inv * dot;
        float* a = acc.data() + k * kWidth;
        if (mx[size_t(k)] < s) {
          const float w = mx[size_t(k)] > -1e30f ? expf(mx[size_t(k)] - s) : 0.0f;
          for (int e = 0; e < kWidth; ++e) a[e] *= w;
          sum[size_t(k)] *= w;
          mx[size_t(k)] = s;
        }
        const float x = expf(s - mx[size_t(k)]);
        sum[size_t(k)] += x;
        for (int e = 0; e < kWidth; ++e) a[e] = std::fma(x, row[e], a[e]);
      }
    }
  }
  for (int32_t k = 0; k < kPerBlock; ++k) {
    EXPECT_EQ(f.probe.max[size_t(k)], mx[size_t(k)]) << k;
    EXPECT_EQ(f.probe.sum[size_t(k)], sum[size_t(k)]) << k;
    for (int e = 0; e < kWidth; ++e)
      EXPECT_EQ(f.probe.acc[size_t(k * kWidth + e)], acc[size_t(k * kWidth + e)]) << k << " " << e;
  }
}

TEST(Probes, RatioDoesNotDependOnWhenTheMaximumRose) {
  ProbeFixture up({0}), down({0});
  std::vector<float> rows = random_rows(12, 3, 4.0f);
  for (int32_t j = 0; j < 12; ++j) up.probe.observe(rows.data() + j * kWidth, j, 1);
  for (int32_t j = 11; j >= 0; --j) down.probe.observe(rows.data() + j * kWidth, j, 1);
  for (int32_t k = 0; k < kPerBlock; ++k)
    for (int e = 0; e < kWidth; ++e)
      EXPECT_NEAR(up.probe.acc[size_t(k * kWidth + e)] / up.probe.sum[size_t(k)],
                  down.probe.acc[size_t(k * kWidth + e)] / down.probe.sum[size_t(k)], 1e-5);
}

TEST(Probes, ObserverListSnapshotAndRestore) {
  ProbeFixture a, b;
  ObserverList list;
  list.probes = {&a.probe, &b.probe};
  const std::vector<float> first_rows = random_rows(4, 21);
  list.observe(first_rows.data(), 0, 4);
  list.observe(first_rows.data(), 0, 4);  // depth 1 of the same call
  EXPECT_EQ(a.probe.acc, b.probe.acc);
  const std::vector<ProbeState> saved = snapshot_probe_state(list);
  ASSERT_EQ(saved.size(), 2u);

  const std::vector<float> later = random_rows(2, 22);
  list.observe(later.data(), 4, 2);
  EXPECT_NE(a.probe.acc, saved[0].acc);

  // Writing the state back also restarts the observation count, so the
  // same first position begins again at block-map index 0.
  restore_probe_snapshot(list, saved);
  EXPECT_EQ(a.probe.acc, saved[0].acc);
  EXPECT_EQ(a.probe.max, saved[0].max);
  EXPECT_EQ(b.probe.sum, saved[1].sum);
  EXPECT_EQ(a.probe.call_index, 0);
  EXPECT_EQ(a.probe.last_first, -1);
  list.observe(later.data(), 4, 2);
  ProbeFixture replay;
  replay.probe.observe(first_rows.data(), 0, 4);
  replay.probe.observe(first_rows.data(), 0, 4);
  replay.probe.observe(later.data(), 4, 2);
  EXPECT_EQ(a.probe.acc, replay.probe.acc);

  // Fewer states than probes: the rest keep theirs; none changes nothing.
  const std::vector<float> b_acc = b.probe.acc;
  restore_probe_snapshot(list, {saved[0]});
  EXPECT_EQ(b.probe.acc, b_acc);
  restore_probe_snapshot(list, {});
  EXPECT_EQ(b.probe.acc, b_acc);
  // A state of another shape is not written into a probe.
  restore_probe_snapshot(list, {ProbeState{{1.0f}, {1.0f}, {1.0f}}});
  EXPECT_EQ(a.probe.acc.size(), size_t(kBlocks * kPerBlock * kWidth));
}

TEST(Probes, HistoryKeepsTheNewest32) {
  ProbeFixture a;
  ObserverList list;
  list.probes = {&a.probe};
  std::vector<ProbeSnapshotEntry> history;
  for (int32_t i = 0; i < 40; ++i) {
    push_probe_snapshot(history, list, i);
    EXPECT_LE(history.size(), kProbeHistoryLimit);
  }
  ASSERT_EQ(history.size(), 32u);
  EXPECT_EQ(history.front().position, 8);
  EXPECT_EQ(history.back().position, 39);
  EXPECT_EQ(history.back().states.size(), 1u);
}

TEST(Probes, IgnoresEmptyAndUnwatchedObservations) {
  ProbeFixture f({0}, 4);
  const std::vector<float> rows = random_rows(6, 4);
  f.probe.observe(rows.data(), 0, 0);
  for (float s : f.probe.sum) EXPECT_EQ(s, 0.0f);
  // Positions 4..7 lie past the watched ids: only positions 2 and 3 pool.
  f.probe.observe(rows.data(), 2, 6);
  for (int32_t k = 0; k < kPerBlock; ++k)
    expect_pool_matches(f.probe, k, {rows.data(), rows.data() + kWidth});
}

}  // namespace
