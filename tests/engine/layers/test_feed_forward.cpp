// The structured feed-forward block: factor sizes, the factored product
// against its definition, every path (scalar, vector, the c = 32 pool form
// with its barrier, nested) giving the same bits, the modulation, and the
// block on identity factors.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/thread_pool.h"
#include "engine/layers/feed_forward.h"
#include "../ffn_weights.h"
#include "../kernel_paths.h"

namespace {

struct VectorSwitch {
  bool saved = cpu_use_vector();
  ~VectorSwitch() { set_cpu_use_vector(saved); }
};

std::vector<float> random_floats(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << what;
}

// A random block of width d and hidden width E.
struct Block {
  FfnShape shape;
  FfnWeights w;
  std::vector<int32_t> perm1, perm2;
  std::vector<float> vecs[5], factors[6], router, mixture;

  Block(int32_t d, int32_t E, uint32_t seed) {
    shape.d = d;
    shape.E = E;
    ffn_factor_sizes(E, &shape.b, &shape.c);
    std::mt19937 rng(seed);
    perm1.resize(E);
    perm2.resize(E);
    for (int32_t i = 0; i < E; ++i) {
      perm1[i] = static_cast<int32_t>(rng() % E);  // gathers need not be bijective
      perm2[i] = static_cast<int32_t>(rng() % E);
    }
    for (int i = 0; i < 5; ++i) vecs[i] = random_floats(E, seed + 10 + i);
    const int32_t b = shape.b, c = shape.c;
    for (int i = 0; i < 6; ++i)
      factors[i] = random_floats(i % 2 == 0 ? b * b : c * c, seed + 20 + i, 0.3f);
    router = random_floats(static_cast<size_t>(d) * 8, seed + 30, 0.2f);
    mixture = random_floats(static_cast<size_t>(8) * E, seed + 31, 0.5f);
    bind();
  }
  void bind() {
    shape.perm1 = perm1.data();
    shape.perm2 = perm2.data();
    bind_ffn_weights(w, vecs, factors, router, mixture);
  }
};

// Y = A^T X B by its definition: every element an ascending fused chain.
std::vector<float> kron_by_definition(const std::vector<float>& X, const std::vector<float>& A,
                                      const std::vector<float>& B, int b, int c) {
  std::vector<float> tmp(b * c, 0.0f), Y(b * c, 0.0f);
  for (int i = 0; i < b; ++i)
    for (int j = 0; j < c; ++j) {
      float acc = 0.0f;
      for (int l = 0; l < b; ++l) acc = std::fma(A[l * b + i], X[l * c + j], acc);
      tmp[i * c + j] = acc;
    }
  for (int r = 0; r < b; ++r)
    for (int j = 0; j < c; ++j) {
      float acc = 0.0f;
      for (int i = 0; i < c; ++i) acc = std::fma(tmp[r * c + i], B[i * c + j], acc);
      Y[r * c + j] = acc;
    }
  return Y;
}

struct NestedRun {
  ThreadPool* pool;
  const float *X, *A, *B;
  int32_t b;
  float *tmp, *Y;
};

}  // namespace

TEST(FeedForward, FactorSizes) {
  struct {
    int32_t E, b, c;
  } cases[] = {{32, 4, 8}, {256, 16, 16}, {512, 16, 32}, {1024, 32, 32}, {2048, 32, 64}};
  for (auto& k : cases) {
    int32_t b = 0, c = 0;
    ffn_factor_sizes(k.E, &b, &c);
    EXPECT_EQ(b, k.b) << k.E;
    EXPECT_EQ(c, k.c) << k.E;
  }
}

