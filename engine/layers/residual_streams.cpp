/*
 * Reads one layer input out of a token's parallel streams and later writes the layer's output back
 * into all of them. The pre-mix must run first for a token, since it leaves the layer input, codes
 * and scale that the post stage reads. The post stage adds the attention result, then passes the
 * stream update to structured_ffn as callbacks: one makes the gates and mixing matrix, the other
 * updates a range of columns. Tokens use separate rows, so both stages can be split by token over
 * the pool.
 */
#include "engine/layers/residual_streams.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/kernels/activation_quant.h"
#include "engine/kernels/cpu_features.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/fast_math.h"
#include "engine/kernels/int8_dot.h"
#include "engine/kernels/thread_pool.h"
#include "engine/layers/residual_streams_isa.h"
#include "engine/model/fp16.h"

namespace {

// Per-thread scratch of the post stage: delta and the n new streams.
std::vector<float>& post_scratch() {
  thread_local std::vector<float> s;
  return s;
}

}  // namespace

// The vector forms work in the log domain in single precision, so n = 4, which is computed in
// doubles, goes to the plain loops, as does an n outside 1 to kMaxStreams.
void sinkhorn_normalize(const float* logits, float* out, int32_t n, int32_t iterations) {
#if defined(VARNEL_ISA_X86)
  if (n != 4 && n >= 1 && n <= kMaxStreams && cpu_use_vector()) {
    sinkhorn_log_domain_avx2(logits, out, n, iterations);
    return;
  }
#elif defined(VARNEL_ISA_ARM)
  if (n != 4 && n >= 1 && n <= kMaxStreams && cpu_use_vector()) {
    sinkhorn_log_domain_neon(logits, out, n, iterations);
    return;
  }
#endif
  sinkhorn_normalize_reference(logits, out, n, iterations);
}

// Each pass normalises rows and then columns, so after the last one the columns sum to 1 up to
// rounding while the rows are only close to it. With zero iterations nothing is normalised.
void sinkhorn_normalize_reference(const float* logits, float* out, int32_t n, int32_t iterations) {
  if (n <= 0) return;
  if (n == 4) {
    double m[16];
    for (int r = 0; r < 4; ++r) {
      float mx = logits[r * 4];
      for (int k = 1; k < 4; ++k)
        if (logits[r * 4 + k] > mx) mx = logits[r * 4 + k];
      // Taking off the row maximum keeps every exponential at or below 1: logits of 1000 and 999
      // become 1 and about 0.37 instead of overflowing. The factor this removes cancels in the
      // first row division.
      for (int k = 0; k < 4; ++k)
        m[r * 4 + k] = std::exp(static_cast<double>(logits[r * 4 + k]) - static_cast<double>(mx));
    }
    for (int it = 0; it < iterations; ++it) {
      for (int r = 0; r < 4; ++r) {
        const double s = ((m[r * 4] + m[r * 4 + 1]) + m[r * 4 + 2]) + m[r * 4 + 3];
        for (int k = 0; k < 4; ++k) m[r * 4 + k] /= s;
      }
      for (int k = 0; k < 4; ++k) {
        const double s = ((m[k] + m[4 + k]) + m[8 + k]) + m[12 + k];
        for (int r = 0; r < 4; ++r) m[r * 4 + k] /= s;
      }
    }
    for (int i = 0; i < 16; ++i) out[i] = static_cast<float>(m[i]);
    return;
  }
  // The stack array covers up to kMaxStreams streams; a larger n moves the work to the heap.
  float x[kMaxStreams * kMaxStreams];
  std::vector<float> big;
  float* w = x;
  if (n > kMaxStreams) {
    big.resize(static_cast<size_t>(n) * n);
    w = big.data();
  }
  for (int32_t i = 0; i < n * n; ++i) w[i] = logits[i];
  for (int it = 0; it < iterations; ++it) {
    for (int32_t r = 0; r < n; ++r) {
      float* row = w + r * n;
      float mx = -1e30f;
      for (int32_t k = 0; k < n; ++k)
        if (row[k] > mx) mx = row[k];
      float s = 0.0f;
      for (int32_t k = 0; k < n; ++k) s += fast_exp(row[k] - mx);
      // The log of the row's sum, with the maximum taken out so that the largest term is about 1
      // and the log stays finite. A row of two zeros gives s = 2 and l = 0.693, and each entry
      // ends at -0.693, which is 0.5 once exponentiated.
      const float l = mx + logf(s);
      for (int32_t k = 0; k < n; ++k) row[k] -= l;
    }
    for (int32_t k = 0; k < n; ++k) {
      float mx = -1e30f;
      for (int32_t r = 0; r < n; ++r)
        if (w[r * n + k] > mx) mx = w[r * n + k];
      float s = 0.0f;
      for (int32_t r = 0; r < n; ++r) s += fast_exp(w[r * n + k] - mx);
      const float l = mx + logf(s);
      for (int32_t r = 0; r < n; ++r) w[r * n + k] -= l;
    }
  }
  for (int32_t i = 0; i < n * n; ++i) out[i] = fast_exp(w[i]);
}

