#include "engine/kernels/weight_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/batch_matmul.h"
#include "engine/kernels/thread_pool.h"
#include "../grouped_matrix.h"
#include "../kernel_paths.h"

namespace {

// Outputs of a matvec_multi over `ms`, filled with the sentinel, with the
// matrix and output pointer arrays the call takes.
struct MultiOutputs {
  std::vector<std::vector<float>> outs;
  std::vector<const TensorView*> views;
  std::vector<float*> ptrs;
  explicit MultiOutputs(const std::vector<GroupedMatrix>& ms) {
    for (const GroupedMatrix& m : ms) outs.emplace_back(m.view.dims[0], kSentinel);
    for (size_t k = 0; k < ms.size(); ++k) {
      views.push_back(&ms[k].view);
      ptrs.push_back(outs[k].data());
    }
  }
};

const uint32_t kBits[] = {0, 1, 2, 3, 4, 5};

// Reference values of every row for the current one-token activation.
std::vector<float> reference_rows(const GroupedMatrix& m, const Codebooks& books, const ActivationBuffers& act,
                                  int32_t groups) {
  std::vector<int8_t> q = natural_token_codes(act);
  std::vector<float> want(m.view.dims[0]);
  for (uint32_t r = 0; r < m.view.dims[0]; ++r)
    want[r] = reference_row(m, books, r, q.data(), act.token_act_scales.data(), groups);
  return want;
}

}  // namespace

TEST(WeightKernels, MatvecExactOnEveryWidthShapePathAndPool) {
  Fixture f;
  std::mt19937 rng(11);
  const struct { uint32_t rows, columns; } shapes[] = {{1, 128}, {3, 200}, {4, 256}, {5, 384},  {63, 130},
                                                       {64, 128}, {67, 1000}, {130, 256}, {9, 1300}, {33, 2200}};
  for (bool scaled : {false, true}) {
    f.books = test_books(scaled);
    for (uint32_t bits : kBits) {
      for (auto shape : shapes) {
        SCOPED_TRACE(testing::Message() << "bits " << bits << " shape " << shape.rows << "x" << shape.columns);
        GroupedMatrix m = make_grouped_matrix(shape.rows, shape.columns, bits, rng);
        std::vector<float> x = random_activation(shape.columns, rng);
        const int32_t groups = quantize_activation_vector(f.act, x.data(), shape.columns, weight_width(m.view));
        const std::vector<float> want = reference_rows(m, f.books, f.act, groups);
        for (const KernelPath& path : kernel_paths()) {
          ScopedKernelPath scoped(path);
          for (bool threads : {false, true}) {
            std::vector<float> out(shape.rows + 1, kSentinel);
            matvec_quantized(f.ctx(threads), m.view, out.data(), groups, 0);
            ASSERT_EQ(std::vector<float>(out.begin(), out.end() - 1), want) << path.name << " pool " << threads;
            EXPECT_EQ(out.back(), kSentinel);
          }
        }
      }
    }
  }
}

// Matrices of 256 KiB or more of codes take the kernels' streaming form,
// which prefetches ahead across blocks and rows: the same values.
TEST(WeightKernels, StreamedMatricesMatchTheReference) {
  Fixture f;
  std::mt19937 rng(19);
  for (uint32_t bits : kBits) {
    const uint32_t columns = 300;  // three groups
    const uint32_t rows = uint32_t((256u << 10) / (3 * test_group_bytes(bits))) + 37;
    SCOPED_TRACE(testing::Message() << "bits " << bits << " rows " << rows);
    GroupedMatrix m = make_grouped_matrix(rows, columns, bits, rng);
    std::vector<float> x = random_activation(columns, rng);
    const int32_t groups = quantize_activation_vector(f.act, x.data(), columns, weight_width(m.view));
    const std::vector<float> want = reference_rows(m, f.books, f.act, groups);
    for (const KernelPath& path : kernel_paths()) {
      ScopedKernelPath scoped(path);
      for (bool threads : {false, true}) {
        std::vector<float> out(rows);
        matvec_quantized(f.ctx(threads), m.view, out.data(), groups, 0);
        ASSERT_EQ(out, want) << path.name << " pool " << threads;
      }
    }
  }
}

