/*
 * Turns what a finished decode left in the turn state into the one JSON object the caller reads.
 * In report_turn the call ids become text, a list left open is rebuilt from its completed calls,
 * and a valid list may be rewritten by the repair; the grounding walk then works on the repaired
 * text. That walk looks tools and arguments up by their normalised names, so the caller's names
 * are restored after it. The smaller writers cover turns that end without a decode and share
 * copy_result_text. Between turns, g_runtime.tool_result_expected records whether calls went out.
 */
#include "runtime/turn_result.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "engine/engine_context.h"
#include "engine/layers/kv_cache.h"
#include "repair/date_arguments.h"
#include "repair/number_grounding.h"
#include "repair/repair_context.h"
#include "repair/repair_pipeline.h"
#include "runtime/classifier_heads.h"
#include "runtime/globals.h"
#include "runtime/json/json_scan.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"
#include "runtime/session_state.h"
#include "runtime/text_functions.h"
#include "runtime/turn_decode_state.h"
#include "schema/restore_names.h"

namespace {

constexpr const char* kTruncatedError = "tool call truncated: token budget exhausted";
// The text that did not parse is appended here, and the two are escaped together.
constexpr const char* kMalformedError = "malformed function_calls JSON: ";
// The error code of a turn whose key/value cache could not be mapped.
constexpr const char* kCacheFailureCode = "cache_failure";
// Below this confidence calls are withheld (unless a trigger matched).
constexpr double kWithholdConfidence = 0.1;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the text is one complete JSON value with only blanks after it.
bool is_one_json_value(const std::string& text) {
  ScanRange range{text.data(), text.data() + text.size()};
  // The scan leaves range.position behind the value, so "[] " passes and "[] x" fails on the
  // leftover byte.
  if (!scan_json_value(range)) return false;
  while (range.position < range.end && is_blank(*range.position)) ++range.position;
  return range.position == range.end;
}

// The list a budget cut off, rebuilt from the acceptor's completed calls
// (each its name, '|' and its arguments); empty when there is none or one
// cannot be read.
std::string rebuild_completed_calls(const DecoderState& decoder) {
  if (decoder.done_calls.empty()) return std::string();
  std::string list = "[";
  for (size_t i = 0; i < decoder.done_calls.size(); ++i) {
    const std::string& call = decoder.done_calls[i];
    // The first bar ends the name; a '|' further on belongs to the arguments and stays in them.
    // For example get_time|{"zone":"UTC"} becomes {"name":"get_time","arguments":{"zone":"UTC"}}.
    const size_t bar = call.find('|');
    // One entry without a bar gives up the whole list, not just that call, and the turn is then
    // reported as truncated.
    if (bar == std::string::npos) return std::string();
    if (i > 0) list += ",";
    list += "{\"name\":\"" + call.substr(0, bar) + "\",\"arguments\":" + call.substr(bar + 1) + "}";
  }
  list += "]";
  // Names and arguments were spliced in as they stand, so the finished list is scanned once more
  // before it may replace the decoded text.
  return is_one_json_value(list) ? list : std::string();
}

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) * 1e-9;
}

// An interval of zero gives a rate of 0 instead of a division by zero.
double rate(double count, double seconds) { return seconds > 0.0 ? count / seconds : 0.0; }

// The verifier's probability for the whole sequence: off the session's
// probe when it has seen every position, else from a side pass; -1 when
// there is none.
double verifier_probability(EngineContext& engine, const TurnDecodeState& state) {
  // -1 lies outside the range of a probability, so turn_confidence can tell "no score" from a
  // score of 0 by testing v >= 0.
  double v = -1.0;
  if (head_present(engine.verifier_head)) {
    const SessionState& s = session_of(engine);
    if (engine.verifier_probe && engine.probe_recording && engine.recorded_position != 0) {
      const std::vector<float> out = evaluate_head(engine, *engine.verifier_probe, engine.verifier_head);
      // The head's raw output goes through the logistic function: 0 gives 0.5, 2 gives about 0.88.
      // An empty output leaves v at -1, and the confidence is then not capped.
      if (!out.empty()) v = 1.0 / (1.0 + std::exp(-double(out[0])));
    } else {
      std::vector<int32_t> ids = s.prefix_ids;
      ids.insert(ids.end(), s.history.begin(), s.history.end());
      v = compute_verifier_score(engine, ids, s.prefix_length + s.block_length);
    }
  }
  // The seam is told the score even when it is -1.
  if (state.seam != nullptr && state.seam->verifier != nullptr) state.seam->verifier(state.seam->context, v);
  return v;
}

