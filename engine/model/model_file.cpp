/*
 * Turns the bytes of a model file into checked views and fixes the order its tensors must follow.
 * parse_model_header runs first: it fills the header, the codebook and the tensor table, while
 * tensor data stays in the caller's image. check_tensor_layout then compares the leading table
 * entries with the list built from the header, and the index functions find entries by the same
 * arithmetic. The optional heads follow the required tensors; read_heads_manifest locates them and
 * check_head_tensors checks the shapes of one head.
 */
#include "engine/model/model_file.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/model/fp16.h"

namespace {

// Built byte by byte, so the result is little-endian on any host and p needs no alignment. The
// casts come before the shifts so that a high top byte is not shifted into a signed int's sign
// bit.
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t rd64(const uint8_t* p) {
  return static_cast<uint64_t>(rd32(p)) | (static_cast<uint64_t>(rd32(p + 4)) << 32);
}

void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void wr64(uint8_t* p, uint64_t v) {
  wr32(p, static_cast<uint32_t>(v));
  wr32(p + 4, static_cast<uint32_t>(v >> 32));
}

float rdf32(const uint8_t* p) {
  uint32_t bits = rd32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

bool fits_int32(uint32_t v) { return v <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max()); }

// Zero needs its own test, because 0 & (0 - 1) is 0 and would pass as a power of two.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// a * b in 64 bits, or false when the product does not fit.
bool mul64(uint64_t a, uint64_t b, uint64_t& out) {
  // Dividing the maximum by a finds an overflow before the multiplication can wrap; the test for a
  // zero a keeps the division defined.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
  out = a * b;
  return true;
}

}  // namespace

// Decodes fields without judging them. The caller must supply at least kModelHeaderBytes readable
// bytes, which parse_model_header checks before it calls this.
ModelFileHeader read_model_file_header(const uint8_t* b) {
  ModelFileHeader h;
  h.tag = rd32(b + hdr_tag);
  h.tensor_count = rd32(b + hdr_tensor_count);
  h.codebook_length = rd32(b + hdr_codebook_length);
  h.cache_slot_cap = rd32(b + hdr_cache_slot_cap);
  h.kv_code_bits = rd32(b + hdr_kv_code_bits);
  h.vocab_size = rd32(b + hdr_vocab_size);
  h.token_count = rd32(b + hdr_token_count);
  h.model_dim = rd32(b + hdr_model_dim);
  h.query_heads = rd32(b + hdr_query_heads);
  h.kv_heads = rd32(b + hdr_kv_heads);
  h.layer_count = rd32(b + hdr_layer_count);
  h.qk_head_dim = rd32(b + hdr_qk_head_dim);
  h.v_head_dim = rd32(b + hdr_v_head_dim);
  h.context_length = rd32(b + hdr_context_length);
  h.ffn_dim = rd32(b + hdr_ffn_dim);
  h.stream_count = rd32(b + hdr_stream_count);
  h.local_window = rd32(b + hdr_local_window);
  h.global_layer_mask = rd64(b + hdr_global_layer_mask);
  h.conv_kernel = rd32(b + hdr_conv_kernel);
  h.memory_buckets = rd32(b + hdr_memory_buckets);
  h.memory_row_dim = rd32(b + hdr_memory_row_dim);
  h.memory_tables = rd32(b + hdr_memory_tables);
  h.memory_conv_taps = rd32(b + hdr_memory_conv_taps);
  h.memory_conv_dilation = rd32(b + hdr_memory_conv_dilation);
  h.memory_seed_stride = rd32(b + hdr_memory_seed_stride);
  h.memory_orders = rd32(b + hdr_memory_orders);
  for (int i = 0; i < 4; ++i) h.ngram_lengths[i] = rd32(b + hdr_ngram_lengths + 4 * i);
  h.memory_layer_count = rd32(b + hdr_memory_layer_count);
  for (int i = 0; i < 16; ++i) h.memory_layer_ids[i] = rd32(b + hdr_memory_layer_ids + 4 * i);
  h.rope_base = rdf32(b + hdr_rope_base);
  return h;
}

