/*
 * Compares the two batch matrix products, matmul_quantized and matmul_q4_sdot, with an independent
 * scalar reference, and checks the row decoder and the dot-product tiles by themselves. A test
 * quantises its activations once into the fixture's buffers, computes the reference from those
 * same codes and scales, then runs the kernels on each path. A mismatch therefore points at the
 * product and not at the quantiser. The context holds pointers to the fixture's books, buffers and
 * pool, so the fixture has to outlive the calls.
 */
#include "engine/kernels/batch_matmul.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/int8_dot.h"
#include "engine/kernels/thread_pool.h"
#include "../grouped_matrix.h"
#include "../kernel_paths.h"

namespace {

// Reference [token][row] values for the current batch activation.
std::vector<float> reference_batch(const GroupedMatrix& m, const Codebooks& books, const ActivationBuffers& act,
                                   int32_t n, int32_t groups) {
  // Output is one run of `rows` values per token. Activations advance by groups * 128 codes and by
  // `groups` scales per token.
  const uint32_t rows = m.view.dims[0];
  std::vector<float> want(size_t(n) * rows);
  for (int32_t t = 0; t < n; ++t)
    for (uint32_t r = 0; r < rows; ++r)
      want[size_t(t) * rows + r] =
          reference_row(m, books, r, act.batch_act_values.data() + size_t(t) * groups * 128,
                        act.batch_act_scales.data() + size_t(t) * groups, groups);
  return want;
}

}  // namespace

TEST(BatchMatmul, ExactOnEveryWidthShapeTokenCountPathAndPool) {
  Fixture f;
  std::mt19937 rng(21);
  // Row counts around the 4-row and 8-row blocks and the 32-row tiles,
  // token counts around the 4-token blocks, the 16-token blocks and the
  // three blocks one product call takes.
  const struct { uint32_t rows, columns; } shapes[] = {{1, 128}, {3, 200}, {4, 128}, {7, 1000}, {66, 256}, {101, 300}};
  // With global scales of 1 the product s * a is exact, so only the scaled pass can reveal a
  // kernel that multiplies the three scales in a different order.
  for (bool scaled : {false, true}) {
    // Assigning into the fixture keeps the address of the books, which is what ctx() hands to the
    // kernels.
    f.books = test_books(scaled);
    for (uint32_t bits : {0u, 1u, 2u, 3u, 4u, 5u}) {
      for (auto shape : shapes) {
        GroupedMatrix m = make_grouped_matrix(shape.rows, shape.columns, bits, rng);
        // Counts just past a block size exercise the leftover handling: 17 is one 16-token block
        // plus 1, and 49 is three such blocks plus 1.
        for (int32_t n : {1, 2, 3, 4, 5, 8, 9, 13, 16, 17, 25, 33, 48, 49}) {
          SCOPED_TRACE(testing::Message() << "bits " << bits << " shape " << shape.rows << "x" << shape.columns
                                          << " n " << n);
          std::vector<float> x = random_activation(size_t(shape.columns) * n, rng);
          // Overwrites the activation buffers, so the reference below must be computed after this
          // call and before the next one.
          const int32_t groups = quantize_activation_rows(f.act, nullptr, x.data(), shape.columns, n);
          const std::vector<float> want = reference_batch(m, f.books, f.act, n, groups);
          for (const KernelPath& path : kernel_paths()) {
            ScopedKernelPath scoped(path);
            for (bool threads : {false, true}) {
              for (int kernel = 0; kernel < 2; ++kernel) {
                // The sentinel fill exposes outputs that were never written, and the one extra
                // element exposes a write past the end.
                std::vector<float> out(want.size() + 1, kSentinel);
                if (kernel == 0) matmul_quantized(f.ctx(threads), m.view, out.data(), n, groups);
                else matmul_q4_sdot(f.ctx(threads), m.view, out.data(), n, groups);
                // The comparison is exact, so kernels must add groups in the reference's order
                // with the same fused multiply-add.
                ASSERT_EQ(std::vector<float>(out.begin(), out.end() - 1), want)
                    << path.name << " pool " << threads << " kernel " << kernel;
                EXPECT_EQ(out.back(), kSentinel);
              }
            }
          }
        }
      }
    }
  }
}

