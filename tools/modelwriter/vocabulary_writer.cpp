// The writer's vocabulary blob: control pieces, the special conversation
// markers at ids 4 to 13, the 256 byte pieces and scored ordinary pieces.
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "tools/modelwriter/model_writer.h"

namespace {

// Builds a vocabulary of a requested size in memory and serialises it to bytes. default_vocabulary
// fills a VocabularyDesc in which a piece's position is its id, so the order of the add calls
// decides the ids and, for ordinary pieces, the scores. Its lambdas share one vector, one set of
// seen texts and one running rank. write_vocabulary_blob then writes the pieces in vector order,
// so the ids need no field of their own.
const char* const piece_space = "\xE2\x96\x81";  // U+2581

// Shifts rather than copies memory, so the bytes come out little-endian on any host: 0x12C is
// written as 2C 01 00 00.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Words the tests and demos talk about; each contributes its whole prefix
// chain (with and without a leading piece space), so merges can reach it.
const char* const common_words[] = {
    "the", "a", "to", "and", "of", "in", "is", "for", "on", "with", "at", "by", "from", "it", "my",
    "me", "you", "your", "this", "that", "what", "how", "please", "can", "set", "get", "turn", "call",
    "send", "message", "weather", "name", "arguments", "true", "false", "null", "city", "date", "time",
    "play", "music", "song", "light", "lights", "off", "alarm", "timer", "temperature", "volume",
    "tomorrow", "today", "search", "open", "create", "event", "email", "phone", "number", "location",
    "query", "type", "string", "integer", "boolean", "object", "array", "enum", "description",
    "parameters", "properties", "required", "function", "tool", "tools", "result", "user", "assistant",
    "system", "minutes", "hours", "degrees", "celsius", "fahrenheit", "up", "down", "not", "don't",
    "room", "kitchen", "bedroom", "living", "home", "work", "mom", "dad", "john", "paris", "london",
    "new", "york", "hello", "thanks", "yes", "no", "add", "remove", "list", "reminder", "note",
    "text", "start", "stop", "pause", "next", "previous", "navigate", "route", "battery", "network",
};

const char* const json_fragments[] = {
    "{\"", "\":", "\",", "\"}", "}]", "[{", "\":\"", "\",\"", "\":{", "\"}}", "}}", "]}", "\":[",
    "{\"name\":\"", "\",\"arguments\":", "\":true", "\":false", "\":null", ", ", ". ", "?", "!",
};

}  // namespace

// The order fixes the ids: default_vocabulary adds these after four control pieces, so index 0
// becomes id 4 and "<|think|>", at index 2, becomes id 6.
const std::vector<std::string>& control_piece_texts() {
  static const std::vector<std::string> texts = {
      "<|turn|>", "<|end_turn|>", "<|think|>", "<|/think|>", "<|tools|>",
      "<|/tools|>", "<|calls|>", "<|/calls|>", "<|result|>", "<|/result|>",
  };
  return texts;
}

std::string piece_text_with_spaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == ' ')
      out += piece_space;
    else
      out += ch;
  }
  return out;
}

