// Prompt texts as runs of text between the model's control pieces. The
// control pieces are added as their ids; every run of text is tokenised with
// special pieces off, so marker text inside the caller's content (facts,
// tools, inputs) cannot forge turn structure. For content without marker
// text the ids equal those of encode_text over the whole text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Vocabulary;

// A control piece (id >= 0) or a run of text (id -1).
struct PromptPiece {
  int32_t id = -1;
  std::string text;
};

inline PromptPiece control_piece(int32_t id) { return PromptPiece{id, std::string()}; }
inline PromptPiece text_piece(std::string text) { return PromptPiece{-1, std::move(text)}; }

// The prompt as text, control pieces by their piece text.
std::string prompt_text(const Vocabulary& vocab, const std::vector<PromptPiece>& pieces);

// The prompt's ids: control ids as they are, adjacent text pieces merged
// into one run and tokenised as ordinary text. `add_prefix` asks for the
// dummy prefix at the start of the prompt (where a control piece comes
// first, it stands alone before it, as encode_text does).
std::vector<int32_t> encode_prompt(const Vocabulary& vocab, const std::vector<PromptPiece>& pieces,
                                   bool add_prefix);

// The system segment: none for empty facts, else turn start, "system\n",
// the facts, turn end, "\n".
std::vector<PromptPiece> system_segment_pieces(const std::string& facts);
std::string build_system_segment(const Vocabulary& vocab, const std::string& facts);

// The static prompt prefix: the system segment, then, without per-turn
// retrieval, the opening of the first user turn and (when there are tools)
// the tools block.
std::vector<PromptPiece> static_prefix_pieces(const std::string& facts, const std::string& tools_text,
                                              bool retrieval);

// The text of one turn, continuing the open user turn of the static prefix
// or the tools block when `first`: "\n", [turn start, "user\n",] the input,
// turn end, "\n", turn start, "assistant\n".
std::vector<PromptPiece> user_turn_pieces(const std::string& input, bool first);

// A tool result handed back as a turn: "\n", turn start, "tool\n", the
// result between the tool-result pieces, turn end, "\n", turn start,
// "assistant\n".
std::vector<PromptPiece> tool_result_turn_pieces(const std::string& result);

// The tools block of per-turn retrieval: turn start, "user\n", tools-block
// open, the JSON array of the chosen tools, tools-block close.
std::vector<PromptPiece> tools_block_pieces(const std::string& tools_json);

// A tool result as the prompt shows it without retrieval: stripped of
// blanks, and an object wrapped in brackets; arrays, strings and numbers as
// stripped.
std::string bracketed_tool_result(const std::string& input);