void write_model_file_header(const ModelFileHeader& h, uint8_t* b) {
  // Clearing first gives bytes that belong to no field a fixed value, so equal headers produce
  // equal output. The writes below must stay in step with read_model_file_header, field by field.
  std::memset(b, 0, kModelHeaderBytes);
  wr32(b + hdr_tag, h.tag);
  wr32(b + hdr_tensor_count, h.tensor_count);
  wr32(b + hdr_codebook_length, h.codebook_length);
  wr32(b + hdr_cache_slot_cap, h.cache_slot_cap);
  wr32(b + hdr_kv_code_bits, h.kv_code_bits);
  wr32(b + hdr_vocab_size, h.vocab_size);
  wr32(b + hdr_token_count, h.token_count);
  wr32(b + hdr_model_dim, h.model_dim);
  wr32(b + hdr_query_heads, h.query_heads);
  wr32(b + hdr_kv_heads, h.kv_heads);
  wr32(b + hdr_layer_count, h.layer_count);
  wr32(b + hdr_qk_head_dim, h.qk_head_dim);
  wr32(b + hdr_v_head_dim, h.v_head_dim);
  wr32(b + hdr_context_length, h.context_length);
  wr32(b + hdr_ffn_dim, h.ffn_dim);
  wr32(b + hdr_stream_count, h.stream_count);
  wr32(b + hdr_local_window, h.local_window);
  wr64(b + hdr_global_layer_mask, h.global_layer_mask);
  wr32(b + hdr_conv_kernel, h.conv_kernel);
  wr32(b + hdr_memory_buckets, h.memory_buckets);
  wr32(b + hdr_memory_row_dim, h.memory_row_dim);
  wr32(b + hdr_memory_tables, h.memory_tables);
  wr32(b + hdr_memory_conv_taps, h.memory_conv_taps);
  wr32(b + hdr_memory_conv_dilation, h.memory_conv_dilation);
  wr32(b + hdr_memory_seed_stride, h.memory_seed_stride);
  wr32(b + hdr_memory_orders, h.memory_orders);
  for (int i = 0; i < 4; ++i) wr32(b + hdr_ngram_lengths + 4 * i, h.ngram_lengths[i]);
  wr32(b + hdr_memory_layer_count, h.memory_layer_count);
  for (int i = 0; i < 16; ++i) wr32(b + hdr_memory_layer_ids + 4 * i, h.memory_layer_ids[i]);
  uint32_t rb;
  std::memcpy(&rb, &h.rope_base, 4);
  wr32(b + hdr_rope_base, rb);
}

// Code bytes for one group, without its scale. For a group of 32, bits 3 gives 32 * 3 / 8 = 12,
// bits 0 stands for 4-bit codes and gives 16, and bits 5 is a special case at two bits per value,
// giving 8.
uint32_t grouped_bytes_per_group(uint32_t bits, uint32_t group) {
  if (bits == 5) return group / 4;
  if (bits > 5) return 0;
  uint32_t width = bits == 0 ? 4 : bits;
  return static_cast<uint32_t>(static_cast<uint64_t>(group) * width / 8);
}

