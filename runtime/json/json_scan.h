// Lenient scanners that check a JSON value is there and step over it,
// without building a JsonValue: two over a byte range (used to test that a
// decoded call list is one value) and two over a cursor (used to walk the
// final calls).
#pragma once

#include <string>

#include "runtime/json/json_value.h"

struct ScanRange {
  const char* position = nullptr;  // next byte
  const char* end = nullptr;       // one past the last byte
};

// True when one complete value was stepped over; the position is then just
// after it (on false, wherever the scan stopped). Values enclosed by more
// than 64 containers count as unreadable.
bool scan_json_value(ScanRange& range);
// The same for an object whose opening brace is at the position.
bool scan_json_object(ScanRange& range);

// Steps over one value by bracket counting (strings are read, scalars run
// to the next ',', '}' or ']'). Uses only the cursor's text and position.
bool skip_json_value(JsonCursor& cursor);
// Reads one string's raw contents into `out` (cleared first): a backslash is
// dropped and the byte after it kept as it is; no escape is decoded.
bool read_json_string(JsonCursor& cursor, std::string& out);
