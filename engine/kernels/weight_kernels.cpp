#include "engine/kernels/weight_kernels.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/engine_context.h"
#include "engine/kernels/activation_quant.h"
#include "engine/kernels/batch_matmul.h"
#include "engine/kernels/cpu_features.h"
#include "engine/kernels/int8_dot.h"
#include "engine/kernels/thread_pool.h"
#include "engine/kernels/thread_scratch.h"
#include "engine/kernels/weight_kernels_isa.h"
#include "engine/kernels/weight_matrix.h"
#include "engine/model/fp16.h"
#include "engine/model/model_file.h"

KernelContext kernel_context(EngineContext& engine) {
  return KernelContext{&engine.pool, &engine.codebooks, &engine.activation};
}

int32_t weight_width(const TensorView& w) { return w.bits == 0 ? 4 : static_cast<int32_t>(w.bits); }

void prefetch_weight_share(const TensorView& w, int32_t part, int32_t parts) {
  if (!w.data || parts < 1 || w.type != kTensorGrouped) return;
  const char* c = reinterpret_cast<const char*>(w.data);
  const uint64_t lines = (w.size + 63) / 64;
  const uint64_t from = lines * static_cast<uint64_t>(part) / static_cast<uint64_t>(parts);
  const uint64_t to = lines * static_cast<uint64_t>(part + 1) / static_cast<uint64_t>(parts);
  for (uint64_t i = from; i < to; ++i) __builtin_prefetch(c + 64 * i, 0, 2);
}

