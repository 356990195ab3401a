// write_model: writes a model file from a ready-made configuration, a seed
// and optional field overrides.
//
//   write_model --preset tiny --seed 7 --out tiny.zelk
//   write_model --preset demo --seed 2 --out demo.zelk
//   write_model --preset bench --set layer_count=4 --set context_length=2048 --out b.zelk
//   write_model --list
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/modelwriter/model_writer.h"

namespace {

// Prints to stdout in the error cases too, while the specific error message goes to stderr. The
// format string holds two %s, one for each form of the command, which is why argv0 is passed
// twice.
void usage(const char* argv0) {
  std::printf(
      "usage: %s --out FILE [--preset NAME] [--seed N] [--set FIELD=VALUE]...\n"
      "       %s --list\n"
      "presets: minimal, tiny, demo (tiny with a 4096 context and the close-reasoning\n"
      "         embedding row tied to the open-reasoning one, so that a turn's\n"
      "         reasoning closes at once), bench, and every name --list prints\n"
      "fields: vocab_size token_count model_dim query_heads kv_heads layer_count qk_head_dim\n"
      "        v_head_dim context_length ffn_dim stream_count local_window global_layer_mask\n"
      "        conv_kernel cache_slot_cap kv_code_bits embedding_bits qkv_bits gate_bits wo_bits\n"
      "        stream_bits memory_bits head_bits encoder_head verifier_head call_gate_head\n"
      "        heads_grouped memory_layer_count\n",
      argv0, argv0);
}

// Accepts the text only if strtoull consumes all of it, so "12x" fails because end stops at the x.
// Empty text is refused up front, since strtoull would return 0 with end already at the
// terminator. On failure out is left untouched.
bool parse_u64(const char* s, uint64_t& out) {
  if (s == nullptr || *s == '\0') return false;
  char* end = nullptr;
  // Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" is octal and gives 8, and "10"
  // gives 10. Hex is handy for global_layer_mask.
  unsigned long long v = std::strtoull(s, &end, 0);
  if (*end != '\0') return false;
  out = v;
  return true;
}

// Finds the field by its command-line name and stores v in it. Returns false, with c unchanged,
// for an unknown name or for a value too large for a table field.
bool set_field(ModelWriterConfig& c, const std::string& name, uint64_t v) {
  struct F {
    const char* name;
    // Pointer to member, so one loop can write to whichever field matches. Only uint32_t members
    // fit this type; the mask and the on/off fields are handled separately below the loop.
    uint32_t ModelWriterConfig::*field;
  };
  static const F fields[] = {
      {"vocab_size", &ModelWriterConfig::vocab_size},       {"token_count", &ModelWriterConfig::token_count},
      {"model_dim", &ModelWriterConfig::model_dim},         {"query_heads", &ModelWriterConfig::query_heads},
      {"kv_heads", &ModelWriterConfig::kv_heads},           {"layer_count", &ModelWriterConfig::layer_count},
      {"qk_head_dim", &ModelWriterConfig::qk_head_dim},     {"v_head_dim", &ModelWriterConfig::v_head_dim},
      {"context_length", &ModelWriterConfig::context_length}, {"ffn_dim", &ModelWriterConfig::ffn_dim},
      {"stream_count", &ModelWriterConfig::stream_count},   {"local_window", &ModelWriterConfig::local_window},
      {"conv_kernel", &ModelWriterConfig::conv_kernel},     {"cache_slot_cap", &ModelWriterConfig::cache_slot_cap},
      {"kv_code_bits", &ModelWriterConfig::kv_code_bits},   {"embedding_bits", &ModelWriterConfig::embedding_bits},
      {"qkv_bits", &ModelWriterConfig::qkv_bits},           {"gate_bits", &ModelWriterConfig::gate_bits},
      {"wo_bits", &ModelWriterConfig::wo_bits},             {"stream_bits", &ModelWriterConfig::stream_bits},
      {"memory_bits", &ModelWriterConfig::memory_bits},     {"head_bits", &ModelWriterConfig::head_bits},
      {"memory_layer_count", &ModelWriterConfig::memory_layer_count},
  };
  for (const F& f : fields) {
    if (name == f.name) {
      // Refuses the value instead of letting the cast drop its high bits: 4294967296 would
      // otherwise be stored as 0.
      if (v > 0xFFFFFFFFull) return false;
      c.*f.field = static_cast<uint32_t>(v);
      return true;
    }
  }
  if (name == "global_layer_mask") {
    // Assigned from the full v without the 32-bit limit that applies to the table fields.
    c.global_layer_mask = v;
    return true;
  }
  // The comma operator does the assignment first and then returns true, so the result reports that
  // the name was known, not the value stored. Any nonzero number switches the field on.
  if (name == "encoder_head") return c.encoder_head = v != 0, true;
  if (name == "verifier_head") return c.verifier_head = v != 0, true;
  if (name == "call_gate_head") return c.call_gate_head = v != 0, true;
  if (name == "heads_grouped") return c.heads_grouped = v != 0, true;
  return false;
}

// Replaces the whole of c, seed included, when the name is known, and leaves it alone otherwise.
// The four fixed names are tested first, so they win over a variant of the same name.
bool preset(const std::string& name, ModelWriterConfig& c) {
  if (name == "tiny") return c = tiny_config(), true;
  if (name == "minimal") return c = minimal_config(), true;
  if (name == "demo") return c = demo_config(), true;
  if (name == "bench") return c = bench_config(), true;
  for (const NamedWriterConfig& n : writer_variant_configs())
    if (n.name == name) return c = n.config, true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Without --preset, the tiny configuration is the base that --seed and --set modify.
  ModelWriterConfig c = tiny_config();
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Null on the last argument, so an option missing its value fails its test below and ends up
    // in the unknown option branch.
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--help" || a == "-h") {
      usage(argv[0]);
      return 0;
    } else if (a == "--list") {
      std::printf("minimal\ntiny\ndemo\nbench\n");
      for (const NamedWriterConfig& n : writer_variant_configs()) std::printf("%s\n", n.name.c_str());
      return 0;
    } else if (a == "--out" && next) {
      out = next;
      ++i;
    } else if (a == "--preset" && next) {
      // preset() overwrites everything, so the seed is carried across it and --seed works on
      // either side of --preset. Other fields are not kept: a --set has to follow --preset to take
      // effect.
      const uint64_t seed = c.seed;
      if (!preset(next, c)) {
        std::fprintf(stderr, "%s: unknown preset %s\n", argv[0], next);
        return 2;
      }
      c.seed = seed;
      ++i;
    } else if (a == "--seed" && next) {
      uint64_t v;
      if (!parse_u64(next, v)) {
        std::fprintf(stderr, "%s: bad seed %s\n", argv[0], next);
        return 2;
      }
      c.seed = v;
      ++i;
    } else if (a == "--set" && next) {
      const std::string kv = next;
      const size_t eq = kv.find('=');
      uint64_t v;
      // The order of the tests matters: eq must be valid before it is used as an offset, and v
      // must be parsed before set_field reads it. For "layer_count=4", eq is 11, the value text is
      // "4" and the name is the first 11 characters.
      if (eq == std::string::npos || !parse_u64(kv.c_str() + eq + 1, v) || !set_field(c, kv.substr(0, eq), v)) {
        std::fprintf(stderr, "%s: bad --set %s\n", argv[0], next);
        return 2;
      }
      ++i;
    } else {
      std::fprintf(stderr, "%s: unknown option %s\n", argv[0], a.c_str());
      usage(argv[0]);
      return 2;
    }
  }
  // Checked after the loop so that --out may appear anywhere among the options.
  if (out.empty()) {
    usage(argv[0]);
    return 2;
  }
  std::string error;
  // Exit status 1 means that writing failed, while 2 is kept for command-line mistakes, so scripts
  // can tell them apart.
  if (!write_model_file(c, out, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  return 0;
}
