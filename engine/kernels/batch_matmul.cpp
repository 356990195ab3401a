#include "engine/kernels/batch_matmul.h"

#include <cmath>
#include <cstring>

#include "engine/engine_context.h"
#include "engine/kernels/activation_quant.h"
#include "engine/kernels/batch_matmul_isa.h"
#include "engine/kernels/cpu_features.h"
#include "engine/kernels/int8_dot.h"
#include "engine/kernels/thread_pool.h"
#include "engine/kernels/thread_scratch.h"
#include "engine/kernels/weight_matrix.h"
#include "engine/model/model_file.h"

namespace {

// Natural-order decode of `groups` groups through `book`.
void decode_natural(const uint8_t* codes, int32_t width, const int8_t* book, int8_t* out, int32_t groups) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    decode_natural_avx2(codes, width, book, out, groups);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if ((width == 4 || width == 2 || width == 5) && cpu_use_vector()) {
    decode_natural_neon(codes, width, book, out, groups);
    return;
  }
#endif
  const int32_t group_bytes = weight_group_bytes(width);
  for (int32_t g = 0; g < groups; ++g) {
    const uint8_t* c = codes + static_cast<int64_t>(g) * group_bytes;
    int8_t* o = out + static_cast<int64_t>(g) * kQuantGroupSize;
    if (width == 4) {
      for (int32_t k = 0; k < kQuantGroupSize / 2; ++k) {
        o[2 * k] = book[c[k] & 15];
        o[2 * k + 1] = book[c[k] >> 4];
      }
    } else {
      for (int32_t i = 0; i < kQuantGroupSize; ++i) o[i] = book[weight_code(c, width, i)];
    }
  }
}

}  // namespace

void decode_rows_int8(const Codebooks& books, const uint8_t* codes, int8_t* out, int32_t n_groups,
                      int32_t width) {
  if (width == 0) width = 4;
  const int slot = code_width_of_bits(static_cast<uint32_t>(width));
  if (slot < 0) return;
  decode_natural(codes, width, books.int8_books[slot], out, n_groups);
}

void dot_tile_4x4_sdot(const int8_t* const* acts, const int8_t* const* rows, int32_t length,
                       int32_t* out) {
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag() && length > 0) {
    dot_tile_4x4_vnni(acts, rows, length, out);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (cpu_feature_flag() && length > 0) {
    dot_tile_4x4_dotprod(acts, rows, length, out);
    return;
  }
#endif
  for (int t = 0; t < 4; ++t)
    for (int r = 0; r < 4; ++r) out[4 * t + r] = dot_int8(acts[t], rows[r], length);
}

void dot_rows_1x4_sdot(const int8_t* act, const int8_t* const* rows, int32_t length, int32_t* out) {
  dot_int8_4rows(act, rows[0], rows[1], rows[2], rows[3], length, out);
}

