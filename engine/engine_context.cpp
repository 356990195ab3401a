#include "engine/engine_context.h"

#include <cmath>
#include <cstring>
#include <thread>

#include "engine/model/fp16.h"
#include "engine/model/layer_ladder.h"

int32_t engine_thread_count(int32_t setting, unsigned hardware_threads) {
  if (setting > 0) return setting;
  if (hardware_threads <= 1) return 1;
  if (hardware_threads > 4) return 4;
  return int32_t(hardware_threads);
}

void construct_engine(EngineContext& engine, int32_t thread_setting) {
  // Every other member starts at its declared default (rotary and snapshot
  // positions -2, decode and codebook scales 1.0, no bindings).
  // A pool that could not start every worker still runs, with fewer threads.
  construct_thread_pool(engine.pool,
                        engine_thread_count(thread_setting, std::thread::hardware_concurrency()));
  engine.observers.probes.clear();
}

void destroy_engine(EngineContext* engine) { delete engine; }

namespace {

const uint16_t* fp16_data(const TensorView& t) {
  return reinterpret_cast<const uint16_t*>(t.data);
}

// Converts `count` fp16 values of a tensor into `out`.
void convert_fp16(const TensorView& t, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) out[i] = fp16_to_float(load_fp16_bits(t.data + 2 * i));
}

float fp32_at(const TensorView& t, size_t i) {
  float v;
  std::memcpy(&v, t.data + 4 * i, sizeof v);
  return v;
}

// A float that truncates toward zero into [0, limit): checked on the float
// itself, so NaN and huge values never reach the integer conversion.
bool float_index_in_range(float v, uint32_t limit) {
  return v > -1.0f && v < float(limit);
}

// The one-token activation layout a grouped matrix consumes.
int32_t plane_layout(const TensorView& t) { return activation_plane_count(int32_t(t.bits)); }

void copy_config(const ModelFile& model, ModelConfig& c) {
  const ModelFileHeader& h = model.header;
  c.vocab_size = h.vocab_size;
  c.token_count = h.token_count;
  c.model_dim = h.model_dim;
  c.query_heads = h.query_heads;
  c.kv_heads = h.kv_heads;
  c.layer_count = h.layer_count;
  c.qk_head_dim = h.qk_head_dim;
  c.v_head_dim = h.v_head_dim;
  c.context_length = h.context_length;
  c.ffn_dim = h.ffn_dim;
  c.group_size = model.group_size;
  c.codebook_length = h.codebook_length;
  c.tensor_count = h.tensor_count;
  c.local_window = h.local_window;
  c.conv_kernel = h.conv_kernel;
  c.global_layer_mask = h.global_layer_mask;
  c.memory_buckets = h.memory_buckets;
  c.memory_row_dim = h.memory_row_dim;
  c.memory_tables = h.memory_tables;
  c.memory_conv_taps = h.memory_conv_taps;
  c.memory_conv_dilation = h.memory_conv_dilation;
  c.memory_seed_stride = h.memory_seed_stride;
  c.memory_orders = h.memory_orders;
  c.memory_layer_count = h.memory_layer_count;
  c.stream_count = h.stream_count;
  for (int i = 0; i < 4; ++i) c.ngram_lengths[i] = h.ngram_lengths[i];
  for (int i = 0; i < 16; ++i) c.memory_layer_ids[i] = h.memory_layer_ids[i];
  c.cache_slot_cap = h.cache_slot_cap;
  c.kv_code_bits = h.kv_code_bits;
  c.rope_base = h.rope_base;
}

}  // namespace

const TensorView* find_three_value_tensor(const EngineContext& engine, uint32_t index) {
  const std::vector<TensorView>& tensors = engine.model.tensors;
  if (index >= tensors.size()) return nullptr;
  const TensorView& t = tensors[index];
  if (t.type != kTensorFp16 || t.ndim != 1 || t.dims[0] != 3) return nullptr;
  return &t;
}

