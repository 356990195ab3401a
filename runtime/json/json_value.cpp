/*
 * Turns JSON text into a tree of owned values and writes such a tree back as compact text.
 * parse_json_text starts a cursor at depth 0, and parse_json_value dispatches on the first byte to
 * the object and array parsers, which call it again for each child. They all advance the same
 * cursor, and a failure travels upward as a value of kind kJsonInvalid that each container tests
 * for. Numbers keep their source text, so 1.50 is written back as 1.50, while strings are decoded
 * on the way in and escaped on the way out.
 */
#include "runtime/json/json_value.h"

#include <utility>

// ---------------------------------------------------------------------------
// Lifetime. Values own their trees by value; a move takes the text and the
// vectors and leaves the source with empty ones.

JsonValue::JsonValue(JsonValue&& other) noexcept
    : kind(other.kind),
      text(std::move(other.text)),
      items(std::move(other.items)),
      members(std::move(other.members)) {
  // A moved-from std::string has unspecified contents, so it takes an explicit clear to make the
  // source reliably empty. The source's kind is not reset: a moved-from array remains an array,
  // without elements.
  other.text.clear();
  other.items.clear();
  other.members.clear();
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  move_assign_json_value(*this, other);
  return *this;
}

void destroy_json_value(JsonValue& value) {
  // The value itself stays usable afterwards, as an invalid one with no contents. Clearing a
  // string alone keeps its buffer, hence the request to shrink it.
  value.kind = kJsonInvalid;
  value.text.clear();
  value.text.shrink_to_fit();
  destroy_json_items(value.items);
  destroy_json_members(value.members);
}

void destroy_json_member(JsonMember& member) {
  member.key.clear();
  member.key.shrink_to_fit();
  destroy_json_value(member.value);
}

void destroy_json_members(std::vector<JsonMember>& members) {
  // Swapping into a local first keeps this sound even if a member's tree
  // somehow referred back into the vector being cleared.
  std::vector<JsonMember> doomed;
  doomed.swap(members);
}

void destroy_json_items(std::vector<JsonValue>& items) {
  std::vector<JsonValue> doomed;
  // The caller's vector is already empty, with its storage handed over, when the elements are
  // destroyed on return.
  doomed.swap(items);
}

void move_assign_json_value(JsonValue& target, JsonValue& source) {
  if (&target == &source) return;
  // The source may live inside the target's own tree (a value replaced by
  // one of its children), so its contents are taken out before the old
  // contents of the target are destroyed.
  JsonKind kind = source.kind;
  std::string text = std::move(source.text);
  std::vector<JsonValue> items = std::move(source.items);
  std::vector<JsonMember> members = std::move(source.members);
  source.text.clear();
  source.items.clear();
  source.members.clear();
  target.kind = kind;
  target.text.swap(text);
  target.items.swap(items);
  target.members.swap(members);
  // The target's old contents now sit in the locals and die here.
}

void move_assign_json_members(std::vector<JsonMember>& target, std::vector<JsonMember>& source) {
  if (&target == &source) return;
  // Taken out first because the source may sit inside a member of the target. The target's old
  // members end up in the local and are destroyed on return, after the new ones are in place.
  std::vector<JsonMember> taken = std::move(source);
  source.clear();
  target.swap(taken);
}

// Returns a pointer into the object's own vector, so adding or removing members can invalidate it.
// A value without members, such as a number, gives null.
const JsonMember* find_json_member(const JsonValue& object, const std::string& key) {
  for (const JsonMember& member : object.members)
    if (member.key == key) return &member;
  return nullptr;
}

