// The one-token step's work between attention and the output projection,
// head by head as the attention finishes its heads (an AttentionTail): the
// sigmoid output gate of the heads' values and, once every value of a
// 128-value group of the gated row is final, that group's quantisation for
// the output projection. On the single-token attention path this runs
// inside the attention's pool job, so the output projection can start as
// soon as the job returns. Every value sees the operations of the separate
// steps (the gate is elementwise, the quantisation per group).
#pragma once

#include <cstdint>

#include "engine/layers/attention_single.h"

struct ActivationBuffers;

struct AttentionOutput {
  float* attn = nullptr;             // [Hq*dv], gated in place
  const float* gate = nullptr;       // [Hq*dv]
  int32_t head_dim = 0;              // dv
  int32_t length = 0;                // Hq*dv, the projection's column count
  ActivationBuffers* act = nullptr;  // begun for `length` values (begin_activation_vector)
  int32_t* ready = nullptr;          // per 128-value group: values final so far, zero before
};

// The AttentionTail body.
void attention_heads_done(void* user, int32_t first_head, int32_t end_head);

// The tail over `output`.
AttentionTail attention_output_tail(AttentionOutput& output);
