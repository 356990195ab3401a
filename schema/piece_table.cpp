/*
 * Turns the list of piece texts into one table indexed by piece id, with short texts held in the
 * entry and longer ones in a shared byte string, and reports the memory it takes.
 */
#include "schema/piece_table.h"

#include <cstring>

namespace {

// Bytes from 0x80 up pass, so UTF-8 sequences do not end a run.
bool raw_in_string(uint8_t c) { return c >= 0x20 && c != '"' && c != '\\'; }

uint32_t plain_run_from(const std::string& text, size_t from) {
  size_t n = from;
  while (n < text.size() && raw_in_string(static_cast<uint8_t>(text[n]))) ++n;
  return static_cast<uint32_t>(n - from);
}

}  // namespace

PieceTable build_piece_table(const std::vector<std::string>& texts) {
  PieceTable table;
  size_t total = 0;
  for (const std::string& t : texts) total += t.size() > kPieceInlineBytes ? t.size() : 0;
  table.bytes.reserve(total);
  table.entries.resize(texts.size());
  for (size_t id = 0; id < texts.size(); ++id) {
    const std::string& t = texts[id];
    PieceEntry& e = table.entries[id];
    e.length = static_cast<uint32_t>(t.size());
    e.plain_run = plain_run_from(t, 0);
    // For `"ab` plain_run is 0 and this is 2.
    e.rest_plain_run = t.empty() ? 0 : plain_run_from(t, 1);
    if (e.length <= kPieceInlineBytes) {
      std::memcpy(e.text, t.data(), e.length);
    } else {
      // Taken before the append, so it is where this text starts; `length` tells readers whether
      // `text` holds bytes or this offset.
      const uint64_t offset = table.bytes.size();
      std::memcpy(e.text, &offset, sizeof offset);
      table.bytes += t;
    }
    // Ids ascend within each list; an empty piece is in none.
    if (e.length > 0) table.first_byte_ids[static_cast<uint8_t>(t[0])].push_back(static_cast<int32_t>(id));
  }
  return table;
}

size_t piece_table_bytes(const PieceTable& table) {
  size_t n = sizeof(PieceTable) + table.bytes.capacity() + table.entries.capacity() * sizeof(PieceEntry);
  for (const std::vector<int32_t>& ids : table.first_byte_ids) n += ids.capacity() * sizeof(int32_t);
  return n;
}
