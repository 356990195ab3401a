#include "engine/kernels/weight_kernels.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "engine/engine_context.h"
#include "engine/kernels/activation_quant.h"
#include "engine/kernels/batch_matmul.h"
#include "engine/kernels/cpu_features.h"
#include "engine/kernels/int8_dot.h"
#include "engine/kernels/joined_matvec.h"
#include "engine/kernels/part_claims.h"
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
// activation group (the last block may be short) on the vector paths.
// `stream`: 0, or the rows from `first` on (at least count) through which
// the x86 forms run their request stream ahead of their reads.
void matvec_4rows_by_type(const WeightMatrix& m, int32_t first, int32_t count, const TokenActivation& a, float* out,
                          int32_t stream = 0) {
  (void)stream;  // only the x86 forms prefetch
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag() && (m.width == 3 || m.width == 4) && cpu_use_byte_permute()) {
    matvec_rows_vbmi(m.codes + static_cast<int64_t>(first) * m.row_stride, m.row_stride,
                     m.scales + 2 * static_cast<int64_t>(first) * m.groups, m.groups, count, a.groups, m.width,
                     m.book, a.values, a.sums, a.factors, out, stream);
    return;
  }
  if (cpu_feature_flag()) {
    matvec_rows_vnni(m.codes + static_cast<int64_t>(first) * m.row_stride, m.row_stride,
                     m.scales + 2 * static_cast<int64_t>(first) * m.groups, m.groups, count, a.groups,
                     m.width, m.book, a.values, a.sums, a.factors, out, stream);
    return;
  }
  if (cpu_use_vector()) {
    matvec_rows_avx2(m.codes + static_cast<int64_t>(first) * m.row_stride, m.row_stride,
                     m.scales + 2 * static_cast<int64_t>(first) * m.groups, m.groups, count, a.groups, m.width,
                     m.book, a.values, a.sums, a.factors, out, stream);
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

// The blocks of 4 rows of a one-token product are shared out as ranges
// owned by the parts of its pool job (part_claims.h), in pieces of at
// least about kMinClaimBytes of codes, and of 4 to 32 blocks; the kernel's
// stream runs on to the end of the part's own range. Every claim is an
// exchange on a line the other parts also touch, and a piece taken from
// another part's range comes from that part's cache or from memory: on one
// token's steps of a 768-wide model (4 threads), pieces of at least 32
// blocks (48 KiB at 4 bits) made a step about 3 % faster than pieces of at
// least 4, and 16 or 24 blocks about 2 %; but on rows of 14336 values from
// memory, 32 blocks (900 KiB) made a product 1-2 % slower than 4, as the
// last pieces left one part working alone.
constexpr int64_t kMinClaimBytes = int64_t{48} << 10;

int32_t min_claim_blocks(int64_t row_stride) {
  const int64_t blocks = row_stride > 0 ? kMinClaimBytes / (4 * row_stride) : 32;
  return blocks < 4 ? 4 : blocks > 32 ? 32 : static_cast<int32_t>(blocks);
}

// Work goes to the pool from this many rows; smaller products cost less
// than the hand-off.
constexpr int32_t kPoolMinRows = 64;

// The parts of a one-token product of `blocks` blocks and `rows` rows on
// `threads` threads: one per 16 blocks, up to the thread count (1 for a
// product the pool does not take).
int32_t product_parts(int32_t blocks, int32_t rows, int32_t threads) {
  if (rows < kPoolMinRows) return 1;
  int32_t parts = (blocks + 15) / 16;
  if (parts > threads) parts = threads;
  if (parts > kMaxClaimParts) parts = kMaxClaimParts;
  return parts < 1 ? 1 : parts;
}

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

// Rows of the run [4 first, 4 run_end) that the stream of a call from row
// 4 first may read ahead (0 without a stream).
int32_t stream_rows(bool stream, int32_t first, int32_t run_end, int32_t rows) {
  if (!stream) return 0;
  const int32_t end = 4 * run_end < rows ? 4 * run_end : rows;
  return end - 4 * first;
}

struct MatvecJob {
  const WeightMatrix* m;
  TokenActivation a;
  float* out;
  int32_t rows;
  PartClaims* claims;
  bool stream;
};

// Blocks [first, last) of 4 rows (the last one short when the row count is
// not a multiple of 4), in a run that goes on to block run_end.
void matvec_row_blocks(const MatvecJob& job, int32_t first, int32_t last, int32_t run_end) {
  const int32_t end = 4 * last < job.rows ? 4 * last : job.rows;
  if (end > 4 * first)
    matvec_4rows_by_type(*job.m, 4 * first, end - 4 * first, job.a, job.out + 4 * first,
                         stream_rows(job.stream, first, run_end, job.rows));
}

// Parts [first, end) of the job: one on each thread, all of them on one
// that runs the job serially.
void matvec_row_blocks_job(void* user, int32_t first_part, int32_t end_part) {
  const MatvecJob& job = *static_cast<const MatvecJob*>(user);
  int32_t first, last, run_end;
  for (int32_t part = first_part; part < end_part; ++part)
    while (claim_part_piece(*job.claims, part, &first, &last, &run_end)) matvec_row_blocks(job, first, last, run_end);
}

void fill_zero(float* out, int32_t count) {
  for (int32_t r = 0; r < count; ++r) out[r] = 0.0f;
}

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
  MatvecJob job{&m, token_activation(*ctx.act, m, n_groups, factors, 0), out, rows, nullptr, streams(m, rows)};
  job.a.factors = factors.data();
  const int32_t parts = product_parts(blocks, rows, ctx.pool ? ctx.pool->thread_count : 1);
  if (parts < 2) {
    matvec_row_blocks(job, 0, blocks, blocks);
    return;
  }
  PartClaims claims;
  start_part_claims(claims, blocks, parts, min_claim_blocks(m.row_stride), 0);
  job.claims = &claims;
  parallel_for(ctx.pool, parts, matvec_row_blocks_job, &job);
}