namespace {

// The activation as the one-token kernels read it.
struct TokenActivation {
  const int8_t* values = nullptr;
  const int32_t* sums = nullptr;
  const float* factors = nullptr;  // s_w * a[g]
  int32_t groups = 0;        // groups actually combined
};

// One group decoded through the book into the plane layout of the width.
void decode_group_planes(const uint8_t* codes, int32_t width, const int8_t* book, int8_t* out) {
  const int32_t planes = activation_plane_count(width);
  const int32_t plane_len = kQuantGroupSize / planes;
  for (int32_t i = 0; i < kQuantGroupSize; ++i)
    out[(i % planes) * plane_len + i / planes] = book[weight_code(codes, width, i)];
}

// One row by decoding each group and taking the plain int8 dot product
// (the portable form).
float row_by_decoding(const WeightMatrix& m, int32_t row, const TokenActivation& a) {
  alignas(64) int8_t w[kQuantGroupSize];
  const uint8_t* codes = m.codes + static_cast<int64_t>(row) * m.row_stride;
  float acc = 0.0f;
  for (int32_t g = 0; g < a.groups; ++g) {
    decode_group_planes(codes + static_cast<int64_t>(g) * m.group_bytes, m.width, m.book, w);
    const int32_t d = dot_int8(w, a.values + static_cast<int64_t>(g) * kQuantGroupSize, kQuantGroupSize);
    acc = std::fma(static_cast<float>(d), a.factors[g] * weight_group_scale(m, row, g), acc);
  }
  return acc;
}

// Rows [first, first + count) of one matrix, in blocks of 4 sharing each
// activation group (the last block may be short) on the vector paths;
// `stream`: the rows are prefetched ahead as they are read (x86 forms).
void matvec_4rows_by_type(const WeightMatrix& m, int32_t first, int32_t count, const TokenActivation& a, float* out,
                          bool stream = false) {
  (void)stream;  // only the x86 forms prefetch
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag() && m.width == 3 && cpu_use_byte_permute()) {
    matvec_rows3_vbmi(m.codes + static_cast<int64_t>(first) * m.row_stride, m.row_stride,
                      m.scales + 2 * static_cast<int64_t>(first) * m.groups, m.groups, count, a.groups, m.book,
                      a.values, a.sums, a.factors, out, stream ? 1 : 0);
    return;
  }
  if (cpu_feature_flag()) {
    matvec_rows_vnni(m.codes + static_cast<int64_t>(first) * m.row_stride, m.row_stride,
                     m.scales + 2 * static_cast<int64_t>(first) * m.groups, m.groups, count, a.groups,
                     m.width, m.book, a.values, a.sums, a.factors, out, stream ? 1 : 0);
    return;
  }
  if (cpu_use_vector()) {
    matvec_rows_avx2(m.codes + static_cast<int64_t>(first) * m.row_stride, m.row_stride,
                     m.scales + 2 * static_cast<int64_t>(first) * m.groups, m.groups, count, a.groups, m.width,
                     m.book, a.values, a.sums, a.factors, out, stream ? 1 : 0);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  // The NEON forms take widths 4, 2, ternary and (with SDOT) 1; 3-bit rows
  // are decoded by the portable code.
  if (cpu_feature_flag() && (m.width == 4 || m.width == 2 || m.width == 5 || m.width == 1)) {
    matvec_rows_dotprod(m.codes + static_cast<int64_t>(first) * m.row_stride, m.row_stride,
                        m.scales + 2 * static_cast<int64_t>(first) * m.groups, m.groups, count, a.groups,
                        m.width, m.book, a.values, a.factors, out);
    return;
  }
  if ((m.width == 4 || m.width == 2 || m.width == 5) && cpu_use_vector()) {
    matvec_rows_neon(m.codes + static_cast<int64_t>(first) * m.row_stride, m.row_stride,
                     m.scales + 2 * static_cast<int64_t>(first) * m.groups, m.groups, count, a.groups, m.width,
                     m.book, a.values, a.factors, out);
    return;
  }
#endif
  for (int32_t r = 0; r < count; ++r) out[r] = row_by_decoding(m, first + r, a);
}

float dot_row_by_type(const WeightMatrix& m, int32_t row, const TokenActivation& a) {
  float v;
  matvec_4rows_by_type(m, row, 1, a, &v);
  return v;
}

// Fills the per-group factors s_w * a[g] in the caller's scratch.
TokenActivation token_activation(const ActivationBuffers& act, const WeightMatrix& m, int32_t n_groups,
                                 std::vector<float>& factor_buffer, size_t factor_offset) {
  int32_t groups = n_groups < m.groups ? n_groups : m.groups;
  if (groups > act.token_act_groups) groups = act.token_act_groups;
  if (groups < 0) groups = 0;
  float* f = grow_scratch(factor_buffer, factor_offset + static_cast<size_t>(groups)) + factor_offset;
  for (int32_t g = 0; g < groups; ++g) f[g] = m.global_scale * act.token_act_scales[g];
  return TokenActivation{act.token_act_values.data(), act.token_act_sums.data(), nullptr, groups};
}

// Blocks of a one-token product handed out in chunks from a shared counter:
// every part of the pool job takes the next chunk until none is left, so a
// thread that starts late (woken late, or descheduled) does less and the
// others do more, instead of all of them waiting for its fixed share. The
// chunks shrink as the blocks run out (each a 2 * threads-th of what is
// left, at least kMinClaimBlocks; all of them for one thread): long ones
// while there is much to do, for the kernel's rolling prefetch, and short
// ones at the end, so that the threads finish close together. The blocks
// are independent, so the split changes no result.
constexpr int32_t kMinClaimBlocks = 4;

struct BlockClaims {
  std::atomic<int32_t> next{0};
  int32_t blocks = 0;
  int32_t share = 1;  // the divisor of what is left: 2 * threads

