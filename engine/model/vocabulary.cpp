/*
 * Parses the vocabulary blob into parallel arrays indexed by id plus a byte-sorted id index, then
 * turns text into ids and ids back into text. Loading comes first, because piece_to_id bisects the
 * index that load_vocabulary builds. encode_text swaps spaces for U+2581, cuts the text at special
 * pieces and hands the runs between them to bpe_encode_piece. That function merges neighbouring
 * symbols, best score first, through a heap, and finds ids with piece_to_id. After loading, the
 * vocabulary is only read; the working state of a merge is local to its run.
 */
#include "engine/model/vocabulary.h"

#include <algorithm>
#include <cstring>

Vocabulary::Vocabulary() {
  // The array has no initialiser of its own, and 0 is a valid id, so absence needs -1.
  for (int32_t& id : byte_to_id) id = -1;
}

namespace {

uint32_t read_u32(const uint8_t* p) {
  // Assembling the value byte by byte fixes the order as little-endian and works at any alignment;
  // records vary in length, so their fields can start at odd offsets.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t read_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

float read_f32(const uint8_t* p) {
  const uint32_t bits = read_u32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Hex digit value without the locale-dependent <cctype> helpers; -1 when the
// character is not one.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte order of pieces: unsigned bytes over the shorter length, then the
// shorter text first.
int compare_bytes(const char* a, size_t na, const char* b, size_t nb) {
  const size_t n = std::min(na, nb);
  if (n != 0) {
    // Most comparisons of a bisection differ in the first byte.
    if (a[0] != b[0]) return int(uint8_t(a[0])) - int(uint8_t(b[0]));
    const int c = std::memcmp(a, b, n);  // memcmp compares as unsigned char
    if (c != 0) return c;
  }
  if (na < nb) return -1;
  if (na > nb) return 1;
  return 0;
}

// Length of the UTF-8 character whose lead byte is `lead`, by the lead byte
// only (continuation bytes are not checked); invalid leads count as 1.
size_t utf8_length(uint8_t lead) {
  // A stray continuation byte such as 0x80 also ends up as length 1, so scanning loops always
  // advance. The result can reach past the end of a cut-off text, so callers clamp it to the bytes
  // that remain.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

constexpr char kPieceSpace[] = "\xE2\x96\x81";

// Heap order: a higher score ranks first; equal scores, the lower left index.
bool candidate_below(const BpeCandidate& a, const BpeCandidate& b) {
  // The standard heap functions keep the greatest element in front, so this returns true when a
  // must come out after b.
  if (a.score != b.score) return a.score < b.score;
  return a.left > b.left;
}

// Symbols are never erased during a merge, so their indexes stay valid as links and in heap
// entries. The heap may hold outdated candidates, which are recognised when popped.
struct MergeState {
  const Vocabulary& vocab;
  std::string_view run;
  std::vector<BpeSymbol> symbols;
  std::vector<BpeCandidate> heap;
};

void push_merge_candidate(MergeState& state, int32_t i) {
  const BpeSymbol& left = state.symbols[size_t(i)];
  if (left.next < 0) return;
  const BpeSymbol& right = state.symbols[size_t(left.next)];
  const int32_t length = left.length + right.length;
  // Linked neighbours are adjacent in the run, so the joined text is one range starting at
  // left.start and needs no copy. Only pairs whose joined text is itself a piece become
  // candidates.
  const int32_t id = piece_to_id(state.vocab, state.run.data() + left.start, size_t(length));
  if (id < 0) return;
  state.heap.push_back({state.vocab.scores[size_t(id)], i, length, id});
  std::push_heap(state.heap.begin(), state.heap.end(), candidate_below);
}

BpeCandidate pop_merge_candidate(std::vector<BpeCandidate>& heap) {
  std::pop_heap(heap.begin(), heap.end(), candidate_below);
  const BpeCandidate top = heap.back();
  heap.pop_back();
  return top;
}

}  // namespace

bool load_vocabulary(Vocabulary& vocab, const uint8_t* blob, uint64_t size,
                     uint32_t expected_count) {
  // Special pieces are appended below, so a reused vocabulary must start empty. After a false
  // return the vocabulary may be partly filled.
  vocab = Vocabulary();
  if (blob == nullptr || size < 24) return false;
  const uint32_t count = read_u32(blob);
  vocab.spare_id = read_u32(blob + 4);
  vocab.end_id = read_u32(blob + 8);
  vocab.begin_id = read_u32(blob + 12);
  vocab.unknown_id = read_u32(blob + 16);
  vocab.add_dummy_prefix = blob[20];
  vocab.byte_fallback = blob[21];
  if (expected_count != 0 && count != expected_count) return false;
  // Every record takes at least 7 bytes, which bounds the allocations below
  // by the blob's own size.
  if ((size - 24) / 7 < count) return false;

  vocab.pieces.resize(count);
  vocab.scores.resize(count);
  vocab.types.resize(count);
  vocab.byte_values.assign(count, int16_t(-1));

  uint64_t at = 24;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never exceeds size, because each step is checked against the remaining bytes before it
    // is added, so this subtraction cannot wrap.
    if (size - at < 7) return false;
    const uint8_t* record = blob + at;
    const uint16_t length = read_u16(record + 5);
    if (size - at < 7u + length) return false;
    std::string& text = vocab.pieces[i];
    text.assign(reinterpret_cast<const char*>(record + 7), length);
    vocab.scores[i] = read_f32(record);
    const uint8_t type = record[4];
    vocab.types[i] = type;
    if (type == kPieceSpecial) {
      // An empty special text would match at every position without
      // consuming input; it can never be matched meaningfully, so it is
      // left out of the list.
      if (!text.empty()) vocab.special_pieces.push_back(text);
    } else if (type == kPieceByte) {
      // The digits sit at offsets 3 and 4: "<0x0A>" gives hi 0, lo 10 and value 10. If two pieces
      // name the same byte, the later id stays in byte_to_id.
      if (length < 5) return false;
      const int hi = hex_value(text[3]);
      const int lo = hex_value(text[4]);
      if (hi < 0 || lo < 0) return false;
      const int value = hi * 16 + lo;
      vocab.byte_values[i] = int16_t(value);
      vocab.byte_to_id[value] = int32_t(i);
    }
    at += 7u + length;
  }

  // encode_text takes the first special piece that matches, so this order makes it the longest one
  // at that position.
  std::sort(vocab.special_pieces.begin(), vocab.special_pieces.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  vocab.sorted_ids.resize(count);
  for (uint32_t i = 0; i < count; ++i) vocab.sorted_ids[i] = int32_t(i);
  const std::vector<std::string>& pieces = vocab.pieces;
  std::sort(vocab.sorted_ids.begin(), vocab.sorted_ids.end(), [&pieces](int32_t a, int32_t b) {
    const std::string& pa = pieces[size_t(a)];
    const std::string& pb = pieces[size_t(b)];
    const int c = compare_bytes(pa.data(), pa.size(), pb.data(), pb.size());
    if (c != 0) return c < 0;
    // Equal texts are ordered by descending id, so the bisection lands on the highest: ids 7 and
    // 20 with the same text are stored as 20, 7.
    return a > b;
  });

  // unknown_id is later emitted without a further check, so it must be in range here. A blob with
  // zero records fails this test too.
  return vocab.spare_id < count && vocab.end_id < count && vocab.begin_id < count &&
         vocab.unknown_id < count;
}

int32_t piece_to_id(const Vocabulary& vocab, const char* bytes, size_t length) {
  const std::vector<std::string>& pieces = vocab.pieces;
  // The searched value 0 is a placeholder; the comparison uses the captured bytes instead.
  auto it = std::lower_bound(vocab.sorted_ids.begin(), vocab.sorted_ids.end(), 0,
                             [&](int32_t id, int) {
                               const std::string& p = pieces[size_t(id)];
                               return compare_bytes(p.data(), p.size(), bytes, length) < 0;
                             });
  if (it == vocab.sorted_ids.end()) return -1;
  const std::string& p = pieces[size_t(*it)];
  // The bisection finds the first piece not below the key, which may be a different text, so
  // equality is still to be checked.
  if (p.size() != length || (length != 0 && std::memcmp(p.data(), bytes, length) != 0)) return -1;
  return *it;
}

void bpe_encode_piece(const Vocabulary& vocab, std::string_view run, std::vector<int32_t>& ids) {
  if (run.empty()) return;
  MergeState state{vocab, run, {}, {}};
  state.symbols.reserve(run.size());
  state.heap.reserve(run.size());
  for (size_t at = 0; at < run.size();) {
    // A multi-byte lead at the end of the run is cut to what is left: a lone 0xE2 as last byte
    // becomes a symbol of length 1.
    const size_t n = std::min(utf8_length(uint8_t(run[at])), run.size() - at);
    const int32_t index = int32_t(state.symbols.size());
    state.symbols.push_back({int32_t(at), int32_t(n), index - 1, -1});
    if (index > 0) state.symbols[size_t(index - 1)].next = index;
    at += n;
  }
  for (size_t i = 0; i + 1 < state.symbols.size(); ++i) push_merge_candidate(state, int32_t(i));

  while (!state.heap.empty()) {
    const BpeCandidate top = pop_merge_candidate(state.heap);
    BpeSymbol& left = state.symbols[size_t(top.left)];
    // The left symbol was itself merged away, or has no right neighbour any more, so this
    // candidate is outdated.
    if (left.length == 0 || left.next < 0) continue;
    BpeSymbol& right = state.symbols[size_t(left.next)];
    // A symbol's start never moves, so an equal total length means the same text and the same id.
    // With a, b, c, the candidate (a, b) has length 2; if b and c merge first, the sum is 3 and it
    // is dropped.
    if (left.length + right.length != top.length) continue;  // a neighbour changed since
    left.length = top.length;
    right.length = 0;
    left.next = right.next;
    if (right.next >= 0) state.symbols[size_t(right.next)].prev = top.left;
    // Both pairs touching the grown symbol now have a new joined text, so they are looked up and
    // queued afresh.
    if (left.prev >= 0) push_merge_candidate(state, left.prev);
    push_merge_candidate(state, top.left);
  }

  // Only right halves are absorbed, so symbol 0 always survives and heads the list; the last
  // symbol's next of -1 ends the walk.
  for (int32_t i = 0; i >= 0; i = state.symbols[size_t(i)].next) {
    const BpeSymbol& s = state.symbols[size_t(i)];
    const int32_t id = piece_to_id(vocab, run.data() + s.start, size_t(s.length));
    if (id >= 0) {
      ids.push_back(id);
    } else if (!vocab.byte_fallback) {
      ids.push_back(int32_t(vocab.unknown_id));
    } else {
      // A merged symbol is always a piece, so what arrives here is one unmerged character. A
      // two-byte character therefore yields two ids.
      for (int32_t j = 0; j < s.length; ++j) {
        const int32_t byte_id = vocab.byte_to_id[uint8_t(run[size_t(s.start + j)])];
        // A byte without a byte piece must still become a valid id.
        ids.push_back(byte_id >= 0 ? byte_id : int32_t(vocab.unknown_id));
      }
    }
  }
}

std::vector<int32_t> encode_text(const Vocabulary& vocab, std::string_view text, bool add_prefix,
                                 bool match_special) {
  std::vector<int32_t> ids;
  if (text.empty()) return ids;
  std::string work;
  work.reserve(text.size() + 3);
  if (add_prefix && vocab.add_dummy_prefix) work += kPieceSpace;
  // Replacement happens before special pieces are matched, so a special text must contain U+2581
  // where the input has a space.
  for (char c : text) {
    if (c == ' ')
      work += kPieceSpace;
    else
      work += c;
  }

  if (!match_special || vocab.special_pieces.empty()) {
    bpe_encode_piece(vocab, work, ids);
    return ids;
  }

  const std::string_view all(work);
  size_t run_start = 0;
  size_t at = 0;
  while (at < all.size()) {
    const std::string* match = nullptr;
    for (const std::string& special : vocab.special_pieces) {
      if (all.size() - at >= special.size() && all[at] == special[0] &&
          std::memcmp(all.data() + at, special.data(), special.size()) == 0) {
        match = &special;
        break;
      }
    }
    if (match != nullptr) {
      // The run before the match is flushed first to keep ids in text order; it is empty when two
      // special pieces touch, and then adds nothing.
      bpe_encode_piece(vocab, all.substr(run_start, at - run_start), ids);
      ids.push_back(piece_to_id(vocab, match->data(), match->size()));
      at += match->size();
      run_start = at;
    } else {
      // Stepping by whole characters keeps a match from starting inside a well-formed multi-byte
      // one.
      at += std::min(utf8_length(uint8_t(all[at])), all.size() - at);
    }
  }
  bpe_encode_piece(vocab, all.substr(run_start), ids);
  return ids;
}

std::string piece_text(const Vocabulary& vocab, int32_t id) {
  if (id < 0 || size_t(id) >= vocab.pieces.size()) return std::string();
  const uint8_t type = vocab.types[size_t(id)];
  if (type == kPieceControl || type == kPieceControl2) return std::string();
  // The byte may be just a fragment of a UTF-8 character, which becomes whole only once
  // neighbouring texts are joined.
  if (type == kPieceByte) return std::string(1, char(uint8_t(vocab.byte_values[size_t(id)])));
  const std::string& p = vocab.pieces[size_t(id)];
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size();) {
    if (p.size() - i >= 3 && std::memcmp(p.data() + i, kPieceSpace, 3) == 0) {
      out += ' ';
      i += 3;
    } else {
      out += p[i++];
    }
  }
  return out;
}

std::string join_piece_texts(const Vocabulary& vocab, const std::vector<int32_t>& ids) {
  std::string out;
  for (int32_t id : ids) out += piece_text(vocab, id);
  return out;
}
