/*
 * Turns the hidden states gathered by a pooling probe into classifier outputs. Token ids go
 * through a side pass that feeds the probe; evaluate_head then averages what it gathered, mixes
 * the queries with combine_pooled_queries and finishes in apply_fp16_linear. These stages each
 * recompute the head's dimensions through head_shape, and an empty vector carries a failure up to
 * the caller. The full logits take a separate route, from the last hidden state saved in the
 * engine.
 */
#include "runtime/classifier_heads.h"

#include <cmath>
#include <memory>

#include "engine/kernels/activation_quant.h"
#include "engine/engine_context.h"
#include "engine/model/fp16.h"
#include "engine/forward.h"
#include "engine/probes.h"
#include "engine/kernels/weight_kernels.h"
#include "runtime/side_forward.h"

namespace {

float fp16_at(const TensorView& t, size_t i) { return fp16_to_float(load_fp16_bits(t.data + 2 * i)); }

// Element i of a head matrix: its fp16 copy when it was grouped, else the
// tensor's own fp16 data.
float matrix_at(const TensorView& t, const std::vector<uint16_t>& copy, size_t i) {
  return copy.empty() ? fp16_at(t, i) : fp16_to_float(copy[i]);
}

// When a copy exists, the tensor's own type and size are not checked, because matrix_at then reads
// the copy alone. Without one, the tensor must be fp16 at two bytes per element.
bool matrix_holds(const TensorView& t, const std::vector<uint16_t>& copy, size_t count) {
  return copy.empty() ? t.type == kTensorFp16 && t.size / 2 >= count : copy.size() >= count;
}

struct HeadShape {
  size_t blocks = 0;     // layer_count + 1
  size_t per_block = 0;  // queries per block
  size_t width = 0;      // model width
  size_t rows = 0;       // projection rows
  size_t classes = 0;    // classifier rows
};

// The head's dimensions, checked against the data it holds; false for an
// absent head or one whose tensors do not fit together.
bool head_shape(const EngineContext& engine, const ClassifierHead& head, HeadShape& shape) {
  if (!head_present(head) || head.query_gains == nullptr || head.projection == nullptr ||
      head.score_bias == nullptr || head.classifier_bias == nullptr)
    return false;
  shape.blocks = head.query_gains->dims[0];
  shape.per_block = head.query_gains->dims[1];
  shape.width = engine.config.model_dim;
  shape.rows = head.projection->dims[0];
  shape.classes = head.classifier->dims[0];
  // Queries are numbered block by block: query k of block b is b * per_block + k. With 3 blocks of
  // 2 queries there are 6, so score_bias must hold 6 values for each projection row.
  const size_t queries = shape.blocks * shape.per_block;
  return head.query_gains->size / 2 >= queries && head.score_bias->size / 2 >= shape.rows * queries &&
         head.classifier_bias->size / 2 >= shape.classes &&
         matrix_holds(*head.projection, head.projection_fp16, shape.rows * shape.width) &&
         matrix_holds(*head.classifier, head.classifier_fp16, shape.classes * shape.rows * shape.width);
}

// A probe for the head, fed `ids` in a side pass, then read by the head.
std::vector<float> side_pass_head(EngineContext& engine, const std::vector<int32_t>& ids,
                                  const ClassifierHead& head, int32_t prefix_slots) {
  // The probe has to exist before the pass, which fills it, and must be built from the same head
  // that reads it afterwards, or evaluate_head rejects its dimensions.
  std::unique_ptr<PoolingProbe> probe = make_pooling_probe(engine, head, &ids);
  if (!probe || !run_side_forward(engine, ids, *probe, prefix_slots)) return {};
  return evaluate_head(engine, *probe, head);
}

}  // namespace

void softmax_in_place(std::vector<float>& values) {
  if (values.empty()) return;
  // Subtracting the maximum makes the largest exponent 0, so no term exceeds 1. Two values of 1000
  // become 1 and 1, then 0.5 each, where exp(1000) would overflow a float.
  float m = values[0];
  for (float v : values) m = std::fmax(m, v);
  float sum = 0.0f;
  for (float& v : values) {
    v = std::exp(v - m);
    sum += v;
  }
  if (sum > 0.0f) {
    const float inv = 1.0f / sum;
    for (float& v : values) v *= inv;
  }
}

