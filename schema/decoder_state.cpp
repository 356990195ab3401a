/*
 * Copies, moves and resets the call-list acceptor's state, which is assigned member by member; a
 * move or destroy also gives back the memory its strings and lists hold.
 */
#include "schema/decoder_state.h"

#include <utility>

DecoderState copy_decoder_state(const DecoderState& source) { return source; }

void assign_decoder_state(DecoderState& target, const DecoderState& source) {
  if (&target == &source) return;
  target = source;  // member-wise: reuses the target's capacity
}

namespace {

template <typename T>
void release(T& container) {
  // After the swap the old buffer belongs to `empty` and is freed on return, whereas clear() would
  // keep the capacity.
  T empty;
  container.swap(empty);
}

// Must name every owning member of DecoderState, the nested JSON stack included; scalars and
// pointers keep their values here.
void release_owned(DecoderState& s) {
  release(s.typed_name);
  release(s.json.stack);
  release(s.done_calls);
  release(s.trackers);
  release(s.args_text);
  release(s.allowed_names);
  release(s.live_paths);
  release(s.value_text);
  release(s.hex_digits);
  release(s.next_paths);
  release(s.pattern_cursors);
}

}  // namespace

void move_assign_decoder_state(DecoderState& target, DecoderState& source) {
  // Without this test a self-move would go on to empty the state it was meant to keep.
  if (&target == &source) return;
  target = std::move(source);
  // A moved-from string is only "valid but unspecified": make it empty.
  release_owned(source);
}

void destroy_decoder_state(DecoderState& state) {
  release_owned(state);
  state = DecoderState();
}
