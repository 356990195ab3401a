/*
 * Compiles the compact JSON text of a tool list into one CompiledTool per named tool, holding a
 * tree of SchemaNode for its arguments. No JSON tree is built: cursors step over the text by byte
 * offset, so the same subtree may be read again at several levels. build_argument_validators
 * starts each tool, after which compile_properties and compile_schema call each other down the
 * nesting. They share one SchemaCompileContext, whose budgets bound the work and whose defs_offset
 * must be set before a tool's parameters are compiled. The text must be without whitespace between
 * tokens, because a value is expected directly after its colon and a member directly after its
 * comma.
 */
#include "schema/schema_compile.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/json/json_value.h"

namespace {

// Past the end this yields a NUL, which equals none of the punctuation or letters the callers test
// for, so they can look at an offset without a bounds check of their own.
char byte_at(const std::string& text, uint64_t offset) {
  return offset < text.size() ? text[offset] : '\0';
}

// Offset just past the string whose opening quote is at `offset`, or the end.
// A quote closes the string when an even number of backslashes precedes it
// (each backslash escapes the byte after it); long strings are common in
// descriptions, so quotes are found with memchr.
uint64_t skip_compact_string(const std::string& text, uint64_t offset) {
  const uint64_t n = text.size();
  const char* base = text.data();
  uint64_t q = offset + 1;
  while (q < n) {
    const void* hit = std::memchr(base + q, '"', size_t(n - q));
    // An unterminated string runs to the end of the text, so the callers' loops stop there.
    if (hit == nullptr) return n;
    uint64_t quote = uint64_t(static_cast<const char*>(hit) - base);
    // The count stops at the first byte of the content, so it never reaches the opening quote. One
    // backslash before the quote is odd, so the quote is content and the search goes on; two are
    // an escaped backslash, so the quote closes.
    uint64_t backslashes = 0;
    while (quote - backslashes > offset + 1 && base[quote - backslashes - 1] == '\\') backslashes++;
    if (backslashes % 2 == 0) return quote + 1;
    q = quote + 1;
  }
  return n;
}

// The longest number at the start of the value, read without the process
// locale. False (value 0) when the value does not start with a number.
bool read_number(const std::string& text, uint64_t offset, double& value) {
  value = 0;
  if (offset >= text.size()) return false;
  const char* first = text.data() + offset;
  const char* last = text.data() + text.size();
  double v = 0;
  auto result = std::from_chars(first, last, v, std::chars_format::general);
  if (result.ec == std::errc()) {
    value = v;
    return true;
  }
  if (result.ec != std::errc::result_out_of_range) return false;
  // Too large or too small for a double: infinity or zero of the number's
  // sign, as the C library reads it.
  bool negative = *first == '-';
  // Only the sign of the exponent is looked at: 1e999 becomes infinity and -1e-999 becomes
  // negative zero.
  bool tiny = false;
  for (const char* p = first; p < result.ptr; p++) {
    if (*p == 'e' || *p == 'E') {
      tiny = p + 1 < result.ptr && p[1] == '-';
      break;
    }
  }
  value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  if (negative) value = -value;
  return true;
}

// The result of read_number can be ignored here because it sets the value to 0 when there is no
// number to read.
double read_double(const std::string& text, uint64_t offset) {
  double v = 0;
  read_number(text, offset, v);
  return v;
}

// A count or length keyword: the number's integer part, clamped to the
// 32-bit range (so 4294967296 means "very many", not 0).
int32_t read_clamped_int(const std::string& text, uint64_t offset) {
  double v = read_double(text, offset);
  // The number reader accepts "nan". It has to be caught first, since it fails both comparisons
  // below and converting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  // Both clamps come before the cast, because casting a double outside the integer's range is
  // undefined. Inside the range the fraction is cut towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(std::trunc(v));
}

// Stops at zero, the value that the compile functions test for before they go deeper.
void take_unit(SchemaCompileContext& context) {
  if (context.node_budget > 0) context.node_budget--;
}

// True when the node lists explicit values, from "enum", "const" or its description. Such a node
// ends up as kSchemaEnum in compile_schema.
bool has_permitted_values(const SchemaNode& node) {
  return !node.enum_strings.empty() || !node.enum_numbers.empty() || node.allow_true ||
         node.allow_false || node.allow_null;
}

// Limits alone do not count: a branch {"minimum":3} without a type is still unconstrained here,
// and one such branch makes compile_schema drop the whole anyOf or oneOf.
bool is_unconstrained(const SchemaNode& node) {
  return node.kind == kSchemaAny && node.properties.empty() && !node.has_properties_keyword &&
         node.alternatives.empty();
}

bool grounded_by_name(const std::string& name) {
  // The suffix needs at least one character before it: "user_id" qualifies, "_id" alone does not.
  // Case matters.
  if (name == "id") return true;
  return name.size() >= 4 && name.compare(name.size() - 3, 3, "_id") == 0;
}

// Calls `visit(element_offset)` for each element of the array at `offset`.
template <typename Visit>
void for_each_array_element(const std::string& text, uint64_t offset, Visit visit) {
  uint64_t p = offset + 1;
  const uint64_t n = text.size();
  while (p < n && text[p] != ']') {
    uint64_t next = skip_compact_json_value(text, p);
    // An empty element or a stray comma leaves the offset where it was. Stopping here keeps the
    // loop from spinning and keeps the visitor from seeing an element that is not there.
    if (next <= p) break;
    if (!visit(p)) return;
    p = next;
    if (byte_at(text, p) != ',') break;
    p++;
  }
}

// Fills in limits guessed from the property's name. Nodes for array items and alternatives are
// compiled without a name, so they match nothing here.
void apply_default_range(SchemaNode& node) {
  const std::string& name = node.name;
  static const char* const kPercentNames[] = {"level",     "brightness_level", "volume_level",
                                              "light_level", "dim_level",      "fan_level",
                                              "power_level"};
  // The percent test comes first and so wins over the later ones: "percent_count" gets 0 to 100,
  // while "retry_count" gets a minimum of 0 and no maximum. The listed level names must match
  // whole, so "water_level" is left without a range.
  bool percent = name == "volume" || name_contains(name, "brightness") ||
                 name_contains(name, "percent");
  for (const char* n : kPercentNames) percent = percent || name == n;
  if (percent) {
    node.has_minimum = node.has_maximum = 1;
    node.minimum = 0;
    node.maximum = 100;
  } else if (name == "rating") {
    node.has_minimum = node.has_maximum = 1;
    node.minimum = 1;
    node.maximum = 5;
  } else if (name_contains(name, "minutes") || name_contains(name, "seconds") ||
             name_contains(name, "hours") || name_contains(name, "duration") ||
             name_contains(name, "count")) {
    node.has_minimum = 1;
    node.minimum = 0;
  }
}

bool number_passes(const SchemaNode& node, const std::string& number_text) {
  double v = 0;
  // A text that is not a number becomes NaN. The comparisons below are written negated so that NaN
  // fails whichever limit is set.
  if (!read_number(number_text, 0, v)) v = std::numeric_limits<double>::quiet_NaN();
  if (node.has_minimum) {
    if (!(v >= node.minimum)) return false;
    if (node.exclusive_minimum && v == node.minimum) return false;
  }
  if (node.has_maximum) {
    if (!(v <= node.maximum)) return false;
    if (node.exclusive_maximum && v == node.maximum) return false;
  }
  if (node.multiple_of > 0) {
    // The quotient only has to be close to an integer, because decimal steps are inexact in
    // binary: 0.3 / 0.1 comes out just under 3 and passes, while 0.35 / 0.1 is about half a step
    // off and fails. An infinite quotient gives NaN and fails.
    double q = v / node.multiple_of;
    if (!(std::fabs(q - std::round(q)) <= 1e-9)) return false;
  }
  return true;
}

// A type array naming several kinds: one alternative per kind, each with the
// node's constraints that apply to it (each list goes to one kind only, so
// it is moved); the node keeps none of them.
void split_type_alternatives(SchemaNode& node, uint32_t type_bits) {
  // Bit k of type_bits stands for the kind with value k, so the alternatives come out in the order
  // of the kind values and not in the order the schema names them. Boolean and null alternatives
  // carry nothing but their kind.
  for (uint32_t k = 1; k <= 7; k++) {
    if ((type_bits & (1u << k)) == 0) continue;
    SchemaNode alt;
    alt.kind = k;
    if (k == kSchemaNumber || k == kSchemaInteger) {
      alt.has_minimum = node.has_minimum;
      alt.has_maximum = node.has_maximum;
      alt.exclusive_minimum = node.exclusive_minimum;
      alt.exclusive_maximum = node.exclusive_maximum;
      alt.minimum = node.minimum;
      alt.maximum = node.maximum;
      alt.multiple_of = node.multiple_of;
    } else if (k == kSchemaString) {
      alt.min_length = node.min_length;
      alt.max_length = node.max_length;
      alt.patterns = std::move(node.patterns);
    } else if (k == kSchemaArray) {
      alt.items = std::move(node.items);
      alt.min_items = node.min_items;
      alt.max_items = node.max_items;
      alt.unique_items = node.unique_items;
    } else if (k == kSchemaObject) {
      alt.properties = std::move(node.properties);
      alt.has_properties_keyword = node.has_properties_keyword;
    }
    node.alternatives.push_back(std::move(alt));
  }
  // The node has to be bare when this returns: compile_schema asks keeps_alternatives next, and a
  // limit, pattern, property or item left behind would make it discard the alternatives just
  // built. For lengths and item counts, -1 means not set.
  node.properties.clear();
  node.items.clear();
  node.has_properties_keyword = 0;
  node.patterns.clear();
  node.has_minimum = node.has_maximum = 0;
  node.exclusive_minimum = node.exclusive_maximum = 0;
  node.minimum = node.maximum = node.multiple_of = 0;
  node.min_length = node.max_length = node.min_items = node.max_items = -1;
  node.unique_items = 0;
}

// Replaces each alternative that has alternatives of its own by those inner ones. They are
// appended at the end, so [A, B{C, D}, E] becomes [A, E, C, D].
void flatten_alternatives(SchemaNode& node) {
  std::vector<SchemaNode>& alts = node.alternatives;
  size_t i = 0;
  while (i < alts.size()) {
    if (alts[i].alternatives.empty()) {
      i++;
      continue;
    }
    // The inner list is moved out before the erase destroys its holder. The index then stays put,
    // since the next element has slid into its place, and the appended ones are visited later,
    // which flattens deeper nesting too.
    std::vector<SchemaNode> inner = std::move(alts[i].alternatives);
    alts.erase(alts.begin() + std::ptrdiff_t(i));
    for (SchemaNode& a : inner) alts.push_back(std::move(a));
  }
}

// Decides between a node's alternatives and its own constraints, which are not combined. For
// example {"type":"object","anyOf":[...]} has kind object, so its alternatives are dropped and it
// is held to its own keywords.
bool keeps_alternatives(const SchemaNode& node) {
  return node.kind == kSchemaAny && !has_permitted_values(node) && !node.has_minimum &&
         !node.has_maximum && !(node.multiple_of > 0) && node.min_length < 0 &&
         node.max_length < 0 && node.patterns.empty() && node.properties.empty() &&
         node.items.empty();
}

// A pattern that does not compile is charged for but not added, which leaves the string
// unrestricted by it. Patterns accumulate, so a "format" and a "pattern" in one schema give two
// programs.
void add_pattern(SchemaNode& node, const std::string& pattern, SchemaCompileContext& context) {
  RegexProgram program;
  compile_regex(program, pattern);
  charge_schema_work(context, pattern.size() + program.instructions.size() * sizeof(RegexInstruction));
  if (program.ok == 1) node.patterns.push_back(std::move(program));
}

}  // namespace

