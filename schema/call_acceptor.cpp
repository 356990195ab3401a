/*
 * Walks a compact call list through a state machine one byte at a time, starting from
 * accept_call_char, which dispatches on the decoder's state. Fixed text is matched with a cursor,
 * tool names by prefix against the declared tools, and argument bytes by the JSON syntax
 * automaton, the array trackers and the chosen tool's schema in turn. Finishing a name selects the
 * tool whose schema the next arguments are checked against. Finishing an arguments object records
 * a signature in the list's done calls, which later bars repeats and tools that have nothing new
 * to say.
 */
#include "schema/call_acceptor.h"

#include <string>
#include <vector>

#include "schema/schema_node.h"
#include "schema/schema_path.h"
#include "schema/value_text.h"

namespace {

// The opening brace is taken before this literal starts, and the literal includes the name's
// opening quote. The closing quote goes to finish_name, so the second literal starts at the comma.
const char kNameLiteral[] = "\"name\":\"";
const char kArgumentsLiteral[] = ",\"arguments\":";

bool name_allowed(const DecoderState& s, const std::string& name) {
  if (s.allowed_names.empty()) return true;
  for (const std::string& a : s.allowed_names) {
    if (a == name) return true;
  }
  return false;
}

// A byte that may stand raw inside a JSON string and is not part of an
// escape: tool names are matched as written, so a name holding a control
// byte, a backslash or a quote can never be completed.
bool plain_string_byte(uint8_t c) { return c >= 0x20 && c != '"' && c != '\\'; }

// A tool whose schema admits only the empty arguments object, once called
// in this list, cannot be called again (the call would repeat): it must not
// be named, or the list could never close.
bool tool_exhausted(const DecoderState& s, const CompiledTool& t) {
  if (!t.has_parameters || !t.parameters.properties.empty()) return false;
  for (const std::string& d : s.done_calls) {
    // The 3 is the length of "|{}": a tool named ping is exhausted once the 7-byte signature
    // "ping|{}" is present.
    if (d.size() == t.name.size() + 3 && d.compare(0, t.name.size(), t.name) == 0 &&
        d.compare(t.name.size(), 3, "|{}") == 0) {
      return true;
    }
  }
  return false;
}

bool any_callable(const DecoderState& s) {
  if (s.tools == nullptr) return false;
  for (const CompiledTool& t : *s.tools) {
    if (tool_callable(s, t)) return true;
  }
  return false;
}

bool accept_name_byte(DecoderState& s, uint8_t c) {
  if (!plain_string_byte(c)) return false;
  // The byte is stored before the match is tried, so a refused byte stays in the typed name.
  s.typed_name.push_back(static_cast<char>(c));
  if (s.tools == nullptr || s.tools->empty()) return false;
  const std::string& typed = s.typed_name;
  for (const CompiledTool& t : *s.tools) {
    // Only a prefix is needed here: with get and get_time declared, "get" keeps both possible, and
    // the closing quote later demands an exact match.
    if (t.name.size() >= typed.size() && t.name.compare(0, typed.size(), typed) == 0 && tool_callable(s, t)) {
      return true;
    }
  }
  return false;
}

bool finish_name(DecoderState& s) {
  if (s.tools == nullptr) return false;
  for (const CompiledTool& t : *s.tools) {
    if (t.name == s.typed_name && tool_callable(s, t)) {
      // Points into the tools vector, which must therefore stay alive and unmoved while this state
      // or a copy of it is in use.
      s.chosen_tool = &t;
      s.state = kCallArgsLiteral;
      s.literal = kArgumentsLiteral;
      s.literal_pos = 0;
      return true;
    }
  }
  return false;
}

void reset_arguments(DecoderState& s) {
  // Everything gathered for the previous call's arguments is dropped, while the done calls stay
  // because they span the whole list.
  s.json = JsonSyntaxState();
  s.args_started = 0;
  s.args_text.clear();
  s.value_text.clear();
  s.pattern_cursors.clear();
  s.hex_digits.clear();
  s.code_points = 0;
  s.escape_state = 0;
  s.pending_high_surrogate = 0;
  s.settled = 1;
  s.live_paths.clear();
  if (s.chosen_tool != nullptr) {
    s.live_paths.emplace_back();
    push_schema_frame(s.live_paths.back(), 1, &s.chosen_tool->parameters);
  }
}

bool accept_literal_byte(DecoderState& s, uint8_t c) {
  const char* lit = s.literal ? s.literal : "";
  if (lit[s.literal_pos] == '\0' || static_cast<uint8_t>(lit[s.literal_pos]) != c) return false;
  ++s.literal_pos;
  if (lit[s.literal_pos] != '\0') return true;
  if (s.state == kCallNameLiteral) {
    s.state = kCallToolName;
    s.typed_name.clear();
  } else {
    s.state = kCallArguments;
    reset_arguments(s);
  }
  return true;
}

// Array trackers, for a byte the syntax automaton accepted.
void update_trackers(DecoderState& s, int32_t lexical_before, int32_t structural_before, uint64_t depth_before,
                     uint8_t c, bool comma_passed_limit) {
  uint64_t depth_now = s.json.stack.size();
  // The lexical state separates a real bracket from one inside a string.
  if (c == '[' && lexical_before == kLexBetween && depth_now == depth_before + 1) {
    ArrayTracker t;
    t.depth = depth_now;
    s.trackers.push_back(std::move(t));
    return;
  }
  if (s.trackers.empty()) return;
  ArrayTracker& t = s.trackers.back();
  // A number has no terminator of its own, so in [1,2] the closing bracket arrives while the lexer
  // is still inside the number.
  bool closes = c == ']' && t.depth == depth_before &&
                (lexical_before == kLexBetween || lexical_before == kLexNumber);
  // Separating commas are left out so that equal items compare equal: otherwise the second "a" of
  // ["a","a"] would be held as ,"a" and never match the first.
  if (!comma_passed_limit && !closes) t.current_item.push_back(static_cast<char>(c));
  // An item counts when its last byte returns the array to waiting for a comma or bracket. A
  // number ends only at the byte after it, so it is not counted here.
  if (depth_now == t.depth && s.json.structural == kExpectCommaOrBracket &&
      structural_before != kExpectCommaOrBracket && s.json.lexical == kLexBetween) {
    if (t.counted == 0) {
      t.repeats = 0;
    } else if (t.current_item == t.previous_item) {
      ++t.repeats;
    } else {
      t.repeats = 0;
    }
    ++t.counted;
    t.previous_item.swap(t.current_item);
    t.current_item.clear();
  }
  if (closes) s.trackers.pop_back();
}

bool accept_argument_byte(DecoderState& s, uint8_t c) {
  if (!s.args_started) {
    // The arguments must be an object, so any other JSON value is refused at its first byte.
    if (c != '{') return false;
    s.args_started = 1;
  }
  // Taken before the automaton moves, since the later steps compare the state on both sides of
  // this byte.
  uint64_t depth_before = s.json.stack.size();
  int32_t lexical_before = s.json.lexical;
  int32_t structural_before = s.json.structural;

  // Item limit.
  bool comma_passed_limit = false;
  if (c == ',' && !s.trackers.empty() && s.trackers.back().depth == depth_before &&
      lexical_before == kLexBetween && structural_before == kExpectCommaOrBracket) {
    const ArrayTracker& t = s.trackers.back();
    // Repeats is one less than the run length: after seven equal items it is 6, and 6 + 1 reaches
    // the limit. Even a different eighth item is then refused, leaving the array only its closing
    // bracket.
    if (t.repeats + 1 >= kArrayMaxEqualRun || t.counted >= kArrayMaxCounted) return false;
    comma_passed_limit = true;
  }
  // Nesting limit: a container opened here must leave the whole list
  // readable by the JSON parser.
  if ((c == '[' || c == '{') && lexical_before == kLexBetween && depth_before >= kArgumentsMaxDepth) {
    return false;
  }

  if (!json_syntax_accept_char(s.json, c)) return false;
  update_trackers(s, lexical_before, structural_before, depth_before, c, comma_passed_limit);
  track_value_char(s, lexical_before, c);
  if (s.chosen_tool != nullptr && s.chosen_tool->has_parameters) {
    if (!advance_schema_paths(s, lexical_before, structural_before, depth_before, c)) return false;
  }
  s.args_text.push_back(static_cast<char>(c));
  if (s.json.done) {
    std::string signature;
    signature.reserve(s.typed_name.size() + 1 + s.args_text.size());
    signature += s.typed_name;
    signature += '|';
    signature += s.args_text;
    for (const std::string& d : s.done_calls) {
      // Signatures are compared byte for byte, so the same arguments in another key order count as
      // a different call. The byte refused is the object's final brace.
      if (d == signature) return false;
    }
    s.done_calls.push_back(std::move(signature));
    s.state = kCallExpectCallClose;
  }
  return true;
}

}  // namespace

