// The texts of every token id, as the decoder sees them, built once per
// model load. The schema library does not depend on the engine: the caller
// hands over the text of every id (the vocabulary's piece_text: empty for
// control pieces), and the table adds what does not depend on the decoder's
// state: where each piece's bytes stop standing raw inside a JSON string,
// and the ids listed by the first byte of their text.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Texts up to this many bytes are held in their entry, so that reading a
// candidate touches one place.
constexpr uint32_t kPieceInlineBytes = 20;

struct PieceEntry {
  uint32_t length = 0;  // bytes of the text; 0 for an id that is never acceptable
  // Leading bytes that stand raw inside a JSON string (0x20 and above, not
  // the double quote or the backslash), counted from the first byte and from
  // the second.
  uint32_t plain_run = 0;
  uint32_t rest_plain_run = 0;
  // The text itself when it fits, else its offset in PieceTable::bytes.
  char text[kPieceInlineBytes] = {};
};

struct PieceTable {
  std::string bytes;                // the texts longer than kPieceInlineBytes
  std::vector<PieceEntry> entries;  // one per id
  // The ids of the texts that begin with each byte, ascending; empty texts
  // are in no list.
  std::array<std::vector<int32_t>, 256> first_byte_ids;
};

// `texts[id]` is the text of token id `id`.
PieceTable build_piece_table(const std::vector<std::string>& texts);

// The text of `id`; empty for an id outside the table.
inline std::string_view piece_bytes(const PieceTable& table, int32_t id) {
  if (id < 0 || static_cast<size_t>(id) >= table.entries.size()) return {};
  const PieceEntry& e = table.entries[static_cast<size_t>(id)];
  if (e.length <= kPieceInlineBytes) return std::string_view(e.text, e.length);
  uint64_t offset = 0;
  std::memcpy(&offset, e.text, sizeof offset);
  return std::string_view(table.bytes.data() + offset, e.length);
}

// Bytes the table occupies, texts included.
size_t piece_table_bytes(const PieceTable& table);
