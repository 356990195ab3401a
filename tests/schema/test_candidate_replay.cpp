// The fast candidate test against the plain one: many decoding steps are
// replayed, each through both forms in one process from the same values, and
// everything the step leaves behind must agree bit for bit: the chosen id,
// the probability sums, the counters, the struck-out logits and the state
// the choice leads to. The steps follow random logits over a vocabulary of
// pieces shaped like a subword vocabulary's, inside call lists for random
// tool schemas, for tools with formats, patterns, enums, bounds and grounded
// values, and for the corpus's real tools when the corpus is present (there
// the logits lean towards the ground-truth calls, so that real values are
// written).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/call_acceptor.h"
#include "schema/candidate_token.h"
#include "schema/decoder_state.h"
#include "schema/logit_shortlist.h"
#include "schema/normalize_tools.h"
#include "schema/piece_table.h"
#include "schema/schema_compile.h"
#include "schema/schema_node.h"
#include "schema/schema_path.h"
#include "schema/random_schema.h"
#include "tools/corpus/bfcl_calls.h"

namespace {

using schema_gen::Rng;

// ---- Every field of a decoder state ----

bool same_cursor(const PatternCursor& a, const PatternCursor& b) {
  return a.program == b.program && a.consumed == b.consumed && a.code_points == b.code_points &&
         a.unjudged == b.unjudged && a.outcome_before_last == b.outcome_before_last && a.outcome == b.outcome &&
         a.step_pending == b.step_pending &&
         a.last_code_point == b.last_code_point &&
         std::memcmp(&a.before_last, &b.before_last, sizeof a.before_last) == 0 &&
         std::memcmp(&a.threads, &b.threads, sizeof a.threads) == 0;
}

bool same_json(const JsonSyntaxState& a, const JsonSyntaxState& b) {
  return a.stack == b.stack && a.lexical == b.lexical && a.structural == b.structural &&
         a.number_state == b.number_state && a.hex_left == b.hex_left && a.literal == b.literal &&
         a.literal_pos == b.literal_pos && a.in_key == b.in_key && a.done == b.done && a.just_opened == b.just_opened;
}

template <typename T, typename Same>
bool same_list(const std::vector<T>& a, const std::vector<T>& b, Same same) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

// The name of the first field in which two states differ; empty when none.
std::string state_difference(const DecoderState& a, const DecoderState& b) {
  auto tracker = [](const ArrayTracker& x, const ArrayTracker& y) {
    return x.depth == y.depth && x.counted == y.counted && x.repeats == y.repeats &&
           x.previous_item == y.previous_item && x.current_item == y.current_item;
  };
  if (a.tools != b.tools) return "tools";
  if (a.state != b.state) return "state";
  if (a.literal != b.literal || a.literal_pos != b.literal_pos) return "literal";
  if (a.typed_name != b.typed_name) return "typed_name";
  if (!same_json(a.json, b.json)) return "json";
  if (a.args_started != b.args_started) return "args_started";
  if (a.chosen_tool != b.chosen_tool) return "chosen_tool";
  if (a.done_calls != b.done_calls) return "done_calls";
  if (!same_list(a.trackers, b.trackers, tracker)) return "trackers";
  if (a.args_text != b.args_text) return "args_text";
  if (a.no_empty_list != b.no_empty_list) return "no_empty_list";
  if (a.allowed_names != b.allowed_names) return "allowed_names";
  if (a.transcript != b.transcript) return "transcript";
  if (!same_list(a.live_paths, b.live_paths, same_schema_path)) return "live_paths";
  if (a.value_text != b.value_text) return "value_text";
  if (a.code_points != b.code_points) return "code_points";
  if (a.settled != b.settled) return "settled";
  if (a.escape_state != b.escape_state) return "escape_state";
  if (a.hex_digits != b.hex_digits) return "hex_digits";
  if (a.pending_high_surrogate != b.pending_high_surrogate) return "pending_high_surrogate";
  if (!same_list(a.next_paths, b.next_paths, same_schema_path)) return "next_paths";
  if (!same_list(a.pattern_cursors, b.pattern_cursors, same_cursor)) return "pattern_cursors";
  return "";
}

// ---- The vocabulary ----

// Control ids with no text, every single byte (as with byte fallback), JSON
// punctuation and escapes, digits, words with and without a leading blank,
// multi-byte and cut UTF-8, and pieces made from the tools' own texts.
std::vector<std::string> make_pieces(Rng& rng, const std::vector<std::string>& texts) {
  std::vector<std::string> pieces(14);
  for (int b = 0; b < 256; ++b) pieces.push_back(std::string(1, static_cast<char>(b)));
  const char* fixed[] = {"{\"", "\"}", "\":", "\",", "\":\"", "\"}}", "\"]", "[\"", "},{", "}]", "\"}]", ":[", "[{",
                         "]}", "\":{", "\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d", "\\ude00", "\\u", "\\x", "true",
                         "false", "null", "tr", "ue", "\"name\":\"", "\",\"arguments\":", "{\"name\":\"", "\":[\"",
                         "\",\"", "1.5", "-1", "10", "25", "100", "0.", "e5", "E-", "12:", ":30", "2024-", "-01",
                         "T12", "@a.b", ".com", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf0\x9f",
                         "\x98\x80", " \"", "a\"", ".\"", "x\n", "\t", "ab", "abc", "b\"", "ok", "on"};
  for (const char* f : fixed) pieces.push_back(f);
  // Chunks of the tools' names, keys and values, and of the texts to steer
  // towards, so that whole names and values can be written in few pieces.
  for (const std::string& t : texts) {
    for (size_t at = 0; at < t.size();) {
      size_t n = 1 + rng() % 6;
      pieces.push_back(t.substr(at, n));
      at += n;
    }
  }
  const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
  while (pieces.size() < 2600) {
    std::string p = rng() % 2 ? " " : "";
    int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) p += letters[rng() % (i == 0 ? 26 : 12)];
    if (rng() % 7 == 0) p += "\"}"[rng() % 2];
    pieces.push_back(p);
  }
  return pieces;
}

