// The classifier heads over pooled hidden states: the encoder (tool and
// query embeddings), the verifier (one output, a confidence) and the call
// gate (three outputs with three thresholds), each read off a pooling
// probe; the two scores a turn asks for, computed in a side pass when the
// session's probes have not seen the whole sequence; and the full
// vocabulary logits of the last fed position.
#pragma once

#include <cstdint>
#include <vector>

struct EngineContext;
struct ClassifierHead;
class PoolingProbe;

// The head's outputs for the probe's pooled state: pooled rows (each
// query's weighted sum over its weight sum, zeros when nothing was pooled),
// combined by the projection, then the classifier layer. Empty when the head
// is absent or its shapes do not fit the probe.
std::vector<float> evaluate_head(const EngineContext& engine, const PoolingProbe& probe,
                                 const ClassifierHead& head);

// The projection rows' attention over the RMS-normalised, gain-scaled pooled
// queries of the observed blocks (entries of `block_map` at or above the
// block count are ignored): rows x width values. Queries of unobserved
// blocks take no part; a row with no active query stays zero.
std::vector<float> combine_pooled_queries(const EngineContext& engine, const std::vector<float>& pooled,
                                          const std::vector<int32_t>& block_map,
                                          const ClassifierHead& head);

// The classifier layer: out[j] = bias[j] + sum of x[i] * W[j][i], in float.
std::vector<float> apply_fp16_linear(const EngineContext& engine, const std::vector<float>& x,
                                     const ClassifierHead& head);

// Softmax of the call gate's outputs over `ids` fed in a side pass (prefix
// slots fixed): three probabilities, or empty without a call gate, without
// ids, or when the side pass could not run.
std::vector<float> compute_gate_probabilities(EngineContext& engine, const std::vector<int32_t>& ids,
                                              int32_t prefix_slots);

// The call gate's three thresholds in stored order; empty without a gate.
std::vector<float> read_gate_thresholds(const EngineContext& engine);

// The verifier's probability over `ids` fed in a side pass, or -1 without a
// verifier, without ids, or when the side pass could not run.
float compute_verifier_score(EngineContext& engine, const std::vector<int32_t>& ids,
                             int32_t prefix_slots);

// The all-rows logits of the last fed position (the values forward_tokens
// returns for it), from the saved final hidden state; empty when no feed
// since the last reset left one of the model's width.
std::vector<float> compute_full_logits(EngineContext& engine);

// Softmax in place: subtract the largest value, exponentiate, and divide by
// the sum when the sum is positive.
void softmax_in_place(std::vector<float>& values);
