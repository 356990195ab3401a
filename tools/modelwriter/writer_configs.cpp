// Ready-made writer configurations, and one small configuration per variant
// the engine has a path for.
#include "tools/modelwriter/model_writer.h"

namespace {

// The configurations are built by value from ModelWriterConfig's defaults, so a field that isn't
// assigned keeps its default. writer_variant_configs copies tiny_config and changes a few fields
// per entry, keeping dependent fields in step by hand. The helper below derives memory_row_dim
// from model_dim, so it must run after the width is set, and a variant that changes the width
// later has to set the row size again. In tiny_config and its variants, memory_tables times
// memory_row_dim equals model_dim.
void one_memory_layer(ModelWriterConfig& c, uint32_t layer) {
  c.memory_layer_count = 1;
  c.memory_layer_ids[0] = layer;
  c.memory_orders = 2;
  c.memory_tables = 4;
  c.memory_row_dim = c.model_dim / 4;
  c.memory_buckets = 64;
  c.memory_conv_taps = 3;
  c.memory_conv_dilation = 1;
  c.memory_seed_stride = 0;
  c.ngram_lengths[0] = 2;
  c.ngram_lengths[1] = 3;
}

}  // namespace

// Two query heads share one kv head, and 2 x 16 equals the width of 32.
ModelWriterConfig minimal_config() {
  ModelWriterConfig c;
  c.vocab_size = 300;
  c.model_dim = 32;
  c.query_heads = 2;
  c.kv_heads = 1;
  c.layer_count = 1;
  c.qk_head_dim = 16;
  c.v_head_dim = 16;
  c.context_length = 128;
  c.ffn_dim = 32;
  c.stream_count = 1;
  return c;
}

ModelWriterConfig tiny_config() {
  ModelWriterConfig c;
  c.vocab_size = 512;
  c.model_dim = 64;
  c.query_heads = 4;
  c.kv_heads = 2;
  c.layer_count = 2;
  c.qk_head_dim = 16;
  c.v_head_dim = 16;
  c.context_length = 256;
  c.ffn_dim = 128;
  c.stream_count = 2;
  c.conv_kernel = 4;
  // Needs model_dim already set: 64 / 4 gives rows of 16. Layer ids count from 0, so layer 1 is
  // the last of the two.
  one_memory_layer(c, 1);
  c.encoder_head = true;
  c.verifier_head = true;
  c.call_gate_head = true;
  return c;
}

ModelWriterConfig demo_config() {
  ModelWriterConfig c = tiny_config();
  c.context_length = 4096;
  c.tied_embedding_rows = {{kReasoningCloseId, kReasoningOpenId}};
  return c;
}

// 12 query heads of 64 make up the width of 768, three to a kv head. The memory and output head
// fields keep their defaults.
ModelWriterConfig bench_config() {
  ModelWriterConfig c;
  c.vocab_size = 32000;
  c.model_dim = 768;
  c.query_heads = 12;
  c.kv_heads = 4;
  c.layer_count = 12;
  c.qk_head_dim = 64;
  c.v_head_dim = 64;
  c.context_length = 4096;
  c.ffn_dim = 2048;
  c.stream_count = 2;
  c.conv_kernel = 4;
  return c;
}