// ---- One step through both forms ----

struct StepValues {
  std::vector<float> masked;
  DecoderState chosen_decoder;
  int32_t chosen_id = -1;
  double examined_mass = 0;
  double valid_mass = 0;
  int32_t extra_tries = 0;
  uint8_t stop = 0;
  int offered = 0;
};

// The turn's general choice. The plain form takes it as written: the ids
// within 24 of the best logit, sorted stably by logit, then the largest
// remaining logit (first index) while one is left, until the scan stops. The
// fast form takes offer_candidates_by_logit with a step cache.
void run_step(const std::vector<float>& logits, const DecoderState& decoder, const PieceTable& table,
              CandidateStepCache* cache, StepValues& v) {
  LogitDistribution dist;
  dist.logits = &logits;
  dist.max_logit = *std::max_element(logits.begin(), logits.end());
  dist.normaliser = 0;
  for (float x : logits) {
    if (x > -1e30f) dist.normaliser += std::exp(static_cast<double>(x) - dist.max_logit);
  }
  v.masked = logits;
  v.chosen_decoder = DecoderState();
  v.chosen_id = -1;
  v.examined_mass = v.valid_mass = 0;
  v.extra_tries = 0;
  v.stop = 0;
  v.offered = 0;
  CandidateScan scan{&v.chosen_id, &v.examined_mass, &v.extra_tries, &v.stop, &dist, &decoder,
                     &v.valid_mass, &v.masked, &table, &v.chosen_decoder, cache};
  if (cache != nullptr) {
    static std::vector<int32_t> order;
    v.offered = static_cast<int>(offer_candidates_by_logit(scan, order));
    return;
  }
  const float best = static_cast<float>(dist.max_logit);
  std::vector<int32_t> window;
  for (size_t i = 0; i < logits.size(); ++i) {
    if (logits[i] > best - 24.0f) window.push_back(static_cast<int32_t>(i));
  }
  std::stable_sort(window.begin(), window.end(), [&](int32_t a, int32_t b) { return logits[a] > logits[b]; });
  for (size_t i = 0; i < window.size() && !v.stop; ++i, ++v.offered) try_candidate_token_plain(scan, window[i]);
  for (size_t tries = 0; tries < v.masked.size() && !v.stop; ++tries) {
    const auto top = std::max_element(v.masked.begin(), v.masked.end());  // the first of the largest
    if (!(*top > -1e30f)) break;
    try_candidate_token_plain(scan, static_cast<int32_t>(top - v.masked.begin()));
    ++v.offered;
  }
}

// Where the decoder stands, for the account of what the replay covered.
std::string state_kind(const DecoderState& d) {
  if (d.state != kCallArguments || !d.args_started) return "call " + std::to_string(d.state);
  const SchemaFrame* f = nullptr;
  if (!d.live_paths.empty() && !d.live_paths[0].empty()) f = &d.live_paths[0].back();
  const int mode = f != nullptr && f->depth == d.json.stack.size() ? f->mode : 0;
  switch (d.json.lexical) {
    case kLexString: {
      if (d.live_paths.size() > 1) return "string, several readings";
      if (mode == kCheckKey) return "key";
      if (mode == kCheckString && f->current != nullptr && !f->current->patterns.empty()) return "patterned string";
      if (mode == kCheckString) return "checked string";
      if (mode == kCheckGroundedString) return "grounded string";
      return "free string";
    }
    case kLexEscape:
    case kLexUnicode: return "escape";
    case kLexNumber: return mode == kCheckNumber ? "checked number" : mode == kCheckGroundedNumber ? "grounded number" : "number";
    case kLexLiteral: return "literal";
    default: return "between tokens";
  }
}