// Rows wider than 64 groups (8,192 columns) need per-block scale scratch
// sized by the group count.
TEST(BatchMatmul, RowsWiderThanSixtyFourGroups) {
  Fixture f;
  std::mt19937 rng(22);
  // 8492 columns fill 66 groups (8448 values) and leave 44 for a 67th.
  const uint32_t columns = 8192 + 300;
  for (uint32_t bits : {4u, 2u}) {
    // Nine rows and five tokens each leave one over after blocks of 8 rows or 4 tokens, so the
    // leftover code sees the wide rows too.
    GroupedMatrix m = make_grouped_matrix(9, columns, bits, rng);
    std::vector<float> x = random_activation(size_t(columns) * 5, rng);
    const int32_t groups = quantize_activation_rows(f.act, nullptr, x.data(), columns, 5);
    ASSERT_EQ(groups, 67);
    const std::vector<float> want = reference_batch(m, f.books, f.act, 5, groups);
    for (const KernelPath& path : kernel_paths()) {
      ScopedKernelPath scoped(path);
      std::vector<float> a(want.size()), b(want.size());
      matmul_q4_sdot(f.ctx(true), m.view, a.data(), 5, groups);
      matmul_quantized(f.ctx(true), m.view, b.data(), 5, groups);
      EXPECT_EQ(a, want) << path.name;
      EXPECT_EQ(b, want) << path.name;
    }
  }
}

TEST(BatchMatmul, NoGroupsWritesZeros) {
  Fixture f;
  GroupedMatrix m;
  m.view.type = kTensorGrouped;
  m.view.ndim = 2;
  m.view.dims[0] = 6;
  m.view.dims[1] = 0;
  m.view.group = 128;
  m.view.bits = 4;
  // Gives the view a non-null data pointer although the matrix has no code bytes.
  uint8_t dummy = 0;
  m.view.data = &dummy;
  const float x = 0.0f;
  ASSERT_EQ(quantize_activation_rows(f.act, nullptr, &x, 0, 3), 0);
  for (const KernelPath& path : kernel_paths()) {
    ScopedKernelPath scoped(path);
    for (int kernel = 0; kernel < 2; ++kernel) {
      // 3 tokens by 6 rows. A sum over no groups is 0, and it has to be stored: returning early
      // would leave the sentinels.
      std::vector<float> out(18, kSentinel);
      if (kernel == 0) matmul_quantized(f.ctx(true), m.view, out.data(), 3, 0);
      else matmul_q4_sdot(f.ctx(true), m.view, out.data(), 3, 0);
      for (float v : out) EXPECT_EQ(v, 0.0f);
    }
  }
}

TEST(BatchMatmul, DecodeAndTileDots) {
  Codebooks books = test_books();
  std::mt19937 rng(23);
  for (uint32_t bits : {0u, 1u, 2u, 3u, 4u, 5u}) {
    GroupedMatrix m = make_grouped_matrix(1, 384, bits, rng);
    // 99 is not a level in any test book, so neither a skipped byte nor an overrun into the extra
    // element can pass for a decoded value.
    std::vector<int8_t> out(3 * 128 + 1, 99);
    decode_rows_int8(books, m.bytes.data(), out.data(), 3, int32_t(bits));
    const int8_t* book = books.int8_books[test_slot(bits)];
    for (int g = 0; g < 3; ++g)
      for (int i = 0; i < 128; ++i)
        ASSERT_EQ(out[g * 128 + i], book[test_code(m.bytes.data() + g * test_group_bytes(bits), bits, i)]) << bits;
    EXPECT_EQ(out.back(), 99);
  }
  // Lengths 1, 100 and 300 are not multiples of 16, so vector loops have a tail to finish.
  for (int32_t length : {1, 64, 100, 128, 300}) {
    std::vector<std::vector<int8_t>> acts(4), rows(4);
    for (int k = 0; k < 4; ++k) {
      acts[k].resize(length);
      rows[k].resize(length);
      for (auto& v : acts[k]) v = int8_t(rng());
      for (auto& v : rows[k]) v = int8_t(rng());
    }
    // For activation 2 and row 1 every product is 16384. Two of them add up to 32768, one more
    // than int16 can hold, so a kernel that adds pairs in 16 bits fails here.
    std::fill(acts[2].begin(), acts[2].end(), int8_t(-128));
    std::fill(rows[1].begin(), rows[1].end(), int8_t(-128));
    const int8_t* ap[4] = {acts[0].data(), acts[1].data(), acts[2].data(), acts[3].data()};
    const int8_t* rp[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
    for (const KernelPath& path : kernel_paths()) {
      ScopedKernelPath scoped(path);
      int32_t tile[16], one[4];
      dot_tile_4x4_sdot(ap, rp, length, tile);
      for (int t = 0; t < 4; ++t) {
        dot_rows_1x4_sdot(ap[t], rp, length, one);
        for (int r = 0; r < 4; ++r) {
          const int32_t want = dot_int8_portable(ap[t], rp[r], length);
          // The tile is stored activation by activation: activation 2 with row 1 is tile[9].
          EXPECT_EQ(tile[4 * t + r], want) << path.name;
          EXPECT_EQ(one[r], want) << path.name;
        }
      }
    }
  }
}
