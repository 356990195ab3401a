// The model's token vocabulary and its tokenizer.
//
// The vocabulary travels inside the model file as a raw blob: a 24-byte
// header (count, spare/end/begin/unknown ids, dummy-prefix and byte-fallback
// flags) followed by `count` records {f32 score, u8 type, u16 length, text}.
// Spaces are stored as U+2581 (E2 96 81). Text becomes ids by literal
// special pieces (longest first) and score-ordered pair merges within the
// runs between them, falling back to byte pieces or the unknown id for what
// no piece covers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Piece types of the blob.
enum : uint8_t {
  kPieceOrdinary = 0,
  kPieceControl = 1,   // 1 and 2: control pieces without text
  kPieceControl2 = 2,
  kPieceSpecial = 3,   // matched literally anywhere in the input
  kPieceByte = 4,      // "<0xHH>": stands for one byte
};

// Fixed ids of the conversation markers.
enum : int32_t {
  kTurnStartId = 4,
  kTurnEndId = 5,
  kReasoningOpenId = 6,
  kReasoningCloseId = 7,
  kToolsOpenId = 8,
  kToolsCloseId = 9,
  kCallsOpenId = 10,
  kCallsCloseId = 11,
  kToolResultOpenId = 12,
  kToolResultCloseId = 13,
};

struct Vocabulary {
  std::vector<std::string> pieces;     // text per id, as stored
  std::vector<float> scores;           // merge priority per id
  std::vector<uint8_t> types;          // piece type per id
  std::vector<int32_t> sorted_ids;     // ids ordered by piece bytes (index of piece_to_id)
  std::vector<std::string> special_pieces;  // texts of special pieces, longest first, none empty
  std::vector<int16_t> byte_values;    // byte of a byte piece, -1 otherwise
  int32_t byte_to_id[256];             // byte piece id per byte value, -1 when absent
  uint32_t spare_id = 0;
  uint32_t end_id = 0;
  uint32_t begin_id = 0;
  uint32_t unknown_id = 0;
  uint8_t add_dummy_prefix = 0;
  uint8_t byte_fallback = 0;

  Vocabulary();
};

// One symbol of a run being merged: byte range within the run and its
// neighbours in the linked list (length 0 once merged into its left).
struct BpeSymbol {
  int32_t start;
  int32_t length;
  int32_t prev;
  int32_t next;
};

// A possible merge of symbol `left` with its right neighbour.
struct BpeCandidate {
  float score;
  int32_t left;
  int32_t length;
  int32_t id;
};

// Reads and checks the blob into a fresh vocabulary. `expected_count` is the
// model's logit row count (0 accepts any count). False on a malformed blob.
bool load_vocabulary(Vocabulary& vocab, const uint8_t* blob, uint64_t size,
                     uint32_t expected_count);

// Text to token ids. `add_prefix` asks for the leading U+2581 (given only when
// the vocabulary's dummy-prefix flag is set too). With `match_special` false
// the special pieces are not matched: the whole text is merged as ordinary
// text, so marker texts inside caller-supplied content cannot forge control
// ids. An empty text gives no ids.
std::vector<int32_t> encode_text(const Vocabulary& vocab, std::string_view text, bool add_prefix,
                                 bool match_special = true);

// Appends the ids of one run of text (no special piece inside) to `ids`.
void bpe_encode_piece(const Vocabulary& vocab, std::string_view run, std::vector<int32_t>& ids);

// The id whose piece text is exactly these bytes (the highest such id), or -1.
int32_t piece_to_id(const Vocabulary& vocab, const char* bytes, size_t length);

// The text an id stands for: empty outside 0 .. count-1 and for control
// pieces; the single byte of a byte piece; otherwise the piece with every
// U+2581 turned back into a space.
std::string piece_text(const Vocabulary& vocab, int32_t id);

// The piece texts of a sequence of ids, joined: the way back from
// encode_text. (The text of a model's reply is read by the session
// runtime, which also joins a space split across byte pieces.)
std::string join_piece_texts(const Vocabulary& vocab, const std::vector<int32_t>& ids);

// Number of ids in the vocabulary.
inline int32_t vocabulary_size(const Vocabulary& vocab) {
  return static_cast<int32_t>(vocab.pieces.size());
}