void premix_residual_streams(const StreamLayer& L, const StreamRows& R, int32_t first,
                             int32_t end) {
  const int32_t d = L.d;
  const int32_t n = L.n;
  const int32_t nd = n * d;
  for (int32_t t = first; t < end; ++t) {
    const float* s = R.stream_rows + static_cast<int64_t>(t) * nd;
    float* z = R.premix_normed_rows + static_cast<int64_t>(t) * nd;
    int8_t* codes = R.premix_codes + static_cast<int64_t>(t) * nd;

    const float mean = sum_of_squares(s, nd) / static_cast<float>(nd);
    // One factor for all n * d values keeps the streams' sizes relative to each other; the small
    // term keeps an all-zero token finite.
    const float r = 1.0f / sqrtf(mean + 0.000001f);
    scale_vector(s, r, z, nd);
    const float scale = quantize_block_int8(z, nd, codes);
    R.premix_scales[t] = scale;

    // Fixed size, so n must not exceed kMaxStreams.
    float logits[kMaxStreams];
    gemv_int8_rows(codes, L.premix_matrix, L.premix_row_scales, nd, n, logits, scale);
    float* x = R.layer_input + static_cast<int64_t>(t) * d;
    for (int32_t j = 0; j < d; ++j) x[j] = 0.0f;
    // The logit terms are plain products and sums (unfused, left to right);
    // only the stream accumulation below is fused.
    for (int32_t i = 0; i < n; ++i) {
      // With zero logits and biases, the home stream gets sigmoid(4), about 0.98, and each other
      // stream about 0.02, so the layer input starts out close to the home stream.
      const float o = i == L.home ? 4.0f : -4.0f;
      const float v = L.premix_alpha * logits[i] + o + fp16_to_float(L.premix_bias[i]);
      // Sums the streams as they are; the normalised copy serves only to produce the logits.
      fma_accumulate(x, fast_sigmoid(v), s + static_cast<int64_t>(i) * d, d);
    }
  }
}