// Running out of work also empties the node budget, so the node_budget checks throughout the
// compile functions stop it for either reason. A charge equal to what is left already counts as
// running out.
void charge_schema_work(SchemaCompileContext& context, uint64_t bytes) {
  if (bytes >= context.work_budget) {
    context.work_budget = 0;
    context.node_budget = 0;
  } else {
    context.work_budget -= bytes;
  }
}

// Returns the offset just past the value, which for a well-formed member or element is the
// following comma or closing bracket. A missing value returns the offset unchanged, and an
// unclosed one returns the end of the text.
uint64_t skip_compact_json_value(const std::string& text, uint64_t offset) {
  const uint64_t n = text.size();
  if (offset >= n) return offset;
  char c = text[offset];
  if (c == '"') return skip_compact_string(text, offset);
  if (c == '{' || c == '[') {
    uint64_t depth = 0;
    uint64_t p = offset;
    while (p < n) {
      char b = text[p];
      // Strings are stepped over whole, so that brackets inside them do not change the depth.
      if (b == '"') {
        p = skip_compact_string(text, p);
        continue;
      }
      if (b == '{' || b == '[') {
        depth++;
      } else if (b == '}' || b == ']') {
        depth--;
        if (depth == 0) return p + 1;
      }
      p++;
    }
    return n;
  }
  uint64_t p = offset;
  while (p < n && text[p] != ',' && text[p] != ']' && text[p] != '}') p++;
  return p;
}

