// The call-list acceptor's whole state for one call list the model writes.
// It is a plain value: the turn copies it for every candidate token and
// lookahead branch, feeds bytes to the copy and keeps the copy it chooses.
// Strings and lists are owned by value (copies are deep); `tools`,
// `chosen_tool`, `transcript` and the schema node pointers of the frames
// refer to the session's data, which outlives every state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/json_syntax.h"
#include "schema/pattern_prefix.h"

struct CompiledTool;
struct SchemaNode;

// `DecoderState::state` values.
enum CallListState : int32_t {
  kCallExpectListOpen = 0,    // expects the list's '['
  kCallExpectCallOrEnd = 1,   // expects a call's '{' or the list's ']'
  kCallNameLiteral = 2,       // matches {"name":" after '{'
  kCallToolName = 3,          // reads the tool name
  kCallArgsLiteral = 4,       // matches ,"arguments":
  kCallArguments = 5,         // reads the arguments object
  kCallExpectCallClose = 6,   // expects the call's closing '}'
  kCallExpectNext = 7,        // expects ',' or ']'
  kCallExpectNextCall = 8,    // expects the next call's '{'
  kCallListClosed = 9,        // the list is closed
};

// One open array of the arguments object; counts its completed items so
// that runaway repetition can be cut off.
struct ArrayTracker {
  uint64_t depth = 0;          // open containers, this array included
  int32_t counted = 0;         // counted items completed
  int32_t repeats = 0;         // counted items in a row equal to the previous one
  std::string previous_item;   // text of the last counted item
  std::string current_item;    // text collected since the last counted item
};

// `SchemaFrame::mode` values.
enum FrameCheckMode : int32_t {
  kCheckNone = 0,
  kCheckKey = 1,
  kCheckString = 2,
  kCheckNumber = 3,
  kCheckGroundedString = 4,
  kCheckGroundedNumber = 5,
};

// One open container of the arguments that has a schema.
struct SchemaFrame {
  uint64_t depth = 0;                  // open containers while its direct content is read
  const SchemaNode* node = nullptr;    // the container's schema
  uint64_t seen[4] = {0, 0, 0, 0};     // property i written (i < 256)
  const SchemaNode* current = nullptr; // schema of the value being written; null: unconstrained
  int32_t item_count = 0;              // values started in the array
  int32_t mode = kCheckNone;           // FrameCheckMode of the key or value being written
  uint64_t item_start = 0;             // offset in args_text of the current array item
  std::vector<std::string> item_texts; // completed items, kept only for unique items
};

// One reading of the arguments: frames outermost first; the first frame is
// the tool's parameters node at depth 1 and is never removed.
using SchemaPath = std::vector<SchemaFrame>;

struct DecoderState {
  const std::vector<CompiledTool>* tools = nullptr;  // declared tools; set by the turn
  int32_t state = kCallExpectListOpen;               // CallListState
  const char* literal = "";                          // literal matched in states 2 and 4
  int32_t literal_pos = 0;                           // next byte of `literal`
  std::string typed_name;                            // tool-name bytes written in state 3
  JsonSyntaxState json;                              // syntax of the arguments object
  uint8_t args_started = 0;                          // the arguments' '{' was accepted
  const CompiledTool* chosen_tool = nullptr;         // the tool named by the current call
  std::vector<std::string> done_calls;               // signatures of completed calls
  std::vector<ArrayTracker> trackers;                // open arrays, innermost last
  std::string args_text;                             // the arguments written so far
  uint8_t no_empty_list = 0;                         // refuse ']' right after '['; set by the turn
  std::vector<std::string> allowed_names;            // when set, only these tools; set by the turn
  const std::string* transcript = nullptr;           // grounded values must occur here; may be null
  std::vector<SchemaPath> live_paths;                // readings still possible
  std::string value_text;                            // decoded text of the current string or number
  uint64_t code_points = 0;                          // length of value_text in code points
  int32_t settled = 1;                               // 0 while an escape or surrogate pair is open
  uint32_t escape_state = 0;                         // position inside an escape
  std::string hex_digits;                            // digits of the current \u escape
  uint32_t pending_high_surrogate = 0;               // high surrogate waiting for its low half
  std::vector<SchemaPath> next_paths;                // successor paths built for one byte
  // The pattern test of each program checked against the current string
  // value, carried along the value so that a byte costs one program step;
  // emptied whenever a value starts.
  std::vector<PatternCursor> pattern_cursors;
};

// A deep copy of `source` (references shared).
DecoderState copy_decoder_state(const DecoderState& source);
// Copy assignment; assigning a state to itself changes nothing.
void assign_decoder_state(DecoderState& target, const DecoderState& source);
// Move assignment: `source` is left with empty strings and lists.
void move_assign_decoder_state(DecoderState& target, DecoderState& source);
// Releases every string and list the state owns; it is left as a fresh state.
void destroy_decoder_state(DecoderState& state);