bool prepare_joined_matvec(const KernelContext& ctx, const TensorView& w, float* out, int32_t n_groups,
                           JoinedMatvec& job) {
  job.parts = 0;
  if (!weight_matrix(*ctx.books, w, job.m)) return false;
  const int32_t blocks = (job.m.rows + 3) / 4;
  const int32_t parts = product_parts(blocks, job.m.rows, ctx.pool ? ctx.pool->thread_count : 1);
  if (parts < 2) return false;
  job.act = ctx.act;
  job.out = out;
  job.rows = job.m.rows;
  job.n_groups = n_groups;
  job.stream = streams(job.m, job.rows);
  start_part_claims(job.claims, blocks, parts, min_claim_blocks(job.m.row_stride), 0);
  job.parts = parts;
  return true;
}

void run_joined_matvec_part(JoinedMatvec& joined, int32_t part) {
  // Each thread makes the group factors for itself: the activation is
  // complete only now.
  std::vector<float>& factors = thread_scratch().group_factors;
  MatvecJob job{&joined.m, token_activation(*joined.act, joined.m, joined.n_groups, factors, 0), joined.out,
                joined.rows, &joined.claims, joined.stream};
  job.a.factors = factors.data();
  matvec_row_blocks_job(&job, part, part + 1);
}

namespace {

struct MultiJob {
  const WeightMatrix* ms;
  const TokenActivation* as;
  float* const* outs;
  const int32_t* first_item;  // first block number of each matrix
  int32_t count;
  PartClaims* claims;
  const MatvecTail* tail;
  bool stream;
  bool parallel;  // the pool runs the parts side by side
};

int32_t matrix_of_item(const MultiJob& job, int32_t item) {
  int32_t k = 0;
  while (k + 1 < job.count && job.first_item[k + 1] <= item) ++k;
  return k;
}

// Blocks [first, last) of 4 rows of all matrices, numbered matrix after
// matrix (each matrix's last block short when its rows are not a multiple
// of 4), in a run that goes on to block run_end (a stream stops at the end
// of its matrix).
void matvec_multi_blocks(const MultiJob& job, int32_t first, int32_t last, int32_t run_end) {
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
      const int32_t run_stop = run_end < end_of_matrix ? run_end : end_of_matrix;
      if (job.tail && job.tail->rows_ahead) job.tail->rows_ahead(job.tail->user, k, 4 * b, end_row);
      matvec_4rows_by_type(job.ms[k], 4 * b, end_row - 4 * b, job.as[k], job.outs[k] + 4 * b,
                           stream_rows(job.stream, b, run_stop - job.first_item[k], rows));
      if (job.tail) job.tail->rows_done(job.tail->user, k, 4 * b, end_row);
    }
    item = stop;
  }
}