namespace {

// What every block job reads: the matrix, the batch activation, and the
// per-(token, group) factors s_w * a[t][g] prepared by the caller.
struct BatchJob {
  const WeightMatrix* m;
  const ActivationBuffers* act;
  const float* factors;  // [t][g]
  int32_t n;
  int32_t groups;
  float* out;
};

// The four rows' group scales, token-independent, as floats [g][4].
float* block_scales(const WeightMatrix& m, int32_t first_row, int32_t groups) {
  float* h4 = grow_scratch(thread_scratch().row_scales, static_cast<size_t>(groups) * 4 + 4);
  for (int32_t g = 0; g < groups; ++g)
    for (int32_t r = 0; r < 4; ++r) h4[4 * g + r] = weight_group_scale(m, first_row + r, g);
  return h4;
}

void write_block(const BatchJob& job, int32_t first_row, const float* acc) {
  const int64_t stride = job.m->rows;
  for (int32_t t = 0; t < job.n; ++t)
    for (int32_t r = 0; r < 4; ++r) job.out[t * stride + first_row + r] = acc[4 * t + r];
}

const int8_t* token_group(const BatchJob& job, int32_t t, int32_t g) {
  return job.act->batch_act_values.data() + (static_cast<int64_t>(t) * job.act->batch_act_groups + g) * kQuantGroupSize;
}

float token_factor(const BatchJob& job, int32_t t, int32_t g) {
  return job.factors[static_cast<int64_t>(t) * job.groups + g];
}

// Blocks of 4 rows: the rows decoded once, then each token's exact group
// sums, with the Arm dot-product tiles when the flag is set there, else with
// widening multiplies (on x86-64 with the rows widened once per block). With
// the flag set, x86 takes the row tiles below.
void matmul_quantized_blocks(const BatchJob& job, int32_t first, int32_t last) {
  const WeightMatrix& m = *job.m;
  ThreadScratch& scratch = thread_scratch();
  const int64_t row_len = static_cast<int64_t>(job.groups) * kQuantGroupSize;
#if defined(VARNEL_ISA_ARM)
  int8_t* decoded = grow_scratch(scratch.decode_rows, static_cast<size_t>(4 * row_len + 16) + 4 * row_len + 64);
  int8_t* tiles = decoded + 4 * row_len + 16;
  const bool flag = cpu_feature_flag() != 0;
#else
  int8_t* decoded = grow_scratch(scratch.decode_rows, static_cast<size_t>(4 * row_len + 16));
#endif
  float* acc = grow_scratch(scratch.token_sums, static_cast<size_t>(job.n) * 4);
  for (int32_t b = first; b < last; ++b) {
    const int32_t row0 = 4 * b;
    for (int32_t r = 0; r < 4; ++r)
      decode_natural(m.codes + static_cast<int64_t>(row0 + r) * m.row_stride, m.width, m.book,
                     decoded + r * row_len, job.groups);
    const float* h4 = block_scales(m, row0, job.groups);
#if defined(VARNEL_ISA_ARM)
    if (flag) {
      // Interleave the decoded rows into 4-row tiles, which every token
      // meets with one dot-product lane step per unit of 4 values.
      build_tiles_neon(decoded, row_len, job.groups, tiles);
      matmul_tile_block_dotprod(tiles, h4, job.groups, job.act->batch_act_values.data(),
                                static_cast<int64_t>(job.act->batch_act_groups) * kQuantGroupSize,
                                job.factors, job.n, acc);
      write_block(job, row0, acc);
      continue;
    }
#elif defined(VARNEL_ISA_X86)
    if (cpu_use_vector()) {
      int16_t* widened = grow_scratch(scratch.widened_rows, static_cast<size_t>(job.groups) * 4 * kQuantGroupSize);
      matmul_block_widening_avx2(decoded, row_len, h4, job.groups, job.act->batch_act_values.data(),
                                 static_cast<int64_t>(job.act->batch_act_groups) * kQuantGroupSize, job.factors,
                                 job.n, acc, widened);
      write_block(job, row0, acc);
      continue;
    }
#endif
    for (int32_t t = 0; t < job.n; ++t) {
      float a[4] = {};
      for (int32_t g = 0; g < job.groups; ++g) {
        const int8_t* rows[4] = {decoded + g * kQuantGroupSize, decoded + row_len + g * kQuantGroupSize,
                                 decoded + 2 * row_len + g * kQuantGroupSize,
                                 decoded + 3 * row_len + g * kQuantGroupSize};
        int32_t d[4];
        dot_rows_1x4_sdot(token_group(job, t, g), rows, kQuantGroupSize, d);
        const float f = token_factor(job, t, g);
        for (int32_t r = 0; r < 4; ++r) a[r] = std::fma(static_cast<float>(d[r]), f * h4[4 * g + r], a[r]);
      }
      for (int32_t r = 0; r < 4; ++r) acc[4 * t + r] = a[r];
    }
    write_block(job, row0, acc);
  }
}

void matmul_quantized_blocks_job(void* user, int32_t first, int32_t last) {
  matmul_quantized_blocks(*static_cast<const BatchJob*>(user), first, last);
}

void run_matmul_quantized_blocks(ThreadPool* pool, int32_t blocks, BatchJob& job) {
  parallel_for(pool, blocks, matmul_quantized_blocks_job, &job);
}

// Rows that do not fill a block, on the calling thread: each row decoded
// once, then one exact dot product per token and group.
void remaining_rows(const BatchJob& job, int32_t first_row) {
  const WeightMatrix& m = *job.m;
  const int64_t row_len = static_cast<int64_t>(job.groups) * kQuantGroupSize;
  int8_t* decoded = grow_scratch(thread_scratch().decode_rows, static_cast<size_t>(row_len + 16));
  for (int32_t r = first_row; r < m.rows; ++r) {
    decode_natural(m.codes + static_cast<int64_t>(r) * m.row_stride, m.width, m.book, decoded, job.groups);
    for (int32_t t = 0; t < job.n; ++t) {
      float a = 0.0f;
      for (int32_t g = 0; g < job.groups; ++g) {
        const int32_t d = dot_int8(decoded + g * kQuantGroupSize, token_group(job, t, g), kQuantGroupSize);
        a = std::fma(static_cast<float>(d), token_factor(job, t, g) * weight_group_scale(m, r, g), a);
      }
      job.out[static_cast<int64_t>(t) * m.rows + r] = a;
    }
  }
}

#if defined(VARNEL_ISA_X86)
// The many-token product with the flag set: row tiles of kRowTileRows rows
// (decoded once per work item) against token blocks of kTokenBlock tokens,
// whose activation the caller has laid out transposed, one token per lane;
// each row's entries are broadcast four at a time. A work item is one row
// tile with a run of its token blocks.
struct RowTileJob {
  const WeightMatrix* m;
  int32_t groups;
  int32_t n;
  const uint8_t* act;  // [token block][g][kTokenBlockGroupBytes]
  const float* fac;    // [token block][g][16]: s_w * a[t][g]
  int32_t token_blocks;
  int32_t blocks_per_item;
  int32_t items_per_row_tile;
  float* out;
};

template <class T>
T* aligned64(std::vector<T>& buffer, size_t count) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(grow_scratch(buffer, count + 64 / sizeof(T)));
  return reinterpret_cast<T*>((p + 63) & ~uintptr_t{63});
}