// The cursor must start just past an opening brace. In {"a":1,"b":2}, starting at offset 1, the
// first call sets the key to a and value_offset to 5 and moves the offset to 7, the quote of the
// next key. The closing brace is not a quote, so it ends the walk, as does malformed text.
bool next_schema_member(JsonMemberCursor& cursor) {
  const std::string& text = *cursor.text;
  uint64_t p = cursor.offset;
  if (p >= text.size() || text[p] != '"') return false;
  uint64_t after_key = skip_compact_string(text, p);
  if (after_key >= text.size() || text[after_key] != ':') return false;
  cursor.key = decode_json_string(text, p);
  cursor.value_offset = after_key + 1;
  uint64_t next = skip_compact_json_value(text, cursor.value_offset);
  if (byte_at(text, next) == ',') next++;
  // The charge covers the key, the value and the comma, though the value has only been skipped.
  // Text that is walked again at a deeper level is therefore paid for again.
  if (cursor.context != nullptr) charge_schema_work(*cursor.context, next - p);
  cursor.offset = next;
  return true;
}

uint64_t find_schema_defs(const std::string& text, uint64_t offset) {
  JsonMemberCursor cursor{&text, offset + 1, {}, 0, nullptr};
  while (next_schema_member(cursor)) {
    if ((cursor.key == "$defs" || cursor.key == "definitions") &&
        byte_at(text, cursor.value_offset) == '{') {
      return cursor.value_offset;
    }
  }
  // Zero can mean "none" because a real definitions object always lies after at least a brace and
  // its key.
  return 0;
}