void matvec_multi_blocks_job(void* user, int32_t first_part, int32_t end_part) {
  const MultiJob& job = *static_cast<const MultiJob*>(user);
  int32_t first, last, run_end;
  for (int32_t part = first_part; part < end_part; ++part) {
    while (claim_part_piece(*job.claims, part, &first, &last, &run_end)) matvec_multi_blocks(job, first, last, run_end);
    if (job.parallel && job.tail && job.tail->parts_done) job.tail->parts_done(job.tail->user, part, job.claims->parts);
  }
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
  int64_t bytes = 0, widest = 0;  // the matrices share their input; a zero-filled one has no rows
  for (int32_t k = 0; k < count; ++k) {
    first_item[k] = blocks;
    blocks += (ms[k].rows + 3) / 4;
    rows += ms[k].rows;
    bytes += static_cast<int64_t>(ms[k].rows) * ms[k].row_stride;
    if (ms[k].row_stride > widest) widest = ms[k].row_stride;
  }
  // A matrix the kernels cannot read was zero-filled and has no blocks; its
  // rows are final as they are, before the work that may wait on them.
  if (tail)
    for (int32_t k = 0; k < count; ++k)
      if (ms[k].rows == 0 && matrices[k]->dims[0] > 0)
        tail->rows_done(tail->user, k, 0, static_cast<int32_t>(matrices[k]->dims[0]));
  MultiJob job{ms, as, outs, first_item, count, nullptr, tail, bytes >= kStreamMinBytes, false};
  const int32_t parts = product_parts(blocks, rows, ctx.pool ? ctx.pool->thread_count : 1);
  if (parts < 2) {
    matvec_multi_blocks(job, 0, blocks, blocks);
  } else {
    PartClaims claims;
    start_part_claims(claims, blocks, parts, min_claim_blocks(widest), 0);
    job.claims = &claims;
    job.parallel = pool_runs_parallel(ctx.pool, parts);
    parallel_for(ctx.pool, parts, matvec_multi_blocks_job, &job);
  }
}

void prefetch_product_part(const TensorView* const* matrices, int32_t count, int32_t part, int32_t threads,
                           int32_t piece, int32_t pieces, const MatvecTail* tail) {
  if (count <= 0 || part < 0 || pieces < 1 || piece < 0 || piece >= pieces) return;
  int32_t blocks = 0, rows = 0;
  for (int32_t k = 0; k < count; ++k) {
    WeightMatrix m;
    if (!matrices[k] || !weight_matrix_layout(*matrices[k], m)) continue;
    blocks += (m.rows + 3) / 4;
    rows += m.rows;
  }
  const int32_t parts = product_parts(blocks, rows, threads);
  if (part >= parts) return;
  const int32_t own_begin = pool_part_begin(blocks, part, parts), own_end = pool_part_begin(blocks, part + 1, parts);
  const int32_t b0 = own_begin + static_cast<int32_t>(int64_t{own_end - own_begin} * piece / pieces);
  const int32_t b1 = own_begin + static_cast<int32_t>(int64_t{own_end - own_begin} * (piece + 1) / pieces);
  int32_t at = 0;  // first block of matrix k
  for (int32_t k = 0; k < count && at < b1; ++k) {
    WeightMatrix m;
    if (!matrices[k] || !weight_matrix_layout(*matrices[k], m)) continue;
    const int32_t mb = (m.rows + 3) / 4;
    const int32_t lo = b0 > at ? b0 - at : 0, hi = b1 - at < mb ? b1 - at : mb;
    at += mb;
    if (hi <= lo) continue;
    const int64_t r0 = 4 * int64_t{lo}, r1 = 4 * int64_t{hi} < m.rows ? 4 * int64_t{hi} : m.rows;
    const char* codes = reinterpret_cast<const char*>(m.codes);
    for (int64_t x = r0 * m.row_stride; x < r1 * m.row_stride; x += 64) __builtin_prefetch(codes + x, 0, 3);
    const char* scales = reinterpret_cast<const char*>(m.scales);
    for (int64_t x = 2 * r0 * m.groups; x < 2 * r1 * m.groups; x += 64) __builtin_prefetch(scales + x, 0, 3);
    if (tail && tail->rows_ahead) tail->rows_ahead(tail->user, k, static_cast<int32_t>(r0), static_cast<int32_t>(r1));
  }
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
