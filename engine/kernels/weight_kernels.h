// Products of group-quantised weight matrices with one token's activation
// (already rotated and quantised by quantize_activation_vector), plus the
// linear layer that picks the one-token or the many-token form.
//
// For row r the value is
//   out[r] = sum over groups g, ascending, of acc = fma(float(D), (s_w * a[g]) * h[r][g], acc)
// from acc = 0, where D = sum_i book_w[code i] * q[g][i] is an exact 32-bit
// integer, s_w the width's global scale, a[g] the activation group scale and
// h[r][g] the group's fp16 scale. Every path (capability flag set or clear,
// 4-row blocks or single rows, AVX2 or portable, pool or caller) computes the
// same D and combines it in this one order, so all give identical floats,
// and so do the many-token products of batch_matmul.h.
//
// With the flag set, rows go in blocks of 4 where the width allows (4, 2,
// ternary and 1-bit; never 3-bit); work goes to the pool from 64 rows.
#pragma once

#include <cstdint>

struct ActivationBuffers;
struct Codebooks;
struct EngineContext;
struct TensorView;
struct ThreadPool;

// What the kernels read besides the weights: the pool (null runs on the
// calling thread), the int8 codebooks with their global scales, and the
// activation buffers filled by the quantisers.
struct KernelContext {
  ThreadPool* pool = nullptr;
  const Codebooks* books = nullptr;
  ActivationBuffers* act = nullptr;
};

// The engine's pool, codebooks and activation buffers.
KernelContext kernel_context(EngineContext& engine);

// out[r] for r < (row_limit if non-zero, else the matrix's rows). N is the
// group count returned by the quantiser; groups beyond the matrix's own are
// not read.
void matvec_quantized(const KernelContext& ctx, const TensorView& w, float* out, int32_t n_groups,
                      int32_t row_limit);

// Work that follows a one-token product range by range: rows_done(user, k,
// r0, r1) runs once rows [r0, r1) of matrix k are final, on the thread that
// computed them (inside the product's pool job), for ranges that together
// cover every row of every matrix once. rows_ahead, when set, runs on the
// same thread just before the range's rows are computed, so that the work
// can ask for what it will read (it must not read or write the outputs).
// parts_done, when set, runs inside the product's pool job only, where the
// pool runs it in parallel: on each of the job's `parts` parts (part: its
// index) once no row is left for that part to take, so that work which
// follows the product can run in the same job (it must wait there for the
// rows that other parts are still computing).
struct MatvecTail {
  void (*rows_done)(void* user, int32_t matrix, int32_t row_begin, int32_t row_end) = nullptr;
  void* user = nullptr;
  void (*rows_ahead)(void* user, int32_t matrix, int32_t row_begin, int32_t row_end) = nullptr;
  void (*parts_done)(void* user, int32_t part, int32_t parts) = nullptr;
};

// Every row of `count` matrices (same column count, widths with the plane
// layout the activation was quantised for) from the one activation:
// outs[k][r] for matrix k. tail may be null.
void matvec_multi(const KernelContext& ctx, const TensorView* const* matrices, float* const* outs,
                  int32_t count, int32_t n_groups, const MatvecTail* tail = nullptr);

// out[id] for every listed id with 0 <= id < (row_limit if non-zero, else
// rows); other ids are skipped and out is not touched there.
void matvec_listed_rows(const KernelContext& ctx, const TensorView& w, float* out, int32_t n_groups,
                        const int32_t* ids, int32_t id_count, int32_t row_limit);

// One linear layer over n tokens: x is n rows of dims[1] floats, out is
// token-major [token][row] (row stride dims[0]). n = 1 quantises a vector
// and runs matvec_quantized; n > 1 quantises rows and runs the many-token
// product. n <= 0 does nothing.
void linear_project(const KernelContext& ctx, const float* x, const TensorView& w, float* out,
                    int32_t n);

// `count` matrices (same column count `length`, widths with one plane
// layout) by the same T input rows (row t at input + t*length), which are
// quantised once: one token with matvec_multi (given the tail, which
// follows the rows of one token only), several with the many-token product
// of each matrix; outs[k] is token-major. T or count <= 0 does nothing.
void project_shared_input(const KernelContext& ctx, const float* input, int32_t length, int32_t T,
                          const TensorView* const* mats, float* const* outs, int32_t count,
                          const MatvecTail* tail = nullptr);

// The same taking the engine.
void matvec_quantized(EngineContext* engine, const TensorView& w, float* out, int32_t n_groups,
                      int32_t row_limit);
void matvec_multi(EngineContext* engine, const TensorView* const* matrices, float* const* outs,
                  int32_t count, int32_t n_groups, const MatvecTail* tail = nullptr);
void matvec_listed_rows(EngineContext* engine, const TensorView& w, float* out, int32_t n_groups,
                        const int32_t* ids, int32_t id_count, int32_t row_limit);
void linear_project(EngineContext* engine, const float* x, const TensorView& w, float* out,
                    int32_t n);
void project_shared_input(EngineContext& engine, const float* input, int32_t length, int32_t T,
                          const TensorView* const* mats, float* const* outs, int32_t count,
                          const MatvecTail* tail = nullptr);

// Asks for piece `piece` of `pieces` of the rows that part `part` owns in a
// one-token product over these matrices on a pool of `threads` threads
// (matvec_multi's, or matvec_quantized's for one matrix without a row
// limit): a hint for the thread that runs that part (pool worker `part`),
// which takes its own rows first. Nothing is read. With `tail`, its
// rows_ahead is called for every row range asked for, as the product
// itself calls it before it reads those rows.
void prefetch_product_part(const TensorView* const* matrices, int32_t count, int32_t part, int32_t threads,
                           int32_t piece, int32_t pieces, const MatvecTail* tail = nullptr);

// The weight width of a tensor: `bits` with 0 read as 4 (5 = ternary).
int32_t weight_width(const TensorView& w);
