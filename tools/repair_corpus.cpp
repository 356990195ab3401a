// Runs the argument repair over the public corpus's ground-truth calls: each
// question's correct call list, written as the decoder would write it, goes
// through repair_call_arguments with the question as the latest input. A
// correct call should come out unchanged and unflagged; the program counts
// the calls that were changed or dropped and the lists that were flagged,
// and names the cause of each: the pass that alone gives the same change,
// and the check that raised the flag. Reads the corpus only; writes nothing.
//
//   repair_corpus [--corpus DIR] [--limit N] [--facts TEXT] [--examples N] [--id ID]
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "repair/by_phrase.h"
#include "repair/call_exclusion.h"
#include "repair/call_members.h"
#include "repair/date_arguments.h"
#include "repair/date_mentions.h"
#include "repair/device_target.h"
#include "repair/enum_choice.h"
#include "repair/location_merge.h"
#include "repair/mime_types.h"
#include "repair/number_format.h"
#include "repair/optional_args.h"
#include "repair/person_names.h"
#include "repair/phone_numbers.h"
#include "repair/place_values.h"
#include "repair/polarity.h"
#include "repair/repair_pipeline.h"
#include "repair/route_endpoints.h"
#include "repair/span_case.h"
#include "repair/temperature.h"
#include "repair/text_utils.h"
#include "repair/tool_index.h"
#include "repair/ungrounded_required.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"
#include "schema/normalize_tools.h"
#include "schema/schema_compile.h"
#include "tools/corpus/bfcl_calls.h"

#ifndef VARNEL_CORPORA_DIR
// main joins each question to its ground truth by id, normalises and compiles its tools, turns the
// truth into a call list and hands it to examine. There the list goes through the full repair once
// and is compared call by call with the original. To explain a difference or a flag, the probes
// from make_probes run separately, each on a fresh copy. judge then tells whether a changed
// argument is still one the ground truth accepts. Counts and examples gather in one Tally, which
// main prints at the end.
#define VARNEL_CORPORA_DIR "../shared/corpora"
#endif

namespace {

// Prints to stderr for --help as well; main decides the exit status, 0 for help and 2 for a bad
// command line.
void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--corpus DIR] [--limit N] [--facts TEXT] [--examples N] [--id ID]\n"
               "  --corpus DIR   the corpora folder holding bfcl/ (default: %s)\n"
               "  --limit N      questions per corpus file (default: all)\n"
               "  --facts TEXT   the session's system facts (default: none)\n"
               "  --examples N   examples shown per cause (default 3)\n"
               "  --id ID        also print the question ID's call list before and after\n",
               argv0, VARNEL_CORPORA_DIR);
}