TEST(FeedForward, FactoredProductMatchesItsDefinitionOnEveryPath) {
  VectorSwitch restore;
  ThreadPool pool;
  construct_thread_pool(pool, 4);
  for (int32_t E : {32, 256, 512, 1024, 2048}) {
    int32_t b = 0, c = 0;
    ffn_factor_sizes(E, &b, &c);
    const auto X = random_floats(E, 100 + E), A = random_floats(b * b, 200 + E),
               B = random_floats(c * c, 300 + E);
    const auto want = kron_by_definition(X, A, B, b, c);
    std::vector<float> tmp(E), Y(E);
    kron_factored_linear_reference(X.data(), A.data(), B.data(), b, c, tmp.data(), Y.data());
    expect_same_bits(Y, want, "reference");
    for (const KernelPath& path : kernel_paths()) {
      ScopedKernelPath use(path);
      std::fill(Y.begin(), Y.end(), 0.0f);
      kron_factored_linear(X.data(), A.data(), B.data(), b, c, tmp.data(), Y.data());
      expect_same_bits(Y, want, path.name.c_str());
      if (c != 32) continue;
      // The pool form with its arrival barrier, one thread, and nested
      // inside another job (serial, no counter).
      for (ThreadPool* p : {&pool, static_cast<ThreadPool*>(nullptr)}) {
        std::fill(Y.begin(), Y.end(), 0.0f);
        run_kron32(p, X.data(), A.data(), B.data(), b, tmp.data(), Y.data());
        expect_same_bits(Y, want, "kron32");
      }
      std::fill(Y.begin(), Y.end(), 0.0f);
      NestedRun nr{&pool, X.data(), A.data(), B.data(), b, tmp.data(), Y.data()};
      parallel_for(&pool, 2, [](void* u, int32_t begin, int32_t) {
        auto* r = static_cast<NestedRun*>(u);
        if (begin == 0) run_kron32(r->pool, r->X, r->A, r->B, r->b, r->tmp, r->Y);
      }, &nr);
      expect_same_bits(Y, want, "kron32 nested");
    }
  }
}

TEST(FeedForward, Kron32BarrierHoldsUnderRepetition) {
  ThreadPool pool;
  construct_thread_pool(pool, 8);
  const int32_t b = 32;
  const auto X = random_floats(b * 32, 7), A = random_floats(b * b, 8), B = random_floats(32 * 32, 9);
  const auto want = kron_by_definition(X, A, B, b, 32);
  std::vector<float> tmp(b * 32), Y(b * 32);
  for (int rep = 0; rep < 200; ++rep) {
    std::fill(tmp.begin(), tmp.end(), NAN);
    run_kron32(&pool, X.data(), A.data(), B.data(), b, tmp.data(), Y.data());
    ASSERT_EQ(0, std::memcmp(Y.data(), want.data(), Y.size() * 4)) << rep;
  }
}

TEST(FeedForward, PooledBlockHoldsUnderRepetition) {
  // Parts meet between the steps that read other parts' rows; a missing or
  // early meeting shows up as stale rows in some repetition. Thread counts
  // that leave uneven bands (5) and more threads than parts (16).
  for (int threads : {5, 16}) {
    const int reps = threads == 5 ? 300 : 60;  // 16 threads may outnumber the processors
    ThreadPool pool;
    construct_thread_pool(pool, threads);
    Block blk(96, 8192, 60);
    // Two inputs in turn, so that rows left over from the previous call
    // are wrong ones.
    const std::vector<float> x[2] = {random_floats(96, 61), random_floats(96, 62)};
    std::vector<float> want[2] = {std::vector<float>(96), std::vector<float>(96)}, got(96);
    for (int i = 0; i < 2; ++i) structured_ffn(nullptr, blk.shape, blk.w, x[i].data(), want[i].data());
    // The tail: `side` once before any band, bands covering [0, d) once
    // each, each seeing its final outputs.
    struct Seen {
      int side = 0;
      std::vector<int> bands = std::vector<int>(96);
      const float* out = nullptr;
      const float* want = nullptr;
      std::atomic<int> wrong{0};
    };
    for (int rep = 0; rep < reps; ++rep) {
      std::fill(got.begin(), got.end(), NAN);
      Seen seen;
      seen.out = got.data();
      seen.want = want[rep % 2].data();
      FfnTail tail;
      tail.side = [](void* u) { static_cast<Seen*>(u)->side += 1; };
      tail.band = [](void* u, int32_t j0, int32_t j1) {
        Seen& s = *static_cast<Seen*>(u);
        for (int32_t j = j0; j < j1; ++j) {
          s.bands[j] += 1;
          if (s.side != 1 || std::memcmp(&s.out[j], &s.want[j], 4) != 0) s.wrong += 1;
        }
      };
      tail.user = &seen;
      structured_ffn(&pool, blk.shape, blk.w, x[rep % 2].data(), got.data(), &tail);
      ASSERT_EQ(0, std::memcmp(got.data(), want[rep % 2].data(), got.size() * 4)) << threads << " " << rep;
      ASSERT_EQ(seen.side, 1);
      ASSERT_EQ(seen.wrong.load(), 0);
      for (int c : seen.bands) ASSERT_EQ(c, 1);
    }
  }
}

