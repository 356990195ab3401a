// The model-file writer: plans the tensor table from the shared layout,
// fills every tensor from a seeded generator (or given floats) and writes
// the heads manifest, the vocabulary blob and any extra raw blobs.
#include "tools/modelwriter/model_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "engine/model/fp16.h"
#include "engine/model/quant_tensor.h"

namespace {

// splitmix64: small, fast and good enough for weights.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  // The multiplications and the step of the state rely on 64-bit unsigned wraparound. The sequence
  // depends on the seed alone, so equal seeds give equal weights.
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Approximately standard normal (sum of four uniforms, unit variance).
  float normal() {
    // Four uniforms have mean 2 and variance 4/12 = 1/3, so subtracting 2 and multiplying by the
    // square root of 3 gives mean 0 and variance 1. The result never lies outside about ±3.46,
    // which bounds the weights.
    double s = uniform() + uniform() + uniform() + uniform() - 2.0;
    return static_cast<float>(s * 1.7320508075688772);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// One planned table entry.
struct Planned {
  TensorDesc desc;      // name, layer, type, shape
  uint32_t bits = 0;    // grouped width
  float std = 0.0f;     // seeded values: spread around `center`
  float center = 0.0f;
  float first_row_center = 0.0f;  // convolution taps: row 0 centred here
  bool first_row = false;
  std::vector<uint8_t> raw;       // raw blob bytes, or fp16 data given directly
  // Makes write_model copy `raw` as it is; no values are then generated for this tensor.
  bool has_raw = false;
  // Size and offset stay 0 until the layout loop in write_model sets them.
  uint64_t size = 0;
  uint64_t offset = 0;
};

// Each tensor gets its own stream from its table index, so its values do not depend on how many
// numbers earlier tensors drew. A tensor that moves to another index gets other values.
uint64_t seed_for(uint64_t seed, uint64_t index) { return seed * 0x100000001B3ull + index * 0x9E3779B97F4A7C15ull + 1; }

Planned planned(const TensorDesc& s) {
  Planned p;
  p.desc = s;
  return p;
}

// The dimensions are copied without a bound, so a caller must pass no more than TensorDesc holds.
// An empty list gives ndim 0, as used for the raw blobs.
TensorDesc make_desc(const std::string& name, uint8_t type, std::initializer_list<uint64_t> dims) {
  TensorDesc s;
  s.name = name;
  s.type = type;
  s.ndim = static_cast<uint8_t>(dims.size());
  int i = 0;
  for (uint64_t d : dims) s.dims[i++] = d;
  return s;
}

// Consulted only for grouped tensors of the required layout; add_head sets the width of its own
// tensors. A name that matches nothing here gets head_bits.
uint32_t bits_for(const ModelWriterConfig& c, const std::string& name) {
  if (name == "embedding") return c.embedding_bits;
  if (name == "wq" || name == "wk" || name == "wv") return c.qkv_bits;
  if (name == "w_gate") return c.gate_bits;
  if (name == "wo") return c.wo_bits;
  if (name == "premix_matrix" || name == "gate_matrix" || name == "mix_matrix") return c.stream_bits;
  if (name.rfind("memory_", 0) == 0) return c.memory_bits;
  return c.head_bits;
}

// Sensible magnitudes: activations stay finite, logits vary.
void set_values(const ModelWriterConfig& c, Planned& p) {
  // The order of the tests matters because the later ones look for substrings.
  // "encoder.classifier_bias" must meet the bias test before the plain "classifier" one, which
  // reads a second dimension that a bias does not have.
  const std::string& n = p.desc.name;
  const double d = c.model_dim;
  const double gain = c.weight_gain;
  // A sum over v inputs with weights of spread 1/sqrt(v) keeps about the spread of the inputs: 256
  // inputs give 0.0625. A width of zero falls back to 1 to avoid the division.
  auto inv_sqrt = [](double v) { return static_cast<float>(v > 0 ? 1.0 / std::sqrt(v) : 1.0); };
  p.center = 0.0f;
  if (n == "embedding") {
    p.std = c.embedding_std > 0.0f ? c.embedding_std : static_cast<float>(1.5 / std::sqrt(d));
  } else if (n == "wq" || n == "wk" || n == "wv" || n == "w_gate") {
    p.std = static_cast<float>(gain) * inv_sqrt(d);
  } else if (n == "wo") {
    p.std = static_cast<float>(gain) * inv_sqrt(static_cast<double>(p.desc.dims[1]));
  } else if (n == "conv_q" || n == "conv_k" || n == "conv_v" || n == "memory_conv") {
    p.std = 0.1f;
    // Row 0 is drawn around 1 and the other rows around 0, so with a spread of 0.1 the first tap
    // dominates the convolution.
    p.first_row = true;
    p.first_row_center = 1.0f;
  } else if (n.find("norm") != std::string::npos) {
    p.std = 0.05f;
  } else if (n == "layer_scalar") {
    p.center = 1.0f;
    p.std = 0.2f;
  } else if (n == "ffn_in_scale" || n == "ffn_hidden_scale" || n == "ffn_second_scale") {
    p.center = 1.0f;
    p.std = 0.05f;
  } else if (n == "ffn_out_scale") {
    p.center = 0.5f;
    p.std = 0.05f;
  } else if (n == "ffn_hidden_bias") {
    p.std = 0.05f;
  } else if (n == "ffn_a1" || n == "ffn_a2" || n == "ffn_a3" || n == "ffn_b1" || n == "ffn_b2" || n == "ffn_b3") {
    p.std = inv_sqrt(static_cast<double>(p.desc.dims[0]));
  } else if (n == "router") {
    p.std = inv_sqrt(d);
  } else if (n == "mixture") {
    p.std = 0.1f;
  } else if (n == "premix_alpha" || n == "gate_alpha" || n == "mix_alpha") {
    p.center = 0.5f;
    p.std = 0.1f;
  } else if (n == "premix_bias" || n == "gate_bias" || n == "mix_bias") {
    p.std = 0.3f;
  } else if (n == "premix_matrix" || n == "gate_matrix" || n == "mix_matrix") {
    p.std = inv_sqrt(static_cast<double>(p.desc.dims[1]));
  } else if (n == "memory_table") {
    p.std = 1.0f;
  } else if (n == "memory_key" || n == "memory_value") {
    p.std = static_cast<float>(gain) * inv_sqrt(d);
  } else if (n.find("pool_queries") != std::string::npos) {
    p.std = 1.0f;
  } else if (n.find("query_gains") != std::string::npos) {
    p.center = 1.0f;
    p.std = 0.1f;
  } else if (n.find("projection") != std::string::npos) {
    p.std = inv_sqrt(d);
  } else if (n.find("score_bias") != std::string::npos || n.find("classifier_bias") != std::string::npos) {
    p.std = 0.1f;
  } else if (n.find("classifier") != std::string::npos) {
    p.std = inv_sqrt(static_cast<double>(p.desc.dims[1]));
  } else {
    p.std = 0.1f;
  }
}

bool add_head(const ModelWriterConfig& c, const std::string& head, uint32_t outputs, std::vector<Planned>& plan,
              std::string* error) {
  // B is one more than the number of layers: a 4-layer model with 2 queries has B = 5 and 10 query
  // vectors.
  const uint64_t B = static_cast<uint64_t>(c.layer_count) + 1, Q = c.head_queries, pw = c.head_projection,
                 d = c.model_dim;
  // Tested before anything is added, so a refused head leaves the plan as it was.
  if (Q == 0 || pw == 0 || outputs == 0) {
    if (error) *error = "head queries, projection and outputs must be nonzero";
    return false;
  }
  const uint8_t H = kTensorFp16, G = kTensorGrouped;
  std::vector<TensorDesc> descs;
  // The grouped form is filled as rows and columns, so B and Q are folded into one row dimension;
  // the fp16 form keeps all three.
  descs.push_back(c.heads_grouped ? make_desc(head + ".pool_queries", G, {B * Q, d})
                                  : make_desc(head + ".pool_queries", H, {B, Q, d}));
  descs.push_back(make_desc(head + ".query_gains", H, {B, Q}));
  descs.push_back(c.heads_grouped ? make_desc(head + ".projection", G, {pw, d})
                                  : make_desc(head + ".projection", H, {pw, d}));
  descs.push_back(make_desc(head + ".score_bias", H, {pw, B, Q}));
  descs.push_back(c.heads_grouped ? make_desc(head + ".classifier", G, {outputs, pw * d})
                                  : make_desc(head + ".classifier", H, {outputs, pw * d}));
  descs.push_back(make_desc(head + ".classifier_bias", H, {outputs}));
  for (const TensorDesc& s : descs) {
    Planned p = planned(s);
    if (s.type == G) p.bits = c.head_bits;
    set_values(c, p);
    plan.push_back(std::move(p));
  }
  if (head == "call_gate") {
    // These values come from the configuration, not the generator, and travel as raw bytes, low
    // byte first. Their length must equal the 6 bytes that the shape {3} reserves.
    Planned t = planned(make_desc(head + ".gate_thresholds", H, {3}));
    t.has_raw = true;
    for (float v : c.gate_thresholds) {
      const uint16_t h = float_to_fp16(v);
      t.raw.push_back(static_cast<uint8_t>(h));
      t.raw.push_back(static_cast<uint8_t>(h >> 8));
    }
    plan.push_back(std::move(t));
  }
  return true;
}

// Header fields of the configuration, tensor_count left 0.
ModelFileHeader base_header(const ModelWriterConfig& c) {
  ModelFileHeader h;
  h.tag = kModelFileTag;
  h.codebook_length = kModelCodebookLength;
  h.cache_slot_cap = c.cache_slot_cap;
  h.kv_code_bits = c.kv_code_bits;
  h.vocab_size = c.vocab_size;
  h.token_count = c.token_count;
  h.model_dim = c.model_dim;
  h.query_heads = c.query_heads;
  h.kv_heads = c.kv_heads;
  h.layer_count = c.layer_count;
  h.qk_head_dim = c.qk_head_dim;
  h.v_head_dim = c.v_head_dim;
  h.context_length = c.context_length;
  h.ffn_dim = c.ffn_dim;
  h.stream_count = c.stream_count;
  h.local_window = c.local_window;
  h.global_layer_mask = c.global_layer_mask;
  h.conv_kernel = c.conv_kernel;
  h.memory_buckets = c.memory_buckets;
  h.memory_row_dim = c.memory_row_dim;
  h.memory_tables = c.memory_tables;
  h.memory_conv_taps = c.memory_conv_taps;
  h.memory_conv_dilation = c.memory_conv_dilation;
  h.memory_seed_stride = c.memory_seed_stride;
  h.memory_orders = c.memory_orders;
  for (int i = 0; i < 4; ++i) h.ngram_lengths[i] = c.ngram_lengths[i];
  h.memory_layer_count = c.memory_layer_count;
  // All 16 slots are copied, used or not; memory_layer_count tells how many count, and build_plan
  // refuses more than 16.
  for (int i = 0; i < 16; ++i) h.memory_layer_ids[i] = c.memory_layer_ids[i];
  h.rope_base = c.rope_base;
  return h;
}

// The order of the plan is the order of the table: required tensors, heads manifest, heads,
// vocabulary, extra blobs. Indices from writer_tensor_index and the keys of tensor_floats depend
// on it. On failure the plan may be partly filled, and the callers discard it.
bool build_plan(const ModelWriterConfig& c, std::vector<Planned>& plan, std::string* error) {
  plan.clear();
  const ModelFileHeader h = base_header(c);
  // The feed-forward width must be a power of two, which x & (x - 1) tests: 512 & 511 is 0 and
  // passes, while 768 & 767 is 512 and is refused.
  if (c.layer_count == 0 || c.layer_count > 64 || c.memory_layer_count > 16 || c.model_dim == 0 ||
      c.ffn_dim == 0 || (c.ffn_dim & (c.ffn_dim - 1)) != 0) {
    if (error) *error = "layer count, memory layer count, width or feed-forward width out of range";
    return false;
  }
  for (const TensorDesc& s : required_tensor_layout(h)) {
    Planned p = planned(s);
    if (s.type == kTensorGrouped) p.bits = bits_for(c, s.name);
    set_values(c, p);
    plan.push_back(std::move(p));
  }
  const bool any_head = c.encoder_head || c.verifier_head || c.call_gate_head;
  if (any_head) {
    std::vector<uint16_t> codes;
    // The manifest holds one fp16 code per head present: 1 for the encoder, 2 for the verifier, 3
    // for the call gate. An encoder with a call gate gives {1, 3}, in the same order as the heads
    // are added below.
    if (c.encoder_head) codes.push_back(float_to_fp16(1.0f));
    if (c.verifier_head) codes.push_back(float_to_fp16(2.0f));
    if (c.call_gate_head) codes.push_back(float_to_fp16(3.0f));
    Planned m = planned(make_desc("heads_manifest", kTensorFp16, {codes.size()}));
    m.has_raw = true;
    for (uint16_t v : codes) {
      m.raw.push_back(static_cast<uint8_t>(v));
      m.raw.push_back(static_cast<uint8_t>(v >> 8));
    }
    plan.push_back(std::move(m));
    if (c.encoder_head && !add_head(c, "encoder", c.encoder_outputs, plan, error)) return false;
    if (c.verifier_head && !add_head(c, "verifier", 1, plan, error)) return false;
    if (c.call_gate_head && !add_head(c, "call_gate", 3, plan, error)) return false;
  }
  if (c.write_vocabulary) {
    // Serves only the default vocabulary, where a token_count of 0 means the full vocab_size. A
    // supplied vocabulary is written as it is.
    const uint32_t count = c.token_count != 0 ? c.token_count : c.vocab_size;
    Planned v = planned(make_desc("vocabulary", kTensorRaw, {}));
    v.has_raw = true;
    v.raw = write_vocabulary_blob(c.vocabulary ? *c.vocabulary
                                               : default_vocabulary(count, c.extra_pieces, c.add_dummy_prefix,
                                                                    c.byte_fallback));
    plan.push_back(std::move(v));
  }
  for (uint32_t i = 0; i < c.extra_raw_blobs; ++i) {
    Planned v = planned(make_desc("extra_blob", kTensorRaw, {}));
    v.has_raw = true;
    // Blob i holds 16 + i bytes, so three blobs take 16, 17 and 18. They share one name, so a
    // lookup by name finds the first.
    v.raw.assign(16 + i, static_cast<uint8_t>(0xA5));
    plan.push_back(std::move(v));
  }
  return true;
}

void fill_fp16(const Planned& p, Rng& rng, uint8_t* out, uint64_t count, const std::vector<float>* given) {
  // The number of elements in one row, needed to tell row 0 from the rest: a 3 by 8 tensor gives
  // 8.
  const uint64_t row = p.desc.ndim >= 2 ? count / p.desc.dims[0] : count;
  for (uint64_t i = 0; i < count; ++i) {
    float v;
    if (given) {
      v = (*given)[i];
    } else {
      const float center = (p.first_row && i < row) ? p.first_row_center : p.center;
      v = center + p.std * rng.normal();
    }
    const uint16_t h = float_to_fp16(v);
    out[2 * i] = static_cast<uint8_t>(h);
    out[2 * i + 1] = static_cast<uint8_t>(h >> 8);
  }
}

// The mean of the squared code levels before scaling, assuming each level is equally likely.
// fill_grouped divides by its root to find the scale that gives the planned spread.
double mean_square_level(uint32_t bits, const std::vector<float>& cb) {
  const int w = code_width_of_bits(bits);
  // Of the three ternary levels one is zero and two have the same size, hence the factor 2/3.
  if (w == kWidthTernary) return 2.0 / 3.0 * ternary_level() * ternary_level();
  if (w == kWidth1Bit) return static_cast<double>(one_bit_level()) * one_bit_level();
  // The codebook holds the three tables one after another: 4 levels from 0, 8 from 4 and 16 from
  // 12, together the 28 that write_model insists on.
  const int first = w == kWidth2Bit ? 0 : w == kWidth3Bit ? 4 : 12;
  const int n = w == kWidth2Bit ? 4 : w == kWidth3Bit ? 8 : 16;
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += static_cast<double>(cb[first + i]) * cb[first + i];
  return s / n;
}

// Seeded grouped tensor: random codes (ternary avoids code 2) and scales
// chosen so the dequantised values have the planned spread.
void fill_grouped(const Planned& p, Rng& rng, uint8_t* out, const std::vector<float>& cb) {
  const uint64_t rows = p.desc.dims[0], cols = p.desc.dims[1];
  // Rounded up, so a last partial group still takes a full group of codes and a scale. All codes
  // come first, row by row, followed by one two-byte scale per group.
  const uint64_t groups = (cols + kModelGroupSize - 1) / kModelGroupSize;
  const uint64_t bpg = grouped_bytes_per_group(p.bits);
  const uint64_t code_bytes = rows * groups * bpg;
  const bool ternary = p.bits == 5;
  for (uint64_t i = 0; i < code_bytes; i += 8) {
    uint64_t r = rng.next();
    if (ternary) {
      // Map each 2-bit field onto {0, 1, 3}.
      uint64_t mapped = 0;
      for (int k = 0; k < 32; ++k) {
        uint64_t f = (r >> (2 * k)) & 3;
        // A field equal to 2 becomes 1 or 3 according to the low bit of the field seven places on,
        // wrapping at 32, so field 30 looks at field 5. It reads the untouched r, so no further
        // number is drawn.
        if (f == 2) f = (r >> (2 * ((k + 7) & 31))) & 1 ? 1 : 3;
        mapped |= f << (2 * k);
      }
      r = mapped;
    }
    // The last word may be used in part: 20 code bytes are written as 8, 8 and 4.
    const uint64_t n = std::min<uint64_t>(8, code_bytes - i);
    for (uint64_t k = 0; k < n; ++k) out[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  const double ms = mean_square_level(p.bits, cb);
  // With a planned spread of 0.1 and a root mean square level of 0.5 the base scale is 0.2. If all
  // levels are zero the scale is 0, not a division by zero.
  const double base = ms > 0.0 ? p.std / std::sqrt(ms) : 0.0;
  uint8_t* scales = out + code_bytes;
  for (uint64_t g = 0; g < rows * groups; ++g) {
    // Varies each group's scale between 0.75 and 1.25 times the base.
    const double s = base * (0.75 + 0.5 * rng.uniform());
    // 65504 is the largest finite fp16 value; a larger scale could turn into infinity.
    const uint16_t h = float_to_fp16(static_cast<float>(std::min(s, 65504.0)));
    scales[2 * g] = static_cast<uint8_t>(h);
    scales[2 * g + 1] = static_cast<uint8_t>(h >> 8);
  }
}

// Feed-forward gather tables: a seeded permutation of [0, E), as floats.
void fill_permutation(uint64_t count, Rng& rng, uint8_t* out, const std::vector<float>* given) {
  std::vector<uint32_t> perm(count);
  for (uint64_t i = 0; i < count; ++i) perm[i] = static_cast<uint32_t>(i);
  // A Fisher-Yates shuffle from the end: each place swaps with one at or below it, so every index
  // still occurs exactly once.
  for (uint64_t i = count; i > 1; --i) std::swap(perm[i - 1], perm[rng.next() % i]);
  for (uint64_t i = 0; i < count; ++i) {
    // Given floats are stored unchanged and are not tested for being a permutation.
    const float v = given ? (*given)[i] : static_cast<float>(perm[i]);
    std::memcpy(out + 4 * i, &v, 4);
  }
}

// Copies embedding row `from` onto row `to`: every group's codes and its
// scale for a grouped table, the values for an fp16 one.
void tie_embedding_row(const Planned& p, uint8_t* data, uint64_t to, uint64_t from) {
  const uint64_t rows = p.desc.dims[0], cols = p.desc.dims[1];
  if (p.desc.type == kTensorFp16) {
    std::memmove(data + 2 * cols * to, data + 2 * cols * from, 2 * cols);
    return;
  }
  const uint64_t groups = (cols + kModelGroupSize - 1) / kModelGroupSize;
  const uint64_t bpg = grouped_bytes_per_group(p.bits);
  std::memmove(data + to * groups * bpg, data + from * groups * bpg, groups * bpg);
  // The scales follow the codes of all rows, so a row lies in two separate places and needs a
  // second copy.
  uint8_t* scales = data + rows * groups * bpg;
  std::memmove(scales + 2 * to * groups, scales + 2 * from * groups, 2 * groups);
}

uint64_t element_count(const TensorDesc& s) {
  // A tensor with no dimensions counts as 1 element, so write_model rules out raw blobs before it
  // compares this count.
  uint64_t n = 1;
  for (int i = 0; i < s.ndim; ++i) n *= s.dims[i];
  return n;
}

}  // namespace

ModelFileHeader writer_header(const ModelWriterConfig& c) {
  ModelFileHeader h = base_header(c);
  std::vector<Planned> plan;
  // Plans every tensor just to learn how many there are. For a configuration that build_plan
  // refuses, the count stays 0.
  if (build_plan(c, plan, nullptr)) h.tensor_count = static_cast<uint32_t>(plan.size());
  return h;
}

uint64_t writer_tensor_index(const ModelWriterConfig& c, const std::string& name, int32_t layer) {
  std::vector<Planned> plan;
  if (!build_plan(c, plan, nullptr)) return kTensorSizeInvalid;
  for (size_t i = 0; i < plan.size(); ++i) {
    const TensorDesc& s = plan[i].desc;
    if (s.name != name) continue;
    // A negative layer accepts the first tensor of that name; otherwise the number may match
    // either the layer or the memory layer.
    if (layer < 0 || s.layer == layer || s.memory_layer == layer) return i;
  }
  return kTensorSizeInvalid;
}

// Works in passes: plan the tensors, fix sizes and offsets, allocate once, then write header,
// codebook, entries and data, and read the result back. Whenever it returns false, `out` is empty;
// `error` may be null.
bool write_model(const ModelWriterConfig& c, std::vector<uint8_t>& out, std::string* error) {
  out.clear();
  std::vector<Planned> plan;
  if (!build_plan(c, plan, error)) return false;
  const std::vector<float> codebook = c.codebook.empty() ? default_codebook_levels() : c.codebook;
  if (codebook.size() != kModelCodebookLength) {
    if (error) *error = "the codebook must hold 28 levels";
    return false;
  }

  // Sizes and offsets: data after the table, each tensor 64-byte aligned.
  uint64_t at = kModelTableOffset + kTensorEntryBytes * plan.size();
  for (Planned& p : plan) {
    const TensorDesc& s = p.desc;
    if (s.type == kTensorRaw) {
      p.size = p.raw.size();
    } else {
      uint32_t dims[4] = {0, 0, 0, 0};
      for (int i = 0; i < s.ndim; ++i) {
        // The table stores dimensions in 32 bits, so a larger one would be cut off by the cast
        // below.
        if (s.dims[i] > 0xFFFFFFFFull) {
          if (error) *error = "tensor " + s.name + " has a dimension above 2^32 - 1";
          return false;
        }
        dims[i] = static_cast<uint32_t>(s.dims[i]);
      }
      p.size = tensor_byte_size(s.type, s.ndim, dims, kModelGroupSize, p.bits);
      if (p.size == kTensorSizeInvalid) {
        if (error) *error = "tensor " + s.name + " has an invalid shape or width";
        return false;
      }
    }
    // Rounds up to a multiple of 64, for example 130 to 192. Nothing is added after the last
    // tensor.
    at = (at + 63) / 64 * 64;
    p.offset = at;
    at += p.size;
    // Tested after each tensor and before the allocation, so an oversized configuration fails
    // without asking for the memory. The limit is 2^34 bytes.
    if (at > (1ull << 34)) {
      if (error) *error = "model larger than 16 GiB";
      return false;
    }
  }
  // Zero filling also sets the gaps between aligned tensors, so equal configurations give equal
  // bytes there.
  out.assign(at, 0);

  ModelFileHeader h = base_header(c);
  h.tensor_count = static_cast<uint32_t>(plan.size());
  write_model_file_header(h, out.data());
  for (uint32_t i = 0; i < kModelCodebookLength; ++i) std::memcpy(out.data() + kModelCodebookOffset + 4 * i, &codebook[i], 4);

  for (size_t i = 0; i < plan.size(); ++i) {
    Planned& p = plan[i];
    const TensorDesc& s = p.desc;
    TensorEntryRecord e;
    e.type = s.type;
    e.ndim = s.ndim;
    for (int k = 0; k < s.ndim; ++k) e.dims[k] = static_cast<uint32_t>(s.dims[k]);
    e.offset = p.offset;
    e.size = p.size;
    if (s.type == kTensorGrouped) {
      e.group = kModelGroupSize;
      e.bits = p.bits;
    }
    write_entry(out, i, e);

    uint8_t* data = out.data() + p.offset;
    // Given floats are keyed by table index, the number writer_tensor_index returns, and not by
    // name.
    auto given_it = c.tensor_floats.find(i);
    const std::vector<float>* given = given_it == c.tensor_floats.end() ? nullptr : &given_it->second;
    if (given && (s.type == kTensorRaw || given->size() != element_count(s))) {
      if (error) *error = "given floats for tensor " + std::to_string(i) + " (" + s.name + ") do not match its shape";
      out.clear();
      return false;
    }
    Rng rng(seed_for(c.seed, i));
    // Comes before the type tests because the manifest and the gate thresholds are fp16 but carry
    // their own bytes. These bytes also win over given floats.
    if (p.has_raw) {
      std::memcpy(data, p.raw.data(), p.raw.size());
    } else if (s.type == kTensorGrouped) {
      if (given) {
        std::vector<uint8_t> q = quantize_grouped_from_floats(given->data(), s.dims[0], s.dims[1], p.bits, codebook);
        std::memcpy(data, q.data(), q.size());
      } else {
        fill_grouped(p, rng, data, codebook);
      }
    } else if (s.type == kTensorFp32) {
      fill_permutation(element_count(s), rng, data, given);
    } else if (s.type == kTensorFp16) {
      fill_fp16(p, rng, data, element_count(s), given);
    }
    // Done after the fill, so ties hold for generated and given values alike. Pairs apply in turn:
    // a row that an earlier pair overwrote passes its new content on.
    if (s.name == "embedding") {
      for (const auto& [to, from] : c.tied_embedding_rows) {
        if (to >= s.dims[0] || from >= s.dims[0]) {
          if (error) *error = "a tied embedding row lies outside the vocabulary";
          out.clear();
          return false;
        }
        tie_embedding_row(p, data, to, from);
      }
    }
  }

  // Self-check: the image must read back and pass the layout check.
  ModelFile mf;
  // The header must parse before the layout check can use mf. This catches configurations that
  // pass the few range tests in build_plan but do not form a consistent model.
  if (!parse_model_header(mf, out.data(), out.size()) || !check_tensor_layout(mf)) {
    if (error) *error = "the configuration does not describe a valid model";
    out.clear();
    return false;
  }
  return true;
}

std::vector<uint8_t> write_model(const ModelWriterConfig& c) {
  std::vector<uint8_t> out;
  // A failure shows only as an empty vector; use the other overload to learn the reason.
  write_model(c, out, nullptr);
  return out;
}

bool write_model_file(const ModelWriterConfig& c, const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  // The image is complete in memory before the path is opened, so a bad configuration leaves an
  // existing file untouched.
  if (!write_model(c, bytes, error)) return false;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}