// The decoder's figure (the least call-step probability, else the geometric
// mean of the step probabilities), capped by the verifier's.
double turn_confidence(EngineContext& engine, const TurnDecodeState& state) {
  double confidence = 0.0;
  // An enum value committed by score_enum_values adds one real probability and then 1.0 for its
  // remaining ids, so it can lower the minimum only through its first id.
  if (!state.call_step_probabilities.empty()) {
    confidence = state.call_step_probabilities[0];
    // Steps of 0.9, 0.4 and 0.8 give 0.4. std::fmin returns the other operand when one is NaN, so
    // a single NaN does not take over the result.
    for (double p : state.call_step_probabilities) confidence = std::fmin(confidence, p);
  } else if (state.log_prob_count >= 1) {
    // A log sum of -0.6 over 3 steps gives exp(-0.2), about 0.82. With neither kind of step
    // recorded the confidence stays 0.
    confidence = std::exp(state.log_prob_sum / state.log_prob_count);
  }
  const double v = verifier_probability(engine, state);
  // The verifier can lower the figure but never raise it: 0.4 with a verifier score of 0.9 stays
  // 0.4.
  if (v >= 0.0) confidence = std::fmin(confidence, v);
  return confidence;
}

// ---- The validation walk over the final calls ----

void skip_blanks(JsonCursor& c) {
  const std::string& t = *c.text;
  while (c.position < t.size() && is_blank(t[c.position])) ++c.position;
}

// Moves the cursor past blanks even when the answer is false, but never consumes the byte itself;
// callers step over it.
bool at_byte(JsonCursor& c, char b) {
  skip_blanks(c);
  return c.position < c.text->size() && (*c.text)[c.position] == b;
}

// The property of the call's tool that exempts an argument from the check:
// grounded, an enum, or with string enum values.
bool is_exempt(const std::vector<CompiledTool>& tools, const std::string& call, const std::string& argument) {
  for (const CompiledTool& tool : tools) {
    if (tool.name != call) continue;
    for (const SchemaNode& p : tool.parameters.properties)
      if (p.name == argument) return p.grounded || p.kind == kSchemaEnum || !p.enum_strings.empty();
    // The first tool of that name decides. An argument it does not declare is not exempt, so it
    // gets checked, as does any argument of an unknown tool.
    return false;
  }
  return false;
}

// State carried through one walk. `tools` refers to the session's validators and is not a copy, so
// the check must not outlive them.
struct GroundingCheck {
  const std::vector<CompiledTool>& tools;
  // Squashed once for the whole walk; text searched for in it must go through squash_text too, or
  // it would not match.
  std::string squashed_transcript;
  // In the order found and without removing duplicates: two calls of one tool with the same
  // unsupported argument give two equal entries.
  std::vector<std::string> ungrounded;
};

// `number` is the literal as it stands in the JSON, not a converted value.
void check_number(GroundingCheck& g, const std::string& call, const std::string& argument, const std::string& number) {
  if (is_exempt(g.tools, call, argument)) return;
  if (!is_number_grounded(g.squashed_transcript, number)) g.ungrounded.push_back(call + "." + argument);
}

void check_string(GroundingCheck& g, const std::string& call, const std::string& argument, const std::string& value) {
  if (is_exempt(g.tools, call, argument) || is_datetime_value(argument, value)) return;
  const std::string squashed = squash_text(value);
  // From 3 bytes on, the value must occur somewhere in the transcript; a hit inside a longer word
  // counts.
  if (squashed.size() >= 3 && g.squashed_transcript.find(squashed) == std::string::npos)
    g.ungrounded.push_back(call + "." + argument);
}