uint64_t resolve_schema_ref(const std::string& text, uint64_t offset, uint64_t defs_offset) {
  return resolve_schema_ref(text, offset, defs_offset, nullptr);
}

// Returns the offset of the schema that stands in for the one at `offset`. Once a reference
// resolves, compilation goes on at its target, and keywords written beside the "$ref" are not
// read.
uint64_t resolve_schema_ref(const std::string& text, uint64_t offset, uint64_t defs_offset,
                            SchemaCompileContext* context) {
  if (defs_offset == 0) return offset;
  // The bound ends reference cycles such as A to B to A, which the target == offset test below
  // does not notice.
  for (int changes = 0; changes < 33; changes++) {
    std::string ref;
    bool found = false;
    JsonMemberCursor cursor{&text, offset + 1, {}, 0, context};
    while (next_schema_member(cursor)) {
      if (cursor.key == "$ref" && byte_at(text, cursor.value_offset) == '"') {
        ref = decode_json_string(text, cursor.value_offset);
        found = true;
        break;
      }
    }
    if (!found) return offset;
    // Only the last segment counts: "#/$defs/Address" looks up "Address" directly in the
    // definitions object, and the rest of the path is not followed.
    size_t slash = ref.rfind('/');
    std::string part = slash == std::string::npos ? ref : ref.substr(slash + 1);
    uint64_t target = 0;
    JsonMemberCursor defs{&text, defs_offset + 1, {}, 0, context};
    while (next_schema_member(defs)) {
      if (defs.key == part && byte_at(text, defs.value_offset) == '{') {
        target = defs.value_offset;
        break;
      }
    }
    // An unknown name or a reference to itself leaves the current schema in use, with whatever
    // other keywords it has.
    if (target == 0 || target == offset) return offset;
    offset = target;
  }
  return offset;
}