// Token blocks taken together by one product call (its accumulators must
// fit the registers).
constexpr int32_t kBlocksPerProduct = 3;

// Hints for the level-2 cache: part `part` of `parts` of the codes, and with
// part 0 the scales, of the row tile from row0.
void prefetch_row_tile(const WeightMatrix& m, int32_t row0, int32_t part, int32_t parts) {
  const int32_t rows = m.rows - row0 < kRowTileRows ? m.rows - row0 : kRowTileRows;
  const char* codes = reinterpret_cast<const char*>(m.codes + static_cast<int64_t>(row0) * m.row_stride);
  const int64_t lines = (static_cast<int64_t>(rows) * m.row_stride + 63) / 64;
  for (int64_t at = lines * part / parts; at < lines * (part + 1) / parts; ++at)
    __builtin_prefetch(codes + 64 * at, 0, 2);
  if (part != 0) return;
  const char* scales = reinterpret_cast<const char*>(m.scales + 2 * static_cast<int64_t>(row0) * m.groups);
  for (int64_t at = 0; at < 2 * static_cast<int64_t>(rows) * m.groups; at += 64) __builtin_prefetch(scales + at, 0, 2);
}

void matmul_row_tiles_job(void* user, int32_t first, int32_t last) {
  const RowTileJob& job = *static_cast<const RowTileJob*>(user);
  const WeightMatrix& m = *job.m;
  ThreadScratch& scratch = thread_scratch();
  const int32_t groups = job.groups;
  int8_t* tile = aligned64(scratch.decode_rows, groups * kRowTileGroupBytes);
  float* h = grow_scratch(scratch.row_scales, static_cast<size_t>(groups) * kRowTileRows);
  int32_t* corr = grow_scratch(scratch.tile_sums, static_cast<size_t>(groups) * kRowTileRows);
  float* acc = aligned64(scratch.token_sums, static_cast<size_t>(kBlocksPerProduct) * kRowBlockRows * kTokenBlock);
  const int64_t block_stride = static_cast<int64_t>(groups) * kTokenBlockGroupBytes;
  const int64_t fac_stride = static_cast<int64_t>(groups) * kTokenBlock;
  int32_t built = -1;
  for (int32_t item = first; item < last; ++item) {
    const int32_t row_tile = item / job.items_per_row_tile;
    const int32_t part = item % job.items_per_row_tile;
    const int32_t row0 = row_tile * kRowTileRows;
    const int32_t rows = m.rows - row0 < kRowTileRows ? m.rows - row0 : kRowTileRows;
    // The next row tile of this range is asked for while this one is worked
    // on: its codes and scales usually come from the shared cache or from
    // memory, and in short rows the hardware does not run far enough ahead.
    const int32_t next = (item + 1) / job.items_per_row_tile;
    const bool fetch_next = next != row_tile && item + 1 < last;
    if (row_tile != built) {
      build_row_tile_vnni(m.codes + static_cast<int64_t>(row0) * m.row_stride, m.row_stride,
                          m.scales + 2 * static_cast<int64_t>(row0) * m.groups, m.groups, rows, groups, m.width,
                          m.book, tile, corr, h);
      built = row_tile;
    }
    const int32_t b_end = (part + 1) * job.blocks_per_item < job.token_blocks ? (part + 1) * job.blocks_per_item
                                                                              : job.token_blocks;
    const int32_t b_begin = part * job.blocks_per_item;
    const int32_t calls = (b_end - b_begin + kBlocksPerProduct - 1) / kBlocksPerProduct *
                          ((rows + kRowBlockRows - 1) / kRowBlockRows);
    int32_t call = 0;
    for (int32_t b0 = b_begin; b0 < b_end; b0 += kBlocksPerProduct) {
      const int32_t blocks = b_end - b0 < kBlocksPerProduct ? b_end - b0 : kBlocksPerProduct;
      for (int32_t r0 = 0; r0 < rows; r0 += kRowBlockRows) {
        if (fetch_next) prefetch_row_tile(m, next * kRowTileRows, call++, calls);
        matmul_row_block_vnni(tile, corr, h, groups, job.act + b0 * block_stride, block_stride,
                              job.fac + b0 * fac_stride, fac_stride, blocks, r0, acc);
        const int32_t block_rows = rows - r0 < kRowBlockRows ? rows - r0 : kRowBlockRows;
        for (int32_t b = 0; b < blocks; ++b) {
          const int32_t t0 = (b0 + b) * kTokenBlock;
          const int32_t tokens = job.n - t0 < kTokenBlock ? job.n - t0 : kTokenBlock;
          store_row_block_vnni(acc + b * kRowBlockRows * kTokenBlock, tokens, block_rows,
                               job.out + static_cast<int64_t>(t0) * m.rows + row0 + r0, m.rows);
        }
      }
    }
  }
}