// Finds only where a number ends, not whether it is well formed: 1.5e-3 is taken whole, up to the
// comma or brace behind it.
bool is_number_text_byte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// The members of the object whose '{' is under the cursor: `read_value`
// gets each key with the cursor after its ':' and reads the value; false
// (from it or from broken text) ends the walk with false.
template <class ReadValue>
bool walk_members(JsonCursor& c, ReadValue read_value) {
  const std::string& t = *c.text;
  ++c.position;
  std::string key;
  for (;;) {
    skip_blanks(c);
    if (c.position >= t.size()) return false;
    if (t[c.position] == '}') {
      ++c.position;
      return true;
    }
    // Commas are merely stepped over, so the walk does not check their placement; syntax is judged
    // by is_one_json_value in report_turn.
    if (t[c.position] == ',') {
      ++c.position;
      continue;
    }
    if (!read_json_string(c, key)) return false;
    if (at_byte(c, ':')) ++c.position;
    // The reader must leave the cursor behind the value, since the loop takes what follows as a
    // comma, the closing brace or the next key.
    if (!read_value(key)) return false;
  }
}

// The members of an arguments object, the cursor on its '{'.
bool walk_arguments(GroundingCheck& g, JsonCursor& c, const std::string& call) {
  const std::string& t = *c.text;
  std::string value;
  return walk_members(c, [&](const std::string& key) {
    skip_blanks(c);
    if (c.position >= t.size()) return false;
    const char first = t[c.position];
    if (first == '-' || (first >= '0' && first <= '9')) {
      const uint64_t begin = c.position;
      while (c.position < t.size() && is_number_text_byte(t[c.position])) ++c.position;
      check_number(g, call, key, t.substr(begin, c.position - begin));
      return true;
    }
    if (first == '"') {
      if (!read_json_string(c, value)) return false;
      check_string(g, call, key, value);
      return true;
    }
    // Objects, arrays, true, false and null are passed over unchecked, so for {"a":{"b":7}} the 7
    // is not looked up.
    return skip_json_value(c);
  });
}

// One call object, the cursor on its '{'.
bool walk_call(GroundingCheck& g, JsonCursor& c) {
  std::string name;
  return walk_members(c, [&](const std::string& key) {
    if (key == "name" && at_byte(c, '"')) return read_json_string(c, name);
    // The name has to come before the arguments, because the exemptions are looked up by it;
    // arguments met before a name are skipped unchecked. rebuild_completed_calls writes them in
    // this order.
    if (key == "arguments" && !name.empty() && at_byte(c, '{')) return walk_arguments(g, c, name);
    return skip_json_value(c);
  });
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Starts with a comma because it is appended behind the last figure of the result object, for
// example ,"validation":{"ungrounded":["set_alarm.hour"],"negation":false}.
std::string validation_block(const std::vector<std::string>& ungrounded, bool negation) {
  std::string block = ",\"validation\":{\"ungrounded\":[";
  for (size_t i = 0; i < ungrounded.size(); ++i) {
    if (i > 0) block += ",";
    block += "\"" + escape_json_string(ungrounded[i]) + "\"";
  }
  block += "],\"negation\":";
  block += bool_text(negation);
  block += "}";
  return block;
}

}  // namespace

std::vector<std::string> find_ungrounded_arguments(const std::string& calls, const EngineContext& engine) {
  const SessionState& s = *engine.session;
  GroundingCheck g{s.validators, squash_text(s.transcript), {}};
  JsonCursor c{&calls, 0, 0};
  if (!at_byte(c, '[')) return g.ungrounded;
  ++c.position;
  for (;;) {
    skip_blanks(c);
    if (c.position >= calls.size() || calls[c.position] == ']') break;
    if (calls[c.position] == ',') {
      ++c.position;
      continue;
    }
    if (calls[c.position] == '{') {
      // Broken text ends the walk, but the arguments found up to there are still returned.
      if (!walk_call(g, c)) break;
    } else if (!skip_json_value(c)) {
      break;
    }
  }
  return g.ungrounded;
}

std::string format_fixed(double value, int decimals) {
  if (!std::isfinite(value)) value = 0.0;
  // The largest double has 309 digits before the point; with sign and point that leaves room for
  // 89 decimals. A longer request makes to_chars fail and yields "0".
  char buffer[400];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return "0";
  return std::string(buffer, r.ptr);
}

int32_t result_buffer_length(uint64_t out_length) {
  // Clamping before the cast matters: 3000000000 becomes 2147483647, where a bare cast would turn
  // negative and copy_result_text would write nothing.
  return int32_t(std::min<uint64_t>(out_length, uint64_t(std::numeric_limits<int32_t>::max())));
}

