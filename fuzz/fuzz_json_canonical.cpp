// The canonical writer and the lenient scanners: any bytes are read within
// their bounds, and canonical text is a fixed point of the writer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "runtime/json/json_canonical.h"
#include "runtime/json/json_scan.h"
#include "runtime/json/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  uint64_t position = 0;
  std::string canonical;
  if (canonicalize_json_value(text, position, canonical)) {
    FUZZ_CHECK(position <= text.size());
    uint64_t again_position = 0;
    std::string again;
    FUZZ_CHECK(canonicalize_json_value(canonical, again_position, again));
    FUZZ_CHECK(again == canonical);
    FUZZ_CHECK(again_position == canonical.size());
  }

  ScanRange range{text.data(), text.data() + text.size()};
  (void)scan_json_value(range);
  FUZZ_CHECK(range.position >= text.data() && range.position <= text.data() + text.size());

  // Object scans and strict string literals from every opening byte.
  for (size_t i = 0; i < text.size() && i < 4096; ++i) {
    if (text[i] == '{') {
      ScanRange object{text.data() + i, text.data() + text.size()};
      (void)scan_json_object(object);
      FUZZ_CHECK(object.position <= text.data() + text.size());
    } else if (text[i] == '"') {
      uint64_t at = i;
      std::string out;
      if (parse_json_string_literal(text, at, out)) {
        FUZZ_CHECK(at > i && at <= text.size());
        std::string written;
        write_canonical_json_string(written, out);
        uint64_t back_at = 0;
        std::string back;
        FUZZ_CHECK(parse_json_string_literal(written, back_at, back) && back == out);
      } else {
        FUZZ_CHECK(at == i);
      }
    }
  }

  // The result stage's walk over values: each step moves forward or ends.
  JsonCursor walk{&text, 0, 0};
  for (int steps = 0; steps < 100000 && walk.position < text.size(); ++steps) {
    const uint64_t before = walk.position;
    if (!skip_json_value(walk)) break;
    FUZZ_CHECK(walk.position <= text.size());
    if (walk.position == before) ++walk.position;
  }
  JsonCursor reader{&text, 0, 0};
  std::string scratch;
  (void)read_json_string(reader, scratch);
  FUZZ_CHECK(reader.position <= text.size());

  // Number tokens on their own: the longest run of number bytes at the start.
  size_t token_end = 0;
  while (token_end < text.size() && token_end < 512 &&
         std::string("0123456789+-.eE").find(text[token_end]) != std::string::npos)
    ++token_end;
  if (token_end > 0) (void)canonical_json_number(text.substr(0, token_end));
  bool overflow = false;
  (void)read_decimal_prefix(text.substr(0, 512), overflow);
  return 0;
}