// Where a block adds several entries from one copy, earlier edits carry over to the later entries,
// so each add has to come before the next change.
std::vector<NamedWriterConfig> writer_variant_configs() {
  std::vector<NamedWriterConfig> v;
  auto add = [&](const char* name, const ModelWriterConfig& c) { v.push_back({name, c}); };
  const ModelWriterConfig tiny = tiny_config();
  add("minimal", minimal_config());
  add("tiny", tiny);
  {
    ModelWriterConfig c = tiny;
    c.conv_kernel = 0;
    add("conv0", c);
    c.conv_kernel = 1;
    add("conv1", c);
    c.conv_kernel = 3;
    add("conv3", c);
  }
  {
    ModelWriterConfig c = tiny;
    c.stream_count = 1;
    add("streams1", c);
    c.stream_count = 4;
    add("streams4", c);
  }
  {
    ModelWriterConfig c = tiny;
    c.layer_count = 3;
    add("layers3", c);
    c.layer_count = 5;
    // Moves the memory layer to the new last layer; layers3 leaves it at layer 1, in the middle.
    c.memory_layer_ids[0] = 4;
    add("layers5", c);
  }
  {
    // Feed-forward paths: generic factors (E 128, 2048) and the 32-wide
    // right factor (E 512: 16 x 32, E 1024: 32 x 32).
    for (uint32_t e : {512u, 1024u, 2048u}) {
      ModelWriterConfig c = tiny;
      c.ffn_dim = e;
      c.encoder_head = c.verifier_head = c.call_gate_head = false;
      // A width added to the list needs its own name here, or it would go in as a second
      // "ffn2048".
      add(e == 512 ? "ffn512" : e == 1024 ? "ffn1024" : "ffn2048", c);
    }
    ModelWriterConfig c = tiny;
    c.ffn_dim = 64;  // E equal to the width
    add("ffn_equal_width", c);
  }
  {
    // Head pairs: 64-wide heads, an even number of query heads per kv head.
    ModelWriterConfig c = tiny;
    // Head size doesn't follow from the width here: 4 x 64 is 256, not 128. The row size of 32 is
    // 128 / 4, set by hand because one_memory_layer ran with the old width.
    c.model_dim = 128;
    c.memory_row_dim = 32;
    c.query_heads = 4;
    c.kv_heads = 2;
    c.qk_head_dim = 64;
    c.v_head_dim = 64;
    c.ffn_dim = 128;
    add("head_pair", c);
    c.query_heads = 6;  // odd group of 3: no pairs
    c.kv_heads = 2;
    add("head_group3", c);
  }
  for (uint32_t b : {2u, 3u, 4u}) {
    ModelWriterConfig c = tiny;
    c.kv_code_bits = b;
    add(b == 2 ? "kv2" : b == 3 ? "kv3" : "kv4", c);
  }
  {
    ModelWriterConfig c = tiny;
    c.kv_code_bits = 3;
    c.qk_head_dim = 48;  // not a power of two: the int8 cache
    c.v_head_dim = 48;
    add("kv3_head48", c);
  }
  {
    ModelWriterConfig c = tiny;
    c.layer_count = 3;
    c.local_window = 16;
    c.global_layer_mask = 0x2;  // layer 1 global, 0 and 2 local
    c.context_length = 128;
    add("local_window", c);
    // With no bit set, all three layers are local; the window of 16 carries over.
    c.global_layer_mask = 0;
    add("local_only", c);
  }
  {
    ModelWriterConfig c = tiny;
    // Fewer cache slots than context positions, 40 against 200.
    c.cache_slot_cap = 40;
    c.context_length = 200;
    add("ring_cap", c);
    ModelWriterConfig s = tiny;
    s.context_length = 64;
    add("small_context", s);
  }
  {
    ModelWriterConfig c = tiny;
    c.layer_count = 3;
    c.memory_layer_count = 3;
    c.memory_layer_ids[0] = 0;
    c.memory_layer_ids[1] = 2;
    c.memory_layer_ids[2] = 2;  // two memory layers acting at one layer
    c.memory_orders = 4;
    c.memory_tables = 4;
    c.memory_row_dim = 16;
    c.ngram_lengths[0] = 1;
    c.ngram_lengths[1] = 2;
    c.ngram_lengths[2] = 3;
    c.ngram_lengths[3] = 0;
    c.memory_conv_taps = 4;
    c.memory_conv_dilation = 2;
    c.memory_seed_stride = 5;
    add("memory3", c);
    ModelWriterConfig n = tiny;
    n.memory_layer_count = 0;
    add("memory0", n);
  }
  {
    ModelWriterConfig c = tiny;
    c.encoder_head = c.verifier_head = c.call_gate_head = false;
    add("heads_none", c);
    // The verifier stays on for the next entry too, which therefore switches on just the other two
    // heads.
    c.verifier_head = true;
    add("heads_verifier", c);
    c.encoder_head = c.call_gate_head = true;
    c.heads_grouped = true;
    add("heads_all_grouped", c);
  }
  {
    ModelWriterConfig c = tiny;
    c.vocab_size = 600;
    // Leaves the 88 ids from 512 to 599 above the token count.
    c.token_count = 512;
    add("vocab_above_tokens", c);
  }
  {
    // Code widths. wq/wk/wv and w_gate share an activation layout.
    struct W {
      const char* name;
      // The rows below are filled by position, so this order must match the table's columns.
      // head_bits has no column and takes the value of wo.
      uint32_t emb, qkv, gate, wo, stream, mem;
    };
    const W widths[] = {
        {"bits1", 1, 1, 3, 1, 1, 1},
        {"bits2", 2, 2, 2, 2, 2, 2},
        {"bits3", 3, 3, 3, 3, 3, 3},
        {"ternary", 5, 5, 2, 5, 5, 5},
        {"bits0", 0, 0, 0, 0, 0, 0},
    };
    for (const W& w : widths) {
      ModelWriterConfig c = tiny;
      c.embedding_bits = w.emb;
      c.qkv_bits = w.qkv;
      c.gate_bits = w.gate;
      c.wo_bits = w.wo;
      c.stream_bits = w.stream;
      c.memory_bits = w.mem;
      c.head_bits = w.wo;
      c.heads_grouped = true;
      add(w.name, c);
    }
  }
  {
    // Rows that end in a partial group (96 columns) and 6 query heads.
    ModelWriterConfig c = tiny;
    // 6 query heads of 16 make up 96, and the memory rows become 96 / 4 = 24.
    c.model_dim = 96;
    c.query_heads = 6;
    c.kv_heads = 2;
    c.memory_row_dim = 24;
    add("partial_groups", c);
  }
  {
    ModelWriterConfig c = tiny;
    c.add_dummy_prefix = false;
    c.byte_fallback = false;
    c.extra_raw_blobs = 2;
    add("vocab_flags_off", c);
  }
  return v;
}