// An unknown name maps to kSchemaAny. compile_schema relies on this to tell that a type array
// holds a name it cannot honour.
uint32_t schema_type_kind(const std::string& name) {
  if (name == "number" || name == "float") return kSchemaNumber;
  if (name == "integer") return kSchemaInteger;
  if (name == "boolean") return kSchemaBoolean;
  if (name == "string") return kSchemaString;
  if (name == "array") return kSchemaArray;
  if (name == "object" || name == "dict") return kSchemaObject;
  if (name == "null") return kSchemaNull;
  return kSchemaAny;
}

// Adds one scalar to the node's permitted values and refuses objects and arrays. Numbers are kept
// as written, so 1.0 stays "1.0".
bool add_const_value(const std::string& text, uint64_t offset, SchemaNode& node) {
  char c = byte_at(text, offset);
  if (c == '"') {
    node.enum_strings.push_back(decode_json_string(text, offset));
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    uint64_t end = skip_compact_json_value(text, offset);
    node.enum_numbers.push_back(text.substr(offset, end - offset));
    return true;
  }
  if (c == 't') {
    node.allow_true = 1;
    return true;
  }
  if (c == 'f') {
    node.allow_false = 1;
    return true;
  }
  if (c == 'n') {
    node.allow_null = 1;
    return true;
  }
  return false;
}

void set_enum_values(const std::string& text, uint64_t offset, SchemaNode& node) {
  // The values are gathered aside so that the enum applies whole or not at all. One object or
  // array among them, or an empty list, leaves the node's earlier values as they were; otherwise
  // the new set replaces them.
  SchemaNode scratch;
  bool refused = false;
  for_each_array_element(text, offset, [&](uint64_t element) {
    if (!add_const_value(text, element, scratch)) refused = true;
    return !refused;
  });
  if (refused || !has_permitted_values(scratch)) return;
  node.enum_strings = std::move(scratch.enum_strings);
  node.enum_numbers = std::move(scratch.enum_numbers);
  node.allow_true = scratch.allow_true;
  node.allow_false = scratch.allow_false;
  node.allow_null = scratch.allow_null;
}

bool name_contains(const std::string& name, const std::string& part) {
  return name.find(part) != std::string::npos;
}

// Returns the distinct quoted words in order of first appearance, or nothing if any quoted piece
// does not look like a value. This rejects apostrophes: in "the user's city and driver's name" the
// piece between the two quotes contains spaces.
std::vector<std::string> quoted_tokens(const std::string& text, char quote) {
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;  // a long description may quote very many words
  size_t p = 0;
  for (;;) {
    size_t open = text.find(quote, p);
    if (open == std::string::npos) break;
    size_t close = text.find(quote, open + 1);
    if (close == std::string::npos) break;
    size_t length = close - open - 1;
    if (length == 0 || length >= 20) return {};
    std::string token = text.substr(open + 1, length);
    if (token.find_first_of(" \t\n") != std::string::npos) return {};
    if (seen.insert(token).second) tokens.push_back(std::move(token));
    p = close + 1;
  }
  // A single quoted word is not a choice between values, so it gives no list.
  if (tokens.size() < 2) return {};
  return tokens;
}

std::vector<std::string> enum_from_description(const std::string& description) {
  std::string lowered = description;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  // Wording that introduces examples means the quoted words illustrate the value and do not limit
  // it.
  if (name_contains(lowered, "e.g") || name_contains(lowered, "such as") ||
      name_contains(lowered, "for example")) {
    return {};
  }
  // Single-quoted words need no cue, so "Mode: 'fast' or 'slow'" gives fast and slow, while
  // double-quoted ones count only beside one of the phrases below. The words are taken from the
  // original text to keep their case.
  std::vector<std::string> single = quoted_tokens(description, '\'');
  if (!single.empty()) return single;
  static const char* const kCues[] = {"options",      "one of",       "possible values",
                                      "allowed values", "valid values", "choices",
                                      "can be"};
  for (const char* cue : kCues) {
    if (name_contains(lowered, cue)) return quoted_tokens(description, '"');
  }
  return {};
}

