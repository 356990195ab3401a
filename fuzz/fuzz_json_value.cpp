// The JSON parser and the compact writers: any bytes parse without a crash,
// within the nesting limit and the text's bounds, and whatever parses writes
// out as compact text that parses back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"

namespace {

std::string compact(const JsonValue& value) {
  std::string out;
  write_json(out, value);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  JsonCursor cursor{&text, 0, 0};
  const JsonValue first = parse_json_value(cursor);
  FUZZ_CHECK(cursor.position <= text.size());
  FUZZ_CHECK(cursor.depth == 0);
  if (first.kind == kJsonObject) (void)find_json_member(first, "name");

  const JsonValue whole = parse_json_text(text);
  if (whole.kind != kJsonInvalid) {
    const std::string written = compact(whole);
    const JsonValue again = parse_json_text(written);
    FUZZ_CHECK(again.kind == whole.kind);
    FUZZ_CHECK(compact(again) == written);
    // A copy and a move keep the tree; destroying leaves an empty value.
    JsonValue copy = whole;
    JsonValue moved;
    move_assign_json_value(moved, copy);
    FUZZ_CHECK(compact(moved) == written);
    destroy_json_value(moved);
    FUZZ_CHECK(moved.items.empty() && moved.members.empty());
  }

  // Every string literal of the text decodes, wherever it starts.
  for (size_t i = 0; i < text.size() && i < 4096; ++i)
    if (text[i] == '"') (void)decode_json_string(text, i);

  std::string escaped;
  write_json_string(escaped, text);
  const JsonValue decoded = parse_json_text(escaped);
  FUZZ_CHECK(decoded.kind == kJsonString && decoded.text == text);

  const std::string stripped = strip_json_blanks(text);
  FUZZ_CHECK(stripped.size() <= text.size());
  FUZZ_CHECK(squash_text(text).size() <= text.size());
  return 0;
}
