// The model-file reader and loader, through varnel_load as a host calls it:
// any image is refused cleanly or loaded; a loaded model then tokenises a
// text and sets up an empty session, whose prefill runs the forward pass
// over whatever shapes the image declared. Seeds are images written by the
// project's model writer (fuzz/README.md).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "engine/model/model_file.h"
#include "engine/model/vocabulary.h"
#include "fuzz/fuzz_input.h"
#include "runtime/varnel.h"
#include "runtime/globals.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One thread: a pool per image would spend the run starting threads.
  g_runtime.thread_count = 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The header reader on its own, over the bytes exactly as given.
  ModelFile model;
  (void)parse_model_header(model, data, size);

  const int32_t loaded = varnel_load(size == 0 ? nullptr : data, size);
  if (loaded != 0) {
    FUZZ_CHECK(loaded == -1);
    FUZZ_CHECK(!g_runtime.last_error.empty());
    if (size > 11) FUZZ_CHECK(g_runtime.engine == nullptr);
    return 0;
  }
  FUZZ_CHECK(g_runtime.engine != nullptr);
  const Vocabulary& vocab = g_runtime.engine->vocab;
  const std::vector<int32_t> ids =
      encode_text(vocab, "Turn on the lights\xe2\x96\x81 in the k\xc3\xbc" "che \xff", true);
  for (int32_t id : ids) {
    FUZZ_CHECK(id >= 0 && id < vocabulary_size(vocab));
    (void)piece_text(vocab, id);
  }
  const int32_t prefix = varnel_init("", "", nullptr);
  FUZZ_CHECK(prefix > 0 || (prefix == -1 && !g_runtime.last_error.empty()));
  return 0;
}
