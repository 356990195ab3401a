// Property test of the call-list acceptor: random schemas are written as
// tool JSON and compiled by the real compiler; the acceptor is then driven
// with random admissible bytes until a call list closes. Every completed list
// is parsed with the project's JSON parser and checked against the generated
// schema by a validator written here, independent of the compiled nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/call_acceptor.h"
#include "schema/decoder_state.h"
#include "schema/schema_compile.h"
#include "schema/schema_node.h"

namespace {

using Rng = std::mt19937;

int pick(Rng& rng, int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }
bool chance(Rng& rng, int percent) { return pick(rng, 100) < percent; }

enum GenKind { kAny, kNumber, kInteger, kBoolean, kString, kArray, kObject, kNull, kEnum, kAnyOf, kTypeList };

// String patterns the generator uses, each checked here by hand. The
// unanchored ones can still be met by appending bytes; the anchored one only
// because the acceptor refuses a first byte that rules it out.
const char* const kPatterns[] = {"x", "[0-9]", "a$", "(b|c)", "^(ab|c)"};

bool pattern_holds(int pattern, const std::string& s) {
  switch (pattern) {
    case 0: return s.find('x') != std::string::npos;
    case 1: return s.find_first_of("0123456789") != std::string::npos;
    case 2: return !s.empty() && s.back() == 'a';
    case 3: return s.find_first_of("bc") != std::string::npos;
    case 4: return s.rfind("ab", 0) == 0 || s.rfind("c", 0) == 0;
    default: return true;
  }
}

struct Gen {
  GenKind kind = kAny;
  bool has_min = false, has_max = false, excl_min = false, excl_max = false;
  double min = 0, max = 0, multiple = 0;
  std::string min_text, max_text, multiple_text;
  int min_len = -1, max_len = -1, pattern = -1;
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

const char* kind_name(GenKind k) {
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

void add_string_constraints(Rng& rng, Gen& g) {
  if (chance(rng, 35)) g.max_len = pick(rng, 6);
  if (chance(rng, 25)) g.min_len = pick(rng, 3);
  if (g.max_len >= 0 && g.min_len > g.max_len) g.min_len = g.max_len;
  if (chance(rng, 25)) g.pattern = pick(rng, 5);
  if (g.pattern >= 0 && g.max_len >= 0 && g.max_len < 1) g.max_len = 1;
}

void add_number_constraints(Rng& rng, Gen& g, bool integer) {
  if (chance(rng, 50)) {
    int lo = pick(rng, 41) - 20;
    g.has_min = true;
    g.min = lo;
    g.min_text = std::to_string(lo);
    g.excl_min = chance(rng, 20);
  }
  if (chance(rng, 50)) {
    int hi = (g.has_min ? static_cast<int>(g.min) : -20) + 2 + pick(rng, 60);
    g.has_max = true;
    g.max = hi;
    g.max_text = std::to_string(hi);
    g.excl_max = chance(rng, 20);
  }
  if (chance(rng, 20)) {
    const char* steps[] = {"2", "0.5", "0.25", "3"};
    int i = pick(rng, integer ? 1 : 4);
    if (integer && chance(rng, 50)) i = 3;
    g.multiple_text = steps[i];
    g.multiple = std::strtod(steps[i], nullptr);
  }
}

Gen gen_schema(Rng& rng, int depth, bool allow_container = true);

Gen gen_scalar(Rng& rng) {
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
    if (g.enum_strings.empty() && g.enum_numbers.empty() && !g.allow_true && !g.allow_null) {
      g.enum_strings.push_back("on");
    }
  } else if (r < 82) {
    g.kind = kString;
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
    if (chance(rng, 40)) g.max_len = pick(rng, 4);
    if (chance(rng, 40)) {
      g.has_max = true;
      g.max = pick(rng, 30);
      g.max_text = std::to_string(static_cast<int>(g.max));
    }
  } else {
    g.kind = kAny;
  }
  return g;
}

Gen gen_object(Rng& rng, int depth, bool root) {
  Gen g;
  g.kind = kObject;
  g.properties_keyword = true;
  const char* names[] = {"a", "ab", "b", "id", "user_id", "level", "mode", "p_q", "x1", "\xc3\xa9"};
  int n = pick(rng, root ? 5 : 4);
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

Gen gen_schema(Rng& rng, int depth, bool allow_container) {
  int r = pick(rng, 100);
  if (allow_container && depth < 3 && r < 15) return gen_object(rng, depth, false);
  if (allow_container && depth < 3 && r < 30) {
    Gen g;
    g.kind = kArray;
    if (chance(rng, 75)) g.items.push_back(gen_schema(rng, depth + 1));
    if (chance(rng, 30)) g.min_items = pick(rng, 3);
    if (chance(rng, 30)) g.max_items = (g.min_items > 0 ? g.min_items : 0) + pick(rng, 3);
    if (chance(rng, 20)) {
      // Unique items are compared by their text: keep them to integers,
      // whose text the parser keeps as written.
      g.unique = true;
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
        if (a.kind == kAny || a.kind == kTypeList) a.kind = kBoolean;
        g.alts.push_back(a);
      }
    }
    return g;
  }
  return gen_scalar(rng);
}

void write_json_text(std::string& out, const std::string& s) {
  JsonValue v;
  v.kind = kJsonString;
  v.text = s;
  write_json(out, v);
}

void write_schema(std::string& out, const Gen& g);

void write_properties(std::string& out, const Gen& g) {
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

void write_schema(std::string& out, const Gen& g) {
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
    std::string d = "Choose";
    for (const std::string& s : g.enum_strings) d += " '" + s + "'";
    std::string t;
    write_json_text(t, d);
    member("\"description\":" + t);
  }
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

// ---- The independent validator ----

struct Checker {
  const std::string* transcript = nullptr;
  std::string why;

  bool fail(const std::string& w) {
    why = w;
    return false;
  }

  static uint64_t code_points(const std::string& s) {
    uint64_t n = 0;
    for (char c : s) {
      uint8_t b = static_cast<uint8_t>(c);
      if (b < 0x80 || b > 0xBF) ++n;
    }
    return n;
  }

  static bool integer_text(const std::string& t) {
    size_t i = t[0] == '-' ? 1 : 0;
    if (i >= t.size()) return false;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  }

  bool grounding(bool grounded) const { return grounded && transcript && !transcript->empty(); }

  bool occurs(const std::string& t) const { return transcript->find(t) != std::string::npos; }

  bool bounds(const Gen& g, const std::string& text) {
    bool checked = g.has_min || g.has_max || g.multiple > 0 || g.kind == kInteger;
    if (checked && text.size() > 20) return fail("number text too long: " + text);
    double v = std::strtod(text.c_str(), nullptr);
    if (g.has_min && (v < g.min || (g.excl_min && v == g.min))) return fail("below minimum: " + text);
    if (g.has_max && (v > g.max || (g.excl_max && v == g.max))) return fail("above maximum: " + text);
    if (g.multiple > 0) {
      double q = v / g.multiple;
      if (!(std::fabs(q - std::round(q)) <= 1e-9)) return fail("not a multiple: " + text);
    }
    return true;
  }

  bool string_rules(const Gen& g, const std::string& s) {
    uint64_t n = code_points(s);
    if (g.min_len >= 0 && n < static_cast<uint64_t>(g.min_len)) return fail("too short: " + s);
    if (g.max_len >= 0 && n > static_cast<uint64_t>(g.max_len)) return fail("too long: " + s);
    if (g.pattern >= 0 && !pattern_holds(g.pattern, s)) return fail("pattern: " + s);
    return true;
  }

  bool valid(const Gen& g, const JsonValue& v, const std::string& name, bool grounded) {
    if (g.kind == kEnum || g.description_enum) {
      if (v.kind == kJsonString &&
          std::find(g.enum_strings.begin(), g.enum_strings.end(), v.text) != g.enum_strings.end()) {
        return true;
      }
      if (v.kind == kJsonNumber &&
          std::find(g.enum_numbers.begin(), g.enum_numbers.end(), v.text) != g.enum_numbers.end()) {
        return true;
      }
      if (v.kind == kJsonBool && v.text == "true" && g.allow_true) return true;
      if (v.kind == kJsonNull && g.allow_null) return true;
      return fail("not in the enum");
    }
    if (g.kind == kAnyOf || g.kind == kTypeList) {
      std::vector<Gen> alts = g.alts;
      if (g.kind == kTypeList) {
        for (GenKind k : g.types) {
          Gen a;
          a.kind = k;
          if (k == kString) a.max_len = g.max_len;
          if (k == kInteger || k == kNumber) {
            a.has_max = g.has_max;
            a.max = g.max;
          }
          alts.push_back(a);
        }
      }
      std::string reasons;
      for (const Gen& a : alts) {
        if (valid(a, v, "", grounded)) return true;
        reasons += why + "; ";
      }
      return fail("no alternative holds: " + reasons);
    }
    bool ground = grounding(grounded);
    switch (g.kind) {
      case kAny:
        if (ground && v.kind == kJsonString && !occurs(v.text)) return fail("ungrounded string");
        if (ground && v.kind == kJsonNumber && !occurs(v.text)) return fail("ungrounded number");
        return true;
      case kBoolean: return v.kind == kJsonBool || fail("not a boolean");
      case kNull: return v.kind == kJsonNull || fail("not null");
      case kString:
        if (v.kind != kJsonString) return fail("not a string");
        if (ground) return occurs(v.text) || fail("ungrounded string " + v.text);
        return string_rules(g, v.text);
      case kNumber:
      case kInteger: {
        if (v.kind != kJsonNumber) return fail("not a number");
        if (ground) return occurs(v.text) || fail("ungrounded number " + v.text);
        Gen b = g;
        // Numeric properties named like a level get a 0..100 range.
        if (name == "level" && !b.has_min && !b.has_max) {
          b.has_min = b.has_max = true;
          b.min = 0;
          b.max = 100;
          b.excl_min = b.excl_max = false;
        }
        if (g.kind == kInteger && !integer_text(v.text)) return fail("not an integer: " + v.text);
        return bounds(b, v.text);
      }
      case kArray: {
        if (v.kind != kJsonArray) return fail("not an array");
        int n = static_cast<int>(v.items.size());
        if (g.min_items >= 0 && n < g.min_items) return fail("too few items");
        if (g.max_items >= 0 && n > g.max_items) return fail("too many items");
        for (size_t i = 0; i < v.items.size(); ++i) {
          if (!g.items.empty() && !valid(g.items[0], v.items[i], "", false)) return false;
          if (g.unique) {
            for (size_t j = 0; j < i; ++j) {
              if (v.items[j].kind == v.items[i].kind && v.items[j].text == v.items[i].text) {
                return fail("repeated item");
              }
            }
          }
        }
        return true;
      }
      case kObject: {
        if (v.kind != kJsonObject) return fail("not an object");
        if (!g.properties_keyword) return true;
        std::vector<std::string> seen;
        for (const JsonMember& m : v.members) {
          if (std::find(seen.begin(), seen.end(), m.key) != seen.end()) return fail("repeated key " + m.key);
          seen.push_back(m.key);
          const Gen* p = nullptr;
          for (const auto& [pname, pg] : g.props) {
            if (pname == m.key) p = &pg;
          }
          if (p == nullptr) return fail("unknown key " + m.key);
          bool by_name = m.key == "id" || (m.key.size() >= 4 && m.key.compare(m.key.size() - 3, 3, "_id") == 0);
          if (!valid(*p, m.value, m.key, p->grounded || by_name)) return false;
        }
        for (const std::string& r : g.required) {
          if (std::find(seen.begin(), seen.end(), r) == seen.end()) return fail("missing " + r);
        }
        return true;
      }
      default:
        return true;
    }
  }
};

struct GenTool {
  std::string name;
  bool constrained = false;  // parameters with a "properties" object
  Gen parameters;
};

std::string tools_text(const std::vector<GenTool>& tools, Rng& rng) {
  std::string out = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i) out += ",";
    out += "{\"name\":";
    write_json_text(out, tools[i].name);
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
      out += ",\"parameters\":{}";
    }
    out += "}";
  }
  return out + "]";
}