std::vector<float> combine_pooled_queries(const EngineContext& engine, const std::vector<float>& pooled,
                                          const std::vector<int32_t>& block_map,
                                          const ClassifierHead& head) {
  HeadShape sh;
  if (!head_shape(engine, head, sh)) return {};
  const size_t queries = sh.blocks * sh.per_block;
  const size_t d = sh.width;
  if (pooled.size() < queries * d) return {};

  // One flag per query, set for whole blocks: with 2 queries per block, block 3 sets flags 6 and
  // 7. A block listed twice has no further effect.
  std::vector<uint8_t> active(queries, 0);
  for (int32_t b : block_map) {
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one.
    if (b < 0 || size_t(b) >= sh.blocks) continue;
    for (size_t k = 0; k < sh.per_block; ++k) active[size_t(b) * sh.per_block + k] = 1;
  }

  // Normalised queries: n_q = p_q * (g_q / rms(p_q)).
  const float inv_d = 1.0f / float(d);
  std::vector<float> normed(queries * d, 0.0f);
  for (size_t q = 0; q < queries; ++q) {
    if (!active[q]) continue;
    const float* p = pooled.data() + q * d;
    float ss = 0.0f;
    for (size_t i = 0; i < d; ++i) ss = std::fma(p[i], p[i], ss);
    // The small term inside the root keeps r at about 0.001 or more, so an all-zero pooled query
    // stays zero instead of dividing by zero.
    const float r = std::sqrt(ss * inv_d + 1e-6f);
    const float scale = fp16_at(*head.query_gains, q) / r;
    for (size_t i = 0; i < d; ++i) normed[q * d + i] = p[i] * scale;
  }

  const float inv_sqrt_d = 1.0f / std::sqrt(float(d));
  std::vector<float> out(sh.rows * d, 0.0f);
  std::vector<float> row(d), score(queries), weight(queries);
  for (size_t j = 0; j < sh.rows; ++j) {
    for (size_t i = 0; i < d; ++i) row[i] = matrix_at(*head.projection, head.projection_fp16, j * d + i);
    // The maximum is taken over active queries only; inactive entries of score are never written
    // in this row and must not be read.
    float m = -1e30f;
    for (size_t q = 0; q < queries; ++q) {
      if (!active[q]) continue;
      float dot = 0.0f;
      for (size_t i = 0; i < d; ++i) dot = std::fma(row[i], normed[q * d + i], dot);
      score[q] = dot * inv_sqrt_d + fp16_at(*head.score_bias, j * queries + q);
      m = std::fmax(m, score[q]);
    }
    float total = 0.0f;
    for (size_t q = 0; q < queries; ++q) {
      // For finite scores the best active query gets weight 1, so the total is zero only when no
      // query is active.
      weight[q] = active[q] ? std::exp(score[q] - m) : 0.0f;
      total += weight[q];
    }
    if (!(total > 0.0f)) continue;
    const float inv_total = 1.0f / total;
    // Row j of the result is the weighted mean of the normalised queries. Two active queries with
    // equal scores contribute half each.
    float* z = out.data() + j * d;
    for (size_t q = 0; q < queries; ++q) {
      if (!(weight[q] > 0.0f)) continue;
      const float w = weight[q] * inv_total;
      for (size_t i = 0; i < d; ++i) z[i] = std::fma(w, normed[q * d + i], z[i]);
    }
  }
  return out;
}