namespace {

// One token's stream update around its feed-forward block: the gates and
// the mixing matrix (from the pre-mix codes alone), then, range by range
// of the d columns, y = block output + h', delta = y - x and the new
// streams. The block runs both as its tail, so a single token's update is
// shared out with the block's parts; every element sees the same steps
// either way.
struct StreamTail {
  const StreamLayer* L = nullptr;
  const int8_t* codes = nullptr;  // the token's pre-mix codes
  float scale = 0.0f;             // and their scale
  const float* hp = nullptr;      // h'
  const float* x = nullptr;       // the layer input
  float* y = nullptr;             // block output, then y
  float* s = nullptr;             // the token's n streams
  float* observed = nullptr;      // null when not observing
  StreamMix mix;                  // the gates and the mixing matrix
};

void gates_and_mix(const StreamLayer& L, const int8_t* codes, float scale, StreamMix& out) {
  const int32_t n = L.n;
  const int32_t nd = n * L.d;
  float gate_logits[kMaxStreams];
  float mix_logits[kMaxStreams * kMaxStreams];
  gemv_int8_rows(codes, L.gate_matrix, L.gate_row_scales, nd, n, gate_logits, scale);
  gemv_int8_rows(codes, L.mix_matrix, L.mix_row_scales, nd, n * n, mix_logits, scale);
  for (int32_t i = 0; i < n; ++i) {
    // Gates lie between 0 and 2. With zero logits and biases the home gate is 2 / (1 + 1) = 1 and
    // the others are 2 / (1 + e^4), about 0.04, so the layer's change goes mostly to the home
    // stream.
    const float o = i == L.home ? 0.0f : -4.0f;
    const float u = L.gate_alpha * gate_logits[i] + o + fp16_to_float(L.gate_bias[i]);
    out.g[i] = 2.0f / (1.0f + fast_exp(-u));
  }
  float mix[kMaxStreams * kMaxStreams];
  for (int32_t k = 0; k < n * n; ++k)
    mix[k] = mix_logits[k] * L.mix_alpha + fp16_to_float(L.mix_bias[k]);
  // Entry r * n + k of the result is the weight of old stream k in new stream r.
  sinkhorn_normalize(mix, out.M, n, 20);
  out.ready = 1;
}

// y[j] = y[j] + h[j], then delta[j] = y[j] - x[j], for j < n.
void add_and_difference(float* y, const float* h, const float* x, float* delta, int32_t n) {
#if defined(VARNEL_ISA_X86)
  if (cpu_use_vector()) {
    add_and_difference_avx2(y, h, x, delta, n);
    return;
  }
#endif
  for (int32_t j = 0; j < n; ++j) y[j] = y[j] + h[j];
  for (int32_t j = 0; j < n; ++j) delta[j] = y[j] - x[j];
}

// stream_update reads the mix without testing ready, so this has to complete before the first
// range of columns is updated.
void stream_gates_and_mix(void* user) {
  StreamTail& T = *static_cast<StreamTail*>(user);
  gates_and_mix(*T.L, T.codes, T.scale, T.mix);
}

// Touches only columns j0 to j1 of the token's rows, so separate ranges can run on different
// threads once the block output for those columns is final.
void stream_update(void* user, int32_t j0, int32_t j1) {
  const StreamTail& T = *static_cast<const StreamTail*>(user);
  const int32_t d = T.L->d;
  const int32_t n = T.L->n;
  const int32_t w = j1 - j0;
  std::vector<float>& scratch = post_scratch();
  // Sized for the full width, so narrower ranges on this thread need no further growth.
  if (scratch.size() < static_cast<size_t>(d) * (n + 1)) scratch.resize(static_cast<size_t>(d) * (n + 1));
  float* delta = scratch.data();
  // Scratch is packed by the range width w, not by d: delta takes the first w floats and new
  // stream r starts r * w floats after it, while the streams themselves keep a stride of d.
  float* fresh = delta + w;
  float* y = T.y + j0;
  add_and_difference(y, T.hp + j0, T.x + j0, delta, w);
  // All n new streams from the old ones first, then over them.
  for (int32_t r = 0; r < n; ++r) {
    float* out = fresh + static_cast<int64_t>(r) * w;
    scale_vector(delta, T.mix.g[r], out, w);
    for (int32_t k = 0; k < n; ++k)
      fma_accumulate(out, T.mix.M[r * n + k], T.s + static_cast<int64_t>(k) * d + j0, w);
  }
  // Copied back only now because every new stream reads all the old ones: storing stream 0 earlier
  // would feed its new values into stream 1.
  for (int32_t r = 0; r < n; ++r)
    std::memcpy(T.s + static_cast<int64_t>(r) * d + j0, fresh + static_cast<int64_t>(r) * w,
                sizeof(float) * w);
  if (T.observed) {
    // The observed row is the plain mean of the n new streams.
    const float inv_n = 1.0f / static_cast<float>(n);
    for (int32_t j = 0; j < w; ++j) {
      float acc = fresh[j];
      for (int32_t r = 1; r < n; ++r) acc += fresh[static_cast<int64_t>(r) * w + j];
      T.observed[j0 + j] = acc * inv_n;
    }
  }
}

}  // namespace

