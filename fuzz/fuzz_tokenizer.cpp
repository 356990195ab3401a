// The tokenizer over any user text, with the vocabulary of a writer-made
// model (the seed image tiny.model, read at start-up): every id is inside
// the vocabulary, and the ids' texts give the text back, with the stored
// space character U+2581 read as a space, whether the special pieces are
// matched or not and with or without the dummy prefix. The text comes back
// only when every lead byte of a multi-byte character has its continuation
// bytes: the tokenizer takes a character's length from its lead byte alone,
// so a cut character swallows the next bytes, a space's U+2581 included.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "engine/model/vocabulary.h"
#include "fuzz/fuzz_input.h"

namespace {

std::vector<uint8_t> g_image;
std::unique_ptr<EngineContext> g_engine;

std::string with_spaces(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xe2\x96\x81") == 0) {
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Every lead byte 110xxxxx, 1110xxxx or 11110xxx is followed by its 1, 2 or
// 3 continuation bytes.
bool lead_bytes_complete(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t more = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
    for (size_t k = 1; k <= more; ++k)
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += more;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* path = VARNEL_FUZZ_CORPUS_DIR "/model_file/tiny.model";
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "fuzz_tokenizer: cannot read %s\n", path);
    std::abort();
  }
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) g_image.insert(g_image.end(), buffer, buffer + n);
  std::fclose(f);
  g_engine = open_engine(g_image.data(), g_image.size(), 1, 0);
  if (g_engine == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Vocabulary& vocab = g_engine->vocab;
  const std::string expected = with_spaces(text);
  const bool comes_back = lead_bytes_complete(text);
  for (int mode = 0; mode < 3; ++mode) {
    const bool add_prefix = mode == 2;
    const std::vector<int32_t> ids = encode_text(vocab, text, add_prefix, mode != 1);
    for (int32_t id : ids) FUZZ_CHECK(id >= 0 && id < vocabulary_size(vocab));
    const std::string back = join_piece_texts(vocab, ids);
    if (!comes_back) continue;
    if (add_prefix && vocab.add_dummy_prefix && !text.empty())
      FUZZ_CHECK(back == " " + expected);
    else
      FUZZ_CHECK(back == expected);
  }
  return 0;
}