namespace {

// Books in which flipping the code bits of a key negates every entry,
// book[c ^ key] == -book[c] (the flag-clear kernels then take the
// activation's signs into the lookups at widths 4 and 2): the key of all
// code bits, as symmetric levels have, or another.
Codebooks negating_books(int key2, int key3, int key4) {
  Codebooks b = test_books();
  const struct { int slot, codes, key; } widths[] = {{kWidth2Bit, 4, key2}, {kWidth3Bit, 8, key3},
                                                      {kWidth4Bit, 16, key4}};
  for (auto w : widths) {
    int8_t* book = b.int8_books[w.slot];
    for (int c = 0; c < w.codes; ++c) book[c] = 0;
    int level = 127;
    for (int c = 0; c < w.codes; ++c)
      if (book[c] == 0 && book[c ^ w.key] == 0) {
        book[c] = static_cast<int8_t>(-level);
        book[c ^ w.key] = static_cast<int8_t>(level);
        level -= 127 / (w.codes / 2) + 3;
      }
  }
  return b;
}

}  // namespace

// Extreme values and long rows: book entries of -128 (which the flag-clear
// sign products cannot negate, so those books take the widening form) and
// +-127, books that a flip of code bits negates, activation codes of -128
// (a group holding a NaN quantises to all -128) and +-127, and rows of more
// groups than the flag-clear kernel puts in product order at once
// (streamed or not, row counts not a multiple of 4): the reference values
// on every path.
TEST(WeightKernels, ExtremeBooksCodesAndLongRows) {
  Fixture f;
  std::mt19937 rng(21);
  Codebooks extreme = test_books();
  for (int slot : {int(kWidth2Bit), int(kWidth3Bit), int(kWidth4Bit), int(kWidth1Bit)})
    extreme.int8_books[slot][0] = -128;
  extreme.int8_books[kWidthTernary][3] = -128;
  const struct { uint32_t rows, columns; } shapes[] = {{45, 16500}, {7, 300}, {130, 1000}};
  for (const Codebooks& books : {test_books(), extreme, negating_books(3, 7, 15), negating_books(1, 5, 6)}) {
    f.books = books;
    for (uint32_t bits : kBits) {
      for (auto shape : shapes) {
        SCOPED_TRACE(testing::Message() << "bits " << bits << " shape " << shape.rows << "x" << shape.columns
                                        << " book[0] " << int(books.int8_books[test_slot(bits)][0]));
        GroupedMatrix m = make_grouped_matrix(shape.rows, shape.columns, bits, rng);
        std::vector<float> x = random_activation(shape.columns, rng);
        x[128 + 5] = std::nanf("");  // group 1
        const int32_t groups = quantize_activation_vector(f.act, x.data(), shape.columns, weight_width(m.view));
        ASSERT_EQ(f.act.token_act_values[128], -128);
        const std::vector<float> want = reference_rows(m, f.books, f.act, groups);
        for (const KernelPath& path : kernel_paths()) {
          ScopedKernelPath scoped(path);
          for (bool threads : {false, true}) {
            std::vector<float> out(shape.rows);
            matvec_quantized(f.ctx(threads), m.view, out.data(), groups, 0);
            ASSERT_EQ(out, want) << path.name << " pool " << threads;
          }
        }
      }
    }
  }
}

TEST(WeightKernels, RowLimitComputesOnlyTheFirstRows) {
  Fixture f;
  std::mt19937 rng(12);
  for (uint32_t bits : kBits) {
    GroupedMatrix m = make_grouped_matrix(67, 256, bits, rng);
    std::vector<float> x = random_activation(256, rng);
    const int32_t groups = quantize_activation_vector(f.act, x.data(), 256, weight_width(m.view));
    const std::vector<float> want = reference_rows(m, f.books, f.act, groups);
    for (const KernelPath& path : kernel_paths()) {
      ScopedKernelPath scoped(path);
      for (int32_t limit : {5, 64, 66}) {
        std::vector<float> out(67, kSentinel);
        matvec_quantized(f.ctx(true), m.view, out.data(), groups, limit);
        for (int32_t r = 0; r < 67; ++r) EXPECT_EQ(out[r], r < limit ? want[r] : kSentinel) << bits << " " << r;
      }
    }
  }
}