uint64_t tensor_byte_size(uint8_t type, uint8_t ndim, const uint32_t dims[4], uint32_t group,
                          uint32_t bits) {
  if (type == kTensorFp16 || type == kTensorFp32) {
    if (ndim > 4) return kTensorSizeInvalid;
    // The limits keep the final multiplication by 2 or 4 within 64 bits. The loop divides the
    // limit by each dimension instead of multiplying first, so the running count cannot wrap
    // either. With ndim 0 the count stays 1, a single value.
    const uint64_t limit = type == kTensorFp16 ? (1ull << 63) - 1 : (1ull << 62) - 1;
    uint64_t count = 1;
    for (int i = 0; i < ndim; ++i) {
      if (dims[i] == 0) return kTensorSizeInvalid;
      if (count > limit / dims[i]) return kTensorSizeInvalid;
      count *= dims[i];
    }
    return count * (type == kTensorFp16 ? 2 : 4);
  }
  if (type == kTensorGrouped) {
    // Widths above 5 have no codebook: refusing them here keeps any such
    // tensor from ever being decoded.
    if (ndim != 2 || dims[0] == 0 || dims[1] == 0 || group == 0 || bits > 5) return kTensorSizeInvalid;
    // A row's last group may be partial but is stored whole. Each group takes its codes plus a
    // two-byte scale: 10 rows of 100 values in groups of 32 with 4-bit codes need 4 groups per
    // row, 16 + 2 bytes each, 720 bytes in all.
    uint64_t groups = (static_cast<uint64_t>(dims[1]) + group - 1) / group;
    uint64_t per_group = static_cast<uint64_t>(grouped_bytes_per_group(bits, group)) + 2;
    uint64_t a, b;
    if (!mul64(dims[0], groups, a) || !mul64(a, per_group, b)) return kTensorSizeInvalid;
    return b;
  }
  return kTensorSizeInvalid;
}