// Offset just past the compact JSON value at `p`.
size_t skip_value(const std::string& t, size_t p) {
  int depth = 0;
  bool in_string = false;
  for (; p < t.size(); ++p) {
    char c = t[p];
    if (in_string) {
      if (c == '\\') ++p;
      else if (c == '"') in_string = false;
      if (!in_string && depth == 0) return p + 1;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return p + 1;
    }
  }
  return p;
}

// Everything a completed list must be; returns an empty text or the reason.
std::string check_list(const std::string& text, const std::vector<GenTool>& tools,
                       const std::vector<std::string>& allowed, const std::string* transcript) {
  JsonValue list = parse_json_text(text);
  if (list.kind != kJsonArray) return "does not parse as an array";
  std::vector<std::string> signatures;
  size_t p = 1;
  for (const JsonValue& call : list.items) {
    if (call.kind != kJsonObject || call.members.size() != 2 || call.members[0].key != "name" ||
        call.members[1].key != "arguments" || call.members[0].value.kind != kJsonString ||
        call.members[1].value.kind != kJsonObject) {
      return "malformed call";
    }
    const std::string& name = call.members[0].value.text;
    const GenTool* tool = nullptr;
    for (const GenTool& t : tools) {
      if (t.name == name && (allowed.empty() || std::find(allowed.begin(), allowed.end(), name) != allowed.end())) {
        tool = &t;
        break;
      }
    }
    if (tool == nullptr) return "unknown or disallowed tool " + name;
    // The raw arguments text of this call, for the repeated-call rule.
    size_t args = text.find("\"arguments\":", p) + 12;
    size_t end = skip_value(text, args);
    std::string signature = name + "|" + text.substr(args, end - args);
    if (std::find(signatures.begin(), signatures.end(), signature) != signatures.end()) return "repeated call";
    signatures.push_back(signature);
    p = end + 2;
    if (tool->constrained) {
      Checker checker;
      checker.transcript = transcript;
      if (!checker.valid(tool->parameters, call.members[1].value, "", false)) return checker.why;
    }
  }
  return "";
}