// `offset` is that of the schema object, not of its "properties" value. The first walk only
// locates "properties" and "required", which may come in either order.
void compile_properties(const std::string& text, uint64_t offset, SchemaNode& node,
                        SchemaCompileContext& context, uint32_t depth) {
  if (depth > kSchemaMaxDepth || context.node_budget == 0) return;
  uint64_t properties_offset = 0;
  uint64_t required_offset = 0;
  {
    JsonMemberCursor cursor{&text, offset + 1, {}, 0, &context};
    while (next_schema_member(cursor)) {
      char v = byte_at(text, cursor.value_offset);
      if (cursor.key == "properties" && v == '{') properties_offset = cursor.value_offset;
      if (cursor.key == "required" && v == '[') required_offset = cursor.value_offset;
    }
  }
  // Without a "properties" object the schema's own members are taken as the properties, so
  // {"city":{"type":"string"}} declares city. compile_schema calls this only when there is such an
  // object, so the flat form arises only for a tool's top-level parameters.
  const bool flat = properties_offset == 0;
  if (!flat) node.has_properties_keyword = 1;

  std::unordered_map<std::string, size_t> by_name;
  // Properties merged in earlier, by an allOf for instance, are already in the node. A name that
  // is present keeps its first definition and later ones are skipped. The map holds indices
  // because the vector may move its elements as it grows.
  for (size_t i = 0; i < node.properties.size(); i++) by_name.emplace(node.properties[i].name, i);

  JsonMemberCursor cursor{&text, (flat ? offset : properties_offset) + 1, {}, 0, &context};
  while (next_schema_member(cursor)) {
    const std::string& key = cursor.key;
    if (flat && (key == "type" || key == "required" || key == "description" || key == "properties")) {
      continue;
    }
    if (by_name.count(key) != 0) continue;
    SchemaNode property;
    property.name = key;
    property.grounded = grounded_by_name(key) ? 1 : 0;
    if (context.node_budget == 0) {
      // Out of budget: this object is left with no properties at all rather
      // than with a part of them.
      node.properties.clear();
      // With the flag cleared too, a tool whose own parameters ran out is not marked as having
      // parameters.
      node.has_properties_keyword = 0;
      return;
    }
    take_unit(context);
    if (byte_at(text, cursor.value_offset) == '{') {
      compile_schema(text, cursor.value_offset, property, context, depth + 1);
    }
    // Alternatives are nodes of their own, so the mark is copied down to them. This has to follow
    // compile_schema, which creates them and may itself set the mark.
    for (SchemaNode& alt : property.alternatives) alt.grounded = property.grounded;
    by_name.emplace(key, node.properties.size());
    node.properties.push_back(std::move(property));
  }

  // Handled last, when every property has its index. Names that match no property are ignored.
  if (required_offset != 0) {
    for_each_array_element(text, required_offset, [&](uint64_t element) {
      if (byte_at(text, element) == '"') {
        auto it = by_name.find(decode_json_string(text, element));
        if (it != by_name.end()) node.properties[it->second].required = 1;
      }
      return true;
    });
  }
}