bool bind_classifier_head(EngineContext& engine, ClassifierHead& head, uint32_t first,
                          uint32_t outputs, const TensorView* thresholds) {
  if (!check_head_tensors(engine.model, first, outputs)) return false;
  const TensorView* t = engine.model.tensors.data() + first;
  head = ClassifierHead();
  head.pool_queries = t + 0;
  head.query_gains = t + 1;
  head.projection = t + 2;
  head.score_bias = t + 3;
  head.classifier = t + 4;
  head.classifier_bias = t + 5;
  head.gate_thresholds = thresholds;
  return true;
}

bool read_index_table(uint32_t entries, const TensorView& tensor, std::vector<int32_t>& out) {
  out.assign(entries, 0);
  if (tensor.type != kTensorFp32 || tensor.size / 4 < entries) return false;
  for (uint32_t i = 0; i < entries; ++i) {
    const float v = fp32_at(tensor, i);
    if (!float_index_in_range(v, entries)) return false;
    out[i] = int32_t(v);  // truncation toward zero
  }
  return true;
}

void build_rope_tables(EngineContext& engine) {
  const uint32_t qk = engine.config.qk_head_dim;
  const size_t h = qk / 2;
  engine.rope_inv_freq.assign(h, 0.0f);
  engine.rope_cos_step.assign(h, 0.0f);
  engine.rope_sin_step.assign(h, 0.0f);
  if (qk < 2) return;
  const float s = -2.0f / float(qk);
  for (size_t i = 0; i < h; ++i) {
    const float f = std::pow(engine.config.rope_base, float(i) * s);
    engine.rope_inv_freq[i] = f;
    engine.rope_cos_step[i] = std::cos(f);
    engine.rope_sin_step[i] = std::sin(f);
  }
}

