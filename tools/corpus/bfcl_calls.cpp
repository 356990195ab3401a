/*
 * Turns one question's ground truth, where each argument lists its allowed values, into a single
 * compact JSON call list. ground_truth_call_list looks tools and arguments up under the caller's
 * names, lets choose_value pick a value, has misfit check that value against the declared schema,
 * and writes the result under the renamed keys. choose_value and resolve_nested call each other,
 * so choices inside objects are settled the same way. One call that cannot be written rejects the
 * whole question: the text comes back empty and the reason is in skip_reason.
 */
#include "tools/corpus/bfcl_calls.h"

#include <cstdlib>
#include <fstream>

namespace {

// This text is also the equality test for enum members in misfit, so two values match only when
// write_json spells them alike.
std::string compact(const JsonValue& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// Accepts an optional minus and then at least one digit: "-12" passes, while "", "-", "1.0" and
// "1e3" fail.
bool is_integer_text(const std::string& t) {
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  if (i >= t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// Whether a value fits a declared property schema, judged from the caller's
// JSON alone; returns the reason when it does not.
std::string misfit(const JsonValue& schema, const JsonValue& value) {
  const JsonMember* type = find_json_member(schema, "type");
  std::string t = type && type->value.kind == kJsonString ? type->value.text : "";
  // A schema with no type, or a type name not listed here, leaves this true, so only the enum,
  // range and item tests below can reject the value.
  bool ok = true;
  if (t == "integer") ok = value.kind == kJsonNumber && is_integer_text(value.text);
  else if (t == "number" || t == "float") ok = value.kind == kJsonNumber;
  else if (t == "string") ok = value.kind == kJsonString;
  else if (t == "boolean") ok = value.kind == kJsonBool;
  else if (t == "array" || t == "tuple") ok = value.kind == kJsonArray;
  else if (t == "dict" || t == "object") ok = value.kind == kJsonObject;
  if (!ok) return "value is not of type " + t;
  const JsonMember* en = find_json_member(schema, "enum");
  if (en && en->value.kind == kJsonArray) {
    bool found = false;
    for (const JsonValue& e : en->value.items) {
      if (compact(e) == compact(value)) found = true;
    }
    if (!found) return "value outside the enum";
  }
  const JsonMember* lo = find_json_member(schema, "minimum");
  const JsonMember* hi = find_json_member(schema, "maximum");
  if (value.kind == kJsonNumber) {
    double v = std::strtod(value.text.c_str(), nullptr);
    // Both bounds are inclusive: with a minimum of 1, the value 1 passes and 0 is refused. A bound
    // that is not a JSON number is ignored.
    if (lo && lo->value.kind == kJsonNumber && v < std::strtod(lo->value.text.c_str(), nullptr)) return "below its minimum";
    if (hi && hi->value.kind == kJsonNumber && v > std::strtod(hi->value.text.c_str(), nullptr)) return "above its maximum";
  }
  if (value.kind == kJsonArray) {
    const JsonMember* items = find_json_member(schema, "items");
    if (items && items->value.kind == kJsonObject) {
      for (const JsonValue& item : value.items) {
        // Items are checked recursively and the first bad one ends the search. Each array level
        // adds a prefix, so a wrong inner element reads "item: item: value is not of type
        // integer".
        std::string why = misfit(items->value, item);
        if (!why.empty()) return "item: " + why;
      }
    }
  }
  return "";
}

// The ground truth lists the allowed values of each argument, and does the
// same for the members of an object value: the first allowed value that is
// not the empty text ("left out") is taken, recursively. Null when none.
bool choose_value(const JsonValue& allowed, JsonValue& out);

// Inside an object, an array member is a list of alternatives; an array met anywhere else is a
// literal list whose items are all kept. So {"a": ["", 5], "b": [""]} becomes {"a": 5}, while the
// literal [1, 2] stays as it is.
bool resolve_nested(const JsonValue& v, JsonValue& out) {
  if (v.kind == kJsonObject) {
    out.kind = kJsonObject;
    out.members.clear();
    for (const JsonMember& m : v.members) {
      JsonMember c;
      c.key = m.key;
      if (m.value.kind == kJsonArray) {
        // A member with no usable alternative is dropped, and the rest of the object is still
        // built.
        if (!choose_value(m.value, c.value)) continue;
      } else if (!resolve_nested(m.value, c.value)) {
        continue;
      }
      out.members.push_back(c);
    }
    return true;
  }
  if (v.kind == kJsonArray) {
    out.kind = kJsonArray;
    out.items.clear();
    for (const JsonValue& item : v.items) {
      JsonValue c;
      if (!resolve_nested(item, c)) return false;
      out.items.push_back(c);
    }
    return true;
  }
  out = v;
  return true;
}

bool choose_value(const JsonValue& allowed, JsonValue& out) {
  for (const JsonValue& v : allowed.items) {
    // Only the empty string means "left out"; null, false, 0 and an empty array are real choices.
    if (v.kind == kJsonString && v.text.empty()) continue;
    return resolve_nested(v, out);
  }
  return false;
}

// The normalised name of one of the tool's direct properties.
std::string property_name(const ToolRename* rename, const std::string& given) {
  std::string name = given;
  if (rename) {
    for (const PropertyRename& p : rename->property_renames) {
      // An entry with a non-empty path belongs to a nested property and is passed over, even when
      // its given name is the same.
      if (p.path.empty() && p.given_name == given) name = p.new_name;
    }
  }
  return name;
}

}  // namespace

std::vector<std::string> read_corpus_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string ground_truth_call_list(const JsonValue& functions, const JsonValue& truth,
                                   const std::vector<ToolRename>& renames,
                                   std::string& skip_reason, std::vector<JsonValue>* allowed) {
  skip_reason.clear();
  // On failure this may already hold entries for the calls handled so far, so it is meaningful
  // only when the returned text is not empty.
  if (allowed) allowed->clear();
  std::string list = "[";
  for (const JsonValue& call : truth.items) {
    if (call.kind != kJsonObject || call.members.size() != 1 || call.members[0].value.kind != kJsonObject) {
      skip_reason = "malformed ground truth";
      return "";
    }
    const std::string& given = call.members[0].key;
    const JsonValue* function = nullptr;
    for (const JsonValue& f : functions.items) {
      const JsonMember* name = find_json_member(f, "name");
      // The search does not stop at a match, so the last declaration of a repeated tool name is
      // used.
      if (name && name->value.text == given) function = &f;
    }
    if (!function) {
      skip_reason = "tool not declared";
      return "";
    }
    const ToolRename* rename = nullptr;
    for (const ToolRename& r : renames) {
      if (r.given_name == given) rename = &r;
    }
    const JsonMember* params = find_json_member(*function, "parameters");
    const JsonMember* props = params ? find_json_member(params->value, "properties") : nullptr;
    const JsonMember* required = params ? find_json_member(params->value, "required") : nullptr;
    JsonValue args, allowed_values;
    args.kind = kJsonObject;
    allowed_values.kind = kJsonObject;
    for (const JsonMember& arg : call.members[0].value.members) {
      const std::string new_key = property_name(rename, arg.key);
      // Recorded before a value is chosen, so an argument that ends up left out of the call still
      // appears here. Only the outer key is renamed; the alternatives are stored as given.
      if (arg.value.kind == kJsonArray) allowed_values.members.push_back(JsonMember{new_key, arg.value});
      JsonValue value;
      if (arg.value.kind != kJsonArray || !choose_value(arg.value, value)) continue;  // left out
      // The schemas still carry the caller's names, so the lookup needs arg.key; new_key would
      // miss every renamed property.
      const JsonMember* schema = props ? find_json_member(props->value, arg.key) : nullptr;
      if (!schema || schema->value.kind != kJsonObject) {
        skip_reason = "argument not declared";
        return "";
      }
      std::string why = misfit(schema->value, value);
      if (!why.empty()) {
        skip_reason = why;
        return "";
      }
      JsonMember m;
      m.key = new_key;
      m.value = value;
      args.members.push_back(m);
    }
    if (required && required->value.kind == kJsonArray) {
      for (const JsonValue& r : required->value.items) {
        bool present = false;
        for (const JsonMember& arg : call.members[0].value.members) {
          if (arg.key == r.text) {
            for (const JsonValue& v : arg.value.items) {
              // One alternative other than the empty string is enough, the same condition under
              // which choose_value finds a value. A required argument that counts as present has
              // therefore been written to args.
              if (!(v.kind == kJsonString && v.text.empty())) present = true;
            }
          }
        }
        if (!present) {
          skip_reason = "required argument left out";
          return "";
        }
      }
    }
    // Appended only after the call has passed its checks, so entry i lines up with call i of the
    // list.
    if (allowed) allowed->push_back(std::move(allowed_values));
    // The list starts as "[", so a length above 1 means a call is already there. An empty ground
    // truth gives "[]", which differs from the empty text of a failure.
    if (list.size() > 1) list += ",";
    JsonValue name;
    name.kind = kJsonString;
    name.text = rename ? rename->name : given;
    list += "{\"name\":" + compact(name) + ",\"arguments\":" + compact(args) + "}";
  }
  return list + "]";
}
