// Judging a candidate piece without copying the decoder state. Where the
// decoder stands decides which parts of the acceptor can refuse the piece's
// bytes, and those parts alone are carried:
// - inside a string or number of the arguments, while the bytes keep the
//   value open: the JSON automaton, the value text and the innermost frames
//   of the readings that check the value (trackers, signatures and the other
//   frames never refuse such a byte);
// - typing a tool name: the names of the tools the call may still name;
// - inside the name or arguments literal: the literal's remaining bytes.
// A byte past what the probe can judge (one that closes the value, ends the
// literal or the name) leaves the piece undecided, to be walked through the
// whole acceptor. What the probe decides is what that walk would decide.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/decoder_state.h"

enum ProbeVerdict : int32_t {
  kProbeRefused = 0,
  kProbeAccepted = 1,
  kProbeUndecided = 2,  // a byte past what the probe judges; see `undecided_at`
};

enum PieceProbeKind : int32_t {
  kProbeNothing = 0,  // every piece is undecided at its first byte
  kProbeValue = 1,
  kProbeToolName = 2,
  kProbeLiteral = 3,
};

struct PieceProbe {
  int32_t kind = kProbeNothing;
  // kProbeValue: the decoder's JSON automaton, value text fields, transcript
  // and pattern cursors, and the innermost frames (item texts left out) of
  // the readings that check the value; `unchecked` when some reading, or the
  // absence of a schema, leaves the value unchecked.
  uint8_t unchecked = 0;
  DecoderState value;
  std::vector<SchemaFrame> frames;
  // The verdict on each byte as a piece of its own, once judged: a piece
  // refused at its first byte, or undecided there, needs nothing more.
  // 0 not judged yet, else 1 + the ProbeVerdict.
  std::array<uint8_t, 256> first_byte{};
  // kProbeToolName: the name typed so far and the names the call may take.
  std::string typed_name;
  std::vector<const std::string*> names;
  // kProbeLiteral: the literal's bytes still to come.
  const char* literal_rest = "";
  // Scratch for one piece.
  DecoderState scratch;
  std::vector<SchemaFrame> scratch_frames;
};

// Reads what the probe needs from `decoder`; the probe refers to the
// decoder's tools and literal, not to the decoder itself.
void prepare_piece_probe(PieceProbe& probe, const DecoderState& decoder);

// The verdict on `bytes`, whose first `plain_run` bytes stand raw inside a
// JSON string. kProbeUndecided when the probe cannot judge byte
// `undecided_at`; the piece as a whole is then left to the acceptor.
ProbeVerdict probe_piece_bytes(PieceProbe& probe, std::string_view bytes, uint32_t plain_run,
                               size_t& undecided_at);
