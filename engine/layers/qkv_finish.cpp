/*
 * Finishes each head on whichever thread delivers its last row, using one atomic row counter per
 * head. qkv_finish_tail hands the callbacks to the projections; each delivered range is convolved,
 * cut at head boundaries and counted, and a full count triggers the head's finishing. The counters
 * must be reset before each token, and the QkvFinish must outlive the projections, which hold a
 * pointer to it.
 */
#include "engine/layers/qkv_finish.h"

#include <atomic>

#include "engine/kernels/activation_quant.h"
#include "engine/layers/attention_single.h"
#include "engine/layers/kv_cache.h"
#include "engine/layers/short_convolution.h"

namespace {

// Adds `rows` final rows to head `item`; the thread whose rows complete it
// finishes the head. The acquire-release add makes the other threads' rows
// (and their convolution) visible to it.
void add_ready_rows(const QkvFinish& f, int32_t item, int32_t rows, int32_t head_rows) {
  std::atomic_ref<int32_t> ready(f.ready[item]);
  // fetch_add returns the old count, so just one thread sees the total: for 64 rows delivered as
  // 40 and 24, the sums are 40 and then 64, and only the second caller goes on.
  if (ready.fetch_add(rows, std::memory_order_acq_rel) + rows != head_rows) return;
  const FinishQkvJob& job = *f.heads;
  finish_qkv_head(job, item);
  // Must stay ahead of the finished flag, whose release store publishes these codes to the thread
  // that reads it.
  if (item < job.query_heads && f.q_codes) {
    const size_t at = size_t(item) * size_t(job.qk_head_dim);
    f.q_code_scales[item] = quantize_block_int8(job.q_rows + at, job.qk_head_dim, f.q_codes + at);
  }
  if (f.finished) std::atomic_ref<int32_t>(f.finished[item]).store(1, std::memory_order_release);
}

void finish_rows(QkvFinish& f, int32_t matrix, int32_t row_begin, int32_t row_end) {
  if (matrix > 2) return;
  // Runs before any row is counted, because the count may let another thread finish the head and
  // read these rows at once.
  if (f.conv) convolve_channels(*f.conv, matrix, row_begin, row_end, 1);
  const FinishQkvJob& job = *f.heads;
  const int32_t head_dim = matrix == 2 ? job.v_head_dim : job.qk_head_dim;
  const int32_t first_item = matrix == 0 ? 0 : job.query_heads;
  // Key and value rows share one counter, so with dimensions 64 and 32 the head waits for 96 rows,
  // in whatever order the two matrices arrive.
  const int32_t kv_rows = job.qk_head_dim + job.v_head_dim;
  for (int32_t r = row_begin; r < row_end;) {
    const int32_t head = r / head_dim;
    // Cuts the range at head boundaries: with head_dim 64, rows 50 to 140 are counted as 50-64,
    // 64-128 and 128-140.
    const int32_t end = (head + 1) * head_dim < row_end ? (head + 1) * head_dim : row_end;
    add_ready_rows(f, first_item + head, end - r, matrix == 0 ? job.qk_head_dim : kv_rows);
    r = end;
  }
}

}  // namespace

void qkv_rows_done(void* user, int32_t matrix, int32_t row_begin, int32_t row_end) {
  QkvFinish& f = *static_cast<QkvFinish*>(user);
  if (row_end <= row_begin) return;
  finish_rows(f, matrix, row_begin, row_end);
  f.rows_final.fetch_add(row_end - row_begin, std::memory_order_release);
}

void qkv_parts_done(void* user, int32_t part, int32_t parts) {
  QkvFinish& f = *static_cast<QkvFinish*>(user);
  if (f.attention) run_joined_attention_part(*f.attention, part, parts);
}

void qkv_rows_ahead(void* user, int32_t matrix, int32_t row_begin, int32_t row_end) {
  const QkvFinish& f = *static_cast<const QkvFinish*>(user);
  if (matrix > 2 || row_end <= row_begin || !f.conv) return;
  prefetch_conv_channels(*f.conv, matrix, row_begin, row_end);
}

MatvecTail qkv_finish_tail(QkvFinish& finish) {
  MatvecTail tail;
  tail.rows_done = qkv_rows_done;
  tail.rows_ahead = qkv_rows_ahead;
  tail.user = &finish;
  if (finish.attention) tail.parts_done = qkv_parts_done;
  return tail;
}