struct Replay {
  std::vector<std::string> texts;
  PieceTable table;
  std::map<std::string, std::vector<int32_t>> ids_by_text;
  CandidateStepCache cache;  // one for every step, as a turn keeps it
  std::map<std::string, int> kinds;
  int steps = 0;
  int chosen = 0;

  void set_pieces(std::vector<std::string> pieces) {
    texts = std::move(pieces);
    table = build_piece_table(texts);
    ids_by_text.clear();
    for (size_t id = 0; id < texts.size(); ++id) ids_by_text[texts[id]].push_back(static_cast<int32_t>(id));
  }

  // Decodes one call list from `start` with random logits leaning towards
  // `target` (none when empty) while the text written so far begins it.
  void episode(const DecoderState& start, const std::string& target, Rng& rng, int max_steps) {
    DecoderState decoder = start;
    std::string written;
    std::normal_distribution<float> noise(0.0f, 2.0f);
    std::vector<float> logits(texts.size());
    StepValues plain, fast;
    for (int k = 0; k < max_steps; ++k) {
      for (float& x : logits) x = noise(rng);
      for (int i = 0; i < 6; ++i) logits[14 + rng() % (texts.size() - 14)] += 7.0f;
      if (!target.empty() && target.compare(0, written.size(), written) == 0) {
        for (size_t n = 1; n <= 8 && written.size() + n <= target.size(); ++n) {
          auto it = ids_by_text.find(target.substr(written.size(), n));
          if (it == ids_by_text.end()) continue;
          for (int32_t id : it->second) logits[static_cast<size_t>(id)] += 11.0f + static_cast<float>(rng() % 4);
        }
      }
      if (rng() % 3 == 0) {  // coarse logits: many equal values, offered in id order
        for (float& x : logits) x = std::round(x * 2.0f) / 2.0f;
      }
      if (rng() % 2) {  // the turn's shortlist: only ids that can start with an admitted byte
        AdmissibleFirstBytes first;
        fill_admissible_first_bytes(decoder, first);
        std::vector<int32_t> listed;
        if (build_logit_shortlist(table, first, texts.size(), listed)) {
          std::vector<float> kept(texts.size(), -1e30f);
          for (int32_t id : listed) kept[static_cast<size_t>(id)] = logits[static_cast<size_t>(id)];
          logits.swap(kept);
        }
      }
      ++kinds[state_kind(decoder)];
      ++steps;
      run_step(logits, decoder, table, nullptr, plain);
      run_step(logits, decoder, table, &cache, fast);
      ASSERT_EQ(fast.chosen_id, plain.chosen_id) << "after " << written;
      ASSERT_EQ(fast.offered, plain.offered) << "after " << written;
      ASSERT_EQ(std::memcmp(&fast.examined_mass, &plain.examined_mass, sizeof(double)), 0) << "after " << written;
      ASSERT_EQ(std::memcmp(&fast.valid_mass, &plain.valid_mass, sizeof(double)), 0) << "after " << written;
      ASSERT_EQ(fast.extra_tries, plain.extra_tries) << "after " << written;
      ASSERT_EQ(fast.stop, plain.stop) << "after " << written;
      ASSERT_TRUE(fast.masked == plain.masked) << "after " << written;
      ASSERT_EQ(state_difference(fast.chosen_decoder, plain.chosen_decoder), "") << "after " << written;
      if (plain.chosen_id < 0 || plain.chosen_id == kCallListCloseId) return;
      ++chosen;
      written += piece_bytes(table, plain.chosen_id);
      decoder = plain.chosen_decoder;
    }
  }
};

std::vector<std::string> tool_words(const std::vector<CompiledTool>& tools) {
  std::vector<std::string> words;
  std::vector<const SchemaNode*> stack;
  for (const CompiledTool& t : tools) {
    words.push_back(t.name);
    stack.push_back(&t.parameters);
  }
  while (!stack.empty()) {
    const SchemaNode* n = stack.back();
    stack.pop_back();
    if (!n->name.empty()) words.push_back("\"" + n->name + "\":");
    for (const std::string& e : n->enum_strings) words.push_back("\"" + e + "\"");
    for (const std::string& e : n->enum_numbers) words.push_back(e);
    for (const SchemaNode& c : n->properties) stack.push_back(&c);
    for (const SchemaNode& c : n->items) stack.push_back(&c);
    for (const SchemaNode& c : n->alternatives) stack.push_back(&c);
  }
  return words;
}

