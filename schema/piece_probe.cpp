#include "schema/piece_probe.h"

#include <cstring>

#include "schema/call_acceptor.h"
#include "schema/schema_node.h"
#include "schema/schema_path.h"
#include "schema/value_text.h"

namespace {

// A frame whose reading died on one of the piece's bytes.
constexpr int32_t kFrameDead = -1;

// What the value checks read of a state.
void copy_value_fields(DecoderState& to, const DecoderState& from) {
  to.json = from.json;
  to.value_text = from.value_text;
  to.code_points = from.code_points;
  to.settled = from.settled;
  to.escape_state = from.escape_state;
  to.hex_digits = from.hex_digits;
  to.pending_high_surrogate = from.pending_high_surrogate;
  to.transcript = from.transcript;
  to.pattern_cursors = from.pattern_cursors;
}

bool inside_value(const DecoderState& d) {
  if (d.state != kCallArguments || !d.args_started || d.json.done) return false;
  const int32_t lex = d.json.lexical;
  return lex == kLexString || lex == kLexEscape || lex == kLexUnicode || lex == kLexNumber;
}

// The innermost frames of the live readings, as advance_path_by_char finds
// them for a byte inside the current value; `unchecked` when a reading leaves
// the value unchecked.
void prepare_value(PieceProbe& p, const DecoderState& d) {
  copy_value_fields(p.value, d);
  for (PatternCursor& c : p.value.pattern_cursors) settle_pattern_cursor(c);
  p.frames.clear();
  p.first_byte.fill(0);
  p.unchecked = d.chosen_tool == nullptr || !d.chosen_tool->has_parameters;
  if (p.unchecked) return;
  const uint64_t depth = d.json.stack.size();
  const int32_t structural = d.json.structural;  // constant while a value is open
  for (const SchemaPath& path : d.live_paths) {
    size_t k = path.size();
    while (k > 1 && path[k - 1].depth > depth) --k;  // containers that have closed
    if (k == 0 || path[k - 1].depth != depth || path[k - 1].node == nullptr || path[k - 1].mode == kCheckNone) {
      p.unchecked = 1;
      p.frames.clear();
      return;
    }
    const SchemaFrame& f = path[k - 1];
    SchemaFrame copy;
    copy.depth = f.depth;
    copy.node = f.node;
    for (int w = 0; w < 4; ++w) copy.seen[w] = f.seen[w];
    copy.current = f.current;
    copy.item_count = f.item_count;
    copy.mode = f.mode;
    copy.item_start = f.item_start;
    // What every byte does to the frame before its check.
    const SchemaNode& n = *f.node;
    const bool object_frame = is_object_frame(f);
    if (object_frame && (structural == kExpectKeyOrClose || structural == kExpectCommaOrBrace)) copy.current = nullptr;
    if (!object_frame && structural == kExpectCommaOrBracket) copy.current = n.items.empty() ? nullptr : &n.items[0];
    p.frames.push_back(copy);
  }
}

// Tests that only grow stricter as the value grows (a key prefix, a text
// that must occur in the transcript): passing them on the whole piece is
// passing them on every byte of it, so they are made once, at its end.
bool checked_at_end(int32_t mode) {
  return mode == kCheckKey || mode == kCheckGroundedString || mode == kCheckGroundedNumber;
}

ProbeVerdict probe_checked_value(PieceProbe& p, std::string_view bytes, size_t& at);

ProbeVerdict probe_value(PieceProbe& p, std::string_view bytes, uint32_t plain_run, size_t& at) {
  if (p.unchecked) {
    // Only the JSON automaton can refuse a byte.
    if (p.value.json.lexical == kLexString && plain_run >= bytes.size()) return kProbeAccepted;
    JsonSyntaxState& json = p.scratch.json;
    json = p.value.json;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (!json_syntax_accept_char(json, static_cast<uint8_t>(bytes[i]))) return kProbeRefused;
      if (json.lexical == kLexBetween) {
        at = i;
        return kProbeUndecided;
      }
    }
    return kProbeAccepted;
  }
  uint8_t& first = p.first_byte[static_cast<uint8_t>(bytes[0])];
  if (first == 0) {
    size_t unused = 0;
    first = static_cast<uint8_t>(1 + probe_checked_value(p, bytes.substr(0, 1), unused));
  }
  const ProbeVerdict on_first = static_cast<ProbeVerdict>(first - 1);
  // What refuses the first byte refuses the piece; where the first byte ends
  // the value, the piece is undecided there.
  if (on_first != kProbeAccepted || bytes.size() == 1) return on_first;
  return probe_checked_value(p, bytes, at);
}

