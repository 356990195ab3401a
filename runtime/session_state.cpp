#include "runtime/session_state.h"

#include "engine/engine_context.h"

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