bool parse_model_header(ModelFile& model, const uint8_t* image, uint64_t length) {
  // The model is filled in as checks pass, so after a false return it may be partly written and
  // must not be used. After success the tensor views point into image, which therefore has to
  // outlive them.
  model.image = image;
  if (image == nullptr || length < kModelHeaderBytes) return false;
  const uint32_t tag = rd32(image + hdr_tag);
  if (tag != kModelFileTag) {
    if (tag == kModelFileTagV1) {
      std::fprintf(stderr,
                   "varnel: this is a format-v1 .zelk (tag 0x%08X); the engine reads format v2 (tag 0x%08X) - "
                   "re-export the checkpoint\n",
                   kModelFileTagV1, kModelFileTag);
    }
    return false;
  }
  if (rd32(image + hdr_codebook_length) != kModelCodebookLength) return false;

  const ModelFileHeader h = read_model_file_header(image);
  model.header = h;
  model.group_size = kModelGroupSize;

  // The 64-layer limit matches global_layer_mask, which has one bit per layer.
  if (h.vocab_size == 0 || h.layer_count == 0 || h.query_heads == 0 || h.layer_count > 64 ||
      h.kv_heads == 0 || h.token_count > h.vocab_size)
    return false;
  if (h.model_dim == 0 || h.model_dim % 32 != 0) return false;
  if (h.qk_head_dim == 0 || h.qk_head_dim > 256 || h.qk_head_dim % 16 != 0) return false;
  if (h.v_head_dim == 0 || h.v_head_dim > 256 || h.v_head_dim % 16 != 0) return false;
  if (h.query_heads % h.kv_heads != 0) return false;
  // With a power of two, ffn_factor_b times ffn_factor_c gives ffn_dim back exactly; any other
  // value could lose a remainder in that division.
  if (h.ffn_dim < h.model_dim || !is_power_of_two(h.ffn_dim)) return false;
  // The AVX2 Sinkhorn code stores its square matrix in 64 floats, 8 to a row, so a ninth stream
  // would not fit.
  if (h.stream_count == 0 || h.stream_count > 8) return false;
  // The header stores 16 memory layer ids and 4 n-gram lengths, so these limits keep loops over
  // the counts inside the arrays, starting with the id check below.
  if (h.conv_kernel > 8 || h.memory_layer_count > 16 || h.memory_orders > 4) return false;
  if (h.memory_layer_count > 0) {
    if (h.memory_orders == 0 || h.memory_buckets == 0 || h.memory_tables == 0 ||
        h.memory_tables % h.memory_orders != 0 || h.memory_row_dim == 0 || h.memory_conv_taps == 0 ||
        h.memory_conv_dilation == 0)
      return false;
    for (uint32_t i = 0; i < h.memory_layer_count; ++i)
      if (h.memory_layer_ids[i] >= h.layer_count) return false;
  }
  // Written as a negated comparison so that a NaN rope_base is refused too; rope_base <= 0 would
  // let it through.
  if (h.context_length == 0 || !(h.rope_base > 0.0f)) return false;
  // These are used as signed 32-bit positions and ring lengths.
  if (!fits_int32(h.context_length) || !fits_int32(h.local_window) || !fits_int32(h.cache_slot_cap)) return false;

  // Must precede the subtraction of kModelTableOffset below, which is unsigned and would wrap to a
  // huge remainder for a short file.
  if (length < kModelTableOffset) return false;
  model.codebook.resize(kModelCodebookLength);
  for (uint32_t i = 0; i < kModelCodebookLength; ++i)
    model.codebook[i] = rdf32(image + kModelCodebookOffset + 4 * i);

  // Bounds the count by the entries the file has room for, before reserve uses it, so a corrupt
  // count cannot request a huge allocation. Dividing the remaining length avoids a product that
  // might wrap.
  if (h.tensor_count > (length - kModelTableOffset) / kTensorEntryBytes) return false;

  model.tensors.clear();
  model.tensors.reserve(h.tensor_count);
  for (uint32_t i = 0; i < h.tensor_count; ++i) {
    const uint8_t* e = image + kModelTableOffset + kTensorEntryBytes * i;
    TensorView v;
    v.type = e[ent_type];
    v.ndim = e[ent_ndim];
    for (int k = 0; k < 4; ++k) v.dims[k] = rd32(e + ent_dims + 4 * k);
    const uint64_t offset = rd64(e + ent_offset);
    v.size = rd64(e + ent_size);
    v.group = rd32(e + ent_group);
    v.bits = rd32(e + ent_bits);
    model.tensors.push_back(v);
    TensorView& t = model.tensors.back();

    // The offset is tested first, which makes length - offset valid. Adding offset and size
    // instead could wrap past 2^64 and appear to fit.
    if (offset > length || t.size > length - offset) return false;
    // Alignment is checked on the file offset: 4 bytes for fp32, 2 for fp16 and grouped data, none
    // for raw blobs. The resulting pointers are aligned in memory only if image itself is.
    if (t.type == kTensorFp32) {
      if (offset % 4 != 0) return false;
    } else if (t.type != kTensorRaw) {
      if (offset % 2 != 0) return false;
    }
    if (t.type == kTensorGrouped) {
      if (t.group != kModelGroupSize) return false;
      if (t.size != tensor_byte_size(t.type, t.ndim, t.dims, t.group, t.bits)) return false;
      // The size check has bounded every product below by the file length.
      const uint64_t groups = (static_cast<uint64_t>(t.dims[1]) + t.group - 1) / t.group;
      // Grouped data holds the codes of every row first and the two-byte scales after them. An
      // even offset is therefore not enough: the code bytes must also end on an even position.
      const uint64_t scales_at = offset + t.dims[0] * groups * grouped_bytes_per_group(t.bits, t.group);
      if (scales_at % 2 != 0) return false;
    } else if (t.type == kTensorRaw) {
      // A raw blob has no shape to derive a size from, so its stored size stands once it is known
      // to lie inside the file.
      if (t.ndim != 0) return false;
    } else {
      if (t.size != tensor_byte_size(t.type, t.ndim, t.dims, t.group, t.bits)) return false;
    }
    // Set last, so an entry gets its data pointer only after its range, alignment and size have
    // passed.
    t.data = image + offset;
  }
  return true;
}

// --- Required tensor order -------------------------------------------------

uint64_t layer_tensor_stride(uint32_t conv_kernel) { return conv_kernel != 0 ? 27 : 24; }