TEST(WeightKernels, MultiSharesOneActivation) {
  Fixture f;
  std::mt19937 rng(13);
  // Two-plane widths can share an activation. The second set holds a 3-bit
  // matrix of 8 rows, which sends every matrix to single rows.
  const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> sets = {
      {{0, 64}, {4, 16}, {1, 7}, {3, 3}},
      {{4, 21}, {3, 8}, {1, 9}},
      {{2, 65}, {5, 12}, {2, 1}},  // four-plane widths
      // More matrices than the kernel keeps records for on its stack.
      {{4, 8}, {0, 5}, {1, 4}, {4, 3}, {3, 2}, {4, 9}, {1, 13}, {4, 4}, {0, 1}, {4, 70}},
  };
  for (const auto& set : sets) {
    std::vector<GroupedMatrix> ms;
    for (auto [bits, rows] : set) ms.push_back(make_grouped_matrix(rows, 300, bits, rng));
    std::vector<float> x = random_activation(300, rng);
    const int32_t groups = quantize_activation_vector(f.act, x.data(), 300, weight_width(ms[0].view));
    std::vector<std::vector<float>> want;
    for (const GroupedMatrix& m : ms) want.push_back(reference_rows(m, f.books, f.act, groups));
    for (const KernelPath& path : kernel_paths()) {
      ScopedKernelPath scoped(path);
      for (bool threads : {false, true}) {
        MultiOutputs o(ms);
        matvec_multi(f.ctx(threads), o.views.data(), o.ptrs.data(), int32_t(ms.size()), groups);
        for (size_t k = 0; k < ms.size(); ++k) EXPECT_EQ(o.outs[k], want[k]) << path.name << " matrix " << k;
      }
    }
  }
}