// Merges the schema into `node` without resetting it, which is what lets each allOf branch be
// compiled into the same node. Recursive references are cut off by the depth limit and the node
// budget.
void compile_schema(const std::string& text, uint64_t offset, SchemaNode& node,
                    SchemaCompileContext& context, uint32_t depth) {
  if (depth > kSchemaMaxDepth || context.node_budget == 0) return;
  offset = resolve_schema_ref(text, offset, context.defs_offset, &context);

  // First pass: the combinators, so that the schema's own keywords are
  // applied over whatever they merge in.
  {
    JsonMemberCursor cursor{&text, offset + 1, {}, 0, &context};
    while (next_schema_member(cursor)) {
      if (byte_at(text, cursor.value_offset) != '[') continue;
      const std::string& key = cursor.key;
      if (key == "allOf") {
        for_each_array_element(text, cursor.value_offset, [&](uint64_t element) {
          if (byte_at(text, element) == '{' && context.node_budget != 0) {
            take_unit(context);
            compile_schema(text, element, node, context, depth + 1);
          }
          return true;
        });
      } else if (key == "anyOf" || key == "oneOf") {
        std::vector<uint64_t> objects;
        for_each_array_element(text, cursor.value_offset, [&](uint64_t element) {
          if (byte_at(text, element) == '{') objects.push_back(element);
          return true;
        });
        // A lone object branch stands for the whole schema: it is compiled into this node, and the
        // keywords of the second pass are not read.
        if (objects.size() == 1) {
          compile_schema(text, objects[0], node, context, depth + 1);
          return;
        }
        if (objects.size() >= 2) {
          std::vector<SchemaNode> collected;
          bool abandoned = false;
          for (uint64_t element : objects) {
            if (context.node_budget == 0) {
              abandoned = true;
              break;
            }
            take_unit(context);
            SchemaNode alt;
            compile_schema(text, element, alt, context, depth + 1);
            collected.push_back(std::move(alt));
          }
          // The alternatives are taken all together or not at all. A list cut short by the budget
          // would refuse values the schema allows, and a branch without constraints would accept
          // anything, so neither is kept.
          bool usable = !abandoned;
          for (const SchemaNode& alt : collected) usable = usable && !is_unconstrained(alt);
          if (usable) {
            for (SchemaNode& alt : collected) node.alternatives.push_back(std::move(alt));
          }
        }
      }
    }
  }

  // The description and the type array are only collected during the walk and are applied after
  // it, so their effect does not depend on where they stand among the keywords.
  std::string description;
  uint32_t type_bits = 0;
  bool unrecognised_type = false;
  JsonMemberCursor cursor{&text, offset + 1, {}, 0, &context};
  while (next_schema_member(cursor)) {
    const std::string& key = cursor.key;
    const uint64_t v = cursor.value_offset;
    const char first = byte_at(text, v);
    if (key == "description") {
      if (first == '"') description = decode_json_string(text, v);
    } else if (key == "format") {
      std::string pattern;
      if (first == '"' && format_to_regex(decode_json_string(text, v), pattern)) {
        add_pattern(node, pattern, context);
      }
    } else if (key == "pattern") {
      if (first == '"') add_pattern(node, decode_json_string(text, v), context);
    } else if (key == "properties") {
      // Passes the schema's own offset, since compile_properties also needs the "required" list
      // beside the properties.
      if (first == '{') compile_properties(text, offset, node, context, depth);
    } else if (key == "type") {
      if (first == '"') {
        node.kind = schema_type_kind(decode_json_string(text, v));
      } else if (first == '[') {
        for_each_array_element(text, v, [&](uint64_t element) {
          if (byte_at(text, element) == '"') {
            uint32_t k = schema_type_kind(decode_json_string(text, element));
            if (k == kSchemaAny) {
              unrecognised_type = true;
            } else {
              type_bits |= 1u << k;
            }
          }
          return true;
        });
      }
    } else if (key == "items") {
      if (first == '{' && context.node_budget != 0) {
        take_unit(context);
        SchemaNode item;
        compile_schema(text, v, item, context, depth + 1);
        node.items.push_back(std::move(item));
      }
    } else if (key == "required") {
      // This is the boolean form written inside a property's own schema; the list form is read by
      // compile_properties.
      if (first == 't') node.required = 1;
    } else if (key == "minItems") {
      node.min_items = read_clamped_int(text, v);
    } else if (key == "maxItems") {
      node.max_items = read_clamped_int(text, v);
    } else if (key == "minLength") {
      node.min_length = read_clamped_int(text, v);
    } else if (key == "maxLength") {
      node.max_length = read_clamped_int(text, v);
    } else if (key == "multipleOf") {
      node.multiple_of = read_double(text, v);
    } else if (key == "uniqueItems") {
      if (first == 't') node.unique_items = 1;
    } else if (key == "minimum") {
      node.has_minimum = 1;
      node.minimum = read_double(text, v);
    } else if (key == "maximum") {
      node.has_maximum = 1;
      node.maximum = read_double(text, v);
    } else if (key == "exclusiveMinimum") {
      // Two forms exist: true makes the separate "minimum" exclusive, while a number is itself the
      // limit, so 5 means greater than 5. The same holds for exclusiveMaximum below.
      if (first == 't') {
        node.exclusive_minimum = 1;
      } else if (first != 'f') {
        node.has_minimum = node.exclusive_minimum = 1;
        node.minimum = read_double(text, v);
      }
    } else if (key == "exclusiveMaximum") {
      if (first == 't') {
        node.exclusive_maximum = 1;
      } else if (first != 'f') {
        node.has_maximum = node.exclusive_maximum = 1;
        node.maximum = read_double(text, v);
      }
    } else if (key == "const") {
      add_const_value(text, v, node);
    } else if (key == "enum") {
      if (first == '[') set_enum_values(text, v, node);
    } else if (key == "grounded") {
      if (first == 't') node.grounded = 1;
    }
  }

  // Permitted strings read from the description ("one of 'a' or 'b'").
  if (!has_permitted_values(node) && (node.kind == kSchemaAny || node.kind == kSchemaString)) {
    charge_schema_work(context, description.size());
    std::vector<std::string> values = enum_from_description(description);
    if (!values.empty()) node.enum_strings = std::move(values);
  }
  // Listed numbers outside the node's own limits are removed: [1, 5, 20] with a maximum of 10
  // keeps 1 and 5. This must precede the next test, because a node left with no permitted value
  // falls back to its type and limits.
  if (node.has_minimum || node.has_maximum || node.multiple_of > 0) {
    std::vector<std::string> kept;
    for (std::string& number : node.enum_numbers) {
      if (number_passes(node, number)) kept.push_back(std::move(number));
    }
    node.enum_numbers = std::move(kept);
  }
  if (has_permitted_values(node)) {
    node.kind = kSchemaEnum;
  } else if ((node.kind == kSchemaNumber || node.kind == kSchemaInteger) && !node.has_minimum &&
             !node.has_maximum) {
    // An exclusive flag without a limit would otherwise attach itself to the default range and
    // shut out its end values.
    node.exclusive_minimum = node.exclusive_maximum = 0;
    apply_default_range(node);
  }
  if (type_bits != 0 && !unrecognised_type && node.kind == kSchemaAny &&
      node.alternatives.empty() && !has_permitted_values(node)) {
    // Clearing the lowest set bit leaves zero only when a single kind was named, as in ["string"]
    // or ["string","string"]. The node then simply takes that kind and needs no alternatives.
    if ((type_bits & (type_bits - 1)) == 0) {
      for (uint32_t k = 1; k <= 7; k++) {
        if (type_bits == (1u << k)) node.kind = k;
      }
    } else {
      split_type_alternatives(node, type_bits);
    }
  }
  flatten_alternatives(node);
  if (!node.alternatives.empty() && !keeps_alternatives(node)) node.alternatives.clear();
}