// The text serves as the equality test between calls and lists, so a number written differently
// counts as a change here. same_value is the looser comparison.
std::string compact(const JsonValue& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// limit counts bytes, and the dots come on top of it, so the result can be three bytes longer.
// Line breaks and tabs become spaces to keep an example on one line.
std::string shortened(const std::string& text, size_t limit = 150) {
  std::string out = text.size() > limit ? text.substr(0, limit) + "..." : text;
  for (char& c : out)
    if (c == '\n' || c == '\t') c = ' ';
  return out;
}

// One question of the corpus as the repair sees it.
struct Question {
  std::string id;
  // Its compiled_tools points at a vector owned by main's loop, so a Question is usable just as
  // long as that vector lives.
  RepairContext context;
  std::string call_list;
  // Runs parallel to the calls in call_list: judge looks up entry i for original call i.
  std::vector<JsonValue> allowed;  // per call: normalised key -> allowed values
};

// What every probe reads besides the call list.
struct ProbeInputs {
  // A reference, not a copy: the Question it comes from must outlive the ProbeInputs.
  const RepairContext& context;
  // Built once per question and shared by the probes and the checks, since it depends on the tools
  // and not on the calls.
  ToolIndex index;
  std::vector<std::string> quoted_spans;
  std::string squashed_context;
};

using Probe = std::function<void(JsonValue& calls, const ProbeInputs& in)>;

// The place of the tool-name polarity fix in make_probes.
constexpr size_t kRenameProbe = 2;

// Applies a change to the name and arguments of every well-formed call.
Probe per_call(std::function<void(JsonValue& arguments, std::string& name, const ProbeInputs& in)> f) {
  // f is captured by value because the returned probe outlives this call. f gets references into
  // the list, so it edits the call in place, but it can't add or remove calls; passes that do so
  // are written as list-level probes. A call without a name or arguments is passed over.
  return [f](JsonValue& calls, const ProbeInputs& in) {
    for (JsonValue& call : calls.items) {
      JsonMember* name = call_name(call);
      JsonValue* arguments = call_arguments(call);
      if (name && arguments) f(*arguments, name->value.text, in);
    }
  };
}

// Applies a change to every string argument's text.
Probe per_string(std::function<std::string(const JsonMember& m, const ParamInfo& info,
                                           const std::string& name, const ProbeInputs& in)>
                     f) {
  // f returns the new text, so a pass that doesn't apply has to return the old text, not an empty
  // string. Strings nested in arrays or objects are not visited, just the direct members of the
  // arguments.
  return per_call([f](JsonValue& arguments, std::string& name, const ProbeInputs& in) {
    for (JsonMember& m : arguments.members) {
      if (m.value.kind != kJsonString) continue;
      const ParamInfo info = find_param_info(in.index, in.context.compiled_tools, name, m);
      m.value.text = f(m, info, name, in);
    }
  });
}

// The passes one at a time, in the pipeline's order, each alone on the
// ground-truth list: the first whose result shows a change is its cause.
std::vector<std::pair<std::string, Probe>> make_probes() {
  // A label is also the key of a report row, so two probes with one label would be counted
  // together. It must also differ from the placeholder causes in examine, such as "several passes
  // together", since the searches there go on for as long as the placeholder stands.
  std::vector<std::pair<std::string, Probe>> probes;
  // Works on the whole list, as merging changes the number of calls. examine compares sizes to
  // tell such a result from one where call i is still call i.
  probes.emplace_back("split location calls merged", [](JsonValue& calls, const ProbeInputs& in) {
    merge_split_location_calls(calls, in.context, in.index, in.context.compiled_tools);
  });
  probes.emplace_back("person names", per_call([](JsonValue& a, std::string&, const ProbeInputs& in) {
                        split_person_name_args(a, in.context);
                      }));
  // Must stay at index 2, the value of kRenameProbe: examine reads this result to match a repaired
  // call to an original that had another name.
  probes.emplace_back("tool name polarity", per_call([](JsonValue&, std::string& name, const ProbeInputs& in) {
                        name = fix_tool_name_polarity(in.context, in.index, name);
                      }));
  probes.emplace_back("argument polarity", per_call([](JsonValue& a, std::string& name, const ProbeInputs& in) {
                        fix_argument_polarity(a, in.context, in.index, in.context.compiled_tools, name);
                      }));
  // The returned flag is ignored here, because a probe is judged by what it does to the arguments;
  // raised_checks uses the flag.
  probes.emplace_back("origin equals destination", per_call([](JsonValue& a, std::string& name, const ProbeInputs& in) {
                        check_origin_equals_destination(a, in.index, name);
                      }));
  probes.emplace_back("MIME type", per_call([](JsonValue& a, std::string& name, const ProbeInputs& in) {
                        for (JsonMember& m : a.members) {
                          const ParamInfo info = find_param_info(in.index, in.context.compiled_tools, name, m);
                          // An enum value has to match one of the schema's listed values exactly,
                          // so a parameter with an enum is left out here and in the text passes
                          // below that test has_enum.
                          if (info.has_enum == 0 && is_mime_param(m, info.description))
                            normalize_mime_values(m.value);
                        }
                      }));
  probes.emplace_back("phone number", per_string([](const JsonMember& m, const ParamInfo&, const std::string&,
                                                    const ProbeInputs& in) {
                        return restore_phone_number(m, m.value.text, in.context);
                      }));
  probes.emplace_back("quoted span", per_string([](const JsonMember& m, const ParamInfo& info, const std::string&,
                                                   const ProbeInputs& in) {
                        return info.has_enum ? m.value.text : align_with_quoted_span(m.value.text, in.quoted_spans);
                      }));
  probes.emplace_back("whole place phrase", per_string([](const JsonMember& m, const ParamInfo& info,
                                                          const std::string& name, const ProbeInputs& in) {
                        // Limited to places: the parameter's key and description and the tool's
                        // own text together decide whether the value is a location.
                        if (info.has_enum || !is_location_like_key(m, info.description,
                                                                   tool_context_text(in.index, name)))
                          return m.value.text;
                        return extend_to_full_span(m.value.text, in.context);
                      }));
  probes.emplace_back("letter case", per_string([](const JsonMember& m, const ParamInfo& info, const std::string&,
                                                   const ProbeInputs& in) {
                        return info.has_enum ? m.value.text
                                             : restore_letter_case(m.value.text, in.context, info.description);
                      }));
  probes.emplace_back("title capital", per_string([](const JsonMember& m, const ParamInfo& info, const std::string&,
                                                     const ProbeInputs&) {
                        return info.has_enum ? m.value.text : capitalize_title_value(m, m.value.text);
                      }));
  probes.emplace_back("temperature unit", per_call([](JsonValue& a, std::string& name, const ProbeInputs& in) {
                        for (JsonMember& m : a.members) {
                          // A number is held as its text, so the conversion rewrites the text and
                          // the kind stays a number.
                          if (m.value.kind != kJsonNumber) continue;
                          const ParamInfo info = find_param_info(in.index, in.context.compiled_tools, name, m);
                          if (info.has_enum == 0)
                            m.value.text = convert_temperature_value(m, info.description, m.value.text, in.context);
                        }
                      }));
  // A dropped argument shows up as "(absent)" in argument_state, which is how examine recognises
  // this pass as the cause.
  probes.emplace_back("ungrounded optional argument dropped",
                      per_call([](JsonValue& a, std::string& name, const ProbeInputs& in) {
                        drop_ungrounded_optional_args(a, in.context, in.squashed_context, in.index,
                                                      in.context.compiled_tools, name);
                      }));
  probes.emplace_back("device target phrase", per_call([](JsonValue& a, std::string& name, const ProbeInputs& in) {
                        repair_device_target_arg(a, in.context, in.squashed_context, in.index,
                                                 in.context.compiled_tools, name);
                      }));
  probes.emplace_back("parameter default", per_call([](JsonValue& a, std::string& name, const ProbeInputs& in) {
                        apply_param_defaults(a, in.context, in.squashed_context, in.index,
                                             in.context.compiled_tools, name);
                      }));
  probes.emplace_back("enum value from the input", per_call([](JsonValue& a, std::string& name, const ProbeInputs& in) {
                        pick_enum_from_text(a, in.context, in.index, in.context.compiled_tools, name);
                      }));
  probes.emplace_back("route endpoints", per_call([](JsonValue& a, std::string& name, const ProbeInputs& in) {
                        fill_route_endpoints(a, in.context.utterance, in.squashed_context, in.index, name);
                      }));
  probes.emplace_back("by-phrase number", per_call([](JsonValue& a, std::string& name, const ProbeInputs& in) {
                        fill_number_from_by_phrase(a, in.context, in.index, in.context.compiled_tools, name);
                      }));
  // Changes the spelling but not the value, say 5 to 5.0. compact sees a change, while same_value
  // compares the numbers, so judge can still call the result allowed.
  probes.emplace_back("float format (same value)", per_call([](JsonValue& a, std::string& name, const ProbeInputs& in) {
                        format_float_arguments(a, in.index, name);
                      }));
  // This probe and the next can shorten the list, so later comparisons with their results can't
  // rely on positions.
  probes.emplace_back("excluded call", [](JsonValue& calls, const ProbeInputs& in) {
    drop_excluded_calls(calls, in.context);
  });
  probes.emplace_back("negated call", [](JsonValue& calls, const ProbeInputs& in) {
    drop_negated_calls(calls, in.context);
  });
  probes.emplace_back("date arguments", [](JsonValue& calls, const ProbeInputs& in) {
    uint64_t position = 0;
    int32_t year = 0, month = 0, day = 0;
    // Relative dates need a day to count from, and it comes from the facts. Unless --facts holds a
    // valid ISO date, this probe leaves the list alone. The validity test comes second because it
    // reads the numbers that find_iso_date fills in.
    if (find_iso_date(in.context.facts, 0, position, year, month, day) && is_valid_date(year, month, day))
      ground_date_arguments(calls, in.context.utterance, days_from_civil(year, month, day));
  });
  return probes;
}

// The checks that can raise a flag, each alone on the ground-truth list.
std::vector<std::string> raised_checks(const JsonValue& calls, const ProbeInputs& in) {
  // Holds each check once, in the order first raised, so a list with three doubtful calls adds one
  // to a row and not three.
  std::vector<std::string> raised;
  const std::vector<CompiledTool>* tools = in.context.compiled_tools;
  auto note = [&raised](const char* check) {
    for (const std::string& r : raised)
      if (r == check) return;
    raised.push_back(check);
  };
  for (const JsonValue& call : calls.items) {
    const JsonMember* name = call_name(call);
    const JsonValue* arguments = call_arguments(call);
    if (!name || !arguments) continue;
    const std::string& n = name->value.text;
    // check_origin_equals_destination takes arguments it may change, and the caller still needs
    // this list as it was.
    JsonValue copy = *arguments;
    if (check_origin_equals_destination(copy, in.index, n)) note("doubt: origin equals destination");
    if (flag_ungrounded_enum_choice(in.context, call, in.index, tools, n)) note("doubt: ungrounded enum choice");
    if (flag_ungrounded_required_text(in.squashed_context, call, in.index, tools, n))
      note("doubt: ungrounded required text");
    if (flag_ungrounded_required_number(in.squashed_context, in.context, call, in.index, tools, n))
      note("doubt: ungrounded required number");
  }
  // Both drop functions edit the list they are given, so the copy is renewed between them;
  // otherwise the second would judge a list already thinned by the first.
  JsonValue copy = calls;
  if (drop_excluded_calls(copy, in.context)) note("refusal: every call excluded");
  copy = calls;
  if (drop_negated_calls(copy, in.context)) note("refusal: every call negated");
  // Depends on the question alone, not on the calls, so it is raised for the original list and
  // doesn't need a pass to bring it out.
  if (has_reported_speech(in.context)) note("refusal: reported speech");
  return raised;
}

// The state of one argument: its compact value, or "(absent)".
std::string argument_state(const JsonValue& call, const std::string& key) {
  // No JSON text begins with a parenthesis, so "(absent)" can't be confused with a real value.
  // Null and the empty string stay distinct from a missing argument.
  const JsonValue* arguments = call_arguments(call);
  if (!arguments) return "(absent)";
  const JsonMember* m = find_json_member(*arguments, key);
  return m ? compact(m->value) : "(absent)";
}

const std::string& name_of(const JsonValue& call) {
  // A static, so that the returned reference stays valid for a call without a name. Two such calls
  // compare as having equal names.
  static const std::string none;
  const JsonMember* name = call_name(call);
  return name ? name->value.text : none;
}

// Takes the union, so both removed and added arguments are compared. Keys x, y before and y, z
// after give x, y, z.
std::vector<std::string> argument_keys(const JsonValue& a, const JsonValue& b) {
  std::vector<std::string> keys;
  for (const JsonValue* call : {&a, &b}) {
    const JsonValue* arguments = call_arguments(*call);
    if (!arguments) continue;
    for (const JsonMember& m : arguments->members) {
      bool known = false;
      for (const std::string& k : keys) known = known || k == m.key;
      if (!known) keys.push_back(m.key);
    }
  }
  return keys;
}

// Numbers compare by value, so 5, 5.0 and 5e0 are equal; integers too large for a double may round
// to the same value and then count as equal too. Arrays compare element by element, in order.
// Everything else, including a number against a string, compares by text.
bool same_value(const JsonValue& a, const JsonValue& b) {
  if (a.kind == kJsonNumber && b.kind == kJsonNumber)
    return std::strtod(a.text.c_str(), nullptr) == std::strtod(b.text.c_str(), nullptr);
  if (a.kind == kJsonArray && b.kind == kJsonArray) {
    if (a.items.size() != b.items.size()) return false;
    for (size_t i = 0; i < a.items.size(); ++i)
      if (!same_value(a.items[i], b.items[i])) return false;
    return true;
  }
  return compact(a) == compact(b);
}

// An empty string among the allowed values marks an argument that may be left out.
bool allows_absence(const JsonValue& allowed) {
  for (const JsonValue& v : allowed.items)
    if (v.kind == kJsonString && v.text.empty()) return true;
  return false;
}

// Whether one of the allowed values (an object's members listing allowed
// values in turn) is the value.
bool value_allowed(const JsonValue& value, const JsonValue& allowed);

// Recurses through value_allowed for nested objects. With candidate {"min":[5],"max":[10,""]}, the
// value {"min":5.0} matches: 5.0 equals 5, and max may be absent. {"min":5,"step":1} fails,
// because the candidate has no step.
bool matches_allowed(const JsonValue& value, const JsonValue& candidate) {
  if (candidate.kind != kJsonObject || value.kind != kJsonObject) return same_value(value, candidate);
  for (const JsonMember& m : candidate.members) {
    const JsonMember* given = find_json_member(value, m.key);
    // A member that isn't an array is one exact value rather than a list of choices, and it can't
    // be left out.
    if (m.value.kind != kJsonArray) {
      if (!given || !matches_allowed(given->value, m.value)) return false;
    } else if (given ? !value_allowed(given->value, m.value) : !allows_absence(m.value)) {
      return false;
    }
  }
  // The loop above looks at the candidate's keys alone; this one rejects keys that the value has
  // in addition.
  for (const JsonMember& m : value.members)
    if (!find_json_member(candidate, m.key)) return false;
  return true;
}

// An empty list of allowed values accepts nothing.
bool value_allowed(const JsonValue& value, const JsonValue& allowed) {
  for (const JsonValue& candidate : allowed.items)
    if (matches_allowed(value, candidate)) return true;
  return false;
}

// A string's letters and digits, lower-cased: the ground truth's spellings
// differ in letter case and punctuation.
std::string loose_text(const JsonValue& value) {
  // "New York, NY" and "new york ny" both become "newyorkny". Text without ASCII letters or digits
  // can become empty, which judge has to guard against.
  std::string out;
  for (char c : compact(value))
    if (is_ascii_letter(c) || is_ascii_digit(c)) out.push_back(ascii_lower(c));
  return out;
}

// How the ground truth judges an argument after the repair.
enum Verdict { kAllowed, kLooselyAllowed, kNotAllowed, kVerdicts };

// Tests from strict to loose, so kLooselyAllowed means that the exact comparison failed.
Verdict judge(const Question& q, size_t call, const std::string& key, const JsonValue& repaired_call) {
  if (call >= q.allowed.size()) return kNotAllowed;
  const JsonMember* allowed = find_json_member(q.allowed[call], key);
  const JsonValue* arguments = call_arguments(repaired_call);
  const JsonMember* value = arguments ? find_json_member(*arguments, key) : nullptr;
  // The ground truth doesn't list this argument, so leaving it out is right and any value is not.
  if (!allowed) return value ? kNotAllowed : kAllowed;
  if (!value) return allows_absence(allowed->value) ? kAllowed : kNotAllowed;
  if (value_allowed(value->value, allowed->value)) return kAllowed;
  // A candidate that reduces to nothing is skipped; otherwise an empty string would loosely match
  // a value made of punctuation alone.
  for (const JsonValue& candidate : allowed->value.items)
    if (!loose_text(candidate).empty() && loose_text(candidate) == loose_text(value->value))
      return kLooselyAllowed;
  return kNotAllowed;
}

struct Tally {
  // A question is either skipped or becomes one list, so questions equals lists plus the skipped
  // counts.
  uint64_t questions = 0, lists = 0, calls = 0;
  // These three add up to calls, as examine puts each original call in exactly one of them.
  uint64_t calls_unchanged = 0, calls_changed = 0, calls_dropped = 0;
  // These don't add up to lists: one list can raise both flags, and a list that was changed but
  // not flagged is in none of them.
  uint64_t lists_doubt = 0, lists_refusal = 0, lists_clean = 0;
  std::map<std::string, uint64_t> skipped;
  // Per changed argument, renamed or dropped call; for arguments, by verdict.
  std::map<std::string, std::array<uint64_t, kVerdicts>> change_causes;
  // One list can raise several checks, so the rows can sum to more than the number of flagged
  // lists.
  std::map<std::string, uint64_t> flag_causes;    // per flagged list
  std::map<std::string, std::vector<std::string>> examples;
};

// Keeps the first examples met, in corpus order. Flag causes and change causes share the one map.
void add_example(Tally& tally, const std::string& cause, const std::string& text, size_t limit) {
  std::vector<std::string>& list = tally.examples[cause];
  if (list.size() < limit) list.push_back(text);
}

void examine(const Question& q, const std::vector<std::pair<std::string, Probe>>& probes,
             size_t example_limit, const std::string& shown_id, Tally& tally) {
  // Both sides are parsed from text and compared through compact, so spacing in the generated list
  // doesn't count as a change.
  const JsonValue original = parse_json_text(q.call_list);
  uint8_t doubt = 0, refusal = 0;
  const std::string repaired_text = repair_call_arguments(q.call_list, q.context, &doubt, &refusal);
  const JsonValue repaired = parse_json_text(repaired_text);
  if (q.id == shown_id)
    std::printf("%s\n  input: %s\n  before: %s\n  after:  %s\n  doubt %d, refusal %d\n",
                q.id.c_str(), q.context.utterance.c_str(), q.call_list.c_str(),
                repaired_text.c_str(), doubt, refusal);
  tally.lists++;
  tally.calls += original.items.size();

  // The transcript from read_question is never empty, so the facts alone serve just for a context
  // built in another way. The utterance is appended in either case.
  ProbeInputs in{q.context, build_tool_index(q.context.tools_json),
                 extract_quoted_spans(q.context.utterance),
                 squash_text((q.context.transcript.empty() ? q.context.facts : q.context.transcript) +
                             "\n" + q.context.utterance)};
  const std::string where = q.id + ": " + shortened(q.context.utterance);

  // Results of each pass alone, made when first needed.
  std::vector<JsonValue> alone;
  // An empty vector means "not run yet", which works because there is at least one probe. A list
  // that comes out unchanged and unflagged doesn't pay for the probes. Each one starts from the
  // original, so result p shows probe p alone and lines up with probes[p].
  auto probe_results = [&]() -> const std::vector<JsonValue>& {
    if (alone.empty()) {
      for (const auto& [label, probe] : probes) {
        JsonValue copy = original;
        probe(copy, in);
        alone.push_back(std::move(copy));
      }
    }
    return alone;
  };

  if (doubt || refusal) {
    // Adds the flags themselves, so the counts hold as long as a raised flag is 1.
    tally.lists_doubt += doubt;
    tally.lists_refusal += refusal;
    // The checks alone on the ground truth, else on the result of the first
    // pass that makes one of them fire.
    std::vector<std::string> raised = raised_checks(original, in);
    // Stops after the first pass whose result raises something, because raised is then no longer
    // empty. The label names both, as in "doubt: ungrounded enum choice after person names".
    for (size_t p = 0; p < probes.size() && raised.empty(); ++p) {
      for (const std::string& r : raised_checks(probe_results()[p], in))
        raised.push_back(r + " after " + probes[p].first);
    }
    // Gives each flagged list at least one row, even if it takes several passes together to raise
    // the flag.
    if (raised.empty()) raised.push_back("flag with no single check");
    for (const std::string& r : raised) {
      tally.flag_causes[r]++;
      add_example(tally, r, where + "\n      " + shortened(q.call_list, 300), example_limit);
    }
  } else if (compact(original) == compact(repaired)) {
    tally.lists_clean++;
  }

  // Match each repaired call to an original one: by position when no call
  // was dropped, else in order by name (or by the name the polarity fix
  // gives the original).
  std::vector<int64_t> match(original.items.size(), -1);
  // With equal counts the calls are taken to be in their old order, so a renamed call is still
  // paired with its original.
  if (original.items.size() == repaired.items.size()) {
    for (size_t i = 0; i < match.size(); ++i) match[i] = int64_t(i);
  } else {
    // Renaming keeps the number of calls, so renamed.items[i] belongs to original call i.
    const JsonValue& renamed = probe_results()[kRenameProbe];
    // Moves past each match, so the pairs stay in order and no original is used twice.
    size_t next = 0;
    for (size_t j = 0; j < repaired.items.size(); ++j) {
      const std::string text = compact(repaired.items[j]);
      const std::string& wanted = name_of(repaired.items[j]);
      int64_t found = -1;
      // Exact text is tried before the name. If A(x=1), A(x=2) was repaired to A(x=2), this finds
      // index 1 and call 0 counts as dropped; by name alone, index 0 would be paired and show up
      // as a change instead.
      for (size_t i = next; i < original.items.size() && found < 0; ++i)
        if (compact(original.items[i]) == text) found = int64_t(i);
      for (size_t i = next; i < original.items.size() && found < 0; ++i)
        if (name_of(original.items[i]) == wanted || name_of(renamed.items[i]) == wanted)
          found = int64_t(i);
      // A repaired call with no counterpart is left out of the counts, which follow the original
      // calls.
      if (found < 0) continue;
      match[size_t(found)] = int64_t(j);
      next = size_t(found) + 1;
    }
  }

  for (size_t i = 0; i < original.items.size(); ++i) {
    const JsonValue& before = original.items[i];
    if (match[i] < 0) {
      tally.calls_dropped++;
      // A pass that alone removes calls, else the one that alone makes the
      // call equal to an earlier one.
      std::string cause = "duplicate call";
      // A call that already repeats an earlier one in the ground truth settles the cause, and the
      // two searches below then don't start.
      for (size_t k = 0; k < i; ++k)
        if (compact(original.items[k]) == compact(before)) cause = "duplicate in the ground truth";
      const std::vector<JsonValue>& results = probe_results();
      for (size_t p = 0; p < probes.size() && cause == "duplicate call"; ++p) {
        // Looks at the size of the list, not at this call: the first pass that shortens the list
        // is named for each call that was dropped.
        if (results[p].items.size() < original.items.size()) cause = probes[p].first;
      }
      for (size_t p = 0; p < probes.size() && cause == "duplicate call"; ++p) {
        // Positions are comparable just when the sizes agree, and items[i] below depends on that.
        if (results[p].items.size() != original.items.size()) continue;
        const std::string text = compact(results[p].items[i]);
        // Two calls that differ in one argument can become equal when a pass rewrites it, and one
        // of them is then a duplicate. k covers the whole list, so the equal call may come before
        // or after.
        for (size_t k = 0; k < results[p].items.size(); ++k)
          if (k != i && compact(results[p].items[k]) == text) cause = "duplicate after " + probes[p].first;
      }
      // The verdict is fixed, not judged, since the ground truth contains the call that was lost.
      tally.change_causes["call dropped: " + cause][kNotAllowed]++;
      add_example(tally, "call dropped: " + cause, where + "\n      " + shortened(compact(before), 300),
                  example_limit);
      continue;
    }
    const JsonValue& after = repaired.items[size_t(match[i])];
    if (compact(before) == compact(after)) {
      tally.calls_unchanged++;
      continue;
    }
    tally.calls_changed++;
    const std::vector<JsonValue>& results = probe_results();
    // Counted in addition to the argument changes below, so one changed call can add to several
    // rows.
    if (name_of(before) != name_of(after)) {
      tally.change_causes["tool renamed"][kNotAllowed]++;
      add_example(tally, "tool renamed", where + "\n      " + name_of(before) + " -> " + name_of(after),
                  example_limit);
    }
    // If just the order of the arguments differs, the call counts as changed but no key differs,
    // and it adds no row.
    for (const std::string& key : argument_keys(before, after)) {
      const std::string from = argument_state(before, key), to = argument_state(after, key);
      if (from == to) continue;
      // The first pass that alone gives the argument this state (a pass that
      // removes calls: in some call of the same tool).
      std::string cause = "several passes together";
      // from and to differ, so a pass that leaves the argument alone can't match. If no single
      // pass gives the final state, the first value of cause stands.
      for (size_t p = 0; p < probes.size() && cause == "several passes together"; ++p) {
        const JsonValue& result = results[p];
        if (result.items.size() == original.items.size()) {
          if (argument_state(result.items[i], key) == to) cause = probes[p].first;
          continue;
        }
        // In a shortened list call i may have moved, so any call of the same tool with this state
        // will do.
        for (const JsonValue& call : result.items)
          if (name_of(call) == name_of(after) && argument_state(call, key) == to) cause = probes[p].first;
      }
      // Indexed by Verdict, so the order must follow the enum.
      static const char* const kVerdictNames[] = {"allowed", "loosely allowed", "not allowed"};
      // Uses i, the call's place in the original list, because q.allowed follows that order and
      // not the repaired one.
      const Verdict verdict = judge(q, i, key, after);
      tally.change_causes[cause][verdict]++;
      add_example(tally, cause,
                  where + "\n      " + name_of(before) + "." + key + ": " + shortened(from, 100) + " -> " +
                      shortened(to, 100) + " (" + kVerdictNames[verdict] + ")",
                  example_limit);
    }
  }
}

// The question's user messages: the last is the latest input, and all of
// them, after the facts, make the transcript.
bool read_question(const JsonValue& entry, const std::string& facts, Question& q) {
  // Expects an array of turns, each an array of messages. With facts "F" and user messages "a" and
  // "b", the transcript is "F\na\nb" and the utterance "b". It returns false if there is no user
  // message, and q is then only partly filled.
  const JsonMember* question = find_json_member(entry, "question");
  if (!question || question->value.kind != kJsonArray) return false;
  q.context.facts = facts;
  q.context.transcript = facts;
  bool any = false;
  for (const JsonValue& turn : question->value.items) {
    for (const JsonValue& message : turn.items) {
      const JsonMember* role = find_json_member(message, "role");
      const JsonMember* content = find_json_member(message, "content");
      // Replies by other roles are left out of the transcript as well, so the repair can't ground
      // a value in them.
      if (!role || role->value.text != "user" || !content || content->value.kind != kJsonString) continue;
      q.context.utterance = content->value.text;
      q.context.transcript += "\n" + content->value.text;
      any = true;
    }
  }
  return any;
}

void print_change_table(const std::map<std::string, std::array<uint64_t, kVerdicts>>& causes) {
  std::printf("changes by cause (arguments, renamed and dropped calls), by what the ground truth says of the result:\n");
  std::printf("   total  allowed  loosely  not allowed  cause\n");
  std::vector<std::pair<uint64_t, std::string>> sorted;
  // The count goes first in the pair so that sorting orders by it.
  for (const auto& [cause, n] : causes) sorted.emplace_back(n[0] + n[1] + n[2], cause);
  // Sorting through reverse iterators puts the largest count first; equal counts come in reverse
  // alphabetical order of cause.
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [total, cause] : sorted) {
    const auto& n = causes.at(cause);
    // The casts make the arguments fit %llu where uint64_t is another type, such as unsigned long.
    std::printf("  %6llu  %7llu  %7llu  %11llu  %s\n", (unsigned long long)total,
                (unsigned long long)n[kAllowed], (unsigned long long)n[kLooselyAllowed],
                (unsigned long long)n[kNotAllowed], cause.c_str());
  }
  if (sorted.empty()) std::printf("  (none)\n");
}

