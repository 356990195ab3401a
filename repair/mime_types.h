// MIME repair: a bare file extension or format word written into a
// MIME-type parameter ("pdf") becomes its MIME type ("application/pdf").
#pragma once

#include <string>

#include "runtime/json/json_value.h"

// True when the key or the parameter's description names "mime" in any
// letter case.
bool is_mime_param(const JsonMember& member, const std::string& description);

// Gives a string, or every string inside an array (to any depth), its MIME
// type; other values stay.
void normalize_mime_values(JsonValue& value);

// The MIME type of a bare extension or format word (".PDF " gives
// "application/pdf", "markdown" gives "text/markdown"); any other text,
// such as a file name or a MIME type, comes back unchanged.
std::string normalize_mime_type(const std::string& value);