namespace {

// No heads, no bound ends, no hidden state from an earlier attempt.
void clear_bound_state(EngineContext& engine) {
  engine.encoder_head = ClassifierHead();
  engine.verifier_head = ClassifierHead();
  engine.gate_head = ClassifierHead();
  engine.embedding = nullptr;
  engine.final_norm = nullptr;
  engine.last_hidden.clear();
}

// The header and tensor table, the configuration copy, and the check that
// every required tensor is there with its type and shape.
bool read_model_file(EngineContext& engine, const uint8_t* image, uint64_t length) {
  if (image == nullptr || !parse_model_header(engine.model, image, length)) return false;
  copy_config(engine.model, engine.config);
  return check_tensor_layout(engine.model);
}

// The cache entry format: 2, 3 or 4-bit codes when the header asks for
// them and both head widths are powers of two (coded entries are
// transformed per head), else int8 rows (0).
int32_t cache_code_bits(const ModelConfig& c) {
  const int32_t bits = (c.kv_code_bits >= 2 && c.kv_code_bits <= 4) ? int32_t(c.kv_code_bits) : 0;
  auto power_of_two = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
  if (bits != 0 && (!power_of_two(c.qk_head_dim) || !power_of_two(c.v_head_dim))) return 0;
  return bits;
}

// The cache's model dimensions and ring lengths.
void size_kv_cache(EngineContext& engine, int32_t kv_bits) {
  const ModelConfig& c = engine.config;
  const CacheRings rings = size_context_cache(engine.model.header, kv_bits);
  KvCache& kv = engine.kv;
  kv.shape.layer_count = int32_t(c.layer_count);
  kv.shape.query_heads = int32_t(c.query_heads);
  kv.shape.kv_heads = int32_t(c.kv_heads);
  kv.shape.qk_head_dim = int32_t(c.qk_head_dim);
  kv.shape.v_head_dim = int32_t(c.v_head_dim);
  kv.shape.model_dim = int32_t(c.model_dim);
  kv.shape.memory_layer_count = int32_t(c.memory_layer_count);
  kv.shape.local_window = int32_t(c.local_window);
  kv.shape.global_layer_mask = c.global_layer_mask;
  kv.global_ring = rings.global_ring;
  kv.local_ring = rings.local_ring;
  kv.max_ring = rings.max_ring;
  kv.memory_ring = rings.memory_ring;
}

// The codebooks, then the cache's code constants of its entry width (the
// 4-bit book for int8 entries, which do not use it).
void build_books(EngineContext& engine, int32_t kv_bits) {
  build_codebooks(engine.model.codebook.data(), engine.codebooks);
  const Codebooks& books = engine.codebooks;
  const int slot = kv_bits == 2 ? kWidth2Bit : kv_bits == 3 ? kWidth3Bit : kWidth4Bit;
  set_kv_code_constants(engine.kv, kv_bits, books.levels.data() + books.offsets[slot],
                        books.int8_books[slot], books.global_scales[slot]);
}

// The heads of the manifest: a later head of a kind replaces an earlier
// one only when it binds.
void bind_heads(EngineContext& engine, const HeadsManifest& manifest) {
  for (const HeadsManifestEntry& entry : manifest.heads) {
    const uint32_t first = uint32_t(entry.first_tensor);
    if (entry.code == kHeadEncoder) {
      bind_classifier_head(engine, engine.encoder_head, first, 0, nullptr);
    } else if (entry.code == kHeadVerifier) {
      bind_classifier_head(engine, engine.verifier_head, first, 1, nullptr);
    } else if (entry.code == kHeadCallGate) {
      const TensorView* thresholds = find_three_value_tensor(engine, first + 6);
      if (thresholds != nullptr) bind_classifier_head(engine, engine.gate_head, first, 3, thresholds);
    }
  }
}

// Matrices that share one quantised input must share its one-token plane
// layout (the input is quantised once, for the first of them): Wq, Wk, Wv
// and Wgate of every layer, the key and value of every memory layer. And
// the memory gather writes tables x row width values into a row of the
// model width.
bool shared_inputs_fit(const EngineContext& engine) {
  const ModelConfig& c = engine.config;
  const std::vector<TensorView>& tensors = engine.model.tensors;
  for (uint32_t l = 0; l < c.layer_count; ++l) {
    const int32_t layout = plane_layout(tensors[layer_tensor_index(c.conv_kernel, l, lt_wq)]);
    for (LayerTensor which : {lt_wk, lt_wv, lt_w_gate}) {
      if (plane_layout(tensors[layer_tensor_index(c.conv_kernel, l, which)]) != layout) return false;
    }
  }
  const uint32_t K = c.memory_layer_count;
  if (K != 0 && uint64_t(c.memory_tables) * c.memory_row_dim != c.model_dim) return false;
  for (uint32_t j = 0; j < K; ++j) {
    const TensorView& key = tensors[memory_tensor_index(engine.model.header, j, mt_key)];
    const TensorView& value = tensors[memory_tensor_index(engine.model.header, j, mt_value)];
    if (plane_layout(key) != plane_layout(value)) return false;
  }
  return true;
}

// The three stream matrices as int8 rows of n*d bytes with a scale each:
// pre-mix rows (L*n), gate rows (L*n), mix rows (L*n*n), in that order.
bool requantize_stream_matrices(EngineContext& engine) {
  const ModelConfig& c = engine.config;
  const size_t row_bytes = size_t(c.stream_count) * c.model_dim;
  const size_t ln = size_t(c.layer_count) * c.stream_count;
  engine.stream_matrix_rows.assign(ln * (c.stream_count + 2) * row_bytes, 0);
  engine.stream_matrix_scales.assign(ln * (c.stream_count + 2), 0.0f);
  const ModelFileHeader& h = engine.model.header;
  const struct {
    TailTensor which;
    size_t rows;
    size_t first;
  } parts[] = {{tt_premix_matrix, ln, 0},
               {tt_gate_matrix, ln, ln},
               {tt_mix_matrix, ln * c.stream_count, 2 * ln}};
  for (const auto& part : parts) {
    const TensorView& matrix = engine.model.tensors[tail_tensor_index(h, part.which)];
    if (!requantize_rows_int8(engine.codebooks, matrix, part.rows,
                              engine.stream_matrix_rows.data() + part.first * row_bytes,
                              engine.stream_matrix_scales.data() + part.first))
      return false;
  }
  return true;
}

// The feed-forward factor sizes and the two gather permutations.
bool read_ffn_permutations(EngineContext& engine) {
  const uint32_t E = engine.config.ffn_dim;
  engine.ffn_factor_b = int32_t(ffn_factor_b(E));
  engine.ffn_factor_c = int32_t(ffn_factor_c(E));
  const ModelFileHeader& h = engine.model.header;
  const std::vector<TensorView>& tensors = engine.model.tensors;
  return read_index_table(E, tensors[tail_tensor_index(h, tt_ffn_perm1)], engine.ffn_perm1) &&
         read_index_table(E, tensors[tail_tensor_index(h, tt_ffn_perm2)], engine.ffn_perm2);
}

// Floats of one layer's converted block: 13*E + 8*d + 3*(b*b + c*c) (see
// LayerWeights for the order).
size_t layer_float_count(const EngineContext& engine) {
  const size_t E = engine.config.ffn_dim, d = engine.config.model_dim;
  const size_t b = size_t(engine.ffn_factor_b), c = size_t(engine.ffn_factor_c);
  return 13 * E + 8 * d + 3 * (b * b + c * c);
}

// Channels of the short convolution: the q | k | v columns.
size_t conv_channel_count(const ModelConfig& c) {
  return size_t(c.qk_head_dim) * c.query_heads + size_t(c.qk_head_dim) * c.kv_heads +
         size_t(c.v_head_dim) * c.kv_heads;
}

// Room for every layer's converted floats and convolution taps, and one
// empty binding per layer.
void allocate_layer_blocks(EngineContext& engine) {
  const ModelConfig& c = engine.config;
  const size_t conv_block = size_t(c.conv_kernel) * conv_channel_count(c);
  engine.layer_floats.assign(layer_float_count(engine) * c.layer_count, 0.0f);
  engine.conv_weights.assign(c.conv_kernel != 0 ? conv_block * c.layer_count : 0, 0.0f);
  engine.layers.assign(c.layer_count, LayerWeights());
}

// Layer l's fp16 feed-forward vectors, factors, router and mixture converted
// into its block, in the LayerWeights order.
void convert_ffn_floats(EngineContext& engine, uint32_t l, FfnWeights& ffn) {
  const ModelConfig& c = engine.config;
  const size_t E = c.ffn_dim, d = c.model_dim;
  const size_t b = size_t(engine.ffn_factor_b), fc = size_t(engine.ffn_factor_c);
  float* out = engine.layer_floats.data() + layer_float_count(engine) * l;
  const struct {
    LayerTensor which;
    size_t count;
    const float** field;
  } floats[] = {
      {lt_ffn_in_scale, E, &ffn.ffn_in_scale},
      {lt_ffn_hidden_scale, E, &ffn.ffn_hidden_scale},
      {lt_ffn_hidden_bias, E, &ffn.ffn_hidden_bias},
      {lt_ffn_second_scale, E, &ffn.ffn_second_scale},
      {lt_ffn_out_scale, E, &ffn.ffn_out_scale},
      {lt_ffn_a1, b * b, &ffn.ffn_a1},
      {lt_ffn_b1, fc * fc, &ffn.ffn_b1},
      {lt_ffn_a2, b * b, &ffn.ffn_a2},
      {lt_ffn_b2, fc * fc, &ffn.ffn_b2},
      {lt_ffn_a3, b * b, &ffn.ffn_a3},
      {lt_ffn_b3, fc * fc, &ffn.ffn_b3},
      {lt_router, d * 8, &ffn.router},
      {lt_mixture, 8 * E, &ffn.mixture},
  };
  for (const auto& f : floats) {
    convert_fp16(engine.model.tensors[layer_tensor_index(c.conv_kernel, l, f.which)], f.count, out);
    *f.field = out;
    out += f.count;
  }
}

// Layer l's convolution taps as floats: per tap the q, k and v columns side
// by side.
void convert_conv_taps(EngineContext& engine, uint32_t l) {
  const ModelConfig& c = engine.config;
  const std::vector<TensorView>& tensors = engine.model.tensors;
  const uint32_t kq = c.qk_head_dim * c.query_heads;
  const uint32_t kk = c.qk_head_dim * c.kv_heads;
  const uint32_t kvv = c.v_head_dim * c.kv_heads;
  const size_t channels = conv_channel_count(c);
  float* conv = engine.conv_weights.data() + size_t(c.conv_kernel) * channels * l;
  engine.layers[l].conv_weights = conv;
  const TensorView& cq = tensors[layer_tensor_index(c.conv_kernel, l, lt_conv_q)];
  const TensorView& ck = tensors[layer_tensor_index(c.conv_kernel, l, lt_conv_k)];
  const TensorView& cv = tensors[layer_tensor_index(c.conv_kernel, l, lt_conv_v)];
  for (uint32_t tap = 0; tap < c.conv_kernel; ++tap) {
    float* row = conv + channels * tap;
    for (uint32_t i = 0; i < kq; ++i)
      row[i] = fp16_to_float(load_fp16_bits(cq.data + 2 * (size_t(tap) * kq + i)));
    for (uint32_t i = 0; i < kk; ++i)
      row[kq + i] = fp16_to_float(load_fp16_bits(ck.data + 2 * (size_t(tap) * kk + i)));
    for (uint32_t i = 0; i < kvv; ++i)
      row[kq + kk + i] = fp16_to_float(load_fp16_bits(cv.data + 2 * (size_t(tap) * kvv + i)));
  }
}

// Layer l's stream tail: its elements of the alpha and bias tensors, and its
// rows of the requantised stream matrices with their scales.
void bind_stream_tail(EngineContext& engine, uint32_t l, LayerWeights& w) {
  const ModelConfig& c = engine.config;
  const ModelFileHeader& h = engine.model.header;
  const std::vector<TensorView>& tensors = engine.model.tensors;
  const size_t n = c.stream_count;
  const size_t row_bytes = n * c.model_dim;
  const size_t ln = size_t(c.layer_count) * n;
  w.premix_alpha = fp16_data(tensors[tail_tensor_index(h, tt_premix_alpha)]) + l;
  w.gate_alpha = fp16_data(tensors[tail_tensor_index(h, tt_gate_alpha)]) + l;
  w.mix_alpha = fp16_data(tensors[tail_tensor_index(h, tt_mix_alpha)]) + l;
  w.premix_bias = fp16_data(tensors[tail_tensor_index(h, tt_premix_bias)]) + size_t(l) * n;
  w.gate_bias = fp16_data(tensors[tail_tensor_index(h, tt_gate_bias)]) + size_t(l) * n;
  w.mix_bias = fp16_data(tensors[tail_tensor_index(h, tt_mix_bias)]) + size_t(l) * n * n;
  const size_t premix_row = size_t(l) * n;
  const size_t gate_row = ln + size_t(l) * n;
  const size_t mix_row = 2 * ln + size_t(l) * n * n;
  w.premix_matrix = engine.stream_matrix_rows.data() + premix_row * row_bytes;
  w.gate_matrix = engine.stream_matrix_rows.data() + gate_row * row_bytes;
  w.mix_matrix = engine.stream_matrix_rows.data() + mix_row * row_bytes;
  w.premix_row_scales = engine.stream_matrix_scales.data() + premix_row;
  w.gate_row_scales = engine.stream_matrix_scales.data() + gate_row;
  w.mix_row_scales = engine.stream_matrix_scales.data() + mix_row;
}

// Every binding of layer l: its tensors, converted floats, convolution taps
// and stream tail.
void bind_layer(EngineContext& engine, uint32_t l) {
  const ModelConfig& c = engine.config;
  auto tensor_of = [&](LayerTensor which) -> const TensorView& {
    return engine.model.tensors[layer_tensor_index(c.conv_kernel, l, which)];
  };
  LayerWeights& w = engine.layers[l];
  w.attn_norm = &tensor_of(lt_attn_norm);
  w.wq = &tensor_of(lt_wq);
  w.wk = &tensor_of(lt_wk);
  w.wv = &tensor_of(lt_wv);
  w.q_norm = &tensor_of(lt_q_norm);
  w.k_norm = &tensor_of(lt_k_norm);
  w.w_gate = &tensor_of(lt_w_gate);
  w.wo = &tensor_of(lt_wo);
  w.post_norm = &tensor_of(lt_post_norm);
  w.layer_scalar = fp16_to_float(load_fp16_bits(tensor_of(lt_layer_scalar).data));
  w.ffn_norm = &tensor_of(lt_ffn_norm);
  convert_ffn_floats(engine, l, w.ffn);
  if (c.conv_kernel != 0) convert_conv_taps(engine, l);
  bind_stream_tail(engine, l, w);
}

// Memory layer j's tensors and its convolution taps as floats.
void bind_memory_layer(EngineContext& engine, uint32_t j) {
  const ModelFileHeader& h = engine.model.header;
  const std::vector<TensorView>& tensors = engine.model.tensors;
  MemoryLayerWeights& m = engine.memory_layers[j];
  m.memory_table = &tensors[memory_tensor_index(h, j, mt_table)];
  m.memory_key = &tensors[memory_tensor_index(h, j, mt_key)];
  m.memory_value = &tensors[memory_tensor_index(h, j, mt_value)];
  const TensorView& conv = tensors[memory_tensor_index(h, j, mt_conv)];
  m.memory_conv_fp16 = fp16_data(conv);
  m.memory_conv.assign(size_t(engine.config.memory_conv_taps) * engine.config.model_dim, 0.0f);
  convert_fp16(conv, m.memory_conv.size(), m.memory_conv.data());
}

// fp16 copies of the grouped tensors of every bound head.
void expand_grouped_heads(EngineContext& engine) {
  for (ClassifierHead* head : {&engine.encoder_head, &engine.verifier_head, &engine.gate_head}) {
    if (!head_present(*head)) continue;
    dequantize_tensor_fp16(engine.codebooks, head->pool_queries, head->pool_queries_fp16);
    dequantize_tensor_fp16(engine.codebooks, head->projection, head->projection_fp16);
    dequantize_tensor_fp16(engine.codebooks, head->classifier, head->classifier_fp16);
  }
}

}  // namespace