// The tail of matvec_multi sees every row of every matrix exactly once, each
// range already final when it is handed over, including the rows of a
// matrix the kernels cannot read (group size 64), which are zeros. Each
// range the kernels compute is announced first (rows_ahead), once, on the
// thread that then computes it and hands it over, before its rows are
// written; the unreadable matrix's rows are never announced.
TEST(WeightKernels, MultiTailSeesEveryRowOnceWhenFinal) {
  Fixture f;
  std::mt19937 rng(18);
  std::vector<GroupedMatrix> ms;
  ms.push_back(make_grouped_matrix(130, 300, 4, rng));
  ms.push_back(make_grouped_matrix(7, 300, 3, rng));
  ms.push_back(make_grouped_matrix(5, 300, 1, rng));
  ms.back().view.group = 64;
  std::vector<float> x = random_activation(300, rng);
  const int32_t groups = quantize_activation_vector(f.act, x.data(), 300, 4);
  struct Seen {
    std::mutex lock;
    std::vector<std::vector<int>> count;
    std::vector<std::vector<float>> value;  // the row's value when handed over
    std::vector<std::vector<int>> announced;
    std::map<std::tuple<int32_t, int32_t, int32_t>, std::thread::id> ahead;  // range -> its thread
    int unwritten_when_announced = 0, rows_announced = 0, handed_over_elsewhere = 0;
    float* const* outs = nullptr;
  };
  for (const KernelPath& path : kernel_paths()) {
    ScopedKernelPath scoped(path);
    for (bool threads : {false, true}) {
      std::vector<std::vector<float>> outs;
      std::vector<const TensorView*> views;
      std::vector<float*> ptrs;
      Seen seen;
      for (const GroupedMatrix& m : ms) {
        outs.emplace_back(m.view.dims[0], kSentinel);
        seen.count.emplace_back(m.view.dims[0], 0);
        seen.value.emplace_back(m.view.dims[0], kSentinel);
        seen.announced.emplace_back(m.view.dims[0], 0);
      }
      for (size_t k = 0; k < ms.size(); ++k) {
        views.push_back(&ms[k].view);
        ptrs.push_back(outs[k].data());
      }
      seen.outs = ptrs.data();
      MatvecTail tail;
      tail.user = &seen;
      tail.rows_done = [](void* user, int32_t k, int32_t r0, int32_t r1) {
        Seen& s = *static_cast<Seen*>(user);
        std::lock_guard<std::mutex> hold(s.lock);
        for (int32_t r = r0; r < r1; ++r) {
          s.count[k][r] += 1;
          s.value[k][r] = s.outs[k][r];
        }
        const auto at = s.ahead.find({k, r0, r1});
        if (at != s.ahead.end() && at->second != std::this_thread::get_id()) ++s.handed_over_elsewhere;
      };
      tail.rows_ahead = [](void* user, int32_t k, int32_t r0, int32_t r1) {
        Seen& s = *static_cast<Seen*>(user);
        std::lock_guard<std::mutex> hold(s.lock);
        s.ahead[{k, r0, r1}] = std::this_thread::get_id();
        for (int32_t r = r0; r < r1; ++r) {
          s.announced[k][r] += 1;
          s.rows_announced += 1;
          if (s.outs[k][r] == kSentinel) s.unwritten_when_announced += 1;
        }
      };
      matvec_multi(f.ctx(threads), views.data(), ptrs.data(), int32_t(ms.size()), groups, &tail);
      for (size_t k = 0; k < ms.size(); ++k) {
        EXPECT_EQ(seen.count[k], std::vector<int>(ms[k].view.dims[0], 1)) << path.name << " matrix " << k;
        EXPECT_EQ(seen.value[k], outs[k]) << path.name << " matrix " << k;
      }
      EXPECT_EQ(outs[2], std::vector<float>(5, 0.0f));
      EXPECT_EQ(seen.announced[0], std::vector<int>(130, 1)) << path.name;
      EXPECT_EQ(seen.announced[1], std::vector<int>(7, 1)) << path.name;
      EXPECT_EQ(seen.announced[2], std::vector<int>(5, 0)) << path.name;
      EXPECT_EQ(seen.unwritten_when_announced, seen.rows_announced) << path.name;
      EXPECT_EQ(seen.handed_over_elsewhere, 0) << path.name;
      // Every announced range was handed over as it was announced.
      for (const auto& [range, thread] : seen.ahead) {
        const auto [k, r0, r1] = range;
        for (int32_t r = r0; r < r1; ++r) EXPECT_EQ(seen.count[k][r], 1);
      }
    }
  }
}