uint64_t layer_tensor_index(uint32_t conv_kernel, uint32_t layer, LayerTensor which) {
  // The 1 added in each return skips the embedding at index 0. The enum counts the three conv
  // tensors even when the model has none, so later tensors then move down by three. For layer 2
  // and enum value 7, a model without conv gives 48 + 1 + 7 - 3 = 53 and one with conv gives 54 +
  // 1 + 7 = 62.
  const uint64_t base = layer_tensor_stride(conv_kernel) * layer;
  const int w = static_cast<int>(which);
  if (w < 0 || w >= lt_count) return kTensorSizeInvalid;
  if (w <= lt_wv) return base + 1 + static_cast<uint64_t>(w);
  if (w <= lt_conv_v) {
    if (conv_kernel == 0) return kTensorSizeInvalid;
    return base + 1 + static_cast<uint64_t>(w);
  }
  // Tensors after wv (or after conv_v).
  const uint64_t shift = conv_kernel != 0 ? 0 : 3;
  return base + 1 + static_cast<uint64_t>(w) - shift;
}

uint64_t tail_tensor_index(const ModelFileHeader& h, TailTensor which) {
  // The tail follows the embedding and all layers. With 2 layers, no conv and 1 memory layer, it
  // starts at 49, the memory tensors at 60 and final_norm is at 64.
  return layer_tensor_stride(h.conv_kernel) * h.layer_count + 1 + static_cast<uint64_t>(which);
}

uint64_t memory_tensor_index(const ModelFileHeader& h, uint32_t j, MemoryTensor which) {
  // The 12 is the embedding plus the eleven tail tensors; each memory layer then takes four
  // consecutive entries.
  return layer_tensor_stride(h.conv_kernel) * h.layer_count + 12 + 4ull * j + static_cast<uint64_t>(which);
}

uint64_t final_norm_index(const ModelFileHeader& h) {
  return layer_tensor_stride(h.conv_kernel) * h.layer_count + 4ull * h.memory_layer_count + 12;
}

// final_norm closes the required list, so this is both the manifest's index and the number of
// tensors before it.
uint64_t heads_manifest_index(const ModelFileHeader& h) { return final_norm_index(h) + 1; }

uint32_t ffn_factor_b(uint32_t ffn_dim) {
  // Zero is handled first because __builtin_clz(0) is undefined. The halved logarithm rounds down,
  // so b is never larger than c: 2048 = 2^11 gives b = 32 and c = 64, while 4096 gives 64 for
  // both.
  if (ffn_dim == 0) return 0;
  int log2e = 31 - __builtin_clz(ffn_dim);
  return 1u << (log2e / 2);
}

uint32_t ffn_factor_c(uint32_t ffn_dim) {
  uint32_t b = ffn_factor_b(ffn_dim);
  return b == 0 ? 0 : ffn_dim / b;
}

namespace {

TensorDesc tensor_desc(const char* name, uint8_t type, std::initializer_list<uint64_t> dims, int32_t layer = -1,
                int32_t memory_layer = -1) {
  TensorDesc s;
  s.name = name;
  s.layer = layer;
  s.memory_layer = memory_layer;
  s.type = type;
  s.ndim = static_cast<uint8_t>(dims.size());
  int i = 0;
  for (uint64_t d : dims) s.dims[i++] = d;
  return s;
}

}  // namespace