void copy_result_text(const std::string& text, char* out, int32_t out_length) {
  if (out == nullptr || out_length < 1) return;
  // One byte is kept for the NUL, so a buffer of 5 takes 4 bytes of text. A result that was cut is
  // no longer complete JSON, so the caller's buffer has to be large enough.
  const size_t n = std::min(size_t(out_length - 1), text.size());
  std::copy(text.begin(), text.begin() + ptrdiff_t(n), out);
  out[n] = 0;
}

void write_context_overflow_result(char* out, int32_t out_length, int32_t turn_tokens, int32_t available) {
  copy_result_text(std::string("{\"type\":\"call\",\"success\":false,\"error\":\"input exceeds the context window (") +
                       std::to_string(turn_tokens) + " tokens, " + std::to_string(available) +
                       " available)\",\"error_code\":\"context_overflow\",\"reason\":\"runtime_failure\","
                       "\"function_calls\":[],\"suppressed_calls\":[],\"reasoning\":null,\"confidence\":0.0}",
                   out, out_length);
  // No calls reached the caller, so no tool result is due next.
  g_runtime.tool_result_expected = 0;
}

void write_no_tools_result(char* out, int32_t out_length, double prefill_tps) {
  copy_result_text(std::string("{\"type\":\"call\",\"success\":true,\"error\":null,\"function_calls\":[],"
                               "\"suppressed_calls\":[],\"reasoning\":\"no tools declared, returning the empty call\","
                               "\"confidence\":1.0000,\"prefill_tps\":") +
                       format_fixed(prefill_tps, 1) + ",\"decode_tps\":0.0,\"peak_ram_mb\":" +
                       format_fixed(peak_resident_mib(), 1) + "}",
                   out, out_length);
}

void write_not_initialised_result(char* out, int32_t out_length) {
  copy_result_text("{\"type\":\"error\",\"error\":\"varnel_init not called\"}", out, out_length);
}

std::string restore_original_names(const std::string& calls, const std::vector<ToolRename>& renames) {
  // Returning early keeps the text byte for byte, without a parse and a rewrite.
  if (renames.empty()) return calls;
  JsonValue list = parse_json_text(calls);
  if (list.kind != kJsonArray) return calls;
  for (JsonValue& item : list.items) {
    if (item.kind != kJsonObject) continue;
    JsonMember* name = find_json_member(item, "name");
    if (name == nullptr || name->value.kind != kJsonString) continue;
    const ToolRename* rename = nullptr;
    for (const ToolRename& r : renames) {
      if (r.name == name->value.text) {
        rename = &r;
        break;
      }
    }
    // A call whose name matches no rename keeps its name and its argument keys.
    if (rename == nullptr) continue;
    name->value.text = rename->given_name;
    if (JsonMember* arguments = find_json_member(item, "arguments"))
      restore_argument_keys(arguments->value, *rename, {});
  }
  // The text is written anew from the parsed tree even when no name matched, so its spacing may
  // differ from the input's.
  std::string out;
  write_json(out, list);
  return out;
}

