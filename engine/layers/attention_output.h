// The one-token step's work between attention and the output projection,
// head by head as the attention finishes its heads (an AttentionTail): the
// sigmoid output gate of the heads' values and, once every value of a
// 128-value group of the gated row is final, that group's quantisation for
// the output projection. This runs inside the attention's pool job, and so
// can the output projection itself:
// given a prepared JoinedMatvec, each part of the job takes its share of
// the projection once every group is quantised, and the pool hands off
// once for both. Every value sees the operations of the separate steps (the
// gate is elementwise, the quantisation per group, the projection's rows
// the ones of its own job).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/layers/attention_single.h"

struct ActivationBuffers;
struct JoinedMatvec;
struct ThreadPool;

struct AttentionOutput {
  float* attn = nullptr;             // [Hq*dv], gated in place
  const float* gate = nullptr;       // [Hq*dv]
  int32_t head_dim = 0;              // dv
  int32_t length = 0;                // Hq*dv, the projection's column count
  ActivationBuffers* act = nullptr;  // begun for `length` values (begin_activation_vector)
  int32_t* ready = nullptr;          // per 128-value group: values final so far, zero before
  // The output projection for the attention's parts (null: the caller runs
  // it after the attention), and the attention's pool (its caller's wait
  // work runs while part 0 waits for the groups; a part that threw ends the
  // wait). Only where the query heads' values cover `length` exactly, so
  // that every group becomes final.
  JoinedMatvec* projection = nullptr;
  const ThreadPool* pool = nullptr;
  std::atomic<int32_t> groups_done{0};   // quantised so far
  std::atomic<uint8_t> projected{0};     // the parts ran the projection
};

// The AttentionTail bodies.
void attention_heads_done(void* user, int32_t first_head, int32_t end_head);
void attention_parts_done(void* user, int32_t part, int32_t parts);

// The tail over `output`.
AttentionTail attention_output_tail(AttentionOutput& output);
