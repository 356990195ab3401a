#include "repair/location_merge.h"

#include <algorithm>

#include "repair/byte_search.h"
#include "repair/place_values.h"
#include "repair/text_utils.h"

namespace {

// The single argument of a call ("name" a string, "arguments" an object
// with exactly one member), or null.
JsonMember* single_argument(JsonValue& call, const std::string*& name) {
  JsonMember* n = find_json_member(call, "name");
  JsonMember* a = find_json_member(call, "arguments");
  if (!n || !a || n->value.kind != kJsonString || a->value.kind != kJsonObject ||
      a->value.members.size() != 1)
    return nullptr;
  name = &n->value.text;
  return &a->value.members[0];
}

// Whether `second` continues the place of `first` in the utterance; when
// it does, the first call's value becomes the joined place.
bool merge_into(JsonValue& first, JsonValue& second, const std::string& utterance,
                const std::string& lower_utterance, const ToolIndex& index,
                const std::vector<CompiledTool>* compiled_tools) {
  const std::string* name_a = nullptr;
  const std::string* name_b = nullptr;
  JsonMember* a = single_argument(first, name_a);
  JsonMember* b = single_argument(second, name_b);
  if (!a || !b || *name_a != *name_b || a->key != b->key) return false;
  if (a->value.kind != kJsonString || b->value.kind != kJsonString) return false;
  const std::string& value_a = a->value.text;
  const std::string& value_b = b->value.text;
  const ParamInfo info = find_param_info(index, compiled_tools, *name_a, *a);
  if (!is_location_like_key(*a, info.description, tool_context_text(index, *name_a))) return false;
  if (value_a.empty() || value_b.empty()) return false;

  const uint64_t h = find_bytes(lower_utterance, to_lower_copy(value_a));
  const uint64_t g = find_bytes(lower_utterance, to_lower_copy(value_b));
  if (h == kBytesNotFound || g == kBytesNotFound || h >= g) return false;
  const uint64_t after_a = h + value_a.size();
  // When the second half starts inside the first, the gap is all that
  // follows the first.
  const std::string gap =
      g >= after_a ? utterance.substr(after_a, g - after_a) : utterance.substr(after_a);
  if (gap.size() >= 25) return false;
  for (const Token& t : tokenize_with_offsets(gap))
    if (!is_place_stopword(to_lower_copy(t.text))) return false;

  // The joined place runs to the end of the second half, and never stops
  // short of the end of the first ("New York City" with "York").
  const uint64_t end = std::max(g + value_b.size(), after_a);
  a->value.text = clean_location_value(utterance.substr(h, end - h));
  return true;
}

}  // namespace

bool is_place_stopword(const std::string& word) {
  return word_in_set(word, {"a", "an", "and", "at", "by", "in", "is", "located", "near", "of", "on",
                            "s", "that", "the", "to", "which"});
}

void merge_split_location_calls(JsonValue& calls, const RepairContext& context,
                                const ToolIndex& index,
                                const std::vector<CompiledTool>* compiled_tools) {
  const std::string lower_utterance = to_lower_copy(context.utterance);
  std::vector<JsonValue> kept;
  kept.reserve(calls.items.size());
  for (JsonValue& call : calls.items) {
    if (!kept.empty() &&
        merge_into(kept.back(), call, context.utterance, lower_utterance, index, compiled_tools))
      continue;
    kept.push_back(std::move(call));
  }
  calls.items = std::move(kept);
}
