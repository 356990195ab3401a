// The session half of the engine object: what varnel_init sets up and each
// turn extends (static prompt prefix, conversation ids and transcript, the
// tools in their normalised, compiled and embedded forms, trigger patterns)
// and the engine's own copy of the model bytes.
//
// The engine owns the record through `EngineContext::session`, declared
// after every engine member, so it is destroyed before the engine's own
// parts; a new model load therefore always starts a new, empty session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model/page_mapping.h"
#include "runtime/row_relocation.h"
#include "runtime/std_regex.h"
#include "schema/normalize_tools.h"
#include "schema/piece_table.h"
#include "schema/schema_node.h"

struct EngineContext;

// A tool's compiled trigger patterns, under the tool's normalised name.
struct TriggerSet {
  std::string tool_name;
  std::vector<std::regex> patterns;  // in the order of the tool's "triggers"
};

struct SessionState {
  std::string prefix_text;              // static prefix text last prefilled on this engine
  int32_t prefix_length = 0;            // its token count, begin id included
  std::vector<int32_t> prefix_ids;      // its ids, the begin id first
  uint8_t initialised = 0;              // an init prefilled a prefix on this engine
  int32_t session_position = 0;         // next position: prefix_length + history length
  uint8_t first_turn = 1;               // the next user turn takes the first-turn text
  std::vector<int32_t> history;         // ids after the prefix: tools block, then conversation
  std::vector<CompiledTool> validators;  // tools the decoder and the repair work with
  std::string transcript;               // base_facts, then "\n" + each input
  std::string base_facts;               // facts_text with its date stamps and date item blanked
  std::string latest_input;             // the input of the turn under way
  std::string facts_text;               // the system facts as the prompt states them
  uint8_t grounding_checks = 1;         // the repair's grounding switch; nothing clears it
  uint8_t retrieval_enabled = 0;        // tools are retrieved per turn
  int32_t relocation_count = 0;         // tools-block changes in a row served by moving rows
  RelocationLists relocation;           // work vectors of those moves
  ModelImage model_bytes;               // the engine's copy of the model image
  std::vector<std::string> tool_texts;  // canonical text per declared tool (retrieval only)
  // Embedding row of each tool text. The session keeps its own copy of the
  // rows it was set up with: the process-wide cache may be rebuilt for
  // another tool set by a later init (even one that then fails), and the
  // session must never read rows freed under it.
  std::vector<std::vector<float>> tool_embedding_rows;
  std::vector<int32_t> selected_tools;  // tools of the current tools block, ascending
  int32_t block_length = 0;             // ids of the tools block at the head of history
  // The piece text of every id, for the decoder's candidate test, with
  // first_byte_ids: per byte value, the ids whose piece text is non-empty
  // and begins with it.
  PieceTable piece_table;
  std::vector<ToolRename> tool_renames;  // caller names of the normalised tools
  std::string normalized_tools_text;
  std::vector<TriggerSet> trigger_sets;
};

// Gives the engine a new session with the defaults of a freshly loaded
// model (every field empty or zero except first_turn and grounding_checks),
// replacing any session it had. Returns it.
SessionState& attach_session(EngineContext& engine);

// The engine's session, attached on first use.
SessionState& session_of(EngineContext& engine);

// The transcript keeps its newest part: past this many bytes only the last
// kTranscriptKeptBytes remain.
inline constexpr size_t kTranscriptLimitBytes = 16384;
inline constexpr size_t kTranscriptKeptBytes = 12288;

// Records a turn's input: "\n" and the input appended to the transcript
// (then trimmed to its newest part), and the input as the latest one.
void record_turn_input(SessionState& session, const std::string& input);

// Starts a new conversation right after the static prefix: position at the
// prefix, first-turn text next, no history, tools block or selection, the
// transcript back to the blanked facts, grounding on, and the tool-result
// flag of the process cleared. Tools, facts and cached rows stay.
void start_conversation(SessionState& session);