std::vector<TensorDesc> required_tensor_layout(const ModelFileHeader& h) {
  // Every product is taken in 64 bits: a required dimension above 2^32 - 1
  // can then match no stored dimension, instead of wrapping to a small one.
  const uint64_t d = h.model_dim, L = h.layer_count, hq = h.query_heads, hkv = h.kv_heads;
  const uint64_t qk = h.qk_head_dim, v = h.v_head_dim, E = h.ffn_dim, n = h.stream_count;
  const uint64_t k = h.conv_kernel;
  const uint64_t b = ffn_factor_b(h.ffn_dim), c = ffn_factor_c(h.ffn_dim);
  const uint8_t Q = kTensorGrouped, H = kTensorFp16, F = kTensorFp32;

  std::vector<TensorDesc> out;
  // The 13 counts the embedding, eleven tail tensors and final_norm. The order of the pushes below
  // is a contract with the index functions: adding, removing or moving a tensor here means
  // changing the layer stride, the three-place shift or the fixed offsets there as well.
  out.reserve(static_cast<size_t>(layer_tensor_stride(h.conv_kernel) * L + 4ull * h.memory_layer_count + 13));
  out.push_back(tensor_desc("embedding", Q, {h.vocab_size, d}));
  for (uint32_t l = 0; l < h.layer_count; ++l) {
    const int32_t li = static_cast<int32_t>(l);
    out.push_back(tensor_desc("attn_norm", H, {d}, li));
    out.push_back(tensor_desc("wq", Q, {qk * hq, d}, li));
    out.push_back(tensor_desc("wk", Q, {qk * hkv, d}, li));
    out.push_back(tensor_desc("wv", Q, {v * hkv, d}, li));
    // These three entries are the difference between the strides 27 and 24. They sit between wv
    // and q_norm, which is why layer_tensor_index shifts only the tensors after wv.
    if (k != 0) {
      out.push_back(tensor_desc("conv_q", H, {k, qk * hq}, li));
      out.push_back(tensor_desc("conv_k", H, {k, qk * hkv}, li));
      out.push_back(tensor_desc("conv_v", H, {k, v * hkv}, li));
    }
    out.push_back(tensor_desc("q_norm", H, {qk}, li));
    out.push_back(tensor_desc("k_norm", H, {qk}, li));
    out.push_back(tensor_desc("w_gate", Q, {v * hq, d}, li));
    out.push_back(tensor_desc("wo", Q, {d, v * hq}, li));
    out.push_back(tensor_desc("post_norm", H, {d}, li));
    out.push_back(tensor_desc("layer_scalar", H, {1}, li));
    out.push_back(tensor_desc("ffn_norm", H, {d}, li));
    out.push_back(tensor_desc("ffn_in_scale", H, {E}, li));
    out.push_back(tensor_desc("ffn_hidden_scale", H, {E}, li));
    out.push_back(tensor_desc("ffn_hidden_bias", H, {E}, li));
    out.push_back(tensor_desc("ffn_second_scale", H, {E}, li));
    out.push_back(tensor_desc("ffn_out_scale", H, {E}, li));
    out.push_back(tensor_desc("ffn_a1", H, {b, b}, li));
    out.push_back(tensor_desc("ffn_b1", H, {c, c}, li));
    out.push_back(tensor_desc("ffn_a2", H, {b, b}, li));
    out.push_back(tensor_desc("ffn_b2", H, {c, c}, li));
    out.push_back(tensor_desc("ffn_a3", H, {b, b}, li));
    out.push_back(tensor_desc("ffn_b3", H, {c, c}, li));
    out.push_back(tensor_desc("router", H, {d, 8}, li));
    out.push_back(tensor_desc("mixture", H, {8, E}, li));
  }
  out.push_back(tensor_desc("premix_alpha", H, {L}));
  out.push_back(tensor_desc("gate_alpha", H, {L}));
  out.push_back(tensor_desc("mix_alpha", H, {L}));
  out.push_back(tensor_desc("premix_bias", H, {L, n}));
  out.push_back(tensor_desc("gate_bias", H, {L, n}));
  out.push_back(tensor_desc("mix_bias", H, {L, n, n}));
  out.push_back(tensor_desc("premix_matrix", Q, {L * n, n * d}));
  out.push_back(tensor_desc("gate_matrix", Q, {L * n, n * d}));
  out.push_back(tensor_desc("mix_matrix", Q, {L * n * n, n * d}));
  out.push_back(tensor_desc("ffn_perm1", F, {E}));
  out.push_back(tensor_desc("ffn_perm2", F, {E}));
  for (uint32_t j = 0; j < h.memory_layer_count; ++j) {
    const int32_t ji = static_cast<int32_t>(j);
    // Widening memory_tables before multiplying keeps the row count in 64 bits; two 32-bit factors
    // could otherwise wrap to a small number that a stored dimension might match.
    out.push_back(tensor_desc("memory_table", Q, {static_cast<uint64_t>(h.memory_tables) * h.memory_buckets, h.memory_row_dim}, -1, ji));
    out.push_back(tensor_desc("memory_key", Q, {d, d}, -1, ji));
    out.push_back(tensor_desc("memory_value", Q, {d, d}, -1, ji));
    out.push_back(tensor_desc("memory_conv", H, {h.memory_conv_taps, d}, -1, ji));
  }
  out.push_back(tensor_desc("final_norm", H, {d}));
  return out;
}

