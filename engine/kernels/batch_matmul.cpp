#include "engine/kernels/batch_matmul.h"

#include <cmath>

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
  if ((width == 4 || width == 2 || width == 5) && cpu_use_vector()) {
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
  const float* factors;     // [t][g]
  const int8_t* expanded;   // [t][g][512] for the tile kernels (flag set)
  const int8_t* expanded4;  // [token tile][g][2048] for the 4x4 tiles
  int32_t tiled_tokens;     // tokens covered by expanded4 (a multiple of 4)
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

void matmul_quantized_blocks(const BatchJob& job, int32_t first, int32_t last);

void matmul_q4_sdot_blocks(const BatchJob& job, int32_t first, int32_t last) {
#if !defined(VARNEL_ISA_X86)
  // Rows decoded in natural order are what the Arm tiles are built from: the
  // any-width blocks serve 4-bit weights as well.
  matmul_quantized_blocks(job, first, last);
#else
  const WeightMatrix& m = *job.m;
  ThreadScratch& scratch = thread_scratch();
  const size_t tile_bytes = static_cast<size_t>(job.groups) * 512;
  uint8_t* tile = reinterpret_cast<uint8_t*>(grow_scratch(scratch.decode_rows, tile_bytes + 64));
  float* acc = grow_scratch(scratch.token_sums, static_cast<size_t>(job.n) * 4);
  for (int32_t b = first; b < last; ++b) {
    const int32_t row0 = 4 * b;
    // Decode the 4 rows in natural order, then interleave them so that unit
    // w holds values 4w..4w+3 of each row in turn.
    build_q4_tile_vnni(m.codes + static_cast<int64_t>(row0) * m.row_stride, m.row_stride, m.book, job.groups, tile);
    const float* h4 = block_scales(m, row0, job.groups);
    matmul_tile_block_vnni(tile, h4, job.groups, job.expanded, job.act->batch_act_sums.data(), job.factors,
                           job.n, acc);
    write_block(job, row0, acc);
  }
#endif
}

void matmul_q4_sdot_blocks_job(void* user, int32_t first, int32_t last) {
  matmul_q4_sdot_blocks(*static_cast<const BatchJob*>(user), first, last);
}

const int8_t* token_group(const BatchJob& job, int32_t t, int32_t g) {
  return job.act->batch_act_values.data() + (static_cast<int64_t>(t) * job.act->batch_act_groups + g) * kQuantGroupSize;
}

float token_factor(const BatchJob& job, int32_t t, int32_t g) {
  return job.factors[static_cast<int64_t>(t) * job.groups + g];
}

void matmul_quantized_blocks(const BatchJob& job, int32_t first, int32_t last) {
  const WeightMatrix& m = *job.m;
  ThreadScratch& scratch = thread_scratch();
  const int64_t row_len = static_cast<int64_t>(job.groups) * kQuantGroupSize;
  int8_t* decoded = grow_scratch(scratch.decode_rows, static_cast<size_t>(4 * row_len + 16) + 4 * row_len + 64);
  uint8_t* tile = reinterpret_cast<uint8_t*>(decoded + 4 * row_len + 16);
  float* acc = grow_scratch(scratch.token_sums, static_cast<size_t>(job.n) * 4);
  const bool flag = cpu_feature_flag() != 0;
  for (int32_t b = first; b < last; ++b) {
    const int32_t row0 = 4 * b;
    for (int32_t r = 0; r < 4; ++r)
      decode_natural(m.codes + static_cast<int64_t>(row0 + r) * m.row_stride, m.width, m.book,
                     decoded + r * row_len, job.groups);
    const float* h4 = block_scales(m, row0, job.groups);
#if defined(VARNEL_ISA_X86)
    if (flag && job.expanded != nullptr) {
      // Interleave the decoded rows into a tile, then 4x4 token-by-row
      // tiles while four tokens remain and single tokens after.
      for (int32_t g = 0; g < job.groups; ++g) {
        const int8_t* rows[4] = {decoded + g * kQuantGroupSize, decoded + row_len + g * kQuantGroupSize,
                                 decoded + 2 * row_len + g * kQuantGroupSize,
                                 decoded + 3 * row_len + g * kQuantGroupSize};
        build_tile_natural_vnni(rows, tile + static_cast<int64_t>(g) * 512);
      }
      const int32_t t0 = job.tiled_tokens;
      if (t0 > 0)
        matmul_tile4x4_block_vnni(tile, h4, job.groups, job.expanded4, job.act->batch_act_sums.data(), job.factors,
                                  t0 / 4, acc);
      if (job.n > t0) {
        const int64_t skip = static_cast<int64_t>(t0) * job.groups;
        matmul_tile_block_vnni(tile, h4, job.groups, job.expanded + skip * 512, job.act->batch_act_sums.data() + skip,
                               job.factors + skip, job.n - t0, acc + 4 * t0);
      }
      write_block(job, row0, acc);
      continue;
    }
#elif defined(VARNEL_ISA_ARM)
    if (flag) {
      // Interleave the decoded rows into 4-row tiles, which every token
      // meets with one dot-product lane step per unit of 4 values.
      int8_t* tiles = reinterpret_cast<int8_t*>(tile);
      build_tiles_neon(decoded, row_len, job.groups, tiles);
      matmul_tile_block_dotprod(tiles, h4, job.groups, job.act->batch_act_values.data(),
                                static_cast<int64_t>(job.act->batch_act_groups) * kQuantGroupSize,
                                job.factors, job.n, acc);
      write_block(job, row0, acc);
      continue;
    }
#endif
    int32_t t = 0;
    if (flag && job.n > 3) {
      for (; t + 4 <= job.n; t += 4) {
        float a[16] = {};
        for (int32_t g = 0; g < job.groups; ++g) {
          const int8_t* acts[4] = {token_group(job, t, g), token_group(job, t + 1, g), token_group(job, t + 2, g),
                                   token_group(job, t + 3, g)};
          const int8_t* rows[4] = {decoded + g * kQuantGroupSize, decoded + row_len + g * kQuantGroupSize,
                                   decoded + 2 * row_len + g * kQuantGroupSize,
                                   decoded + 3 * row_len + g * kQuantGroupSize};
          int32_t d[16];
          dot_tile_4x4_sdot(acts, rows, kQuantGroupSize, d);
          for (int32_t i = 0; i < 4; ++i) {
            const float f = token_factor(job, t + i, g);
            for (int32_t r = 0; r < 4; ++r)
              a[4 * i + r] = std::fma(static_cast<float>(d[4 * i + r]), f * h4[4 * g + r], a[4 * i + r]);
          }
        }
        for (int32_t i = 0; i < 16; ++i) acc[4 * t + i] = a[i];
      }
    }
    for (; t < job.n; ++t) {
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

void run_matmul_q4_blocks(ThreadPool* pool, int32_t blocks, BatchJob& job) {
  parallel_for(pool, blocks, matmul_q4_sdot_blocks_job, &job);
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
  job = BatchJob{&m, &act, f, nullptr, nullptr, 0, n, groups, out};
  return true;
}

}  // namespace

void matmul_q4_sdot(const KernelContext& ctx, const TensorView& w, float* out, int32_t n, int32_t n_groups) {
  if (!cpu_feature_flag() || !(w.bits == 0 || w.bits == 4)) {
    matmul_quantized(ctx, w, out, n, n_groups);
    return;
  }
  WeightMatrix m;
  BatchJob job;
  if (!prepare_batch(ctx, w, n, n_groups, m, job, out)) return;
  // The tile kernel reads the code sums in [t][g] order of the combined
  // groups; with all groups combined that is the batch layout itself.
  const ActivationBuffers& act = *ctx.act;
  if (job.groups != act.batch_act_groups || job.groups == 0) {
    matmul_quantized(ctx, w, out, n, n_groups);
    return;
  }
#if defined(VARNEL_ISA_X86)
  // The activation expanded for the tile kernel: each 4-value unit of every
  // token group repeated once per row of the tile.
  const size_t cells = static_cast<size_t>(job.n) * job.groups;
  int8_t* x = grow_scratch(thread_scratch().expanded_act, cells * 512 + 64);
  for (int32_t t = 0; t < job.n; ++t)
    for (int32_t g = 0; g < job.groups; ++g) {
      const int8_t* q = act.batch_act_values.data() + (static_cast<int64_t>(t) * act.batch_act_groups + g) * kQuantGroupSize;
      expand_activation_vnni(q, x + (static_cast<int64_t>(t) * job.groups + g) * 512, 0);
    }
  job.expanded = x;
#endif
  const int32_t blocks = m.rows / 4;
  run_matmul_q4_blocks(ctx.pool, blocks, job);
  remaining_rows(job, 4 * blocks);
}

void matmul_quantized(const KernelContext& ctx, const TensorView& w, float* out, int32_t n, int32_t n_groups) {
  WeightMatrix m;
  BatchJob job;
  if (!prepare_batch(ctx, w, n, n_groups, m, job, out)) return;
#if defined(VARNEL_ISA_X86)
  const ActivationBuffers& act = *ctx.act;
  if (cpu_feature_flag() && job.groups == act.batch_act_groups && job.groups > 0) {
    // Expand the activation once for every block: 4-token tiles while a
    // whole tile fits (from 4 tokens), then single tokens.
    const int32_t tiled = job.n > 3 ? 4 * (job.n / 4) : 0;
    const size_t cells = static_cast<size_t>(job.n) * job.groups;
    int8_t* x = grow_scratch(thread_scratch().expanded_act, cells * 512 * 2 + 64);
    int8_t* x4 = x + cells * 512;
    for (int32_t tt = 0; tt < tiled / 4; ++tt)
      for (int32_t g = 0; g < job.groups; ++g) {
        const int8_t* q[4];
        for (int32_t i = 0; i < 4; ++i) q[i] = token_group(job, 4 * tt + i, g);
        expand_activation4_vnni(q, x4 + (static_cast<int64_t>(tt) * job.groups + g) * 2048, 1);
      }
    for (int32_t t = tiled; t < job.n; ++t)
      for (int32_t g = 0; g < job.groups; ++g)
        expand_activation_vnni(token_group(job, t, g), x + (static_cast<int64_t>(t) * job.groups + g) * 512, 1);
    job.expanded = x;
    job.expanded4 = x4;
    job.tiled_tokens = tiled;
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
