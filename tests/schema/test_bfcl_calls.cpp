// Real-world schemas: each ground-truth call of the corpus, written as a
// compact call list with the first non-empty allowed value of each argument,
// is fed byte by byte to the acceptor over its normalised, compiled tools.
// Calls whose values do not fit the declared schema (type, enum, a required
// argument left out) are skipped; the others must be accepted, except where
// a documented rule of the decoder refuses them, which is counted and shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/call_acceptor.h"
#include "schema/decoder_state.h"
#include "schema/normalize_tools.h"
#include "schema/schema_compile.h"
#include "schema/schema_node.h"

namespace {

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string compact(const JsonValue& v) {
  std::string out;
  write_json(out, v);
  return out;
}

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
    if (lo && lo->value.kind == kJsonNumber && v < std::strtod(lo->value.text.c_str(), nullptr)) return "below its minimum";
    if (hi && hi->value.kind == kJsonNumber && v > std::strtod(hi->value.text.c_str(), nullptr)) return "above its maximum";
  }
  if (value.kind == kJsonArray) {
    const JsonMember* items = find_json_member(schema, "items");
    if (items && items->value.kind == kJsonObject) {
      for (const JsonValue& item : value.items) {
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

bool resolve_nested(const JsonValue& v, JsonValue& out) {
  if (v.kind == kJsonObject) {
    out.kind = kJsonObject;
    out.members.clear();
    for (const JsonMember& m : v.members) {
      JsonMember c;
      c.key = m.key;
      if (m.value.kind == kJsonArray) {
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
    if (v.kind == kJsonString && v.text.empty()) continue;
    return resolve_nested(v, out);
  }
  return false;
}

struct Tally {
  int accepted = 0;
  int refused = 0;
  std::map<std::string, int> skipped;
  std::map<std::string, int> refusals;
  std::vector<std::string> samples;
};

// Builds the call list of one ground-truth entry; empty when it is skipped
// (the reason goes to the tally).
std::string build_call_list(const JsonValue& functions, const JsonValue& truth,
                            const std::vector<ToolRename>& renames, Tally& tally) {
  std::string list = "[";
  for (const JsonValue& call : truth.items) {
    if (call.kind != kJsonObject || call.members.size() != 1 || call.members[0].value.kind != kJsonObject) {
      ++tally.skipped["malformed ground truth"];
      return "";
    }
    const std::string& given = call.members[0].key;
    const JsonValue* function = nullptr;
    for (const JsonValue& f : functions.items) {
      const JsonMember* name = find_json_member(f, "name");
      if (name && name->value.text == given) function = &f;
    }
    if (!function) {
      ++tally.skipped["tool not declared"];
      return "";
    }
    const ToolRename* rename = nullptr;
    for (const ToolRename& r : renames) {
      if (r.given_name == given) rename = &r;
    }
    const JsonMember* params = find_json_member(*function, "parameters");
    const JsonMember* props = params ? find_json_member(params->value, "properties") : nullptr;
    const JsonMember* required = params ? find_json_member(params->value, "required") : nullptr;
    JsonValue args;
    args.kind = kJsonObject;
    for (const JsonMember& arg : call.members[0].value.members) {
      JsonValue value;
      if (arg.value.kind != kJsonArray || !choose_value(arg.value, value)) continue;  // left out
      const JsonValue* chosen = &value;
      const JsonMember* schema = props ? find_json_member(props->value, arg.key) : nullptr;
      if (!schema || schema->value.kind != kJsonObject) {
        ++tally.skipped["argument not declared"];
        return "";
      }
      std::string why = misfit(schema->value, *chosen);
      if (!why.empty()) {
        ++tally.skipped[why];
        return "";
      }
      JsonMember m;
      m.key = arg.key;
      if (rename) {
        for (const PropertyRename& p : rename->property_renames) {
          if (p.path.empty() && p.given_name == arg.key) m.key = p.new_name;
        }
      }
      m.value = *chosen;
      args.members.push_back(m);
    }
    if (required && required->value.kind == kJsonArray) {
      for (const JsonValue& r : required->value.items) {
        bool present = false;
        for (const JsonMember& arg : call.members[0].value.members) {
          if (arg.key == r.text) {
            for (const JsonValue& v : arg.value.items) {
              if (!(v.kind == kJsonString && v.text.empty())) present = true;
            }
          }
        }
        if (!present) {
          ++tally.skipped["required argument left out"];
          return "";
        }
      }
    }
    if (list.size() > 1) list += ",";
    JsonValue name;
    name.kind = kJsonString;
    name.text = rename ? rename->name : given;
    list += "{\"name\":" + compact(name) + ",\"arguments\":" + compact(args) + "}";
  }
  return list + "]";
}

// Which rule of the decoder refused the byte; "other" marks a refusal that
// no rule explains.
std::string refusal_reason(const DecoderState& at, const std::string& text, size_t offset) {
  uint8_t c = static_cast<uint8_t>(text[offset]);
  if (at.state != kCallArguments) return "other: call structure";
  JsonSyntaxState json = at.json;
  if (!json_syntax_accept_char(json, c)) return "other: syntax";
  if (json.done) {
    std::string signature = at.typed_name + "|" + at.args_text + "}";
    for (const std::string& d : at.done_calls) {
      if (d == signature) return "a repeated call";
    }
  }
  if (at.live_paths.empty()) return "other: no schema path";
  const SchemaPath& path = at.live_paths[0];
  const SchemaFrame* frame = nullptr;
  for (const SchemaFrame& f : path) {
    if (f.depth == at.json.stack.size()) frame = &f;
  }
  if (frame == nullptr) return "other: no frame";
  if (frame->mode == kCheckKey && c == '"') {
    for (const SchemaNode& p : frame->node->properties) {
      if (p.name == at.value_text && p.grounded) return "a grounded number key without digits in the conversation";
    }
  }
  if (frame->mode == kCheckGroundedString || frame->mode == kCheckGroundedNumber) {
    return "a grounded value not in the conversation";
  }
  const SchemaNode* v = frame->current;
  if (v && v->grounded && frame->mode == kCheckNone && at.json.structural == kExpectValue) {
    return "a grounded value not in the conversation";
  }
  if (v && frame->mode == kCheckString && v->kind == kSchemaEnum) return "an enum taken from the description";
  if (v && frame->mode == kCheckNumber && (v->has_minimum || v->has_maximum)) return "a default range";
  return "other: " + std::string(1, static_cast<char>(c)) + " in mode " + std::to_string(frame->mode);
}

TEST(BfclCalls, GroundTruthCallsAreAccepted) {
  const std::string dir = std::string(VARNEL_CORPORA_DIR) + "/bfcl/";
  const char* sets[] = {"BFCL_v4_simple_python", "BFCL_v4_multiple", "BFCL_v4_parallel",
                        "BFCL_v4_parallel_multiple"};
  if (read_lines(dir + sets[0] + ".json").empty()) GTEST_SKIP() << "no corpus at " << dir << " (set the folder with -DVARNEL_CORPORA_DIR=...)";
  Tally tally;
  for (const char* set : sets) {
    std::vector<std::string> questions = read_lines(dir + set + ".json");
    std::vector<std::string> answers = read_lines(dir + "possible_answer/" + set + ".json");
    std::map<std::string, JsonValue> truth_by_id;
    for (const std::string& line : answers) {
      JsonValue a = parse_json_text(line);
      const JsonMember* id = find_json_member(a, "id");
      const JsonMember* gt = find_json_member(a, "ground_truth");
      if (id && gt) truth_by_id[id->value.text] = gt->value;
    }
    for (const std::string& line : questions) {
      JsonValue q = parse_json_text(line);
      const JsonMember* id = find_json_member(q, "id");
      const JsonMember* functions = find_json_member(q, "function");
      if (!id || !functions || truth_by_id.count(id->value.text) == 0) {
        ++tally.skipped["no ground truth"];
        continue;
      }
      NormalizedTools normalized = normalize_tools_json(compact(functions->value));
      std::vector<CompiledTool> tools;
      build_argument_validators(tools, normalized.text.c_str());
      std::string list = build_call_list(functions->value, truth_by_id[id->value.text], normalized.renames, tally);
      if (list.empty()) continue;
      // The conversation the grounded values are held to: the user's words.
      std::string transcript;
      const JsonMember* question = find_json_member(q, "question");
      if (question) {
        for (const JsonValue& turn : question->value.items) {
          for (const JsonValue& message : turn.items) {
            const JsonMember* content = find_json_member(message, "content");
            if (content) transcript += "\n" + content->value.text;
          }
        }
      }
      DecoderState s;
      s.tools = &tools;
      s.transcript = &transcript;
      s.no_empty_list = 1;
      size_t i = 0;
      for (; i < list.size(); ++i) {
        DecoderState before = s;
        if (!accept_call_char(s, static_cast<uint8_t>(list[i]))) {
          std::string why = refusal_reason(before, list, i);
          ++tally.refusals[why];
          if (tally.samples.size() < 12) {
            tally.samples.push_back(id->value.text + " at " + std::to_string(i) + ": " + why + "\n    " +
                                    list.substr(0, i) + " <<" + list.substr(i, 1) + ">>");
          }
          break;
        }
      }
      if (i == list.size()) {
        EXPECT_EQ(s.state, kCallListClosed) << list;
        EXPECT_EQ(parse_json_text(list).kind, kJsonArray) << list;
        ++tally.accepted;
      } else {
        ++tally.refused;
      }
    }
  }
  int skipped = 0;
  for (const auto& [why, n] : tally.skipped) skipped += n;
  std::printf("accepted %d, refused %d, skipped %d\n", tally.accepted, tally.refused, skipped);
  for (const auto& [why, n] : tally.refusals) std::printf("  refused %4d  %s\n", n, why.c_str());
  for (const auto& [why, n] : tally.skipped) std::printf("  skipped %4d  %s\n", n, why.c_str());
  for (const std::string& s : tally.samples) std::printf("  %s\n", s.c_str());
  // Measured on this corpus: 989 of its 1,000 ground-truth calls are
  // accepted (98.9 %); the rest are 5 refusals by documented rules and 6 calls
  // that do not fit their own schema. A fault in the acceptor or the schema
  // compiler takes the rate far below the floor.
  const int total = tally.accepted + tally.refused + skipped;
  ASSERT_GT(total, 0);
  const double rate = static_cast<double>(tally.accepted) / total;
  EXPECT_GE(rate, 0.97) << tally.accepted << " of " << total << " calls accepted";
  // Every refusal must come from a rule of the decoder, not from a fault.
  for (const auto& [why, n] : tally.refusals) EXPECT_NE(why.rfind("other", 0), 0u) << why;
}

}  // namespace
