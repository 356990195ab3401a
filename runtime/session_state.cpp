/*
 * Creates the session record on first use, puts it back to the start of a conversation, and adds
 * each turn's input to a bounded transcript. start_conversation reads prefix_length and
 * base_facts, so both must be stored before it runs.
 */
#include "runtime/session_state.h"

#include "engine/engine_context.h"
#include "runtime/globals.h"

namespace {

void delete_session(SessionState* session) { delete session; }

}  // namespace

SessionState& attach_session(EngineContext& engine) {
  engine.session = std::unique_ptr<SessionState, EngineContext::SessionDeleter>(
      new SessionState(), EngineContext::SessionDeleter{&delete_session});
  return *engine.session;
}

SessionState& session_of(EngineContext& engine) {
  if (!engine.session) return attach_session(engine);
  return *engine.session;
}

void start_conversation(SessionState& session) {
  session.session_position = session.prefix_length;
  session.first_turn = 1;
  session.history.clear();
  session.selected_tools.clear();
  session.block_length = 0;
  session.grounding_checks = 1;
  g_runtime.tool_result_expected = 0;
  // Last: the only step that allocates.
  session.transcript = session.base_facts;
}

void record_turn_input(SessionState& session, const std::string& input) {
  std::string& transcript = session.transcript;
  transcript += '\n';
  transcript += input;
  session.latest_input = input;
  // The gap between limit and kept size spaces the trims out: at 16385 bytes the oldest 4097 go,
  // then 4096 more fit before the next trim.
  if (transcript.size() > kTranscriptLimitBytes)
    transcript.erase(0, transcript.size() - kTranscriptKeptBytes);
}
