/*
 * Assembles prompts as lists of pieces and turns a list into text or token ids. The functions that
 * return pieces only lay out control ids and runs of text; prompt_text and encode_prompt consume
 * the result. The lists are made to be joined end to end: the static prefix without retrieval and
 * the tools block both stop inside an open user turn, which user_turn_pieces continues when
 * `first` is set. No state is kept between calls.
 */
#include "runtime/prompt_text.h"

#include "engine/model/vocabulary.h"
#include "runtime/json/json_text.h"

std::string prompt_text(const Vocabulary& vocab, const std::vector<PromptPiece>& pieces) {
  std::string out;
  for (const PromptPiece& p : pieces) out += p.id >= 0 ? piece_text(vocab, p.id) : p.text;
  return out;
}

std::vector<int32_t> encode_prompt(const Vocabulary& vocab, const std::vector<PromptPiece>& pieces,
                                   bool add_prefix) {
  std::vector<int32_t> ids;
  std::string run;
  bool at_start = true;
  // Ends the pending run. Any flush clears at_start, so the prefix is asked for at most once, and
  // only in front of the whole prompt.
  auto flush = [&](bool control_follows) {
    if (!run.empty()) {
      const std::vector<int32_t> part = encode_text(vocab, run, at_start && add_prefix, false);
      ids.insert(ids.end(), part.begin(), part.end());
    } else if (at_start && control_follows && add_prefix && vocab.add_dummy_prefix) {
      // The dummy prefix alone, as a run of its own before the first piece.
      const std::vector<int32_t> part = encode_text(vocab, " ", false, false);
      ids.insert(ids.end(), part.begin(), part.end());
    }
    run.clear();
    at_start = false;
  };
  for (const PromptPiece& p : pieces) {
    if (p.id < 0) {
      run += p.text;
      continue;
    }
    // The run goes out before the id, or its tokens would land behind the control piece. Text "a",
    // text "b", control 5 gives the tokens of "ab", then 5.
    flush(true);
    ids.push_back(p.id);
  }
  // A list without control pieces or text gives no ids, not even the dummy prefix.
  if (!run.empty()) flush(false);
  return ids;
}

std::vector<PromptPiece> system_segment_pieces(const std::string& facts) {
  if (facts.empty()) return {};
  return {control_piece(kTurnStartId), text_piece("system\n" + facts), control_piece(kTurnEndId),
          text_piece("\n")};
}

std::string build_system_segment(const Vocabulary& vocab, const std::string& facts) {
  return prompt_text(vocab, system_segment_pieces(facts));
}

std::vector<PromptPiece> static_prefix_pieces(const std::string& facts, const std::string& tools_text,
                                              bool retrieval) {
  std::vector<PromptPiece> pieces = system_segment_pieces(facts);
  if (retrieval) return pieces;
  pieces.push_back(control_piece(kTurnStartId));
  // No newline yet: without tools it comes from the first user turn, which begins with "\n". With
  // tools that newline follows the tools block, so the branch below adds its own.
  pieces.push_back(text_piece("user"));
  if (!tools_text.empty()) {
    pieces.push_back(text_piece("\n"));
    pieces.push_back(control_piece(kToolsOpenId));
    pieces.push_back(text_piece(tools_text));
    pieces.push_back(control_piece(kToolsCloseId));
  }
  return pieces;
}

namespace {

// Turn end, "\n", turn start, "assistant\n": the end of every turn text.
void append_assistant_opening(std::vector<PromptPiece>& pieces) {
  pieces.push_back(control_piece(kTurnEndId));
  pieces.push_back(text_piece("\n"));
  pieces.push_back(control_piece(kTurnStartId));
  pieces.push_back(text_piece("assistant\n"));
}

}  // namespace

std::vector<PromptPiece> user_turn_pieces(const std::string& input, bool first) {
  std::vector<PromptPiece> pieces;
  if (first) {
    pieces.push_back(text_piece("\n" + input));
  } else {
    pieces.push_back(text_piece("\n"));
    pieces.push_back(control_piece(kTurnStartId));
    pieces.push_back(text_piece("user\n" + input));
  }
  append_assistant_opening(pieces);
  return pieces;
}

std::vector<PromptPiece> tool_result_turn_pieces(const std::string& result) {
  std::vector<PromptPiece> pieces = {text_piece("\n"), control_piece(kTurnStartId), text_piece("tool\n"),
                                     control_piece(kToolResultOpenId), text_piece(result),
                                     control_piece(kToolResultCloseId)};
  append_assistant_opening(pieces);
  return pieces;
}

std::vector<PromptPiece> tools_block_pieces(const std::string& tools_json) {
  return {control_piece(kTurnStartId), text_piece("user\n"), control_piece(kToolsOpenId),
          text_piece(tools_json), control_piece(kToolsCloseId)};
}

std::string bracketed_tool_result(const std::string& input) {
  std::string result = strip_json_blanks(input);
  // Testing the first character relies on the blanks being gone already. {"a":1} becomes
  // [{"a":1}], while an empty result stays empty.
  if (!result.empty() && result[0] == '{') result = "[" + result + "]";
  return result;
}
