// Real-world schemas: each ground-truth call of the corpus, written as a
// compact call list with the first non-empty allowed value of each argument,
// is fed byte by byte to the acceptor over its normalised, compiled tools.
// Calls whose values do not fit the declared schema (type, enum, a required
// argument left out) are skipped; the others must be accepted, except where
// a documented rule of the decoder refuses them, which is counted and shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/call_acceptor.h"
#include "schema/decoder_state.h"
#include "schema/normalize_tools.h"
#include "schema/schema_compile.h"
#include "schema/schema_node.h"
#include "tools/corpus/bfcl_calls.h"

namespace {

std::string compact(const JsonValue& v) {
  std::string out;
  write_json(out, v);
  return out;
}

struct Tally {
  int accepted = 0;
  int refused = 0;
  std::map<std::string, int> skipped;
  std::map<std::string, int> refusals;
  std::vector<std::string> samples;
};

// The call list of one ground-truth entry; empty when it is skipped (the
// reason goes to the tally).
std::string build_call_list(const JsonValue& functions, const JsonValue& truth,
                            const std::vector<ToolRename>& renames, Tally& tally) {
  std::string reason;
  std::string list = ground_truth_call_list(functions, truth, renames, reason);
  if (list.empty()) ++tally.skipped[reason];
  return list;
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
  if (read_corpus_lines(dir + sets[0] + ".json").empty()) GTEST_SKIP() << "no corpus at " << dir << " (set the folder with -DVARNEL_CORPORA_DIR=...)";
  Tally tally;
  for (const char* set : sets) {
    std::vector<std::string> questions = read_corpus_lines(dir + set + ".json");
    std::vector<std::string> answers = read_corpus_lines(dir + "possible_answer/" + set + ".json");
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