JsonMember* find_json_member(JsonValue& object, const std::string& key) {
  for (JsonMember& member : object.members)
    if (member.key == key) return &member;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Parsing.

namespace {

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool at_end(const JsonCursor& cursor) { return cursor.position >= cursor.text->size(); }

char byte_at(const JsonCursor& cursor) { return (*cursor.text)[cursor.position]; }

void skip_blanks(JsonCursor& cursor) {
  const std::string& text = *cursor.text;
  while (cursor.position < text.size() && is_json_blank(text[cursor.position])) ++cursor.position;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves the cursor from an opening quotation mark past the literal: a
// backslash steps over the byte after it, an unescaped quote ends it, and so
// does the end of the text (an unterminated string keeps what it holds).
void skip_string_literal(JsonCursor& cursor) {
  const std::string& text = *cursor.text;
  uint64_t p = cursor.position + 1;
  while (p < text.size()) {
    char c = text[p];
    if (c == '\\') {
      p += 2;
      continue;
    }
    if (c == '"') {
      cursor.position = p + 1;
      return;
    }
    ++p;
  }
  cursor.position = text.size();
}

JsonValue invalid_value() { return JsonValue(); }

// Checks the number grammar and copies the matched bytes without converting them, so no precision
// is lost and no value can overflow.
JsonValue parse_json_number(JsonCursor& cursor) {
  const std::string& text = *cursor.text;
  uint64_t start = cursor.position;
  uint64_t p = start;
  if (p < text.size() && text[p] == '-') ++p;
  if (p >= text.size() || !is_digit(text[p])) {
    cursor.position = p;
    return invalid_value();
  }
  // A leading zero ends the integer part. In 01 the token is just 0, and the 1 left at the cursor
  // makes the caller fail, since it is neither a delimiter nor the end.
  if (text[p] == '0') {
    ++p;
  } else {
    while (p < text.size() && is_digit(text[p])) ++p;
  }
  if (p < text.size() && text[p] == '.') {
    ++p;
    uint64_t digits = p;
    while (p < text.size() && is_digit(text[p])) ++p;
    // At least one digit must follow the point, so 12. is refused and the cursor goes back to the
    // start of the number.
    if (p == digits) {
      cursor.position = start;
      return invalid_value();
    }
  }
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
    uint64_t digits = p;
    while (p < text.size() && is_digit(text[p])) ++p;
    if (p == digits) {
      cursor.position = start;
      return invalid_value();
    }
  }
  JsonValue value;
  value.kind = kJsonNumber;
  value.text.assign(text, start, p - start);
  cursor.position = p;
  return value;
}

}  // namespace

// The cursor moves only on a full match, which lets parse_json_value try one word after another
// from the same place. What follows the word is left to the caller.
bool match_literal(JsonCursor& cursor, const char* literal) {
  if (cursor.text == nullptr || literal == nullptr) return false;
  const std::string& text = *cursor.text;
  uint64_t p = cursor.position;
  for (const char* l = literal; *l; ++l, ++p)
    if (p >= text.size() || text[p] != *l) return false;
  cursor.position = p;
  return true;
}

int32_t parse_hex4(const std::string& text, uint64_t position) {
  // Comparing the position with the size first keeps the unsigned subtraction from wrapping. The
  // result -1 cannot clash with a real one, which lies between 0 and 65535.
  if (position > text.size() || text.size() - position < 4) return -1;
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    char c = text[position + i];
    int32_t digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return -1;
    // For 00e9 the value runs 0, 0, 14 and then 14 * 16 + 9 = 233.
    value = value * 16 + digit;
  }
  return value;
}

// The length follows from the size of the code point: the first byte carries the top bits with a
// length mark, each later one carries six bits. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | ((cp >> 18) & 0x07)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Reads from the quote without moving any cursor, so the caller must step over the literal
// separately. It stops at the closing quote or at the end of the text.
std::string decode_json_string(const std::string& text, uint64_t quote_position) {
  std::string out;
  const uint64_t n = text.size();
  if (quote_position >= n) return out;
  uint64_t p = quote_position + 1;
  while (p < n) {
    char c = text[p];
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      ++p;
      continue;
    }
    if (p + 1 >= n) {  // a final backslash stays as it is
      out.push_back(c);
      ++p;
      continue;
    }
    char e = text[p + 1];
    // Each continue here goes on with the outer loop; only 'u' leaves the switch and reaches the
    // code below. The default case drops the backslash and keeps the byte, which covers quotes,
    // slashes and backslashes as well as unknown escapes.
    switch (e) {
      case 'b': out.push_back('\b'); p += 2; continue;
      case 'f': out.push_back('\f'); p += 2; continue;
      case 'n': out.push_back('\n'); p += 2; continue;
      case 'r': out.push_back('\r'); p += 2; continue;
      case 't': out.push_back('\t'); p += 2; continue;
      case 'u': break;
      default: out.push_back(e); p += 2; continue;
    }
    int32_t unit = parse_hex4(text, p + 2);
    if (unit < 0) {
      // Not an escape after all: keep the u, and the would-be digits follow
      // as ordinary bytes.
      out.push_back('u');
      p += 2;
      continue;
    }
    uint32_t cp = uint32_t(unit);
    uint64_t used = 6;
    // A high surrogate is joined only with a low one directly after it. The two escapes take 12
    // bytes, and testing for that many first keeps the reads at p + 6 and p + 7 inside the text.
    if (unit >= 0xD800 && unit <= 0xDBFF && n - p >= 12 && text[p + 6] == '\\' &&
        text[p + 7] == 'u') {
      int32_t low = parse_hex4(text, p + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
        used = 12;
      }
    }
    append_utf8(out, cp);
    p += used;
  }
  return out;
}

JsonValue parse_json_value(JsonCursor& cursor) {
  if (cursor.text == nullptr) return invalid_value();
  skip_blanks(cursor);
  // The depth is tested here and not in the container parsers, so each nested value passes the
  // test before it can recurse further.
  if (at_end(cursor) || cursor.depth > kJsonMaxDepth) return invalid_value();
  char c = byte_at(cursor);
  if (c == '{') return parse_json_object(cursor);
  if (c == '[') return parse_json_array(cursor);
  if (c == '"') {
    JsonValue value;
    value.kind = kJsonString;
    // Decoding must come before the skip, because it needs the cursor still on the opening quote.
    value.text = decode_json_string(*cursor.text, cursor.position);
    skip_string_literal(cursor);
    return value;
  }
  if (match_literal(cursor, "true")) {
    JsonValue value;
    value.kind = kJsonBool;
    value.text = "true";
    return value;
  }
  if (match_literal(cursor, "false")) {
    JsonValue value;
    value.kind = kJsonBool;
    value.text = "false";
    return value;
  }
  if (match_literal(cursor, "null")) {
    JsonValue value;
    value.kind = kJsonNull;
    return value;
  }
  // Bytes that start nothing else also end up here; the number parser finds no digit and returns
  // an invalid value.
  return parse_json_number(cursor);
}