  BlockClaims(int32_t block_count, const ThreadPool* pool) : blocks(block_count) {
    const int32_t threads = pool ? pool->thread_count : 1;
    share = threads > 1 ? 2 * threads : 1;
  }
  // The parts worth starting: one per 16 blocks, up to the thread count
  // (parallel_for's cut); a part claims until nothing is left.
  int32_t parts() const { return (blocks + 15) / 16; }
  // The next chunk [*first, *last); false when none is left.
  bool claim(int32_t* first, int32_t* last) {
    int32_t at = next.load(std::memory_order_relaxed);
    for (;;) {
      const int32_t left = blocks - at;
      if (left <= 0) return false;
      int32_t take = left / share;
      if (take < kMinClaimBlocks) take = kMinClaimBlocks;
      if (take > left) take = left;
      if (next.compare_exchange_weak(at, at + take, std::memory_order_relaxed)) {
        *first = at;
        *last = at + take;
        return true;
      }
    }
  }
};

// Products from this many code bytes are prefetched ahead by the one-token
// kernels. A matrix that large, used once per token among the other layers'
// weights, has left the core's own cache by its next use and comes from the
// shared cache or memory, where the prefetches pay many times over (twice
// the bandwidth from memory); smaller ones may stay cached, where the
// prefetches only cost (about an eighth of a cached 768 x 768 product).
constexpr int64_t kStreamMinBytes = int64_t{256} << 10;

bool streams(const WeightMatrix& m, int32_t rows) {
  return static_cast<int64_t>(rows) * m.row_stride >= kStreamMinBytes;
}

struct MatvecJob {
  const WeightMatrix* m;
  TokenActivation a;
  float* out;
  int32_t rows;
  BlockClaims* claims;
  bool stream;
};

// Blocks [first, last) of 4 rows (the last one short when the row count is
// not a multiple of 4).
void matvec_row_blocks(const MatvecJob& job, int32_t first, int32_t last) {
  const int32_t end = 4 * last < job.rows ? 4 * last : job.rows;
  if (end > 4 * first)
    matvec_4rows_by_type(*job.m, 4 * first, end - 4 * first, job.a, job.out + 4 * first, job.stream);
}

void matvec_row_blocks_job(void* user, int32_t, int32_t) {
  const MatvecJob& job = *static_cast<const MatvecJob*>(user);
  int32_t first, last;
  while (job.claims->claim(&first, &last)) matvec_row_blocks(job, first, last);
}

// The pool instance of the one-token kernel: one part per thread (or per
// chunk, when there are fewer chunks), each claiming chunks.
void run_matvec_row_blocks(ThreadPool* pool, MatvecJob& job) {
  parallel_for(pool, job.claims->parts(), matvec_row_blocks_job, &job);
}

void fill_zero(float* out, int32_t count) {
  for (int32_t r = 0; r < count; ++r) out[r] = 0.0f;
}

// Work goes to the pool from this many rows; smaller products cost less
// than the hand-off.
constexpr int32_t kPoolMinRows = 64;

}  // namespace

void matvec_quantized(const KernelContext& ctx, const TensorView& w, float* out, int32_t n_groups,
                      int32_t row_limit) {
  WeightMatrix m;
  const bool ok = weight_matrix(*ctx.books, w, m);
  int32_t rows = row_limit > 0 && row_limit < static_cast<int32_t>(w.dims[0]) ? row_limit
                                                                              : static_cast<int32_t>(w.dims[0]);
  if (!ok) {
    fill_zero(out, rows);
    return;
  }
  if (rows > m.rows) rows = m.rows;
  std::vector<float>& factors = thread_scratch().group_factors;
  const int32_t blocks = (rows + 3) / 4;
  BlockClaims claims(blocks, ctx.pool);
  MatvecJob job{&m, token_activation(*ctx.act, m, n_groups, factors, 0), out, rows, &claims, streams(m, rows)};
  job.a.factors = factors.data();
  if (rows >= kPoolMinRows) run_matvec_row_blocks(ctx.pool, job);
  else matvec_row_blocks(job, 0, blocks);
}