bool load_model(EngineContext& engine, const uint8_t* image, uint64_t length, int32_t layer_depth) {
  clear_bound_state(engine);
  if (!read_model_file(engine, image, length)) return false;
  const ModelConfig& c = engine.config;
  const int32_t depth = layer_depth >= 1 ? layer_depth : int32_t(c.layer_count);
  if (!build_layer_ladder(c.layer_count, depth, engine.run_layers)) return false;
  const int32_t kv_bits = cache_code_bits(c);
  size_kv_cache(engine, kv_bits);
  if (engine.kv.max_ring > kMaxCacheRingSlots) return false;
  build_books(engine, kv_bits);

  engine.conv_kernel = int32_t(c.conv_kernel);
  engine.embedding = &engine.model.tensors[0];
  engine.final_norm = &engine.model.tensors[final_norm_index(engine.model.header)];
  const HeadsManifest manifest = read_heads_manifest(engine.model);
  if (!manifest.table_ok) return false;
  bind_heads(engine, manifest);

  if (!shared_inputs_fit(engine) || !requantize_stream_matrices(engine) ||
      !read_ffn_permutations(engine))
    return false;
  allocate_layer_blocks(engine);
  for (uint32_t l = 0; l < c.layer_count; ++l) bind_layer(engine, l);
  engine.memory_layers.assign(c.memory_layer_count, MemoryLayerWeights());
  for (uint32_t j = 0; j < c.memory_layer_count; ++j) bind_memory_layer(engine, j);
  expand_grouped_heads(engine);
  build_rope_tables(engine);
  return true;
}

bool load_model_vocabulary(EngineContext& engine) {
  const TensorView* blob = first_raw_blob(engine.model);
  if (blob == nullptr) return false;
  return load_vocabulary(engine.vocab, blob->data, blob->size, config_logit_rows(engine.config));
}

std::unique_ptr<EngineContext> open_engine(const uint8_t* image, uint64_t length,
                                           int32_t thread_setting, int32_t layer_depth) {
  std::unique_ptr<EngineContext> engine = std::make_unique<EngineContext>();
  construct_engine(*engine, thread_setting);
  if (!load_model(*engine, image, length, layer_depth) || !load_model_vocabulary(*engine))
    return nullptr;
  return engine;
}