// Random walk over admissible bytes with backtracking: at each level the
// next byte is the first one a random order of the 256 bytes admits, so it is
// uniform among the admitted bytes. A third of the orders put a small
// alphabet first and a third the closing bytes, which keeps values short and
// lets patterns, enums and bounds be met.
struct Walk {
  std::string text;
  bool completed = false;
  int dead_ends = 0;
};

Walk random_list(const DecoderState& start, Rng& rng, size_t max_steps) {
  // Three base orders: all bytes; a small alphabet first; the closing bytes
  // first. Each level shuffles its order lazily, within the leading group
  // and then within the rest, as it draws bytes.
  struct Order {
    std::array<uint8_t, 256> bytes;
    int lead = 0;  // size of the leading group
  };
  static const std::array<Order, 3> bases = [] {
    const std::string groups[3] = {"", "abcx0123456789-\".,:]}e", "\",]}"};
    std::array<Order, 3> out;
    for (int k = 0; k < 3; ++k) {
      int n = 0;
      for (char c : groups[k]) out[static_cast<size_t>(k)].bytes[static_cast<size_t>(n++)] = static_cast<uint8_t>(c);
      out[static_cast<size_t>(k)].lead = n;
      for (int b = 0; b < 256; ++b) {
        if (groups[k].find(static_cast<char>(b)) == std::string::npos) {
          out[static_cast<size_t>(k)].bytes[static_cast<size_t>(n++)] = static_cast<uint8_t>(b);
        }
      }
    }
    return out;
  }();
  struct Level {
    DecoderState state;
    Order order;
    int next = 0;
    int failures = 0;
  };
  auto make_order = [&](Order& order) { order = bases[static_cast<size_t>(pick(rng, 3))]; };
  auto draw = [&](Level& level) {
    int n = level.next;
    int end = n < level.order.lead ? level.order.lead : 256;
    int j = n + pick(rng, end - n);
    std::swap(level.order.bytes[static_cast<size_t>(n)], level.order.bytes[static_cast<size_t>(j)]);
    ++level.next;
    return level.order.bytes[static_cast<size_t>(n)];
  };
  Walk walk;
  std::vector<Level> levels(1);
  levels[0].state = start;
  make_order(levels[0].order);
  DecoderState trial;
  for (size_t step = 0; step < max_steps && !levels.empty(); ++step) {
    Level& top = levels.back();
    if (top.state.state == kCallListClosed) {
      walk.completed = true;
      return walk;
    }
    bool advanced = false;
    while (top.next < 256) {
      uint8_t b = draw(top);
      assign_decoder_state(trial, top.state);
      if (accept_call_char(trial, b)) {
        walk.text.push_back(static_cast<char>(b));
        Level next;
        move_assign_decoder_state(next.state, trial);
        make_order(next.order);
        levels.push_back(std::move(next));
        advanced = true;
        break;
      }
    }
    if (!advanced) {
      // A dead end (a started escape that can name no property, a number
      // that can meet its bounds no more): give up the token, and give up a
      // level as well once several of its choices have led nowhere.
      ++walk.dead_ends;
      while (levels.size() > 1) {
        levels.pop_back();
        walk.text.pop_back();
        // Back to the level right after the current token's (string, number
        // or literal) first byte, so that its body is given up as a whole.
        while (levels.size() > 2 && levels.back().state.state == kCallArguments &&
               levels[levels.size() - 2].state.json.lexical != kLexBetween) {
          levels.pop_back();
          walk.text.pop_back();
        }
        if (++levels.back().failures <= 16) break;
      }
      if (levels.size() == 1 && levels[0].failures > 16) break;
    }
  }
  return walk;
}