TEST(FeedForward, PooledBlockWhosePartThrowsEndsWithTheException) {
  // A part that throws (scratch that cannot grow) never reaches the next
  // meeting; the others must give up waiting there, and the call throws
  // its exception. Here part 0 throws from the tail's side work, before the
  // first meeting. The pool stays usable.
  ThreadPool pool;
  construct_thread_pool(pool, 4);
  Block blk(96, 8192, 70);
  const auto x = random_floats(96, 71);
  std::vector<float> want(96), got(96);
  structured_ffn(nullptr, blk.shape, blk.w, x.data(), want.data());
  FfnTail tail;
  tail.side = [](void*) { throw std::runtime_error("side"); };
  EXPECT_THROW(structured_ffn(&pool, blk.shape, blk.w, x.data(), got.data(), &tail), std::runtime_error);
  structured_ffn(&pool, blk.shape, blk.w, x.data(), got.data());
  EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4));
}

TEST(FeedForward, ModulationOfEqualRouterLogits) {
  const int32_t d = 32, E = 64;
  std::vector<float> x = random_floats(d, 1), router(d * 8, 0.0f), out(E);
  auto mixture = random_floats(8 * E, 2);
  mixture_modulation(x.data(), d, router.data(), mixture.data(), out.data(), E);
  for (int32_t j = 0; j < E; ++j) {
    float want = 1.0f;  // p_k = 1/8 exactly; accumulated from 1 in k order
    for (int k = 0; k < 8; ++k) want = std::fma(0.125f, mixture[k * E + j], want);
    EXPECT_EQ(out[j], want) << j;
  }
}

TEST(FeedForward, IdentityFactorsLeaveOnlyTheElementwiseSteps) {
  // E = d (no zero extension) and E > d.
  for (auto [d, E] : {std::pair{64, 64}, std::pair{32, 256}, std::pair{64, 512}}) {
    Block blk(d, E, 5);
    for (int i = 0; i < 6; ++i) {
      const int n = i % 2 == 0 ? blk.shape.b : blk.shape.c;
      blk.factors[i].assign(n * n, 0.0f);
      for (int r = 0; r < n; ++r) blk.factors[i][r * n + r] = 1.0f;
    }
    for (int32_t i = 0; i < E; ++i) blk.perm1[i] = blk.perm2[i] = i;
    std::fill(blk.mixture.begin(), blk.mixture.end(), 0.0f);
    const auto x = random_floats(d, 77);
    std::vector<float> out(d);
    structured_ffn(nullptr, blk.shape, blk.w, x.data(), out.data());
    for (int32_t i = 0; i < d; ++i) {
      const float z2 = fast_silu(std::fma(x[i] * blk.vecs[0][i], 1.0f * blk.vecs[1][i], blk.vecs[2][i]));
      ASSERT_EQ(out[i], (z2 * blk.vecs[3][i]) * blk.vecs[4][i]) << d << " " << E << " " << i;
    }
  }
}

TEST(FeedForward, BlockGivesTheSameBitsOnEveryPath) {
  VectorSwitch restore;
  ThreadPool pool;
  construct_thread_pool(pool, 4);
  for (auto [d, E] : {std::pair{32, 32}, std::pair{64, 256}, std::pair{96, 512}, std::pair{256, 1024},
                      std::pair{100, 512}, std::pair{128, 2048}, std::pair{96, 8192}}) {
    Block blk(d, E, 40 + E);
    const auto x = random_floats(d, 41 + E);
    std::vector<float> want(d), got(d);
    {
      ScopedKernelPath use(kernel_paths().back());  // the portable code
      structured_ffn(nullptr, blk.shape, blk.w, x.data(), want.data());
    }
    for (float v : want) ASSERT_TRUE(std::isfinite(v));
    for (const KernelPath& path : kernel_paths()) {
      ScopedKernelPath use(path);
      // Serial, the pool (E >= 8192 spreads the block over its parts), and
      // nested inside another job (serial again).
      for (ThreadPool* p : {static_cast<ThreadPool*>(nullptr), &pool}) {
        std::fill(got.begin(), got.end(), 0.0f);
        structured_ffn(p, blk.shape, blk.w, x.data(), got.data());
        expect_same_bits(got, want, path.name.c_str());
      }
      std::fill(got.begin(), got.end(), 0.0f);
      struct Nested {
        ThreadPool* pool;
        Block* blk;
        const float* x;
        float* out;
      } nested{&pool, &blk, x.data(), got.data()};
      parallel_for(&pool, 2, [](void* u, int32_t begin, int32_t) {
        auto* r = static_cast<Nested*>(u);
        if (begin == 0) structured_ffn(r->pool, r->blk->shape, r->blk->w, r->x, r->out);
      }, &nested);
      expect_same_bits(got, want, "nested");
    }
  }
}