bool tensor_matches_desc(const TensorView& view, const TensorDesc& s) {
  // Equal ndim must be settled before the loop, which compares only the dimensions in use. The
  // group size is not compared here, since parse_model_header has already fixed it for grouped
  // tensors.
  if (view.type != s.type || view.ndim != s.ndim) return false;
  for (int i = 0; i < s.ndim; ++i)
    if (static_cast<uint64_t>(view.dims[i]) != s.dims[i]) return false;
  return true;
}

bool check_tensor_layout(const ModelFile& model) {
  const ModelFileHeader& h = model.header;
  // The memory lookup lays memory_tables rows of memory_row_dim values side
  // by side as one model_dim vector; any other product would overrun it.
  if (h.memory_layer_count > 0 &&
      static_cast<uint64_t>(h.memory_tables) * h.memory_row_dim != static_cast<uint64_t>(h.model_dim))
    return false;
  const std::vector<TensorDesc> layout = required_tensor_layout(h);
  // Extra entries are allowed, because heads and raw blobs come after the required ones. Too few
  // must be refused here, before the loop indexes the table.
  if (model.tensors.size() < layout.size()) return false;
  for (size_t i = 0; i < layout.size(); ++i)
    if (!tensor_matches_desc(model.tensors[i], layout[i])) return false;
  return true;
}

// --- Heads manifest --------------------------------------------------------

HeadsManifest read_heads_manifest(const ModelFile& model) {
  // The result is filled in stages, and an early return leaves the later fields at their defaults:
  // table_ok once there are enough non-raw tensors for the required list, present once a manifest
  // tensor is found, and then the heads.
  HeadsManifest m;
  const ModelFileHeader& h = model.header;
  const uint64_t count = model.tensors.size();
  for (const TensorView& t : model.tensors)
    if (t.type == kTensorRaw) ++m.raw_count;
  m.non_raw_count = count - m.raw_count;
  // `at` is also the number of required tensors (index 0 to final_norm).
  const uint64_t at = heads_manifest_index(h);
  if (count < at + m.raw_count) return m;
  m.table_ok = true;
  // N also serves as the end position of the walk below, which takes the raw entries to come after
  // all the others.
  const uint64_t N = m.non_raw_count;
  if (N < at || N - at < 4) return m;
  const TensorView& mt = model.tensors[at];
  if (mt.type != kTensorFp16 || mt.ndim != 1) return m;
  m.present = true;
  uint64_t pos = at + 1;
  for (uint32_t i = 0; i < mt.dims[0]; ++i) {
    // Once the tensors are used up, any remaining codes are ignored and do not cause a drop.
    if (pos == N) break;
    const float value = fp16_to_float(load_fp16_bits(mt.data + 2ull * i));
    // Truncated toward zero; anything outside 1..3 (NaN included) drops all.
    if (!(value > -4.0f && value < 4.0f)) {
      m.dropped = true;
      break;
    }
    // The range test has to come first, since converting NaN or a value beyond int's range is
    // undefined. A stored 2.7 becomes 2, while 0.9 becomes 0 and is refused next.
    const int code = static_cast<int>(value);
    if (code < 1 || code > 3) {
      m.dropped = true;
      break;
    }
    // The count includes the six tensors check_head_tensors examines; a call gate has one more.
    // With the manifest at 65, a six-tensor head starts at 66, a call gate after it at 72, and N
    // must then be 79.
    const uint64_t need = code == kHeadCallGate ? 7 : 6;
    if (pos + need > N) {
      m.dropped = true;
      break;
    }
    m.heads.push_back({static_cast<uint32_t>(code), pos});
    pos += need;
  }
  // All or nothing: tensors left unclaimed mean the codes and the table disagree, so even heads
  // already located are discarded.
  if (!m.dropped && pos != N) m.dropped = true;
  if (m.dropped) m.heads.clear();
  return m;
}