TEST(AcceptorProperty, RandomAdmissibleBytesMakeValidLists) {
  Rng rng(20261221);
  const std::string transcript_text = "call the garage at 5, or 12.5 at home; user abc-42 ok";
  int completed = 0, abandoned = 0, dead_ends = 0, calls = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<GenTool> tools;
    const char* names[] = {"t", "t1", "tool", "get_x"};
    int n = 1 + pick(rng, 3);
    for (int i = 0; i < n; ++i) {
      GenTool t;
      t.name = names[(round + i) % 4];
      t.constrained = chance(rng, 85);
      if (t.constrained) t.parameters = gen_object(rng, 0, true);
      tools.push_back(t);
    }
    std::string text = tools_text(tools, rng);
    std::vector<CompiledTool> compiled;
    build_argument_validators(compiled, text.c_str());
    ASSERT_EQ(compiled.size(), tools.size()) << text;

    DecoderState start;
    start.tools = &compiled;
    bool grounding = chance(rng, 60);
    start.transcript = grounding ? &transcript_text : nullptr;
    start.no_empty_list = chance(rng, 70) ? 1 : 0;
    if (chance(rng, 25)) start.allowed_names.push_back(tools[static_cast<size_t>(pick(rng, n))].name);

    for (int attempt = 0; attempt < 2; ++attempt) {
      Walk walk = random_list(start, rng, 6000);
      dead_ends += walk.dead_ends;
      if (!walk.completed) {
        ++abandoned;
        continue;
      }
      ++completed;
      std::string why = check_list(walk.text, tools, start.allowed_names, start.transcript);
      ASSERT_EQ(why, "") << "tools: " << text << "\nlist: " << walk.text;
      JsonValue list = parse_json_text(walk.text);
      calls += static_cast<int>(list.items.size());
      if (start.no_empty_list) {
        EXPECT_FALSE(list.items.empty()) << walk.text;
      }
    }
  }
  // Most walks must complete, or the test would prove little.
  EXPECT_GT(completed, 450) << "abandoned " << abandoned;
  EXPECT_GT(calls, completed);
  std::printf("completed %d lists (%d calls), abandoned %d, dead ends %d\n", completed, calls, abandoned,
              dead_ends);
}

}  // namespace