const char kTranscript[] = "call the garage at 5, or 12.5 at home; user abc-42 is ok at 12:30 on 2024-01-05";

// Tools with formats, patterns, enums, bounds and grounded values, written
// the way callers write them.
const char kHandTools[] =
    R"([{"name":"set_alarm","parameters":{"type":"object","properties":{"time":{"type":"string","format":"time"},)"
    R"("date":{"type":"string","format":"date"},"label":{"type":"string","maxLength":12},)"
    R"("code":{"type":"string","pattern":"^[A-Z]{2}[0-9]+$"},"email":{"type":"string","format":"email"},)"
    R"("level":{"type":"integer","minimum":1,"maximum":10},"ratio":{"type":"number","minimum":0,"maximum":1,"multipleOf":0.25},)"
    R"("mode":{"enum":["heat","heavy","cool",3,4.5,true,null]},"user_id":{"type":"string"},"count":{"type":"integer","grounded":true},)"
    R"("days":{"type":"array","items":{"type":"string","enum":["mon","tue"]},"uniqueItems":true,"maxItems":2},)"
    R"("when":{"anyOf":[{"type":"string","format":"date-time"},{"type":"integer","maximum":99},{"type":"string","pattern":"^now$"}]},)"
    R"("place":{"anyOf":[{"type":"string","pattern":"^[a-z ]+$"},{"type":"string","enum":["home","the garage"]},{"type":"string","maxLength":20}]}},)"
    R"("required":["time"]}},{"name":"note","parameters":{"type":"object","properties":{"text":{"type":"string"},)"
    R"("tags":{"type":"array","items":{"type":"string"}}}}},{"name":"ping"}])";

// Call lists for the hand tools, to lean towards: deep into formats,
// patterns, grounded values and alternatives.
const char* const kHandTargets[] = {
    R"([{"name":"set_alarm","arguments":{"time":"12:30:00","date":"2024-01-05","user_id":"abc-42","count":2024,)"
    R"("code":"AB12","email":"a@b.com","when":"now","place":"the garage"}}])",
    R"([{"name":"set_alarm","arguments":{"time":"12:30:05.5+01:00","user_id":"garage","mode":"heavy",)"
    R"("days":["mon","tue"],"ratio":0.75,"when":"2024-01-05T12:30:00Z","label":"été "x""}},)"
    R"({"name":"note","arguments":{"text":"call the garage at 5","tags":["a","b"]}}])",
    R"([{"name":"set_alarm","arguments":{"time":"12:30:00","level":7,"mode":4.5,"when":42,"user_id":"5","count":12,)"
    R"("place":"home at 5"}},)"
    R"({"name":"ping","arguments":{}}])",
};

TEST(CandidateReplay, FastFormAgreesOnRandomToolsAndVocabularies) {
  Rng rng(20240611);
  Replay replay;
  const std::string transcript = kTranscript;
  for (int round = 0; round < 48; ++round) {
    std::vector<CompiledTool> compiled;
    const bool hand = round % 3 == 0;
    if (hand) {
      build_argument_validators(compiled, kHandTools);
      ASSERT_EQ(compiled.size(), 3u);
    } else {
      std::vector<schema_gen::GenTool> tools;
      const char* names[] = {"t", "t1", "tool", "get_x"};
      const int n = 1 + schema_gen::pick(rng, 3);
      for (int i = 0; i < n; ++i) {
        schema_gen::GenTool t;
        t.name = names[(round + i) % 4];
        t.constrained = schema_gen::chance(rng, 90);
        if (t.constrained) t.parameters = schema_gen::gen_object(rng, 0, true);
        tools.push_back(t);
      }
      build_argument_validators(compiled, schema_gen::tools_text(tools, rng).c_str());
      ASSERT_EQ(compiled.size(), tools.size());
    }
    std::vector<std::string> words = tool_words(compiled);
    words.push_back(transcript);
    if (hand) words.insert(words.end(), std::begin(kHandTargets), std::end(kHandTargets));
    replay.set_pieces(make_pieces(rng, words));
    DecoderState start;
    start.tools = &compiled;
    start.transcript = hand || schema_gen::chance(rng, 70) ? &transcript : nullptr;
    start.no_empty_list = schema_gen::chance(rng, 70) ? 1 : 0;
    if (schema_gen::chance(rng, 20)) start.allowed_names.push_back(compiled.back().name);
    for (int e = 0; e < 4; ++e) {
      // Some lists start with a call already written, so that signatures
      // and repeated calls come into play.
      DecoderState from = start;
      if (e % 2) {
        for (char c : "[{\"name\":\"" + compiled[0].name + "\",\"arguments\":{}}") {
          if (!accept_call_char(from, static_cast<uint8_t>(c))) {
            from = start;
            break;
          }
        }
      }
      replay.episode(from, hand && e % 2 == 0 ? kHandTargets[(round / 3 + e / 2) % 3] : "", rng, 120);
      if (HasFatalFailure()) return;
    }
  }
  std::printf("%d steps, %d chosen\n", replay.steps, replay.chosen);
  for (const auto& [kind, n] : replay.kinds) std::printf("  %6d  %s\n", n, kind.c_str());
  // The replay must have gone through every kind of state the fast form
  // treats apart, or it would prove little.
  for (const char* kind : {"call 1", "call 2", "call 3", "call 4", "call 7", "key", "free string", "checked string",
                           "patterned string", "grounded string", "escape", "number", "checked number",
                           "grounded number", "literal", "between tokens", "string, several readings"}) {
    EXPECT_GE(replay.kinds[kind], 25) << kind;
  }
  EXPECT_GT(replay.chosen, 8000);
}