void print_table(const char* title, const std::map<std::string, uint64_t>& causes) {
  std::printf("%s\n", title);
  // Sorted as in print_change_table, from the largest count down.
  std::vector<std::pair<uint64_t, std::string>> sorted;
  for (const auto& [cause, n] : causes) sorted.emplace_back(n, cause);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [n, cause] : sorted) std::printf("  %6llu  %s\n", (unsigned long long)n, cause.c_str());
  if (sorted.empty()) std::printf("  (none)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = VARNEL_CORPORA_DIR, facts, shown_id;
  // A negative limit means no limit. The command line can't give one, as negative numbers are
  // refused below.
  long limit = -1, examples = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last matches no branch that reads one, so it ends in
    // the usage message and status 2.
    const bool has_value = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      usage(argv[0]);
      return 0;
    } else if (a == "--corpus" && has_value) {
      corpus = argv[++i];
    } else if (a == "--id" && has_value) {
      shown_id = argv[++i];
    } else if (a == "--facts" && has_value) {
      facts = argv[++i];
    } else if ((a == "--limit" || a == "--examples") && has_value) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      // Refuses an empty value, trailing characters as in "12x", and negative numbers. Zero is
      // accepted: no questions, or no examples.
      if (!*argv[i] || *end || v < 0) {
        usage(argv[0]);
        return 2;
      }
      (a == "--limit" ? limit : examples) = v;
    } else {
      usage(argv[0]);
      return 2;
    }
  }

  const char* sets[] = {"BFCL_v4_simple_python", "BFCL_v4_multiple", "BFCL_v4_parallel",
                        "BFCL_v4_parallel_multiple"};
  const std::string dir = corpus + "/bfcl/";
  // Tests the first set alone, and a file that is missing or empty ends the run with status 0, so
  // a machine without the corpus doesn't report a failure.
  if (read_corpus_lines(dir + sets[0] + ".json").empty()) {
    std::printf("no corpus at %s: nothing to do\n", dir.c_str());
    return 0;
  }
  // Built once and used for all questions; what varies per question reaches the probes through
  // ProbeInputs.
  const auto probes = make_probes();
  Tally tally;
  for (const char* set : sets) {
    // Made anew for each set, so ids have to be unique within a set but not across sets.
    std::map<std::string, JsonValue> truth_by_id;
    for (const std::string& line : read_corpus_lines(dir + "possible_answer/" + set + ".json")) {
      JsonValue a = parse_json_text(line);
      const JsonMember* id = find_json_member(a, "id");
      const JsonMember* truth = find_json_member(a, "ground_truth");
      // Copies the value, because the parsed line goes away at the end of this iteration.
      if (id && truth) truth_by_id[id->value.text] = truth->value;
    }
    long done = 0;
    for (const std::string& line : read_corpus_lines(dir + set + ".json")) {
      if (limit >= 0 && done >= limit) break;
      // Counted before the checks below, so skipped questions use up the limit too. The limit
      // applies to each set separately.
      ++done;
      tally.questions++;
      const JsonValue entry = parse_json_text(line);
      const JsonMember* id = find_json_member(entry, "id");
      const JsonMember* functions = find_json_member(entry, "function");
      if (!id || !functions || truth_by_id.count(id->value.text) == 0) {
        tally.skipped["no ground truth"]++;
        continue;
      }
      Question q;
      q.id = id->value.text;
      if (!read_question(entry, facts, q)) {
        tally.skipped["no user message"]++;
        continue;
      }
      const NormalizedTools normalized = normalize_tools_json(compact(functions->value));
      // Lives until the end of this iteration, which covers the call to examine that reads it
      // through q.context.
      std::vector<CompiledTool> compiled;
      // Compiled from the same normalised text that becomes tools_json, so the validators and the
      // tool index describe the same tools.
      build_argument_validators(compiled, normalized.text.c_str());
      std::string reason;
      // The renames carry the normalisation over to the ground truth, whose calls still use the
      // corpus's names. An empty list means that no call list could be made, and reason then
      // becomes the key under skipped.
      q.call_list = ground_truth_call_list(functions->value, truth_by_id[q.id], normalized.renames, reason,
                                           &q.allowed);
      if (q.call_list.empty()) {
        tally.skipped[reason]++;
        continue;
      }
      q.context.tools_json = normalized.text;
      q.context.compiled_tools = &compiled;
      q.context.grounding_enabled = 1;
      examine(q, probes, size_t(examples), shown_id, tally);
    }
  }

  std::printf("repair of the corpus's ground-truth calls (facts: %s)\n",
              facts.empty() ? "none" : facts.c_str());
  uint64_t skipped = 0;
  for (const auto& [why, n] : tally.skipped) skipped += n;
  std::printf("questions %llu, call lists %llu, skipped %llu\n", (unsigned long long)tally.questions,
              (unsigned long long)tally.lists, (unsigned long long)skipped);
  for (const auto& [why, n] : tally.skipped) std::printf("  skipped %4llu  %s\n", (unsigned long long)n, why.c_str());
  std::printf("calls %llu: unchanged %llu, changed %llu, dropped %llu\n", (unsigned long long)tally.calls,
              (unsigned long long)tally.calls_unchanged, (unsigned long long)tally.calls_changed,
              (unsigned long long)tally.calls_dropped);
  std::printf("lists %llu: unchanged and unflagged %llu, doubt flag %llu, refusal flag %llu\n",
              (unsigned long long)tally.lists, (unsigned long long)tally.lists_clean,
              (unsigned long long)tally.lists_doubt, (unsigned long long)tally.lists_refusal);
  print_change_table(tally.change_causes);
  print_table("flags by cause (lists):", tally.flag_causes);
  // With --examples 0 the causes still have entries in the map, but these are empty, so the whole
  // section is left out.
  if (examples > 0) {
    std::printf("examples:\n");
    for (const auto& [cause, list] : tally.examples) {
      std::printf("  %s\n", cause.c_str());
      for (const std::string& e : list) std::printf("    %s\n", e.c_str());
    }
  }
  // The status is 0 even if calls were changed or flagged; the findings are in the printed report
  // alone.
  return 0;
}