void build_argument_validators(std::vector<CompiledTool>& list, const char* text_pointer) {
  list.clear();
  if (text_pointer == nullptr) return;
  const std::string text(text_pointer, std::strlen(text_pointer));
  if (text.size() < 2 || text[0] != '[') return;
  // One context serves the whole list, so the budgets are shared and a large tool leaves less for
  // those after it.
  SchemaCompileContext context;
  context.defs_offset = 0;
  context.node_budget = kSchemaNodeBudget;
  uint64_t p = 1;
  // Anything but an object ends the list, be it the closing bracket, a stray value or the end of
  // the text.
  while (byte_at(text, p) == '{') {
    CompiledTool tool;
    JsonMemberCursor cursor{&text, p + 1, {}, 0, nullptr};
    while (next_schema_member(cursor)) {
      const uint64_t v = cursor.value_offset;
      if (cursor.key == "name" && byte_at(text, v) == '"') {
        tool.name = decode_json_string(text, v);
      } else if (cursor.key == "parameters" && byte_at(text, v) == '{') {
        tool.parameters.kind = kSchemaObject;
        take_unit(context);
        // Set for each tool before its properties are compiled, since references are looked up
        // there. The offset counts from the start of the whole text, as all the others do.
        context.defs_offset = find_schema_defs(text, v);
        compile_properties(text, v, tool.parameters, context, 0);
      }
    }
    // An empty "properties" object still counts as declared parameters, whereas {"type":"object"}
    // alone does not.
    if (!tool.parameters.properties.empty() || tool.parameters.has_properties_keyword) {
      tool.has_parameters = 1;
    }
    if (!tool.name.empty()) list.push_back(std::move(tool));
    p = skip_compact_json_value(text, p);
    if (byte_at(text, p) == ',') p++;
  }
}
