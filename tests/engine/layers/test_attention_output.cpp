// The wait of the output projection joined to the single-token attention's
// job: a part goes on to the projection only once every group of the gated
// row is quantised, and leaves it to the caller when the job has another
// part count or a part threw (which leaves heads unmerged for good).
#include <gtest/gtest.h>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/joined_matvec.h"
#include "engine/kernels/thread_pool.h"
#include "engine/layers/attention_output.h"

TEST(JoinedProjection, PartsLeaveTheProjectionWhereTheyCannotRunIt) {
  ThreadPool pool;
  ActivationBuffers act;
  JoinedMatvec projection;  // a matrix of no rows: running a share reads nothing
  projection.act = &act;
  projection.parts = 4;
  start_part_claims(projection.claims, 0, 4, 1, 0);
  AttentionOutput output;
  output.projection = &projection;
  output.length = 256;  // two groups, none quantised: a wait would never end by itself
  output.pool = &pool;

  // Another part count: the caller runs the projection after the job.
  attention_parts_done(&output, 0, 3);
  EXPECT_EQ(output.projected.load(), 0);

  // A part of this job threw: the wait ends, and the job throws.
  pool.job_failed.store(1);
  attention_parts_done(&output, 1, 4);
  EXPECT_EQ(output.projected.load(), 0);
  pool.job_failed.store(0);

  // Every group quantised: the part runs its share.
  output.groups_done.store(2);
  attention_parts_done(&output, 2, 4);
  EXPECT_EQ(output.projected.load(), 1);
}
