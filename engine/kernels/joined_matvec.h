// A one-token product that runs as the parts of another pool job instead of
// a job of its own: the parts of the job it joins each take their share of
// its rows once their own work is done and the activation is complete, so
// the pool hands off once for both stages. The shares are those of the
// product's own job (the same parts own the same rows, and take what is
// left of the others' at the end), so every result bit and every request
// ahead for a part's rows stay as they are.
#pragma once

#include <cstdint>

#include "engine/kernels/part_claims.h"
#include "engine/kernels/weight_kernels.h"
#include "engine/kernels/weight_matrix.h"

struct JoinedMatvec {
  WeightMatrix m;
  const ActivationBuffers* act = nullptr;
  float* out = nullptr;
  int32_t rows = 0;
  int32_t n_groups = 0;
  int32_t parts = 0;  // the part count the joined job must have
  bool stream = false;
  PartClaims claims;
};

// Prepares matvec_quantized(ctx, w, out, n_groups, 0) to join a job: false
// (nothing to join) when the matrix cannot be read or the product would not
// go to the pool. The activation may still be incomplete: it is read when
// the parts run.
bool prepare_joined_matvec(const KernelContext& ctx, const TensorView& w, float* out, int32_t n_groups,
                           JoinedMatvec& job);

// Part `part` of the joined job's `job.parts` parts: its own rows, then what
// is left of the others'. Every group of the activation must be final.
void run_joined_matvec_part(JoinedMatvec& job, int32_t part);
