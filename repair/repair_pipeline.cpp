#include "repair/repair_pipeline.h"

#include <unordered_set>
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
#include "repair/route_endpoints.h"
#include "repair/span_case.h"
#include "repair/temperature.h"
#include "repair/text_utils.h"
#include "repair/tool_index.h"
#include "repair/ungrounded_required.h"
#include "runtime/json/json_text.h"

namespace {

void raise(uint8_t* flag) {
  if (flag) *flag = 1;
}

// What every pass of one repair reads besides the call itself.
struct RepairInputs {
  const RepairContext& context;
  ToolIndex index;
  std::vector<std::string> quoted_spans;
  std::string squashed_context;
  bool gate = false;
};

// The argument loop: MIME values, then per string value the phone number,
// the quoted span, the whole place phrase, letter case and title case, and
// per number the temperature unit; optional strings left empty (or mail
// addresses without an at sign) are dropped.
void repair_argument_values(JsonValue& arguments, const RepairInputs& in,
                            const std::string& tool_name) {
  const std::vector<CompiledTool>* tools = in.context.compiled_tools;
  std::vector<JsonMember> kept;
  for (JsonMember& m : arguments.members) {
    const JsonKind kind = m.value.kind;
    if (kind != kJsonString && kind != kJsonArray && kind != kJsonNumber) {
      kept.push_back(std::move(m));
      continue;
    }
    const ParamInfo info = find_param_info(in.index, tools, tool_name, m);
    if (kind == kJsonString || kind == kJsonArray)
      if (info.has_enum == 0 && is_mime_param(m, info.description)) normalize_mime_values(m.value);
    if (m.value.kind == kJsonString) {
      std::string value = restore_phone_number(m, m.value.text, in.context);
      if (info.has_enum == 0) {
        value = align_with_quoted_span(value, in.quoted_spans);
        if (is_location_like_key(m, info.description, tool_context_text(in.index, tool_name)))
          value = extend_to_full_span(value, in.context);
        value = restore_letter_case(value, in.context, info.description);
        value = capitalize_title_value(m, value);
      }
      if (info.required == 0 &&
          (value.empty() || (key_contains(m, "mail") && value.find('@') == std::string::npos)))
        continue;
      m.value.text = std::move(value);
    } else if (m.value.kind == kJsonNumber && info.has_enum == 0) {
      m.value.text = convert_temperature_value(m, info.description, m.value.text, in.context);
    }
    kept.push_back(std::move(m));
  }
  move_assign_json_members(arguments.members, kept);
}

// Every per-call step, for an item with a string "name" and an object
// "arguments".
void repair_call(JsonValue& call, JsonMember& name_member, JsonValue& arguments,
                 const RepairInputs& in, uint8_t* doubt_flag) {
  const RepairContext& context = in.context;
  const std::vector<CompiledTool>* tools = context.compiled_tools;
  const std::string& name = name_member.value.text;

  split_person_name_args(arguments, context);
  if (in.gate) {
    std::string renamed = fix_tool_name_polarity(context, in.index, name);
    if (renamed != name) name_member.value.text = std::move(renamed);
  }
  fix_argument_polarity(arguments, context, in.index, tools, name);
  if (check_origin_equals_destination(arguments, in.index, name)) raise(doubt_flag);

  // The ungrounded checks judge the values as the model wrote them (after
  // the polarity fix only), so the doubt stays raised when a later pass
  // mends the value.
  if (in.gate && doubt_flag) {
    if (flag_ungrounded_enum_choice(context, call, in.index, tools, name)) raise(doubt_flag);
    if (flag_ungrounded_required_text(in.squashed_context, call, in.index, tools, name))
      raise(doubt_flag);
    if (flag_ungrounded_required_number(in.squashed_context, context, call, in.index, tools, name))
      raise(doubt_flag);
  }

  repair_argument_values(arguments, in, name);

  if (in.gate) {
    drop_ungrounded_optional_args(arguments, context, in.squashed_context, in.index, tools, name);
    repair_device_target_arg(arguments, context, in.squashed_context, in.index, tools, name);
    apply_param_defaults(arguments, context, in.squashed_context, in.index, tools, name);
    pick_enum_from_text(arguments, context, in.index, tools, name);
    fill_route_endpoints(arguments, context.utterance, in.squashed_context, in.index, name);
    fill_number_from_by_phrase(arguments, context, in.index, tools, name);
  }
  format_float_arguments(arguments, in.index, name);
}

// Gives date arguments the days the utterance names, counted from the
// first ISO date of the facts when that date exists.
void ground_dates(JsonValue& calls, const RepairContext& context) {
  uint64_t position = 0;
  int32_t year = 0, month = 0, day = 0;
  if (!find_iso_date(context.facts, 0, position, year, month, day)) return;
  if (!is_valid_date(year, month, day)) return;
  ground_date_arguments(calls, context.utterance, days_from_civil(year, month, day));
}

// Removes every item whose compact text equals that of an earlier item.
void drop_duplicate_calls(JsonValue& calls) {
  std::unordered_set<std::string> seen;
  std::vector<JsonValue> kept;
  for (JsonValue& item : calls.items) {
    std::string text;
    write_json(text, item);
    if (seen.insert(std::move(text)).second) kept.push_back(std::move(item));
  }
  calls.items = std::move(kept);
}

}  // namespace

std::string repair_call_arguments(const std::string& call_list, const RepairContext& context,
                                  uint8_t* doubt_flag, uint8_t* refusal_flag) {
  JsonCursor cursor;
  cursor.text = &call_list;
  JsonValue calls = parse_json_value(cursor);
  uint64_t end = cursor.position;
  while (end < call_list.size() && (call_list[end] == ' ' || call_list[end] == '\t' ||
                                    call_list[end] == '\n' || call_list[end] == '\r'))
    ++end;
  if (end != call_list.size() || calls.kind != kJsonArray || calls.items.empty()) return call_list;

  RepairInputs in{context, build_tool_index(context.tools_json),
                  extract_quoted_spans(context.utterance),
                  squash_text((context.transcript.empty() ? context.facts : context.transcript) +
                              "\n" + context.utterance),
                  context.grounding_enabled == 1 && !trim_chars(context.utterance, " \t\n").empty()};

  merge_split_location_calls(calls, context, in.index, context.compiled_tools);

  for (JsonValue& call : calls.items) {
    JsonMember* name = call_name(call);
    JsonValue* arguments = call_arguments(call);
    if (name && arguments) repair_call(call, *name, *arguments, in, doubt_flag);
  }

  if (in.gate) {
    // Each check that finds the whole list ruled out raises both flags.
    const bool refused[] = {drop_excluded_calls(calls, context), drop_negated_calls(calls, context),
                            has_reported_speech(context)};
    for (bool r : refused) {
      if (r) {
        raise(doubt_flag);
        raise(refusal_flag);
      }
    }
  }
  ground_dates(calls, context);
  drop_duplicate_calls(calls);

  std::string out;
  write_json(out, calls);
  return out;
}