bool tool_callable(const DecoderState& s, const CompiledTool& t) {
  // Name matching and the check before a further call share this test, so a comma is accepted only
  // if some tool can still be named.
  return name_allowed(s, t.name) && !tool_exhausted(s, t);
}

bool accept_call_char(DecoderState& s, uint8_t c) {
  switch (s.state) {
    case kCallExpectListOpen:
      if (c != '[') return false;
      s.state = kCallExpectCallOrEnd;
      return true;
    case kCallExpectCallOrEnd:
      if (c == '{') {
        s.state = kCallNameLiteral;
        s.literal = kNameLiteral;
        s.literal_pos = 0;
        return true;
      }
      if (c == ']' && !s.no_empty_list) {
        s.state = kCallListClosed;
        return true;
      }
      return false;
    case kCallNameLiteral:
    case kCallArgsLiteral:
      return accept_literal_byte(s, c);
    case kCallToolName:
      if (c == '"') return finish_name(s);
      return accept_name_byte(s, c);
    case kCallArguments:
      return accept_argument_byte(s, c);
    case kCallExpectCallClose:
      if (c != '}') return false;
      s.state = kCallExpectNext;
      return true;
    case kCallExpectNext:
      if (c == ',') {
        // After a comma only an opening brace is accepted, so without this check the list could
        // reach a point where it can neither continue nor close.
        if (!any_callable(s)) return false;
        s.state = kCallExpectNextCall;
        return true;
      }
      if (c == ']') {
        s.state = kCallListClosed;
        return true;
      }
      return false;
    case kCallExpectNextCall:
      if (c != '{') return false;
      s.state = kCallNameLiteral;
      s.literal = kNameLiteral;
      s.literal_pos = 0;
      return true;
    default:
      return false;
  }
}