JsonValue parse_json_object(JsonCursor& cursor) {
  if (cursor.text == nullptr) return invalid_value();
  JsonValue value;
  value.kind = kJsonObject;
  // Raised before any member is parsed and lowered on each way out, so the cursor's depth is the
  // same after the call as before it.
  ++cursor.depth;
  ++cursor.position;  // the brace
  skip_blanks(cursor);
  if (!at_end(cursor) && byte_at(cursor) == '}') {
    ++cursor.position;
    --cursor.depth;
    return value;
  }
  for (;;) {
    if (at_end(cursor)) break;
    skip_blanks(cursor);
    // A key is required on every round, so the brace in {"a":1,} fails here.
    if (at_end(cursor) || byte_at(cursor) != '"') break;
    JsonMember member;
    member.key = decode_json_string(*cursor.text, cursor.position);
    skip_string_literal(cursor);
    skip_blanks(cursor);
    if (at_end(cursor) || byte_at(cursor) != ':') break;
    ++cursor.position;
    member.value = parse_json_value(cursor);
    // One bad member makes the whole object invalid. It is dropped, while the members before it
    // stay in the returned value, so callers must go by the kind and not by the vector.
    if (member.value.kind == kJsonInvalid) break;
    value.members.push_back(std::move(member));
    skip_blanks(cursor);
    if (at_end(cursor)) break;
    char c = byte_at(cursor);
    if (c == ',') {
      ++cursor.position;
      continue;
    }
    if (c == '}') {
      ++cursor.position;
      --cursor.depth;
      return value;
    }
    break;
  }
  --cursor.depth;
  value.kind = kJsonInvalid;
  return value;
}

JsonValue parse_json_array(JsonCursor& cursor) {
  if (cursor.text == nullptr) return invalid_value();
  JsonValue value;
  value.kind = kJsonArray;
  ++cursor.depth;
  ++cursor.position;  // the bracket
  skip_blanks(cursor);
  if (!at_end(cursor) && byte_at(cursor) == ']') {
    ++cursor.position;
    --cursor.depth;
    return value;
  }
  for (;;) {
    if (at_end(cursor)) break;
    JsonValue item = parse_json_value(cursor);
    // This also catches a trailing comma: in [1,] the second call meets ']' and returns an invalid
    // value.
    if (item.kind == kJsonInvalid) break;
    value.items.push_back(std::move(item));
    skip_blanks(cursor);
    if (at_end(cursor)) break;
    char c = byte_at(cursor);
    if (c == ',') {
      ++cursor.position;
      continue;
    }
    if (c == ']') {
      ++cursor.position;
      --cursor.depth;
      return value;
    }
    break;
  }
  --cursor.depth;
  value.kind = kJsonInvalid;
  return value;
}

JsonValue parse_json_text(const std::string& text) {
  JsonCursor cursor{&text, 0, 0};
  JsonValue value = parse_json_value(cursor);
  if (value.kind == kJsonInvalid) return value;
  skip_blanks(cursor);
  // For "1 2" the cursor stands on the 2 after the blanks, so the parsed 1 is discarded and a
  // fresh invalid value returned.
  if (!at_end(cursor)) return JsonValue();
  return value;
}

// ---------------------------------------------------------------------------
// Writing.

void write_json_string(std::string& out, const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : bytes) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters. As unsigned they are copied unchanged, which keeps UTF-8 sequences whole.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_json(std::string& out, const JsonValue& value) {
  switch (value.kind) {
    // Nothing is appended and no error reported, so the kind has to be checked before writing.
    case kJsonInvalid: return;
    case kJsonNull: out += "null"; return;
    case kJsonBool:
    // The stored text goes out as it is, so code that builds such a value by hand must put valid
    // JSON there.
    case kJsonNumber: out += value.text; return;
    case kJsonString: write_json_string(out, value.text); return;
    case kJsonArray:
      out.push_back('[');
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i) out.push_back(',');
        write_json(out, value.items[i]);
      }
      out.push_back(']');
      return;
    case kJsonObject:
      out.push_back('{');
      for (size_t i = 0; i < value.members.size(); ++i) {
        if (i) out.push_back(',');
        // Members go out in stored order, duplicates included, and keys get the same escaping as
        // string values.
        write_json_string(out, value.members[i].key);
        out.push_back(':');
        write_json(out, value.members[i].value);
      }
      out.push_back('}');
      return;
  }
}
