#include "schema/restore_names.h"

std::string lookup_given_key(const ToolRename& tool, const std::vector<std::string>& path,
                             const std::string& key) {
  for (const PropertyRename& r : tool.property_renames) {
    if (r.new_name == key && r.path == path) return r.given_name;
  }
  return key;
}

void restore_argument_keys(JsonValue& value, const ToolRename& tool,
                           const std::vector<std::string>& path) {
  if (value.kind == kJsonObject) {
    std::vector<std::string> inner = path;
    for (JsonMember& m : value.members) {
      // The recorded paths hold final names, so the path is extended by the
      // key as the decoder wrote it, before it is renamed.
      inner.push_back(m.key);
      m.key = lookup_given_key(tool, path, m.key);
      restore_argument_keys(m.value, tool, inner);
      inner.pop_back();
    }
  } else if (value.kind == kJsonArray) {
    for (JsonValue& item : value.items) restore_argument_keys(item, tool, path);
  }
}