void make_stream_mix(const StreamLayer& L, const StreamRows& R, int32_t t, StreamMix& mix) {
  gates_and_mix(L, R.premix_codes + static_cast<int64_t>(t) * L.n * L.d, R.premix_scales[t], mix);
}

void layer_post_stage(const StreamLayer& L, const StreamRows& R, int32_t first, int32_t end,
                      const StreamMix* mix) {
  // The test looks at the size of this range, not of the whole job. A job over several tokens must
  // therefore leave mix null, or a part holding one token would take a matrix made for another.
  const bool early = mix && mix->ready && end - first == 1;
  const int32_t d = L.d;
  const int32_t n = L.n;
  const int32_t nd = n * d;
  for (int32_t t = first; t < end; ++t) {
    const int64_t row = static_cast<int64_t>(t) * d;
    float* proj = R.proj_rows + row;
    const float* h = R.residual_rows + row;
    float* hp = R.post_rows + row;
    float* fin = R.ffn_in_rows + row;

    rms_norm(proj, L.post_norm, proj, d);
    // Builds h' in its own row, leaving residual_rows unchanged. It is used twice: normalised as
    // the feed-forward input, and unnormalised when stream_update adds it to the block output.
    for (int32_t j = 0; j < d; ++j) hp[j] = h[j];
    fma_accumulate(hp, L.layer_gate, proj, d);
    rms_norm(hp, L.ffn_norm, fin, d);

    StreamTail tail;
    tail.L = &L;
    tail.codes = R.premix_codes + static_cast<int64_t>(t) * nd;
    tail.scale = R.premix_scales[t];
    tail.hp = hp;
    tail.x = R.layer_input + row;
    tail.y = R.ffn_out_rows + row;
    tail.s = R.stream_rows + static_cast<int64_t>(t) * nd;
    tail.observed = R.observed_rows ? R.observed_rows + row : nullptr;
    FfnTail ft;
    ft.side = stream_gates_and_mix;
    // The early mix is copied into the tail and the side callback dropped, so the gates are not
    // computed a second time.
    if (early) {
      tail.mix = *mix;
      ft.side = nullptr;
    }
    ft.band = stream_update;
    // tail lives on this stack frame, so every callback must have finished by the time
    // structured_ffn returns.
    ft.user = &tail;
    structured_ffn(L.pool, L.ffn_shape, L.ffn, fin, tail.y, &ft);
  }
}

void premix_job(void* job, int32_t first, int32_t end) {
  const StreamJob& j = *static_cast<const StreamJob*>(job);
  premix_residual_streams(*j.layer, *j.rows, first, end);
}

void layer_post_stage_job(void* job, int32_t first, int32_t end) {
  const StreamJob& j = *static_cast<const StreamJob*>(job);
  layer_post_stage(*j.layer, *j.rows, first, end, j.mix);
}

void run_premix_streams(ThreadPool* pool, StreamJob& job, int32_t tokens) {
  parallel_for(pool, tokens, premix_job, &job);
}

// Call only after run_premix_streams has completed for the same tokens: each part reads the codes,
// scales and layer input that it wrote.
void run_layer_post_stage(ThreadPool* pool, StreamJob& job, int32_t tokens) {
  parallel_for(pool, tokens, layer_post_stage_job, &job);
}