void run_matmul_row_tiles(ThreadPool* pool, int32_t items, RowTileJob& job) {
  parallel_for(pool, items, matmul_row_tiles_job, &job);
}

// Work items per row tile: one, unless there are too few row tiles to keep
// every thread busy twice over; then the token blocks are shared out too.
int32_t token_parts(const ThreadPool* pool, int32_t row_tiles, int32_t token_blocks) {
  const int32_t threads = pool ? pool->thread_count : 1;
  if (row_tiles >= 2 * threads) return 1;
  const int32_t want = (2 * threads + row_tiles - 1) / row_tiles;
  return want < token_blocks ? want : token_blocks;
}

void matmul_row_tiles(const KernelContext& ctx, const BatchJob& batch) {
  const WeightMatrix& m = *batch.m;
  const int32_t groups = batch.groups, n = batch.n;
  const int32_t token_blocks = (n + kTokenBlock - 1) / kTokenBlock;
  ThreadScratch& scratch = thread_scratch();
  uint8_t* x = reinterpret_cast<uint8_t*>(
      aligned64(scratch.expanded_act, static_cast<size_t>(token_blocks) * groups * kTokenBlockGroupBytes));
  float* fac = grow_scratch(scratch.tile_factors, static_cast<size_t>(token_blocks) * groups * kTokenBlock);
  const int32_t planes = activation_plane_count(m.width);
  for (int32_t b = 0; b < token_blocks; ++b)
    for (int32_t g = 0; g < groups; ++g) {
      const int8_t* token_groups[kTokenBlock];
      float* f = fac + (static_cast<size_t>(b) * groups + g) * kTokenBlock;
      for (int32_t i = 0; i < kTokenBlock; ++i) {
        const int32_t t = b * kTokenBlock + i;
        token_groups[i] = t < n ? token_group(batch, t, g) : nullptr;
        f[i] = t < n ? token_factor(batch, t, g) : 0.0f;
      }
      token_block_vnni(token_groups, planes, x + (static_cast<size_t>(b) * groups + g) * kTokenBlockGroupBytes);
    }
  const int32_t row_tiles = (m.rows + kRowTileRows - 1) / kRowTileRows;
  int32_t parts = token_parts(ctx.pool, row_tiles, token_blocks);
  const int32_t blocks_per_item = (token_blocks + parts - 1) / parts;
  parts = (token_blocks + blocks_per_item - 1) / blocks_per_item;
  RowTileJob job{&m, groups, n, x, fac, token_blocks, blocks_per_item, parts, batch.out};
  run_matmul_row_tiles(ctx.pool, row_tiles * parts, job);
}
#endif

