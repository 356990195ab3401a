/*
 * Steps over JSON values without storing them, in two independent ways. The range functions check
 * structure by mutual recursion: scan_value_at picks a scanner by the first byte, and the object
 * and array scanners call it back for each member or element with the nesting depth. The cursor
 * functions use one flat loop each, copying a string's raw bytes or counting brackets. Both ways
 * advance the caller's position as they go, even when they fail, so a caller that wants to retry
 * must save the position first.
 */
#include "runtime/json/json_scan.h"

#include <cstdint>
#include <cstring>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Tests membership only. The number branch takes a whole run of these bytes without checking their
// order, so 1.2.3 counts as one value here.
bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

void skip_blanks(ScanRange& range) {
  while (range.position < range.end && is_blank(*range.position)) ++range.position;
}

// From an opening quotation mark: past the closing one. A backslash steps
// over the byte after it; a final backslash or the end of the range fails.
bool scan_string(ScanRange& range) {
  const char* p = range.position + 1;
  while (p < range.end) {
    if (*p == '\\') {
      // Stepping two bytes from the last one would form a pointer beyond the end, so this case
      // stops first and leaves the position on the backslash.
      if (p + 1 >= range.end) {
        range.position = p;
        return false;
      }
      p += 2;
      continue;
    }
    if (*p == '"') {
      range.position = p + 1;
      return true;
    }
    ++p;
  }
  range.position = range.end;
  return false;
}

bool scan_value_at(ScanRange& range, int depth);

// `depth` counts the containers enclosing the members; the brace is at the
// position.
bool scan_object_at(ScanRange& range, int depth) {
  ++range.position;
  skip_blanks(range);
  // The closing brace is accepted without a member only here. After a comma the loop insists on a
  // quotation mark, so {"a":1,} fails.
  if (range.position < range.end && *range.position == '}') {
    ++range.position;
    return true;
  }
  for (;;) {
    skip_blanks(range);
    if (range.position >= range.end || *range.position != '"') return false;
    if (!scan_string(range)) return false;
    skip_blanks(range);
    if (range.position >= range.end || *range.position != ':') return false;
    ++range.position;
    // The depth is passed unchanged because the caller has already counted this object.
    if (!scan_value_at(range, depth)) return false;
    skip_blanks(range);
    if (range.position >= range.end) return false;
    char c = *range.position;
    if (c == ',') {
      ++range.position;
      continue;
    }
    if (c == '}') {
      ++range.position;
      return true;
    }
    return false;
  }
}

bool scan_array_at(ScanRange& range, int depth) {
  ++range.position;
  skip_blanks(range);
  if (range.position < range.end && *range.position == ']') {
    ++range.position;
    return true;
  }
  // The first element is read before the loop, so each round starts just after a value and expects
  // a comma or the closing bracket. In [1,] the value scan after the comma meets ']' and fails.
  if (!scan_value_at(range, depth)) return false;
  for (;;) {
    skip_blanks(range);
    if (range.position >= range.end) return false;
    char c = *range.position;
    if (c == ',') {
      ++range.position;
      if (!scan_value_at(range, depth)) return false;
      continue;
    }
    if (c == ']') {
      ++range.position;
      return true;
    }
    return false;
  }
}

bool scan_literal(ScanRange& range, const char* literal) {
  size_t n = std::strlen(literal);
  // The length test comes first so that memcmp never reads past the range. The byte after the word
  // is not examined: nullx matches here and leaves x for the caller to refuse.
  if (size_t(range.end - range.position) < n || std::memcmp(range.position, literal, n) != 0)
    return false;
  range.position += n;
  return true;
}

