// The structured feed-forward block.
//
// The block works in a hidden width E (a power of two, at least the model
// width d) without any dense E x E matrix: the input is extended with zeros
// to E and passes three maps, each the Kronecker-factored product
// Y = A^T X B of a b x b left factor and a c x c right factor applied to the
// E-vector viewed as b rows of c columns. Between them sit a fixed gather
// permutation, an input-dependent modulation (a softmax router over 8
// learned vectors, centred on 1) with a SiLU, and a second gather with a
// per-element scale.
//
// Every output element of a map is one ascending chain of fused
// multiply-adds from 0, whichever path computes it (scalar, vector, the
// two-phase pool form for c = 32), so all paths give the same bits.
#pragma once

#include <atomic>
#include <cstdint>

struct ThreadPool;

// Shape of the block, shared by all layers.
struct FfnShape {
  int32_t d = 0;                   // model width
  int32_t E = 0;                   // hidden width
  int32_t b = 0;                   // left factor size, 2^floor(log2(E)/2)
  int32_t c = 0;                   // right factor size, E / b
  const int32_t* perm1 = nullptr;  // [E] gather indices, each in [0, E)
  const int32_t* perm2 = nullptr;  // [E]
};

// One layer's parameters (floats converted at load).
struct FfnWeights {
  const float* ffn_in_scale = nullptr;      // [E], first d used
  const float* ffn_hidden_scale = nullptr;  // [E]
  const float* ffn_hidden_bias = nullptr;   // [E]
  const float* ffn_second_scale = nullptr;  // [E]
  const float* ffn_out_scale = nullptr;     // [E], first d used
  const float* ffn_a1 = nullptr;            // [b][b]
  const float* ffn_b1 = nullptr;            // [c][c]
  const float* ffn_a2 = nullptr;
  const float* ffn_b2 = nullptr;
  const float* ffn_a3 = nullptr;
  const float* ffn_b3 = nullptr;
  const float* router = nullptr;   // [d][8]
  const float* mixture = nullptr;  // [8][E]
};

// b = 2^floor(log2(E)/2), c = E / b.
void ffn_factor_sizes(int32_t E, int32_t* b, int32_t* c);

// Work of the caller that rides along with one block. `side` runs once,
// while the block starts (it must not touch x or out); `band` runs for
// consecutive ranges [j0, j1) that cover [0, d), each once out[j0, j1) is
// final, and sees everything `side` wrote. On the pooled path these run on
// the parts' threads (side on part 0, which then leaves its share of the
// first map to the others; each band right after its own share of out), so
// the caller's work around the block is spread out with it.
struct FfnTail {
  void (*side)(void* user) = nullptr;
  void (*band)(void* user, int32_t j0, int32_t j1) = nullptr;
  void* user = nullptr;
};

// out[d] = the block applied to x[d]. Called outside a pool job with a pool
// of several threads and E >= 8192, the whole block runs as one pool job of
// up to min(b/2, 8) parts that share the work of every step and meet where a step
// reads other parts' rows; otherwise (nested, one thread, pool null, small
// E) it runs here. Both give the same bits. tail may be null.
void structured_ffn(ThreadPool* pool, const FfnShape& shape, const FfnWeights& w,
                    const float* x, float* out, const FfnTail* tail = nullptr);

// The block's float arrays in the order one token's block first reads
// them (router, mixture, then each map's input scale and factors), for
// cache requests ahead of the block (an array not bound has count 0).
struct FfnFloatSpan {
  const float* data = nullptr;
  size_t count = 0;
};
inline constexpr int32_t kFfnFloatSpans = 13;
void ffn_float_spans(const FfnShape& shape, const FfnWeights& w, FfnFloatSpan* spans);
// Asks for share `part` of `parts` of those arrays: pieces of eight cache
// lines dealt out in turn, so that threads asking together go through the
// floats in the order the block reads them. Hints only.
void prefetch_ffn_float_share(const FfnShape& shape, const FfnWeights& w, int32_t part, int32_t parts);

// The part count the pooled block would use on this pool (0: it would run
// serially here).
int32_t pooled_ffn_parts(const ThreadPool* pool, const FfnShape& shape);

// out[j] = 1 + sum_k p_k * mixture[k][j], p = softmax over the 8 router
// logits l_k = sum_i x[i] * router[i][k].
void mixture_modulation(const float* x, int32_t d, const float* router, const float* mixture,
                        float* out, int32_t E);

// Y = A^T X B for X viewed as b x c; tmp [b*c] is scratch.
void kron_factored_linear(const float* X, const float* A, const float* B, int32_t b, int32_t c,
                          float* tmp, float* Y);
// The plain scalar form of the same product (the reference of the vector one).
void kron_factored_linear_reference(const float* X, const float* A, const float* B, int32_t b,
                                    int32_t c, float* tmp, float* Y);

// Rows [rows_begin, rows_end) of tmp = A^T X for X of b rows of 32 columns.
void kron_left_rows(const float* X, const float* A, int32_t b, int32_t rows_end, float* tmp,
                    int32_t rows_begin);

// The c = 32 product as a pool job, for a caller with one such product
// (structured_ffn spreads the whole block instead). Each of the P parts
// owns a band of row pairs: it computes its rows of tmp, meets the others
// at the arrival counter, then computes its rows of Y.
struct Kron32Job {
  const float* X = nullptr;
  const float* A = nullptr;
  int32_t b = 0;
  float* tmp = nullptr;
  const float* B = nullptr;
  float* Y = nullptr;
  int32_t pairs = 0;  // b / 2
  int32_t parts = 1;  // P
  std::atomic<int32_t> arrival_counter{0};
};

void kron32_block(Kron32Job& job, int32_t first, int32_t end);
void kron32_job(void* job, int32_t first, int32_t end);
// Y = A^T X B with c = 32 spread over min(thread count, b/2) parts.
void run_kron32(ThreadPool* pool, const float* X, const float* A, const float* B, int32_t b,
                float* tmp, float* Y);
