// Prints the next-token logits of the last position for a list of token ids:
// the top k ids with their values, and optionally every logit as raw
// little-endian floats into a file. This is how a person checks the engine
// against another implementation of the same model.
//
//   logits --model m.zelk --ids 1,5,9 [--top 10] [--threads 4] [--depth 0]
//          [--chunk 32] [--raw out.f32] [--no-dot | --portable]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "engine/forward.h"
#include "engine/kernels/cpu_features.h"
#include "engine/layers/kv_cache.h"
#include "engine/sequence_reset.h"

namespace {

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s --model FILE --ids ID,ID,... [--top K] [--threads N] [--depth D]\n"
               "          [--chunk C] [--raw FILE] [--no-dot | --portable]\n"
               "  --top K      ids with the highest logits to print (default 10)\n"
               "  --threads N  worker threads, the caller included (default: hardware, max 4)\n"
               "  --depth D    layers to run (default: all)\n"
               "  --chunk C    tokens per forward call (default: the engine's limit)\n"
               "  --raw FILE   also write every logit as little-endian float32\n"
               "  --no-dot     keep the 8-bit dot-product kernels off (widening multiplies)\n"
               "  --portable   keep every vector kernel off (the portable code)\n",
               argv0);
}

// Accepts a whole decimal number within [lo, hi] and leaves *out alone otherwise.
bool parse_int(const char* text, long lo, long hi, int32_t* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // The test on text[0] is needed because strtol stops at the terminator of an empty string, which
  // *end alone would take for a full parse. Trailing characters, as in "12x", leave *end non-zero.
  if (!text[0] || *end || v < lo || v > hi) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Splits at commas and appends to ids, so a repeated --ids option in main extends the list. Ids
// parsed before a bad item stay in the vector, but main exits in that case.
bool parse_ids(const char* text, std::vector<int32_t>* ids) {
  std::string s(text);
  size_t at = 0;
  // The comparison includes the end so that a trailing comma is refused: for "1,5," the last round
  // starts at 4, the length, and parse_int rejects the empty item.
  while (at <= s.size()) {
    const size_t comma = s.find(',', at);
    const std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    int32_t id = 0;
    if (!parse_int(item.c_str(), 0, 0x7fffffff, &id)) return false;
    ids->push_back(id);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !ids->empty();
}

}  // namespace

// Reads the options, loads the model, feeds the ids through in chunks and reports the logits that
// follow the last one. The exit status is 2 for a usage error, 1 when loading, running or writing
// fails, and 0 otherwise, --help included.
int main(int argc, char** argv) {
  const char* model_path = nullptr;
  const char* raw_path = nullptr;
  std::vector<int32_t> ids;
  // Zero for threads, depth and chunk means the option was not given. The first two go to
  // open_engine as they are; a zero chunk is replaced by the engine's own limit further down.
  int32_t top = 10, threads = 0, depth = 0, chunk = 0;
  bool use_dot = true, use_vector = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Null when the option is the last word. Options that take no value are matched before this is
    // tested, so they may stand at the end.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
      usage(argv[0]);
      return 0;
    } else if (!std::strcmp(a, "--no-dot")) {
      use_dot = false;
      continue;
    } else if (!std::strcmp(a, "--portable")) {
      // Both switches go off, because the dot-product kernels are chosen separately from the
      // vector ones.
      use_dot = use_vector = false;
      continue;
    } else if (!v) {
      ok = false;
    } else if (!std::strcmp(a, "--model")) {
      model_path = v;
    } else if (!std::strcmp(a, "--raw")) {
      raw_path = v;
    } else if (!std::strcmp(a, "--ids")) {
      ok = parse_ids(v, &ids);
    } else if (!std::strcmp(a, "--top")) {
      ok = parse_int(v, 0, 1 << 30, &top);
    } else if (!std::strcmp(a, "--threads")) {
      ok = parse_int(v, 0, 256, &threads);
    } else if (!std::strcmp(a, "--depth")) {
      ok = parse_int(v, 0, 1 << 20, &depth);
    } else if (!std::strcmp(a, "--chunk")) {
      ok = parse_int(v, 1, 1 << 20, &chunk);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: bad option %s\n", argv[0], a);
      usage(argv[0]);
      return 2;
    }
    // Steps over the value just used; the switches without a value skip this by their continue.
    ++i;
  }
  if (!model_path || ids.empty()) {
    usage(argv[0]);
    return 2;
  }

  // Both settings are made before the engine is opened, so loading and the forward passes run
  // under the same kernel choice. The dot-product flag goes on only if the processor reports the
  // instructions.
  set_cpu_feature_flag(use_dot && cpu_detect_int8_dot() ? 1 : 0);
  set_cpu_use_vector(use_vector);

  std::ifstream in(model_path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], model_path);
    return 1;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The vector is declared before engine and so outlives it.
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto engine = open_engine(image.data(), image.size(), threads, depth);
  if (!engine) {
    std::fprintf(stderr, "%s: cannot load model %s\n", argv[0], model_path);
    return 1;
  }
  EngineContext& e = *engine;
  const int32_t context = static_cast<int32_t>(e.config.context_length);
  // Compared in 64 bits, so a very long id list is not narrowed first. A list of exactly the
  // context length is accepted.
  if (static_cast<int64_t>(ids.size()) > context) {
    std::fprintf(stderr, "%s: %zu ids do not fit the context of %d\n", argv[0], ids.size(), context);
    return 1;
  }
  const uint32_t rows = config_logit_rows(e.config);
  // Ids are checked before any pass runs. parse_ids yields no negative id, so the unsigned cast
  // keeps the value.
  for (int32_t id : ids)
    if (static_cast<uint32_t>(id) >= rows) {
      std::fprintf(stderr, "%s: id %d is outside the %u logit rows\n", argv[0], id, rows);
      return 1;
    }
  if (!reset_sequence_state(e, context, 0)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], kKvMappingErrorText);
    return 1;
  }

  // Chunks larger than the engine's limit are split inside the pass anyway.
  const size_t step = chunk > 0 ? static_cast<size_t>(chunk) : static_cast<size_t>(forward_chunk_limit(e));
  std::vector<float> logits;
  // With 70 ids and a step of 32 the passes take 32, 32 and 6 ids.
  for (size_t at = 0; at < ids.size(); at += step) {
    const size_t take = std::min(step, ids.size() - at);
    // Must be read before the ids are appended: it is the position of this chunk's first token,
    // from which the forward pass starts.
    const int32_t first = static_cast<int32_t>(e.cached_ids.size());
    e.cached_ids.insert(e.cached_ids.end(), ids.begin() + at, ids.begin() + at + take);
    // The final chunk passes -1 and the earlier ones 0; the logits read below are those left by
    // the final pass.
    const bool last = at + take == ids.size();
    if (!forward_tokens_checked(e, first, nullptr, last ? -1 : 0, nullptr, &logits)) {
      std::fprintf(stderr, "%s: %s\n", argv[0], kKvMappingErrorText);
      return 1;
    }
  }

  std::vector<int32_t> order(logits.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  // Limits the request to the rows that exist. With --top 0 the list is left out and only the two
  // summary lines are printed.
  const size_t k = std::min(order.size(), static_cast<size_t>(top));
  // Only the first k places are put in order. Equal logits are ranked by the smaller id, which
  // keeps the output the same from run to run.
  std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int32_t a, int32_t b) {
    return logits[a] > logits[b] || (logits[a] == logits[b] && a < b);
  });
  std::printf("next-token logits after %zu token ids (position %zu): %zu rows, %zu layers, %d threads\n",
              ids.size(), ids.size() - 1, logits.size(), e.run_layers.size(), e.pool.thread_count);
  // Reads the settings back, so it names what was in force and not what was asked for on a
  // processor without the instructions.
  std::printf("kernels: %s\n", cpu_feature_flag() ? "8-bit dot-product instructions"
                                : cpu_use_vector() ? "widening multiplies (vector)"
                                                   : "portable code");
  if (k > 0) std::printf("the %zu highest:\n%8s  %s\n", k, "token id", "logit");
  // Nine significant digits are enough to recover a float32 exactly.
  for (size_t i = 0; i < k; ++i) std::printf("%8d  %.9g\n", order[i], static_cast<double>(logits[order[i]]));

  if (raw_path) {
    FILE* f = std::fopen(raw_path, "wb");
    bool ok = f != nullptr;
    for (float v : logits) {
      if (!ok) break;
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      // The bytes are taken by shifting, lowest first, so the file is little-endian whatever the
      // byte order of the host.
      const unsigned char le[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                   static_cast<unsigned char>(bits >> 16),
                                   static_cast<unsigned char>(bits >> 24)};
      ok = std::fwrite(le, 1, 4, f) == 4;
    }
    // Closing flushes buffered data, so a full disk may show up only here.
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], raw_path);
      return 1;
    }
  }
  return 0;
}