// The tail's parts_done runs once on each part of matvec_multi's pool job,
// on that part's own thread, only once every row has been taken (a part
// that finds nothing left has no row to wait for but those being
// computed); never where the product runs on one thread (no pool, or
// called from inside a job), where a wait for other parts would never end.
TEST(WeightKernels, MultiPartsDoneRunsOncePerPartOfAParallelJob) {
  Fixture f;
  std::mt19937 rng(21);
  std::vector<GroupedMatrix> ms;
  ms.push_back(make_grouped_matrix(256, 256, 4, rng));
  ms.push_back(make_grouped_matrix(64, 256, 4, rng));
  std::vector<float> x = random_activation(256, rng);
  const int32_t groups = quantize_activation_vector(f.act, x.data(), 256, 4);
  struct Seen {
    std::mutex lock;
    std::vector<std::pair<int32_t, int32_t>> calls;  // (part, parts)
    std::vector<std::thread::id> threads;
    std::atomic<int32_t> rows_handed{0};
    int32_t rows_total = 0;
  };
  auto run = [&](Seen& seen, bool threads) {
    MultiOutputs o(ms);
    for (const GroupedMatrix& m : ms) seen.rows_total += static_cast<int32_t>(m.view.dims[0]);
    MatvecTail tail;
    tail.user = &seen;
    tail.rows_done = [](void* user, int32_t, int32_t r0, int32_t r1) {
      static_cast<Seen*>(user)->rows_handed.fetch_add(r1 - r0);
    };
    tail.parts_done = [](void* user, int32_t part, int32_t parts) {
      Seen& s = *static_cast<Seen*>(user);
      // Every other part is still running its last piece or done: wait for
      // all rows, as the attention joined to the projections does.
      while (s.rows_handed.load() < s.rows_total) std::this_thread::yield();
      std::lock_guard<std::mutex> hold(s.lock);
      s.calls.push_back({part, parts});
      s.threads.push_back(std::this_thread::get_id());
    };
    matvec_multi(f.ctx(threads), o.views.data(), o.ptrs.data(), int32_t(ms.size()), groups, &tail);
  };
  {
    Seen seen;
    run(seen, true);
    ASSERT_GE(seen.calls.size(), 2u);
    const int32_t parts = seen.calls[0].second;
    EXPECT_EQ(seen.calls.size(), size_t(parts));
    std::vector<int32_t> each(size_t(parts), 0);
    for (const auto& [part, p] : seen.calls) {
      EXPECT_EQ(p, parts);
      ASSERT_GE(part, 0);
      ASSERT_LT(part, parts);
      each[size_t(part)] += 1;
    }
    EXPECT_EQ(each, std::vector<int32_t>(size_t(parts), 1));
    std::sort(seen.threads.begin(), seen.threads.end());
    EXPECT_EQ(std::unique(seen.threads.begin(), seen.threads.end()), seen.threads.end());
  }
  {
    Seen seen;
    run(seen, false);
    EXPECT_TRUE(seen.calls.empty());
  }
  {
    // From inside a pool job the product runs on this thread alone.
    Seen seen;
    auto nested = [&](int32_t begin, int32_t) {
      if (begin == 0) run(seen, true);
    };
    parallel_for(&f.pool, 2, nested);
    EXPECT_TRUE(seen.calls.empty());
    EXPECT_EQ(seen.rows_handed.load(), seen.rows_total);
  }
}

TEST(WeightKernels, ListedRowsWriteOnlyValidIds) {
  Fixture f;
  std::mt19937 rng(14);
  for (uint32_t bits : kBits) {
    const int32_t rows = 90;
    GroupedMatrix m = make_grouped_matrix(rows, 200, bits, rng);
    std::vector<float> x = random_activation(200, rng);
    const int32_t groups = quantize_activation_vector(f.act, x.data(), 200, weight_width(m.view));
    const std::vector<float> want = reference_rows(m, f.books, f.act, groups);
    std::vector<int32_t> few = {-1, rows, rows + 5, 0, 2, 2, rows - 1, 17};
    std::vector<int32_t> many;
    for (int32_t i = 0; i < 100; ++i) many.push_back((i * 37) % (rows + 10) - 3);
    for (const KernelPath& path : kernel_paths()) {
      ScopedKernelPath scoped(path);
      for (const auto& ids : {few, many}) {
        for (int32_t limit : {0, 50}) {
          std::vector<float> out(rows + 10, kSentinel);
          matvec_listed_rows(f.ctx(true), m.view, out.data(), groups, ids.data(), int32_t(ids.size()), limit);
          const int32_t top = limit ? limit : rows;
          std::vector<bool> listed(rows + 10, false);
          for (int32_t id : ids)
            if (id >= 0 && id < top) listed[id] = true;
          for (int32_t r = 0; r < rows + 10; ++r)
            EXPECT_EQ(out[r], listed[r] ? want[r] : kSentinel) << path.name << " bits " << bits << " id " << r;
        }
      }
    }
  }
}

// One token computed alone and the same token inside a batch give the same
// float, on every path: the batch kernels share the combination order.
TEST(WeightKernels, LinearProjectOneTokenEqualsManyTokens) {
  Fixture f;
  std::mt19937 rng(15);
  for (uint32_t bits : kBits) {
    const uint32_t rows = 37, columns = 392;
    GroupedMatrix m = make_grouped_matrix(rows, columns, bits, rng);
    const int32_t n = 6;
    std::vector<float> x = random_activation(size_t(columns) * n, rng);
    std::vector<float> single(size_t(rows) * n);
    {
      ScopedKernelPath scoped(kernel_paths().back());
      for (int32_t t = 0; t < n; ++t)
        linear_project(f.ctx(false), x.data() + size_t(t) * columns, m.view, single.data() + size_t(t) * rows, 1);
    }
    for (const KernelPath& path : kernel_paths()) {
      ScopedKernelPath scoped(path);
      for (int32_t count : {2, 3, 5, 6}) {
        std::vector<float> out(size_t(rows) * count + 1, kSentinel);
        linear_project(f.ctx(true), x.data(), m.view, out.data(), count);
        EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 1),
                  std::vector<float>(single.begin(), single.begin() + size_t(rows) * count))
            << path.name << " bits " << bits << " n " << count;
        EXPECT_EQ(out.back(), kSentinel);
      }
    }
  }
}

