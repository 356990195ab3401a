#include "engine/layers/attention_output.h"

#include <atomic>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/joined_matvec.h"
#include "engine/kernels/thread_pool.h"

void attention_heads_done(void* user, int32_t first_head, int32_t end_head) {
  AttentionOutput& o = *static_cast<AttentionOutput*>(user);
  int32_t v0 = first_head * o.head_dim, v1 = end_head * o.head_dim;
  if (v1 > o.length) v1 = o.length;
  if (v1 <= v0) return;
  sigmoid_gate_vector(o.attn + v0, o.gate + v0, v1 - v0);
  // The thread whose values complete a group quantises it; the
  // acquire-release count makes the other threads' gated values visible.
  for (int32_t v = v0; v < v1;) {
    const int32_t g = v / kQuantGroupSize;
    const int32_t group_end = (g + 1) * kQuantGroupSize;
    const int32_t end = group_end < v1 ? group_end : v1;
    const int32_t want = (group_end < o.length ? group_end : o.length) - g * kQuantGroupSize;
    std::atomic_ref<int32_t> ready(o.ready[g]);
    if (ready.fetch_add(end - v, std::memory_order_acq_rel) + (end - v) == want) {
      quantize_activation_vector_group(*o.act, o.attn, o.length, g);
      o.groups_done.fetch_add(1, std::memory_order_release);
    }
    v = end;
  }
}

void attention_parts_done(void* user, int32_t part, int32_t parts) {
  AttentionOutput& o = *static_cast<AttentionOutput*>(user);
  // A job of another part count runs the projection on its own afterwards.
  if (!o.projection || !o.pool || parts != o.projection->parts) return;
  // The groups left are those of heads that other parts are merging now.
  // Part 0 runs on the calling thread, which meanwhile does its own work.
  const int32_t groups = (o.length + kQuantGroupSize - 1) / kQuantGroupSize;
  PoolWaitWork* work = part == 0 ? o.pool->caller_wait_work : nullptr;
  while (o.groups_done.load(std::memory_order_acquire) < groups) {
    // A part that threw leaves its heads unmerged; the job then throws.
    if (o.pool->job_failed.load(std::memory_order_acquire)) return;
    if (work == nullptr)
      spin_pause();
    else if (!work->step(work->user))
      work = nullptr;
  }
  run_joined_matvec_part(*o.projection, part);
  o.projected.store(1, std::memory_order_relaxed);
}

AttentionTail attention_output_tail(AttentionOutput& output) {
  AttentionTail tail;
  tail.heads_done = attention_heads_done;
  tail.parts_done = attention_parts_done;
  tail.user = &output;
  return tail;
}