std::vector<float> apply_fp16_linear(const EngineContext& engine, const std::vector<float>& x,
                                     const ClassifierHead& head) {
  HeadShape sh;
  if (!head_shape(engine, head, sh)) return {};
  // A short x counts as padded with zeros and a surplus tail is ignored. The stride stays at the
  // full row length either way, so each class still finds its own weights.
  const size_t n = std::min(x.size(), sh.rows * sh.width);
  const size_t stride = sh.rows * sh.width;
  std::vector<float> out(sh.classes, 0.0f);
  for (size_t j = 0; j < sh.classes; ++j) {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i)
      sum = std::fma(x[i], matrix_at(*head.classifier, head.classifier_fp16, j * stride + i), sum);
    out[j] = fp16_at(*head.classifier_bias, j) + sum;
  }
  return out;
}

std::vector<float> evaluate_head(const EngineContext& engine, const PoolingProbe& probe,
                                 const ClassifierHead& head) {
  HeadShape sh;
  if (!head_shape(engine, head, sh)) return {};
  const size_t queries = sh.blocks * sh.per_block;
  const size_t d = sh.width;
  // The probe must match the head exactly in query count and width, because both arrays are
  // indexed with the head's dimensions below.
  if (size_t(probe.query_count) != queries || size_t(probe.width) != d || probe.acc.size() < queries * d ||
      probe.sum.size() < queries)
    return {};
  std::vector<float> pooled(queries * d, 0.0f);
  for (size_t q = 0; q < queries; ++q) {
    const float s = probe.sum[q];
    // A query that gathered no weight keeps its zero row. Otherwise the sum becomes a mean: an
    // accumulated 6 over a weight of 2 gives 3.
    if (!(s > 0.0f)) continue;
    const float inv = 1.0f / s;
    for (size_t i = 0; i < d; ++i) pooled[q * d + i] = probe.acc[q * d + i] * inv;
  }
  return apply_fp16_linear(engine, combine_pooled_queries(engine, pooled, probe.block_map, head), head);
}

std::vector<float> compute_gate_probabilities(EngineContext& engine, const std::vector<int32_t>& ids,
                                              int32_t prefix_slots) {
  if (!head_present(engine.gate_head) || ids.empty()) return {};
  std::vector<float> p = side_pass_head(engine, ids, engine.gate_head, prefix_slots);
  // An empty result from a failed pass goes through the softmax unchanged, so the caller still
  // sees it as empty.
  softmax_in_place(p);
  return p;
}

std::vector<float> read_gate_thresholds(const EngineContext& engine) {
  const TensorView* t = engine.gate_head.gate_thresholds;
  // Three fp16 values take six bytes.
  if (!head_present(engine.gate_head) || t == nullptr || t->size < 6) return {};
  return {fp16_at(*t, 0), fp16_at(*t, 1), fp16_at(*t, 2)};
}

float compute_verifier_score(EngineContext& engine, const std::vector<int32_t>& ids,
                             int32_t prefix_slots) {
  // The failure value -1 cannot be mistaken for a score, as the sigmoid below stays within 0 and
  // 1; an output of 0 gives 0.5.
  if (!head_present(engine.verifier_head) || ids.empty()) return -1.0f;
  const std::vector<float> out = side_pass_head(engine, ids, engine.verifier_head, prefix_slots);
  if (out.empty()) return -1.0f;
  return 1.0f / (1.0f + std::exp(-out[0]));
}

std::vector<float> compute_full_logits(EngineContext& engine) {
  const int32_t d = int32_t(engine.config.model_dim);
  if (engine.embedding == nullptr || d <= 0 || engine.last_hidden.size() != size_t(d)) return {};
  const TensorView& emb = *engine.embedding;
  const uint32_t rows = config_logit_rows(engine.config);
  std::vector<float> logits(rows, 0.0f);
  // The product covers only rows that the embedding has; logits beyond them keep their initial
  // zero.
  const int32_t limit = int32_t(rows < emb.dims[0] ? rows : emb.dims[0]);
  // Quantisation must come before the product, which takes the group count it returns. Its width
  // argument comes from the same embedding tensor that is multiplied.
  const int32_t groups =
      quantize_activation_vector(engine.activation, engine.last_hidden.data(), d, weight_width(emb));
  if (limit > 0) matvec_quantized(&engine, emb, logits.data(), groups, limit);
  return logits;
}