// The integer kernels on rotated activations agree with the float product
// of the dequantised rows: the weights are stored in the rotated basis, and
// the rotation is its own inverse.
TEST(WeightKernels, AgreesWithDequantisedFloatProduct) {
  const float stored[28] = {-1.5f, -0.5f, 0.5f, 1.5f, -2.1f, -1.3f, -0.7f, -0.2f, 0.2f, 0.7f, 1.3f, 2.1f,
                            -2.7f, -2.1f, -1.6f, -1.2f, -0.9f, -0.6f, -0.3f, -0.1f, 0.1f, 0.3f, 0.6f, 0.9f,
                            1.2f,  1.6f,  2.1f,  2.7f};
  Fixture f;
  build_codebooks(stored, f.books);
  std::mt19937 rng(16);
  for (uint32_t bits : kBits) {
    GroupedMatrix m = make_grouped_matrix(20, 300, bits, rng);
    std::vector<float> x = random_activation(300, rng);
    const int32_t groups = quantize_activation_vector(f.act, x.data(), 300, weight_width(m.view));
    std::vector<float> out(20);
    matvec_quantized(f.ctx(false), m.view, out.data(), groups, 0);
    std::vector<float> row(300);
    for (uint32_t r = 0; r < 20; ++r) {
      dequantize_row(f.books, m.view, r, row.data());
      double want = 0, norm = 0;
      for (int i = 0; i < 300; ++i) {
        want += double(row[i]) * x[i];
        norm += double(row[i]) * row[i];
      }
      // Int8 activations and books: a small error relative to |w| |x|.
      EXPECT_NEAR(out[r], want, 0.004 * std::sqrt(norm * 300.0)) << "bits " << bits << " row " << r;
    }
  }
}

// Kernels called from inside a pool job run serially on that thread, each
// with its own scratch, and still give the same values.
TEST(WeightKernels, KernelsInsideAPoolJob) {
  Fixture f;
  std::mt19937 rng(17);
  GroupedMatrix m = make_grouped_matrix(130, 384, 4, rng);
  const int32_t items = 8, n = 5;
  std::vector<std::vector<float>> xs;
  for (int32_t i = 0; i < items; ++i) xs.push_back(random_activation(384 * n, rng));
  std::vector<std::vector<float>> want(items), got(items);
  for (int32_t i = 0; i < items; ++i) {
    want[i].resize(130 * n);
    linear_project(f.ctx(false), xs[i].data(), m.view, want[i].data(), n);
    got[i].resize(130 * (n + 1));
  }
  std::vector<ActivationBuffers> acts(items);
  auto body = [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      KernelContext ctx{&f.pool, &f.books, &acts[i]};
      linear_project(ctx, xs[i].data(), m.view, got[i].data(), n);                    // many tokens
      linear_project(ctx, xs[i].data() + 384, m.view, got[i].data() + 130 * n, 1);  // token 1 alone
    }
  };
  for (const KernelPath& path : kernel_paths()) {
    ScopedKernelPath scoped(path);
    parallel_for(&f.pool, items, body);
    for (int32_t i = 0; i < items; ++i) {
      EXPECT_EQ(std::vector<float>(got[i].begin(), got[i].begin() + 130 * n), want[i]) << path.name;
      EXPECT_EQ(std::vector<float>(got[i].begin() + 130 * n, got[i].end()),
                std::vector<float>(want[i].begin() + 130, want[i].begin() + 260))
          << path.name;
    }
  }
}
