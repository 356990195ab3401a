// Random tool schemas for the acceptor tests: a generator of schema
// descriptions (types, bounds, lengths, patterns, enums, description enums,
// alternatives, type lists, arrays, nested objects, grounded properties) and
// their tools JSON, as a caller would write it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "runtime/json/json_value.h"

namespace schema_gen {

using Rng = std::mt19937;

// n must be above zero, since it is the divisor. The result lies in 0 .. n - 1, and each call
// takes one draw, so adding, removing or reordering calls changes every later choice made from the
// same seed.
inline int pick(Rng& rng, int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }
inline bool chance(Rng& rng, int percent) { return pick(rng, 100) < percent; }

// kNumber to kNull have a name for the "type" keyword. The others are written in their own ways:
// kAny as no keyword at all, kEnum, kAnyOf and kTypeList as lists.
enum GenKind { kAny, kNumber, kInteger, kBoolean, kString, kArray, kObject, kNull, kEnum, kAnyOf, kTypeList };

// String patterns the generator uses; the property test checks each by
// hand. The unanchored ones can still be met by appending bytes; the
// anchored one only because the acceptor refuses a first byte that rules
// it out.
inline const char* const kPatterns[] = {"x", "[0-9]", "a$", "(b|c)", "^(ab|c)"};

// One schema as a tree held by value, so copying a Gen copies everything below it. The generator
// functions fill it and write_schema turns it into JSON; a field left at its default writes no
// keyword.
struct Gen {
  GenKind kind = kAny;
  bool has_min = false, has_max = false, excl_min = false, excl_max = false;
  // The bounds count only with their has_ flag, as 0 is a valid bound; a multiple of 0 means there
  // is none.
  double min = 0, max = 0, multiple = 0;
  // The figures exactly as they go into the JSON; the doubles above hold the same values for
  // comparing.
  std::string min_text, max_text, multiple_text;
  // -1 means absent, so a length of 0 is still a real limit; pattern is an index into kPatterns.
  int min_len = -1, max_len = -1, pattern = -1;
  // The numbers are JSON text, spliced in unquoted, so "1.50" keeps its trailing zero.
  std::vector<std::string> enum_strings, enum_numbers;
  bool allow_true = false, allow_false = false, allow_null = false;
  bool description_enum = false;  // enum_strings come from the description
  std::vector<std::pair<std::string, Gen>> props;
  std::vector<std::string> required;
  bool properties_keyword = false;
  bool grounded = false;
  std::vector<Gen> items;  // none or one
  int min_items = -1, max_items = -1;
  bool unique = false;
  std::vector<Gen> alts;          // anyOf
  std::vector<GenKind> types;     // type list
};

inline const char* kind_name(GenKind k) {
  switch (k) {
    case kNumber: return "number";
    case kInteger: return "integer";
    case kBoolean: return "boolean";
    case kString: return "string";
    case kArray: return "array";
    case kObject: return "object";
    case kNull: return "null";
    default: return "";
  }
}

inline void add_string_constraints(Rng& rng, Gen& g) {
  if (chance(rng, 35)) g.max_len = pick(rng, 6);
  if (chance(rng, 25)) g.min_len = pick(rng, 3);
  // Without the test for a maximum, an absent one (-1) would wipe out the minimum. A minimum of 2
  // with a maximum of 1 becomes 1.
  if (g.max_len >= 0 && g.min_len > g.max_len) g.min_len = g.max_len;
  if (chance(rng, 25)) g.pattern = pick(rng, 5);
  // Every pattern needs at least one character and can be met with exactly one ("c" for the
  // anchored one), so a maximum of 0 is raised to 1 to keep the string possible.
  if (g.pattern >= 0 && g.max_len >= 0 && g.max_len < 1) g.max_len = 1;
}

inline void add_number_constraints(Rng& rng, Gen& g, bool integer) {
  if (chance(rng, 50)) {
    int lo = pick(rng, 41) - 20;
    g.has_min = true;
    g.min = lo;
    g.min_text = std::to_string(lo);
    g.excl_min = chance(rng, 20);
  }
  if (chance(rng, 50)) {
    // The upper bound is at least 2 above the lower, so an integer remains between them even when
    // both are exclusive: 5 and 7 leave 6. With no lower bound it falls in -18 .. 41.
    int hi = (g.has_min ? static_cast<int>(g.min) : -20) + 2 + pick(rng, 60);
    g.has_max = true;
    g.max = hi;
    g.max_text = std::to_string(hi);
    g.excl_max = chance(rng, 20);
  }
  if (chance(rng, 20)) {
    const char* steps[] = {"2", "0.5", "0.25", "3"};
    // Integers get only whole steps: pick(rng, 1) is 0, which selects "2", and the next line
    // switches half of them to "3". Other numbers choose among all four.
    int i = pick(rng, integer ? 1 : 4);
    if (integer && chance(rng, 50)) i = 3;
    g.multiple_text = steps[i];
    g.multiple = std::strtod(steps[i], nullptr);
  }
}

// Declared ahead because gen_object and gen_schema call each other. The default argument stands
// here and may not be repeated at the definition.
inline Gen gen_schema(Rng& rng, int depth, bool allow_container = true);

// The thresholds on r are cumulative, so a kind's share is the gap to the threshold before it:
// strings 25 in 100, integers 15, numbers 10, and 8 for the unconstrained rest. Moving one
// threshold changes two shares.
inline Gen gen_scalar(Rng& rng) {
  Gen g;
  int r = pick(rng, 100);
  if (r < 25) {
    g.kind = kString;
    add_string_constraints(rng, g);
  } else if (r < 40) {
    g.kind = kInteger;
    add_number_constraints(rng, g, true);
  } else if (r < 50) {
    g.kind = kNumber;
    add_number_constraints(rng, g, false);
  } else if (r < 57) {
    g.kind = kBoolean;
  } else if (r < 60) {
    g.kind = kNull;
  } else if (r < 75) {
    g.kind = kEnum;
    // Chosen to be awkward: "re" is a prefix of "red", so the text may end or go on after it, and
    // the others bring an escaped quote, multi-byte characters and a blank.
    const char* strs[] = {"red", "re", "green", "a\"b", "\xc3\xa9t\xc3\xa9", "x y"};
    const char* nums[] = {"1", "1.50", "-2", "10", "0"};
    for (const char* s : strs) {
      if (chance(rng, 40)) g.enum_strings.push_back(s);
    }
    for (const char* n : nums) {
      if (chance(rng, 30)) g.enum_numbers.push_back(n);
    }
    g.allow_true = chance(rng, 20);
    g.allow_null = chance(rng, 15);
    // An enum with no values would accept nothing, so one string stands in when every draw fails.
    if (g.enum_strings.empty() && g.enum_numbers.empty() && !g.allow_true && !g.allow_null) {
      g.enum_strings.push_back("on");
    }
  } else if (r < 82) {
    g.kind = kString;
    // The kind stays kString, so the schema says only "string" and the choices appear in the
    // description alone. The list is topped up to two entries: none drawn gives "up" and "down".
    g.description_enum = true;
    const char* words[] = {"fast", "slow", "f", "auto"};
    for (const char* w : words) {
      if (chance(rng, 60)) g.enum_strings.push_back(w);
    }
    while (g.enum_strings.size() < 2) g.enum_strings.push_back(g.enum_strings.empty() ? "up" : "down");
  } else if (r < 92) {
    g.kind = kTypeList;
    GenKind pool[] = {kString, kInteger, kNumber, kBoolean, kNull};
    for (GenKind k : pool) {
      if (chance(rng, 45)) g.types.push_back(k);
    }
    while (g.types.size() < 2) g.types.push_back(g.types.empty() ? kString : kNull);
    // These limits are drawn whatever types the list holds; maxLength bears only on strings and
    // maximum only on numbers.
    if (chance(rng, 40)) g.max_len = pick(rng, 4);
    if (chance(rng, 40)) {
      g.has_max = true;
      g.max = pick(rng, 30);
      // Converted to int first, because std::to_string on a double would write 7 as "7.000000".
      g.max_text = std::to_string(static_cast<int>(g.max));
    }
  } else {
    g.kind = kAny;
  }
  return g;
}

inline Gen gen_object(Rng& rng, int depth, bool root) {
  Gen g;
  g.kind = kObject;
  g.properties_keyword = true;
  const char* names[] = {"a", "ab", "b", "id", "user_id", "level", "mode", "p_q", "x1", "\xc3\xa9"};
  int n = pick(rng, root ? 5 : 4);
  // Shuffling the indices and taking the first n gives distinct property names in random order.
  // The 10 here and in the loop must match the number of names.
  std::vector<int> order(10);
  for (int i = 0; i < 10; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (int i = 0; i < n; ++i) {
    std::string name = names[order[static_cast<size_t>(i)]];
    Gen p = gen_schema(rng, depth + 1);
    p.grounded = chance(rng, 10);
    g.props.emplace_back(name, p);
    if (chance(rng, 40)) g.required.push_back(name);
  }
  return g;
}

// One draw picks the shape: 15 in 100 objects, 15 arrays, 8 alternatives, otherwise a scalar. From
// depth 3 on only scalars remain, which ends the recursion. With allow_container false, draws
// below 30 fall through to the alternatives, which then take 38 in 100.
inline Gen gen_schema(Rng& rng, int depth, bool allow_container) {
  int r = pick(rng, 100);
  if (allow_container && depth < 3 && r < 15) return gen_object(rng, depth, false);
  if (allow_container && depth < 3 && r < 30) {
    Gen g;
    g.kind = kArray;
    if (chance(rng, 75)) g.items.push_back(gen_schema(rng, depth + 1));
    if (chance(rng, 30)) g.min_items = pick(rng, 3);
    // Counted up from the minimum, with an absent one taken as 0, so the maximum is never below
    // it: a minimum of 2 and a draw of 1 give 3.
    if (chance(rng, 30)) g.max_items = (g.min_items > 0 ? g.min_items : 0) + pick(rng, 3);
    if (chance(rng, 20)) {
      // Unique items are compared by their text: keep them to integers,
      // whose text the parser keeps as written.
      g.unique = true;
      // write_schema writes only items[0], so an item schema drawn earlier has to go before the
      // integer one is added.
      g.items.clear();
      Gen item;
      item.kind = kInteger;
      g.items.push_back(item);
    }
    return g;
  }
  if (depth < 3 && r < 38) {
    // Alternatives: at most one container among them, so that readings do
    // not multiply past the path limit.
    Gen g;
    g.kind = kAnyOf;
    int n = 2 + pick(rng, 2);
    bool container = false;
    for (int i = 0; i < n; ++i) {
      if (!container && allow_container && chance(rng, 30)) {
        container = true;
        g.alts.push_back(chance(rng, 50) ? gen_object(rng, depth + 1, false) : [&] {
          Gen a;
          a.kind = kArray;
          a.items.push_back(gen_scalar(rng));
          if (chance(rng, 40)) a.max_items = pick(rng, 3);
          return a;
        }());
      } else {
        Gen a = gen_scalar(rng);
        // An alternative without constraints would accept any value and make the others pointless.
        // Only the kind changes: a former type list may still carry maxLength or maximum, which
        // are written but do not bear on a boolean.
        if (a.kind == kAny || a.kind == kTypeList) a.kind = kBoolean;
        g.alts.push_back(a);
      }
    }
    return g;
  }
  return gen_scalar(rng);
}

inline void write_json_text(std::string& out, const std::string& s) {
  JsonValue v;
  v.kind = kJsonString;
  v.text = s;
  write_json(out, v);
}

inline void write_schema(std::string& out, const Gen& g);

// Writes bare members without enclosing braces, so that write_schema can add them to an object's
// body as one piece, such as "properties":{...},"required":["a"].
inline void write_properties(std::string& out, const Gen& g) {
  out += "\"properties\":{";
  for (size_t i = 0; i < g.props.size(); ++i) {
    if (i) out += ",";
    write_json_text(out, g.props[i].first);
    out += ":";
    write_schema(out, g.props[i].second);
  }
  out += "}";
  if (!g.required.empty()) {
    out += ",\"required\":[";
    for (size_t i = 0; i < g.required.size(); ++i) {
      if (i) out += ",";
      write_json_text(out, g.required[i]);
    }
    out += "]";
  }
}

// Appends one complete object to out. Members collect in a separate body, so the comma test sees
// only this schema's members and not what out already holds; kAny with no limits gives {}.
inline void write_schema(std::string& out, const Gen& g) {
  out += "{";
  std::string body;
  auto member = [&](const std::string& m) {
    if (!body.empty()) body += ",";
    body += m;
  };
  switch (g.kind) {
    case kAnyOf: {
      std::string m = "\"anyOf\":[";
      for (size_t i = 0; i < g.alts.size(); ++i) {
        if (i) m += ",";
        write_schema(m, g.alts[i]);
      }
      member(m + "]");
      break;
    }
    case kTypeList: {
      std::string m = "\"type\":[";
      for (size_t i = 0; i < g.types.size(); ++i) {
        if (i) m += ",";
        m += std::string("\"") + kind_name(g.types[i]) + "\"";
      }
      member(m + "]");
      break;
    }
    case kEnum: {
      std::string m = "\"enum\":[";
      bool first = true;
      // The values come from strings, numbers and literals, any of which may be missing, so one
      // shared flag places the commas.
      auto add = [&](const std::string& t) {
        if (!first) m += ",";
        first = false;
        m += t;
      };
      for (const std::string& s : g.enum_strings) {
        std::string t;
        write_json_text(t, s);
        add(t);
      }
      for (const std::string& n : g.enum_numbers) add(n);
      if (g.allow_true) add("true");
      if (g.allow_null) add("null");
      member(m + "]");
      break;
    }
    case kAny:
      break;
    default:
      member(std::string("\"type\":\"") + kind_name(g.kind) + "\"");
  }
  if (g.description_enum) {
    // For "fast" and "slow" the text reads: Choose 'fast' 'slow'.
    std::string d = "Choose";
    for (const std::string& s : g.enum_strings) d += " '" + s + "'";
    std::string t;
    write_json_text(t, d);
    member("\"description\":" + t);
  }
  // An exclusive bound takes the place of the inclusive keyword and carries the number itself, not
  // a boolean beside "minimum".
  if (g.has_min) member(std::string(g.excl_min ? "\"exclusiveMinimum\":" : "\"minimum\":") + g.min_text);
  if (g.has_max) member(std::string(g.excl_max ? "\"exclusiveMaximum\":" : "\"maximum\":") + g.max_text);
  if (g.multiple > 0) member("\"multipleOf\":" + g.multiple_text);
  if (g.min_len >= 0) member("\"minLength\":" + std::to_string(g.min_len));
  if (g.max_len >= 0) member("\"maxLength\":" + std::to_string(g.max_len));
  if (g.pattern >= 0) {
    std::string t;
    write_json_text(t, kPatterns[g.pattern]);
    member("\"pattern\":" + t);
  }
  if (g.kind == kObject && g.properties_keyword) {
    std::string m;
    write_properties(m, g);
    member(m);
  }
  if (!g.items.empty()) {
    std::string m = "\"items\":";
    write_schema(m, g.items[0]);
    member(m);
  }
  if (g.min_items >= 0) member("\"minItems\":" + std::to_string(g.min_items));
  if (g.max_items >= 0) member("\"maxItems\":" + std::to_string(g.max_items));
  if (g.unique) member("\"uniqueItems\":true");
  if (g.grounded) member("\"grounded\":true");
  out += body + "}";
}


struct GenTool {
  std::string name;
  bool constrained = false;  // parameters with a "properties" object
  Gen parameters;
};

// Takes draws from rng to choose each tool's form, so calling it between generator calls shifts
// what they produce. No tools give "[]".
inline std::string tools_text(const std::vector<GenTool>& tools, Rng& rng) {
  std::string out = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i) out += ",";
    out += "{\"name\":";
    write_json_text(out, tools[i].name);
    // The property test comes before the draw, so the flat form is never used for an empty object.
    // The names gen_object draws from include neither "type" nor "required", which share this
    // level with the properties.
    if (tools[i].constrained && !tools[i].parameters.props.empty() && chance(rng, 25)) {
      // The flat form: the parameters object lists the properties itself.
      const Gen& g = tools[i].parameters;
      out += ",\"parameters\":{\"type\":\"object\"";
      for (const auto& [name, p] : g.props) {
        out += ",";
        write_json_text(out, name);
        out += ":";
        write_schema(out, p);
      }
      if (!g.required.empty()) {
        out += ",\"required\":[";
        for (size_t r = 0; r < g.required.size(); ++r) {
          if (r) out += ",";
          write_json_text(out, g.required[r]);
        }
        out += "]";
      }
      out += "}";
    } else if (tools[i].constrained) {
      out += ",\"parameters\":";
      write_schema(out, tools[i].parameters);
    } else if (chance(rng, 50)) {
      // A tool without constraints has either an empty parameters object or no such member, half
      // of the time each.
      out += ",\"parameters\":{}";
    }
    out += "}";
  }
  return out + "]";
}


}  // namespace schema_gen