bool check_head_tensors(const ModelFile& model, uint64_t a, uint32_t required_outputs, uint32_t* queries,
                        uint32_t* projection) {
  const std::vector<TensorView>& t = model.tensors;
  const uint64_t count = t.size();
  const uint64_t B = static_cast<uint64_t>(model.header.layer_count) + 1;
  const uint64_t d = model.header.model_dim;
  // Subtracting after the a >= count test avoids a + 6, which could wrap for a huge a.
  if (a >= count || count - a < 6) return false;
  const TensorView& pool = t[a];
  const TensorView& gains = t[a + 1];
  const TensorView& proj = t[a + 2];
  const TensorView& bias = t[a + 3];
  const TensorView& cls = t[a + 4];
  const TensorView& cls_bias = t[a + 5];
  // Q is taken from gains and then required of pool and bias. A wrong type or rank yields 0, which
  // the next test refuses; the first dimension of gains is checked further down.
  const uint64_t Q = (gains.type == kTensorFp16 && gains.ndim == 2) ? gains.dims[1] : 0;
  const uint64_t p = proj.dims[0];
  if (Q == 0) return false;
  const bool pool_fp16 = pool.type == kTensorFp16 && pool.ndim == 3 && pool.dims[0] == B && pool.dims[1] == Q &&
                         pool.dims[2] == d;
  // Grouped tensors have exactly two dimensions, so the three-dimensional fp16 shape is flattened
  // into rows here. With 24 layers B is 25, and 4 queries give either 25 x 4 x d or 100 x d.
  const bool pool_q = pool.type == kTensorGrouped && pool.ndim == 2 && pool.dims[0] == Q * B &&
                      pool.dims[1] == d && pool.group == kModelGroupSize;
  if (!pool_fp16 && !pool_q) return false;
  if (p == 0) return false;
  const bool proj_fp16 = proj.type == kTensorFp16 && proj.ndim == 2 && proj.dims[1] == d;
  const bool proj_q = proj.type == kTensorGrouped && proj.ndim == 2 && proj.dims[1] == d &&
                      proj.group == kModelGroupSize;
  if (!proj_fp16 && !proj_q) return false;
  // Each classifier row spans all p projected vectors of d values end to end. Both factors began
  // as 32-bit values, so the 64-bit product cannot wrap.
  if (cls.ndim != 2 || cls.dims[1] != p * d) return false;
  // A required_outputs of 0 accepts any number of outputs.
  if (required_outputs != 0 && cls.dims[0] != required_outputs) return false;
  if (!(cls.type == kTensorFp16 || (cls.type == kTensorGrouped && cls.group == kModelGroupSize))) return false;
  if (gains.dims[0] != B) return false;
  if (!(bias.type == kTensorFp16 && bias.ndim == 3 && bias.dims[0] == p && bias.dims[1] == B && bias.dims[2] == Q))
    return false;
  if (!(cls_bias.type == kTensorFp16 && cls_bias.ndim == 1 && cls_bias.dims[0] == cls.dims[0])) return false;
  // Written only after every check has passed, so a failed call leaves the caller's values alone;
  // either pointer may be null.
  if (queries) *queries = static_cast<uint32_t>(Q);
  if (projection) *projection = static_cast<uint32_t>(p);
  return true;
}

// Returns the first match in table order, or null if there is none. The pointer refers into
// model.tensors and is invalid once that vector is refilled or destroyed.
const TensorView* first_raw_blob(const ModelFile& model) {
  for (const TensorView& t : model.tensors)
    if (t.type == kTensorRaw) return &t;
  return nullptr;
}
