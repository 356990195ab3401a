/*
 * Rewrites a JSON list of tool declarations so that tool and property names are in snake_case, and
 * records each new name beside the given one. The text is parsed, a tool object is chosen per
 * element, and tool names are settled across the whole list before any object is changed. Each
 * tool's parameters then go through the schema normaliser with a name index that keeps new names
 * unique within a path. One byte budget for rename records runs through all tools. If the input
 * has an unexpected shape or the budget runs out, the original text is returned whole, never a
 * partial rewrite.
 */
#include "schema/normalize_tools.h"

#include <algorithm>
#include <map>

#include "runtime/json/json_value.h"
#include "schema/schema_normalize.h"

namespace {

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_upper(c) || is_lower(c) || is_digit(c); }
char lower(unsigned char c) { return is_upper(c) ? char(c - 'A' + 'a') : char(c); }

// A path and a name as one map key; every part is length-prefixed so that
// names holding any byte (NUL included) cannot run together.
std::string index_key(const std::vector<std::string>& path, const std::string& name) {
  // The path a, bc with the name x gives 1:a2:bc|x. The name comes last and so needs no length.
  std::string key;
  for (const std::string& part : path) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  key += '|';
  key += name;
  return key;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Splits before a capital that follows a lower-case letter or digit, and before the last capital
// of a run when a lower-case letter comes next: HTTPServer2Go becomes http_server2_go. A name with
// any non-ASCII byte is returned as given.
std::string to_snake_case(const std::string& name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return name;
  }
  std::string out;
  bool separator = false;
  for (size_t i = 0; i < name.size(); i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (i == 0) {
      if (is_alnum(c)) out += lower(c);
      continue;
    }
    if (!is_alnum(c)) {
      // A run of other characters is remembered as one pending separator, written when the next
      // letter or digit arrives: a--b becomes a_b. Leading ones leave no trace because the output
      // is still empty.
      if (!out.empty()) separator = true;
      continue;
    }
    unsigned char p = static_cast<unsigned char>(name[i - 1]);
    bool ends_in_underscore = !out.empty() && out.back() == '_';
    if (separator) {
      if (!ends_in_underscore) out += '_';
    } else if (is_upper(c)) {
      unsigned char after = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
      bool split = (!out.empty() && (is_lower(p) || is_digit(p))) ||
                   (is_upper(p) && is_lower(after));
      if (split && !ends_in_underscore) out += '_';
    }
    out += lower(c);
    separator = false;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // A name with no ASCII letter or digit would come out empty, so it keeps its given form.
  return out.empty() ? name : out;
}

bool property_name_taken(const ToolRename& tool, const std::vector<std::string>& path,
                         const std::string& given_name, const std::string& candidate) {
  for (const PropertyRename& r : tool.property_renames) {
    // The same given name holding the candidate is no clash, since that is the same property met
    // again.
    if (r.path == path && r.new_name == candidate && r.given_name != given_name) return true;
  }
  return false;
}

PropertyNameIndex index_property_renames(const ToolRename& tool) {
  PropertyNameIndex index;
  for (const PropertyRename& r : tool.property_renames) {
    // emplace keeps the first entry for a key, so the earliest record wins if two share one.
    index.new_by_given.emplace(index_key(r.path, r.given_name), r.new_name);
    index.given_by_new.emplace(index_key(r.path, r.new_name), r.given_name);
  }
  return index;
}

std::string unique_property_name(ToolRename& tool, const std::vector<std::string>& path,
                                 const std::string& given_name) {
  // The index is rebuilt from the tool's records on each call and then dropped, so the cost grows
  // with the number of renames; the form that takes an index avoids this.
  PropertyNameIndex index = index_property_renames(tool);
  return unique_property_name(tool, index, path, given_name);
}

bool charge_rename_bytes(PropertyNameIndex& index, uint64_t bytes) {
  // Exhaustion is permanent: after one refused charge even a charge of 0 bytes fails, so a caller
  // may test the flag once at the end.
  if (index.exhausted || bytes > index.byte_budget) {
    index.byte_budget = 0;
    index.exhausted = true;
    return false;
  }
  index.byte_budget -= bytes;
  return true;
}

std::string unique_property_name(ToolRename& tool, PropertyNameIndex& index,
                                 const std::vector<std::string>& path,
                                 const std::string& given_name) {
  if (index.exhausted) return given_name;
  auto known = index.new_by_given.find(index_key(path, given_name));
  // A property met again on the same path gets its earlier name, with no new record and no charge.
  if (known != index.new_by_given.end()) return known->second;
  const std::string snake = to_snake_case(given_name);
  // Number 1 stands for the plain snake_case name, then "__2", "__3", ...
  uint64_t& next = index.next_number[index_key(path, snake)];
  // A new map entry is 0, which means start with the plain name. If userId took user_id first, the
  // stored number is 2, and user_id on the same path goes straight to user_id__2 instead of trying
  // every earlier number.
  uint64_t n = next < 2 ? 1 : next;
  std::string candidate = n == 1 ? snake : snake + "__" + std::to_string(n);
  for (;;) {
    auto holder = index.given_by_new.find(index_key(path, candidate));
    // The lookup is still needed, as an index rebuilt from records knows the names in use but no
    // next numbers.
    if (holder == index.given_by_new.end() || holder->second == given_name) break;
    n = n == 1 ? 2 : n + 1;
    candidate = snake + "__" + std::to_string(n);
  }
  next = n + 1;
  // The record and the three index keys each hold the path and a name.
  uint64_t path_bytes = 0;
  // The charge is an estimate made before anything is stored. For the path a, userId and user_id
  // it is 4 * 17 + 3 * 13 + 64 = 171 bytes. If it is refused, neither the index maps nor the
  // tool's records gain an entry.
  for (const std::string& part : path) path_bytes += part.size() + 16;
  if (!charge_rename_bytes(index, 4 * path_bytes + 3 * (given_name.size() + candidate.size()) + 64)) {
    return given_name;
  }
  index.new_by_given.emplace(index_key(path, given_name), candidate);
  index.given_by_new.emplace(index_key(path, candidate), given_name);
  tool.property_renames.push_back(PropertyRename{path, candidate, given_name});
  return candidate;
}

void remove_trigger_members(JsonValue& object) {
  auto& m = object.members;
  m.erase(std::remove_if(m.begin(), m.end(),
                         [](const JsonMember& member) { return member.key == "triggers"; }),
          m.end());
}

NormalizedTools normalize_tools_json(const std::string& text) {
  NormalizedTools unchanged;
  unchanged.text = text;

  JsonCursor cursor;
  cursor.text = &text;
  JsonValue list = parse_json_value(cursor);
  uint64_t pos = cursor.position;
  while (pos < text.size() && is_blank(text[pos])) pos++;
  // Only blanks may follow the list; any other trailing text means the input is left alone.
  if (pos != text.size() || list.kind != kJsonArray) return unchanged;

  // Choose each element's tool object: the element itself, or its
  // "function" object when the element is only a wrapper around it.
  struct Tool {
    // Points into `list`, whose items must therefore not be added, removed or moved until the
    // output is built.
    JsonValue* object = nullptr;
    std::string given;
    std::string snake;
    std::string final_name;
  };
  std::vector<Tool> tools;
  tools.reserve(list.items.size());
  for (JsonValue& element : list.items) {
    if (element.kind != kJsonObject) return unchanged;
    JsonMember* function = find_json_member(element, "function");
    const JsonMember* name = find_json_member(element, "name");
    const JsonMember* type = find_json_member(element, "type");
    JsonValue* object = &element;
    // An element without a string name of its own is taken as a wrapper if it has a "function"
    // object. One that has such a name counts as a wrapper only when its type is "function".
    if (function != nullptr && function->value.kind == kJsonObject &&
        (name == nullptr || name->value.kind != kJsonString ||
         (type != nullptr && type->value.kind == kJsonString && type->value.text == "function"))) {
      object = &function->value;
    }
    const JsonMember* tool_name = find_json_member(*object, "name");
    if (tool_name == nullptr || tool_name->value.kind != kJsonString || tool_name->value.text.empty()) {
      return unchanged;
    }
    tools.push_back(Tool{object, tool_name->value.text, to_snake_case(tool_name->value.text), ""});
  }

  // Tools whose snake_case names collide are all numbered, by the byte
  // order of their given names.
  std::map<std::string, std::vector<std::string>> given_by_snake;
  for (const Tool& t : tools) given_by_snake[t.snake].push_back(t.given);
  for (auto& entry : given_by_snake) {
    std::vector<std::string>& names = entry.second;
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
    // Repeats of one given name are merged, so two tools both given as getTime do not count as a
    // collision and share get_time.
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  for (Tool& t : tools) {
    const std::vector<std::string>& names = given_by_snake[t.snake];
    t.final_name = t.snake;
    if (names.size() > 1) {
      // The number is the 1-based place among the sorted given names, so it does not depend on the
      // order of the list. For getTime and get_time, 'T' sorts before '_', giving get_time__1 and
      // get_time__2.
      size_t position = size_t(std::lower_bound(names.begin(), names.end(), t.given) - names.begin());
      t.final_name += "__" + std::to_string(position + 1);
    }
  }

  NormalizedTools result;
  result.renames.reserve(tools.size());
  uint64_t byte_budget = kRenameByteBudget;
  for (Tool& t : tools) {
    ToolRename rename;
    rename.name = t.final_name;
    rename.given_name = t.given;
    // The lookup cannot fail here, because the first pass returned early for any tool without a
    // string name.
    find_json_member(*t.object, "name")->value.text = t.final_name;
    JsonMember* parameters = find_json_member(*t.object, "parameters");
    if (parameters != nullptr) {
      PropertyNameIndex index;
      // Each tool has its own index, but what is left of the budget is handed on, so the limit
      // holds for the list as a whole.
      index.byte_budget = byte_budget;
      normalize_schema(parameters->value, rename, index, {}, true);
      if (index.exhausted) return unchanged;
      byte_budget = index.byte_budget;
    }
    // Comes after the parameters are done, since erasing shifts the members and would leave
    // `parameters` pointing at the wrong one.
    remove_trigger_members(*t.object);
    result.renames.push_back(std::move(rename));
  }

  JsonValue out;
  out.kind = kJsonArray;
  out.items.reserve(tools.size());
  // Only the chosen object is moved out, so a wrapper around it disappears and the result is a
  // flat array in input order, matching `renames` index by index.
  for (Tool& t : tools) out.items.push_back(std::move(*t.object));
  write_json(result.text, out);
  return result;
}