namespace {

struct MultiJob {
  const WeightMatrix* ms;
  const TokenActivation* as;
  float* const* outs;
  const int32_t* first_item;  // first block number of each matrix
  int32_t count;
  BlockClaims* claims;
  const MatvecTail* tail;
  bool stream;
};

int32_t matrix_of_item(const MultiJob& job, int32_t item) {
  int32_t k = 0;
  while (k + 1 < job.count && job.first_item[k + 1] <= item) ++k;
  return k;
}

// Blocks [first, last) of 4 rows of all matrices, numbered matrix after
// matrix (each matrix's last block short when its rows are not a multiple
// of 4).
void matvec_multi_blocks(const MultiJob& job, int32_t first, int32_t last) {
  int32_t item = first;
  while (item < last) {
    // The run of this range's blocks that fall in one matrix, in one call.
    const int32_t k = matrix_of_item(job, item);
    const int32_t rows = job.ms[k].rows;
    const int32_t end_of_matrix = job.first_item[k] + (rows + 3) / 4;
    const int32_t stop = last < end_of_matrix ? last : end_of_matrix;
    const int32_t b = item - job.first_item[k];
    const int32_t end_row = 4 * (stop - job.first_item[k]) < rows ? 4 * (stop - job.first_item[k]) : rows;
    if (end_row > 4 * b) {
      matvec_4rows_by_type(job.ms[k], 4 * b, end_row - 4 * b, job.as[k], job.outs[k] + 4 * b, job.stream);
      if (job.tail) job.tail->rows_done(job.tail->user, k, 4 * b, end_row);
    }
    item = stop;
  }
}

void matvec_multi_blocks_job(void* user, int32_t, int32_t) {
  const MultiJob& job = *static_cast<const MultiJob*>(user);
  int32_t first, last;
  while (job.claims->claim(&first, &last)) matvec_multi_blocks(job, first, last);
}

void run_matvec_multi_blocks(ThreadPool* pool, MultiJob& job) {
  parallel_for(pool, job.claims->parts(), matvec_multi_blocks_job, &job);
}

}  // namespace

void matvec_multi(const KernelContext& ctx, const TensorView* const* matrices, float* const* outs,
                  int32_t count, int32_t n_groups, const MatvecTail* tail) {
  if (tail && !tail->rows_done) tail = nullptr;
  if (count <= 0) return;
  // The forward pass calls this with a handful of matrices per token: keep
  // their records on the stack so that steady decoding allocates nothing.
  constexpr int32_t inline_count = 8;
  WeightMatrix ms_inline[inline_count];
  TokenActivation as_inline[inline_count];
  int32_t first_inline[inline_count];
  size_t at_inline[inline_count];
  std::vector<WeightMatrix> ms_heap;
  std::vector<TokenActivation> as_heap;
  std::vector<int32_t> first_heap;
  std::vector<size_t> at_heap;
  WeightMatrix* ms = ms_inline;
  TokenActivation* as = as_inline;
  int32_t* first_item = first_inline;
  size_t* factor_at = at_inline;
  if (count > inline_count) {
    ms_heap.resize(static_cast<size_t>(count));
    as_heap.resize(static_cast<size_t>(count));
    first_heap.resize(static_cast<size_t>(count));
    at_heap.resize(static_cast<size_t>(count));
    ms = ms_heap.data();
    as = as_heap.data();
    first_item = first_heap.data();
    factor_at = at_heap.data();
  }
  std::vector<float>& factors = thread_scratch().group_factors;
  size_t used = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (!weight_matrix(*ctx.books, *matrices[k], ms[k])) {
      ms[k] = WeightMatrix{};  // no rows: contributes nothing
      fill_zero(outs[k], static_cast<int32_t>(matrices[k]->dims[0]));
    }
    as[k] = token_activation(*ctx.act, ms[k], n_groups, factors, used);
    factor_at[k] = used;
    used += static_cast<size_t>(as[k].groups);
  }
  for (int32_t k = 0; k < count; ++k) as[k].factors = factors.data() + factor_at[k];

  int32_t blocks = 0, rows = 0;
  int64_t bytes = 0;
  for (int32_t k = 0; k < count; ++k) {
    first_item[k] = blocks;
    blocks += (ms[k].rows + 3) / 4;
    rows += ms[k].rows;
    bytes += static_cast<int64_t>(ms[k].rows) * ms[k].row_stride;
  }
  BlockClaims claims(blocks, ctx.pool);
  MultiJob job{ms, as, outs, first_item, count, &claims, tail, bytes >= kStreamMinBytes};
  if (rows >= kPoolMinRows) run_matvec_multi_blocks(ctx.pool, job);
  else matvec_multi_blocks(job, 0, blocks);
  // A matrix the kernels cannot read was zero-filled and has no blocks; its
  // rows are final as they are.
  if (tail)
    for (int32_t k = 0; k < count; ++k)
      if (ms[k].rows == 0 && matrices[k]->dims[0] > 0)
        tail->rows_done(tail->user, k, 0, static_cast<int32_t>(matrices[k]->dims[0]));
}