std::string compact(const JsonValue& v) {
  std::string out;
  write_json(out, v);
  return out;
}

TEST(CandidateReplay, FastFormAgreesOnTheCorpusTools) {
  const std::string dir = std::string(VARNEL_CORPORA_DIR) + "/bfcl/";
  const char* sets[] = {"BFCL_v4_simple_python", "BFCL_v4_multiple", "BFCL_v4_parallel_multiple"};
  if (read_corpus_lines(dir + sets[0] + ".json").empty()) {
    GTEST_SKIP() << "no corpus at " << dir << " (set the folder with -DVARNEL_CORPORA_DIR=...)";
  }
  Rng rng(77);
  Replay replay;
  int entries = 0;
  for (const char* set : sets) {
    std::vector<std::string> questions = read_corpus_lines(dir + set + ".json");
    std::map<std::string, JsonValue> truth_by_id;
    for (const std::string& line : read_corpus_lines(dir + "possible_answer/" + set + ".json")) {
      JsonValue a = parse_json_text(line);
      const JsonMember* id = find_json_member(a, "id");
      const JsonMember* gt = find_json_member(a, "ground_truth");
      if (id && gt) truth_by_id[id->value.text] = gt->value;
    }
    for (size_t q = 0; q < questions.size(); q += 4) {  // every fourth entry keeps the test short
      JsonValue question = parse_json_text(questions[q]);
      const JsonMember* id = find_json_member(question, "id");
      const JsonMember* functions = find_json_member(question, "function");
      if (!id || !functions || truth_by_id.count(id->value.text) == 0) continue;
      NormalizedTools normalized = normalize_tools_json(compact(functions->value));
      std::vector<CompiledTool> tools;
      build_argument_validators(tools, normalized.text.c_str());
      if (tools.empty()) continue;
      // Without a call list the schemas accept, the walk follows the logits alone.
      std::string skipped;
      const std::string target =
          ground_truth_call_list(functions->value, truth_by_id[id->value.text], normalized.renames, skipped);
      std::string transcript;
      const JsonMember* turns = find_json_member(question, "question");
      if (turns) {
        for (const JsonValue& turn : turns->value.items) {
          for (const JsonValue& message : turn.items) {
            const JsonMember* content = find_json_member(message, "content");
            if (content) transcript += "\n" + content->value.text;
          }
        }
      }
      std::vector<std::string> words = tool_words(tools);
      words.push_back(target);
      words.push_back(transcript);
      replay.set_pieces(make_pieces(rng, words));
      DecoderState start;
      start.tools = &tools;
      start.transcript = &transcript;
      start.no_empty_list = 1;
      replay.episode(start, target, rng, 200);
      if (HasFatalFailure()) return;
      ++entries;
    }
  }
  std::printf("%d corpus entries, %d steps, %d chosen\n", entries, replay.steps, replay.chosen);
  for (const auto& [kind, n] : replay.kinds) std::printf("  %6d  %s\n", n, kind.c_str());
  EXPECT_GT(entries, 150);
  for (const char* kind : {"call 3", "key", "free string", "checked string", "checked number", "between tokens"}) {
    EXPECT_GE(replay.kinds[kind], 40) << kind;
  }
}

}  // namespace