int32_t report_turn(EngineContext& engine, TurnDecodeState& state, int32_t turn_id_count, bool tool_result_turn,
                    char* out, int32_t out_length) {
  // Read before anything else, so that detokenising, repair and the verifier's pass do not count
  // against the decode rate.
  const auto decode_end = std::chrono::steady_clock::now();
  SessionState& s = session_of(engine);

  std::string calls = trim_whitespace(detokenize(engine.vocab, state.call_ids));
  bool truncated = false;
  // Still being inside the list means it was never closed. If completed calls can be rebuilt, the
  // turn goes on as a success with those; otherwise it is truncated.
  if (state.in_call_list) {
    const std::string rebuilt = rebuild_completed_calls(state.decoder);
    if (rebuilt.empty())
      truncated = true;
    else
      calls = rebuilt;
  }
  const bool failed = state.feed_failed;
  // A turn without call ids is a plain answer and needs no JSON check.
  const bool success = !failed && !truncated && (state.call_ids.empty() || is_one_json_value(calls));
  const bool valid = success && !state.call_ids.empty();

  uint8_t withhold_any = 0, withhold_trigger = 0;
  // On a tool-result turn the repair is skipped, so both withhold flags stay 0 and only a low
  // confidence can hold calls back below.
  if (!tool_result_turn && valid && calls != "[]") {
    RepairContext context;
    context.utterance = s.latest_input;
    context.facts = s.facts_text;
    context.transcript = s.transcript;
    context.tools_json = s.normalized_tools_text;
    context.compiled_tools = &s.validators;
    context.grounding_enabled = s.grounding_checks;
    calls = repair_call_arguments(calls, context, &withhold_any, &withhold_trigger);
  }

  std::string reasoning = trim_whitespace(detokenize(engine.vocab, state.reasoning_ids));
  // Plain text stands in for missing reasoning only when there are no calls; a call turn without
  // reasoning reports null.
  if (reasoning.empty() && state.call_ids.empty())
    reasoning = trim_whitespace(detokenize(engine.vocab, state.text_ids));

  const double confidence = turn_confidence(engine, state);
  const double prefill_tps = rate(turn_id_count, state.prefill_seconds);
  const double decode_tps = rate(state.decoded_count, seconds_between(state.decode_start, decode_end));

  std::string validation;
  // Without calls the field is left out altogether. With calls but grounding checks off it is
  // still written, with an empty list and negation false.
  if (valid && calls != "[]") {
    std::vector<std::string> ungrounded;
    if (s.grounding_checks) ungrounded = find_ungrounded_arguments(calls, engine);
    validation = validation_block(ungrounded, s.grounding_checks && detect_negation(s.latest_input));
  }

  const bool has_calls = valid && calls != "[]";
  // Forced turns never withhold. With allowed names set, only the trigger flag counts and
  // confidence is ignored; otherwise either the general flag or a confidence below 0.1 suffices.
  // At 0.08 with no flags set, calls are withheld without allowed names and returned with them.
  const bool withhold = has_calls && !g_runtime.forced &&
                        (!state.allowed_names.empty() ? withhold_trigger != 0
                                                      : withhold_any != 0 || confidence < kWithholdConfidence);
  // Done after the grounding walk, so "ungrounded" entries carry the normalised names while the
  // calls carry the caller's.
  const std::string named_calls = has_calls ? restore_original_names(calls, s.tool_renames) : std::string();

  std::string text = "{\"type\":";
  text += state.call_ids.empty() ? "\"respond\"" : "\"call\"";
  text += ",\"success\":";
  text += bool_text(success);
  // A failed feed is tested first: it can also leave the list open, and the cache failure is then
  // the cause to report.
  if (failed) {
    text += ",\"error\":\"" + escape_json_string(kKvMappingErrorText) + "\",\"error_code\":\"" + kCacheFailureCode + "\"";
  } else if (truncated) {
    text += ",\"error\":\"" + std::string(kTruncatedError) + "\",\"error_code\":\"truncated\"";
  } else if (success) {
    text += ",\"error\":null,\"error_code\":null";
  } else {
    text += ",\"error\":\"" + escape_json_string(kMalformedError + calls) + "\",\"error_code\":\"malformed\"";
  }
  text += ",\"reason\":";
  text += success ? "null" : "\"runtime_failure\"";
  // At most one of the two lists holds calls: withheld ones move to suppressed_calls, so the
  // caller can still see them.
  text += ",\"function_calls\":" + (has_calls && !withhold ? named_calls : std::string("[]"));
  text += ",\"suppressed_calls\":" + (withhold ? named_calls : std::string("[]"));
  text += ",\"reasoning\":" + (reasoning.empty() ? std::string("null") : "\"" + escape_json_string(reasoning) + "\"");
  text += ",\"confidence\":" + format_fixed(confidence, 4);
  text += ",\"prefill_tps\":" + format_fixed(prefill_tps, 1);
  text += ",\"decode_tps\":" + format_fixed(decode_tps, 1);
  text += ",\"peak_ram_mb\":" + format_fixed(peak_resident_mib(), 1);
  text += validation;
  text += "}";

  copy_result_text(text, out, out_length);
  // Depends on the calls alone, not on whether the text fitted the buffer.
  g_runtime.tool_result_expected = has_calls && !withhold ? 1 : 0;
  // The count is returned for failed and truncated turns as well, so success has to be read from
  // the JSON.
  return state.decoded_count;
}