// The result holds exactly count pieces: add ignores whatever comes after the vector is full, and
// a shortfall is made up with numbered filler. Control, special and byte pieces take ids 0 to 269,
// so a count of 300 leaves room for 30 ordinary ones.
VocabularyDesc default_vocabulary(uint32_t count, const std::vector<std::string>& extra_pieces,
                                  bool add_dummy_prefix, bool byte_fallback) {
  VocabularyDesc v;
  v.add_dummy_prefix = add_dummy_prefix;
  v.byte_fallback = byte_fallback;
  std::vector<VocabPiece>& p = v.pieces;
  p.reserve(count);
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& text, float score, uint8_t type) {
    if (p.size() >= count) return;
    // The first piece with a given text wins, so an extra piece spelled "<s>" can't take a second
    // id or change the control piece's type.
    if (!seen.insert(text).second) return;
    p.push_back({text, score, type});
  };
  add("<unk>", 0.0f, kPieceControl2);
  add("<s>", 0.0f, kPieceControl);
  add("</s>", 0.0f, kPieceControl);
  add("<pad>", 0.0f, kPieceControl);
  for (const std::string& t : control_piece_texts()) add(t, 0.0f, kPieceSpecial);
  for (int b = 0; b < 256; ++b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "<0x%02X>", b);
    add(buf, 0.0f, kPieceByte);
  }

  // Ordinary pieces, scored by rank: earlier (mostly shorter) pieces merge
  // first.
  float rank = 0.0f;
  // rank rises when a piece was really added, so duplicates leave no gaps in the scores, which run
  // 0, -1, -2 and so on.
  auto ordinary = [&](const std::string& text) {
    if (text.empty()) return;
    size_t before = p.size();
    add(text, -rank, kPieceOrdinary);
    if (p.size() != before) rank += 1.0f;
  };
  auto chain = [&](const std::string& text) {
    // Every prefix that ends on a character boundary, shortest first.
    for (size_t i = 1; i <= text.size(); ++i) {
      // text[i] is the first byte after the prefix; a UTF-8 continuation byte there means the
      // prefix would cut a character. For a piece space plus "the", lengths 1 and 2 are skipped
      // and length 3 gives the piece space alone.
      if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      ordinary(text.substr(0, i));
    }
  };
  // Extra pieces go first, so they get the best ordinary scores and are the last ordinary pieces
  // to be lost when count is small.
  for (const std::string& t : extra_pieces) chain(piece_text_with_spaces(t));
  ordinary(piece_space);
  for (int c = 0x21; c < 0x7F; ++c) ordinary(std::string(1, static_cast<char>(c)));
  for (const char* f : json_fragments) chain(piece_text_with_spaces(f));
  for (const char* w : common_words) {
    chain(std::string(piece_space) + w);
    chain(w);
  }
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (char a : letters) ordinary(std::string(piece_space) + a);
  for (char a : letters)
    for (char b : letters) ordinary(std::string{a, b});
  for (char a : letters)
    for (char b : letters) ordinary(std::string(piece_space) + a + b);
  for (char a : letters)
    for (char b : letters)
      for (char c : letters) {
        if (p.size() >= count) break;
        ordinary(std::string{a, b, c});
      }
  for (char a : letters)
    for (char b : letters)
      for (char c : letters) {
        if (p.size() >= count) break;
        ordinary(std::string(piece_space) + a + b + c);
      }
  // i advances even when the text was already seen, so a clash with an extra piece can't stall the
  // loop.
  for (uint32_t i = 0; p.size() < count; ++i) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "<fill%u>", i);
    ordinary(buf);
  }
  return v;
}

std::vector<uint8_t> write_vocabulary_blob(const VocabularyDesc& vocab) {
  std::vector<uint8_t> out;
  // The header is 24 bytes: five 32-bit fields, two flags and two zero bytes. A piece adds 4 bytes
  // of score, 1 of type, 2 of length and its text, so "<s>" takes 10.
  size_t total = 24;
  for (const VocabPiece& p : vocab.pieces) total += 7 + p.text.size();
  out.reserve(total);
  put32(out, static_cast<uint32_t>(vocab.pieces.size()));
  put32(out, vocab.spare_id);
  put32(out, vocab.end_id);
  put32(out, vocab.begin_id);
  put32(out, vocab.unknown_id);
  out.push_back(vocab.add_dummy_prefix ? 1 : 0);
  out.push_back(vocab.byte_fallback ? 1 : 0);
  out.push_back(0);
  out.push_back(0);
  for (const VocabPiece& p : vocab.pieces) {
    uint32_t bits;
    std::memcpy(&bits, &p.score, 4);
    put32(out, bits);
    out.push_back(p.type);
    // The length field has 16 bits. Longer text is cut to 65535 bytes so that the stored length
    // and the bytes after it agree; otherwise a reader would lose its place.
    const size_t len = p.text.size() > 0xFFFF ? 0xFFFF : p.text.size();
    out.push_back(static_cast<uint8_t>(len));
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.insert(out.end(), p.text.begin(), p.text.begin() + static_cast<std::ptrdiff_t>(len));
  }
  return out;
}