// Sets up the job: the matrix, the groups actually combined and the
// per-(token, group) factors in the caller's scratch. False when there is
// nothing to compute (out is then zero-filled where it can be).
bool prepare_batch(const KernelContext& ctx, const TensorView& w, int32_t n, int32_t n_groups, WeightMatrix& m,
                   BatchJob& job, float* out) {
  if (n <= 0) return false;
  if (!weight_matrix(*ctx.books, w, m)) {
    const int64_t total = static_cast<int64_t>(n) * w.dims[0];
    for (int64_t i = 0; i < total; ++i) out[i] = 0.0f;
    return false;
  }
  const ActivationBuffers& act = *ctx.act;
  int32_t groups = n_groups < m.groups ? n_groups : m.groups;
  if (groups > act.batch_act_groups) groups = act.batch_act_groups;
  if (groups < 0) groups = 0;
  if (n > act.batch_act_tokens) n = act.batch_act_tokens;
  float* f = grow_scratch(thread_scratch().group_factors, static_cast<size_t>(n) * groups + 1);
  for (int32_t t = 0; t < n; ++t)
    for (int32_t g = 0; g < groups; ++g)
      f[static_cast<int64_t>(t) * groups + g] =
          m.global_scale * act.batch_act_scales[static_cast<int64_t>(t) * act.batch_act_groups + g];
  job = BatchJob{&m, &act, f, n, groups, out};
  return true;
}

}  // namespace

void matmul_q4_sdot(const KernelContext& ctx, const TensorView& w, float* out, int32_t n, int32_t n_groups) {
  matmul_quantized(ctx, w, out, n, n_groups);
}

void matmul_quantized(const KernelContext& ctx, const TensorView& w, float* out, int32_t n, int32_t n_groups) {
  WeightMatrix m;
  BatchJob job;
  if (!prepare_batch(ctx, w, n, n_groups, m, job, out)) return;
#if defined(VARNEL_ISA_X86)
  if (cpu_feature_flag()) {
    matmul_row_tiles(ctx, job);
    return;
  }
#endif
  const int32_t blocks = m.rows / 4;
  run_matmul_quantized_blocks(ctx.pool, blocks, job);
  remaining_rows(job, 4 * blocks);
}

void matmul_tokens(const KernelContext& ctx, const TensorView& w, float* out, int32_t n, int32_t n_groups) {
  if (cpu_feature_flag() && (w.bits == 0 || w.bits == 4)) matmul_q4_sdot(ctx, w, out, n, n_groups);
  else matmul_quantized(ctx, w, out, n, n_groups);
}

void matmul_q4_sdot(EngineContext* engine, const TensorView& w, float* out, int32_t n, int32_t n_groups) {
  matmul_q4_sdot(kernel_context(*engine), w, out, n, n_groups);
}

void matmul_quantized(EngineContext* engine, const TensorView& w, float* out, int32_t n, int32_t n_groups) {
  matmul_quantized(kernel_context(*engine), w, out, n, n_groups);
}
