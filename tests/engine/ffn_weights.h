// Random feed-forward parameters shared by the feed-forward and stream tests.
#pragma once

#include <vector>

#include "engine/layers/feed_forward.h"

// The five E-vectors, the six factors and the router/mixture of one block,
// pointed to by `w` in the order the block reads them.
inline void bind_ffn_weights(FfnWeights& w, const std::vector<float> (&vecs)[5],
                             const std::vector<float> (&factors)[6], const std::vector<float>& router,
                             const std::vector<float>& mixture) {
  w.ffn_in_scale = vecs[0].data();
  w.ffn_hidden_scale = vecs[1].data();
  w.ffn_hidden_bias = vecs[2].data();
  w.ffn_second_scale = vecs[3].data();
  w.ffn_out_scale = vecs[4].data();
  w.ffn_a1 = factors[0].data();
  w.ffn_b1 = factors[1].data();
  w.ffn_a2 = factors[2].data();
  w.ffn_b2 = factors[3].data();
  w.ffn_a3 = factors[4].data();
  w.ffn_b3 = factors[5].data();
  w.router = router.data();
  w.mixture = mixture.data();
}
