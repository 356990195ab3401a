/*
 * Turns bare format words into MIME types by a lower-cased table lookup, walking into nested
 * arrays on the way.
 */
#include "repair/mime_types.h"

#include "repair/text_utils.h"
#include "repair/word_lists.h"

bool is_mime_param(const JsonMember& member, const std::string& description) {
  return to_lower_copy(member.key).find("mime") != std::string::npos ||
         to_lower_copy(description).find("mime") != std::string::npos;
}

void normalize_mime_values(JsonValue& value) {
  if (value.kind == kJsonString) {
    value.text = normalize_mime_type(value.text);
  } else if (value.kind == kJsonArray) {
    for (JsonValue& item : value.items) normalize_mime_values(item);
  }
}

std::string normalize_mime_type(const std::string& value) {
  const std::string t = to_lower_copy(trim_chars(value, " \t."));
  // A '/' marks text that is already a MIME type or a path, so a second pass over repaired values
  // changes nothing.
  if (t.empty() || t.find('/') != std::string::npos) return value;
  for (uint32_t i = 0; i < mime_extension_pairs.pair_count(); ++i) {
    WordPair pair = mime_extension_pairs.pair(i);
    if (t == pair.key) return pair.value;
  }
  // Hands back the caller's text with its own case and blanks, not the trimmed copy.
  return value;
}