// `depth` counts the containers enclosing this value; past the parser's
// limit of 64 the value is unreadable, which also bounds the recursion.
bool scan_value_at(ScanRange& range, int depth) {
  skip_blanks(range);
  if (range.position >= range.end) return false;
  // A value inside 64 nested arrays arrives with depth 64 and passes, while one level further it
  // arrives with 65 and fails. An empty 65th array still passes, since it holds no value to test.
  if (depth > kJsonMaxDepth) return false;
  char c = *range.position;
  switch (c) {
    case '"': return scan_string(range);
    case '[': return scan_array_at(range, depth + 1);
    case '{': return scan_object_at(range, depth + 1);
    case 'f': return scan_literal(range, "false");
    case 'n': return scan_literal(range, "null");
    case 't': return scan_literal(range, "true");
    default: break;
  }
  const char* start = range.position;
  if (c == '-') ++range.position;
  while (range.position < range.end && is_number_byte(*range.position)) ++range.position;
  // A zero-length run means the byte can start no value, as with a stray ']' or ':'.
  return range.position > start;
}

}  // namespace

bool scan_json_value(ScanRange& range) {
  if (range.position == nullptr || range.end == nullptr) return false;
  return scan_value_at(range, 0);
}

bool scan_json_object(ScanRange& range) {
  if (range.position == nullptr || range.position >= range.end) return false;
  if (*range.position != '{') return false;
  // Starts at 1 because the object itself encloses its members, the same count scan_value_at would
  // hand over for an outermost object.
  return scan_object_at(range, 1);
}

bool read_json_string(JsonCursor& cursor, std::string& out) {
  if (cursor.text == nullptr) return false;
  const std::string& text = *cursor.text;
  uint64_t p = cursor.position;
  while (p < text.size() && is_blank(text[p])) ++p;
  cursor.position = p;
  if (p >= text.size() || text[p] != '"') return false;
  // Cleared only once an opening quote is found, so earlier failures leave the caller's string
  // untouched. An unterminated string leaves the bytes read so far.
  out.clear();
  ++p;
  while (p < text.size()) {
    char c = text[p];
    if (c == '\\') {
      if (p + 1 >= text.size()) {
        cursor.position = text.size();
        return false;
      }
      out.push_back(text[p + 1]);
      p += 2;
      continue;
    }
    if (c == '"') {
      cursor.position = p + 1;
      return true;
    }
    out.push_back(c);
    ++p;
  }
  cursor.position = text.size();
  return false;
}

bool skip_json_value(JsonCursor& cursor) {
  if (cursor.text == nullptr) return false;
  const std::string& text = *cursor.text;
  uint64_t p = cursor.position;
  while (p < text.size() && is_blank(text[p])) ++p;
  cursor.position = p;
  if (p >= text.size()) return false;
  char c = text[p];
  if (c == '"') {
    std::string scratch;
    return read_json_string(cursor, scratch);
  }
  if (c == '[' || c == '{') {
    const char open = c, close = c == '[' ? ']' : '}';
    // Only brackets of the outermost kind are counted, and those inside strings are ignored. For
    // [1,[2,"]"]] the count goes 1, 2, 1, 0 and the scan ends at the last bracket. The first byte
    // raises the count to 1, so the decrement cannot wrap below zero.
    uint64_t count = 0;
    bool in_string = false;
    while (p < text.size()) {
      char b = text[p];
      if (in_string) {
        if (b == '\\') {
          // This may land one past the end; the loop test then stops and the position is set to
          // the text size, not to p.
          p += 2;
          continue;
        }
        if (b == '"') in_string = false;
      } else if (b == '"') {
        in_string = true;
      } else if (b == open) {
        ++count;
      } else if (b == close) {
        if (--count == 0) {
          cursor.position = p + 1;
          return true;
        }
      }
      ++p;
    }
    cursor.position = text.size();
    return false;
  }
  while (p < text.size() && text[p] != ',' && text[p] != '}' && text[p] != ']') ++p;
  // The run is not checked for being a valid scalar, and blanks before the delimiter belong to it,
  // so the cursor rests on the delimiter or at the end.
  cursor.position = p;
  return true;
}