namespace {

struct ListedJob {
  const WeightMatrix* m;
  TokenActivation a;
  float* out;
  const int32_t* ids;
  int32_t limit;
};

void matvec_listed_rows_job(void* user, int32_t first, int32_t last) {
  const ListedJob& job = *static_cast<const ListedJob*>(user);
  for (int32_t i = first; i < last; ++i) {
    const int32_t id = job.ids[i];
    if (id < 0 || id >= job.limit) continue;
    job.out[id] = dot_row_by_type(*job.m, id, job.a);
  }
}

void run_matvec_listed_rows(ThreadPool* pool, int32_t ids, ListedJob& job) {
  parallel_for(pool, ids, matvec_listed_rows_job, &job);
}

}  // namespace

void matvec_listed_rows(const KernelContext& ctx, const TensorView& w, float* out, int32_t n_groups,
                        const int32_t* ids, int32_t id_count, int32_t row_limit) {
  if (id_count <= 0) return;
  WeightMatrix m;
  if (!weight_matrix(*ctx.books, w, m)) return;
  const int32_t limit = row_limit > 0 && row_limit < m.rows ? row_limit : m.rows;
  std::vector<float>& factors = thread_scratch().group_factors;
  ListedJob job{&m, token_activation(*ctx.act, m, n_groups, factors, 0), out, ids, limit};
  job.a.factors = factors.data();
  if (id_count >= 64) run_matvec_listed_rows(ctx.pool, id_count, job);
  else matvec_listed_rows_job(&job, 0, id_count);
}

void linear_project(const KernelContext& ctx, const float* x, const TensorView& w, float* out, int32_t n) {
  if (n <= 0) return;
  const int32_t columns = static_cast<int32_t>(w.dims[1]);
  if (n == 1) {
    const int32_t groups = quantize_activation_vector(*ctx.act, x, columns, weight_width(w));
    matvec_quantized(ctx, w, out, groups, 0);
    return;
  }
  const int32_t groups = quantize_activation_rows(*ctx.act, ctx.pool, x, columns, n);
  matmul_tokens(ctx, w, out, n, groups);
}

void project_shared_input(const KernelContext& ctx, const float* input, int32_t length, int32_t T,
                          const TensorView* const* mats, float* const* outs, int32_t count,
                          const MatvecTail* tail) {
  if (count <= 0 || T <= 0) return;
  if (T == 1) {
    const int32_t groups = quantize_activation_vector(*ctx.act, input, length, weight_width(*mats[0]));
    if (count == 1 && !tail) matvec_quantized(ctx, *mats[0], outs[0], groups, 0);
    else matvec_multi(ctx, mats, outs, count, groups, tail);
    return;
  }
  const int32_t groups = quantize_activation_rows(*ctx.act, ctx.pool, input, length, T);
  for (int32_t i = 0; i < count; ++i) matmul_tokens(ctx, *mats[i], outs[i], T, groups);
}

void matvec_quantized(EngineContext* engine, const TensorView& w, float* out, int32_t n_groups,
                      int32_t row_limit) {
  matvec_quantized(kernel_context(*engine), w, out, n_groups, row_limit);
}
void matvec_multi(EngineContext* engine, const TensorView* const* matrices, float* const* outs,
                  int32_t count, int32_t n_groups, const MatvecTail* tail) {
  matvec_multi(kernel_context(*engine), matrices, outs, count, n_groups, tail);
}
void matvec_listed_rows(EngineContext* engine, const TensorView& w, float* out, int32_t n_groups,
                        const int32_t* ids, int32_t id_count, int32_t row_limit) {
  matvec_listed_rows(kernel_context(*engine), w, out, n_groups, ids, id_count, row_limit);
}
void linear_project(EngineContext* engine, const float* x, const TensorView& w, float* out, int32_t n) {
  linear_project(kernel_context(*engine), x, w, out, n);
}
void project_shared_input(EngineContext& engine, const float* input, int32_t length, int32_t T,
                          const TensorView* const* mats, float* const* outs, int32_t count,
                          const MatvecTail* tail) {
  project_shared_input(kernel_context(engine), input, length, T, mats, outs, count, tail);
}