ProbeVerdict probe_checked_value(PieceProbe& p, std::string_view bytes, size_t& at) {
  DecoderState& s = p.scratch;
  copy_value_fields(s, p.value);
  std::vector<SchemaFrame>& frames = p.scratch_frames;
  frames = p.frames;
  int32_t lexical_before = kLexBetween;
  uint8_t c = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    c = static_cast<uint8_t>(bytes[i]);
    lexical_before = s.json.lexical;
    if (!json_syntax_accept_char(s.json, c)) return kProbeRefused;
    if (s.json.lexical == kLexBetween) {  // the value ends here
      at = i;
      return kProbeUndecided;
    }
    track_value_char(s, lexical_before, c);
    bool alive = false;
    for (SchemaFrame& f : frames) {
      if (f.mode == kFrameDead) continue;
      if (checked_at_end(f.mode)) {
        alive = true;
        continue;
      }
      if (!check_primitive_value_char(s, f, c)) {
        f.mode = kFrameDead;
        continue;
      }
      if (f.mode == kCheckNone) {  // a check that saw its value end
        at = i;
        return kProbeUndecided;
      }
      alive = true;
    }
    if (!alive) return kProbeRefused;
  }
  for (SchemaFrame& f : frames) {
    if (f.mode == kFrameDead) continue;
    if (!checked_at_end(f.mode)) return kProbeAccepted;
    if (f.mode == kCheckKey ? match_property_key(s, f, lexical_before, c) : check_primitive_value_char(s, f, c)) {
      return kProbeAccepted;
    }
  }
  return kProbeRefused;
}

bool some_name_continues(const PieceProbe& p, std::string_view more) {
  const std::string& typed = p.typed_name;
  for (const std::string* name : p.names) {
    if (name->size() >= typed.size() + more.size() && name->compare(0, typed.size(), typed) == 0 &&
        name->compare(typed.size(), more.size(), more) == 0) {
      return true;
    }
  }
  return false;
}

ProbeVerdict probe_tool_name(const PieceProbe& p, std::string_view bytes, uint32_t plain_run, size_t& at) {
  const size_t run = plain_run < bytes.size() ? plain_run : bytes.size();
  // A name byte is taken while the typed name begins some name the call may
  // take; the test only grows stricter, so the run is judged whole.
  if (run > 0 && !some_name_continues(p, bytes.substr(0, run))) return kProbeRefused;
  if (run == bytes.size()) return kProbeAccepted;
  if (bytes[run] != '"') return kProbeRefused;  // a byte no name holds
  at = run;
  return kProbeUndecided;
}

ProbeVerdict probe_literal(const char* rest, std::string_view bytes, size_t& at) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (rest[i] == '\0') {
      at = i;
      return kProbeUndecided;
    }
    if (static_cast<uint8_t>(rest[i]) != static_cast<uint8_t>(bytes[i])) return kProbeRefused;
  }
  return kProbeAccepted;
}

}  // namespace

void prepare_piece_probe(PieceProbe& p, const DecoderState& d) {
  p.kind = kProbeNothing;
  if (inside_value(d)) {
    p.kind = kProbeValue;
    prepare_value(p, d);
  } else if (d.state == kCallToolName) {
    p.kind = kProbeToolName;
    p.typed_name = d.typed_name;
    p.names.clear();
    if (d.tools != nullptr) {
      for (const CompiledTool& t : *d.tools) {
        if (tool_callable(d, t)) p.names.push_back(&t.name);
      }
    }
  } else if ((d.state == kCallNameLiteral || d.state == kCallArgsLiteral) && d.literal != nullptr &&
             d.literal_pos >= 0 && static_cast<size_t>(d.literal_pos) < std::strlen(d.literal)) {
    p.kind = kProbeLiteral;
    p.literal_rest = d.literal + d.literal_pos;
  }
}

ProbeVerdict probe_piece_bytes(PieceProbe& p, std::string_view bytes, uint32_t plain_run, size_t& at) {
  at = 0;
  switch (p.kind) {
    case kProbeValue: return probe_value(p, bytes, plain_run, at);
    case kProbeToolName: return probe_tool_name(p, bytes, plain_run, at);
    case kProbeLiteral: return probe_literal(p.literal_rest, bytes, at);
    default: return kProbeUndecided;
  }
}
