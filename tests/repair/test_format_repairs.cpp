/*
 * Two repairs of argument format are tested here: whole numbers given to float parameters get a
 * decimal point, and bare file extensions become MIME types. Both change a parsed JSON value in
 * place, and most checks compare its written text, since 3 and 3.0 are equal as numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "repair/mime_types.h"
#include "repair/number_format.h"
#include "repair/tool_index.h"
#include "runtime/json/json_value.h"

namespace {

// "Float" is capitalised to show that type names match in any case, and the two arrays differ only
// in their item type.
const char* const kTools =
    R"([{"name":"calc","parameters":{"properties":{)"
    R"("x":{"type":"number"},"f":{"type":"Float"},"d":{"type":"double"},"i":{"type":"integer"},)"
    R"("list":{"type":"array","items":{"type":"number"}},)"
    R"("ints":{"type":"array","items":{"type":"integer"}},"s":{"type":"number"}}}}])";

std::string formatted(const std::string& arguments, const std::string& tool = "calc") {
  ToolIndex index = build_tool_index(kTools);
  JsonValue value = parse_json_text(arguments);
  format_float_arguments(value, index, tool);
  std::string out;
  write_json(out, value);
  return out;
}

TEST(FloatArguments, IntegralNumbersOfFloatParametersGetAPoint) {
  // Only plain integers change. 1e3 already reads as a float and keeps its spelling, exponent
  // letter included. An array is handled one level deep, so the 3 inside [3] stays.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"x":3,"f":-2,"d":0})", R"({"x":3.0,"f":-2.0,"d":0.0})"},
      {R"({"x":2.5,"f":1e3,"d":1E3})", R"({"x":2.5,"f":1e3,"d":1E3})"},
      {R"({"i":3,"unknown":4})", R"({"i":3,"unknown":4})"},
      {R"({"list":[1,2.5,"a",[3]],"ints":[1]})", R"({"list":[1.0,2.5,"a",[3]],"ints":[1]})"},
      {R"({"s":"12","x":null,"list":5})", R"({"s":"12","x":null,"list":5})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(formatted(in), out) << in;
  // Without a schema the parameter types are unknown, so the number is left as it came.
  EXPECT_EQ(formatted(R"({"x":3})", "other_tool"), R"({"x":3})");
}

TEST(MimeTypes, BareExtensionsBecomeMimeTypes) {
  // Case, outer blanks and outer dots are ignored in the lookup, but a value that is not found
  // comes back exactly as given, blanks included. The whole value must be the extension, so
  // photo.jpg is not converted.
  const std::pair<std::string, std::string> cases[] = {
      {".PDF ", "application/pdf"},
      {"Markdown", "text/markdown"},
      {"text", "text/plain"},
      {"image/png", "image/png"},
      {"", ""},
      {" . ", " . "},
      {"photo.jpg", "photo.jpg"},
      {"jpg", "image/jpeg"},
      {"mp3", "audio/mpeg"},
      {"vcf", "text/vcard"},
      {"\tcsv.", "text/csv"},
      {"pdfx", "pdfx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_mime_type(in), out) << in;

  // Nested arrays are followed to their strings, while objects are left closed: the "pdf" under
  // "a" stays.
  JsonValue value = parse_json_text(R"(["jpg",["mp3",7],"x/y",{"a":"pdf"}])");
  normalize_mime_values(value);
  std::string out;
  write_json(out, value);
  EXPECT_EQ(out, R"(["image/jpeg",["audio/mpeg",7],"x/y",{"a":"pdf"}])");

  JsonValue number = parse_json_text("5");
  normalize_mime_values(number);
  EXPECT_EQ(number.text, "5");
}

TEST(MimeTypes, MimeParametersByKeyOrDescription) {
  // Either the key or the description may mention MIME, in any case; a description that speaks
  // only of a file format is not enough.
  EXPECT_TRUE(is_mime_param(JsonMember{"mime_type", JsonValue()}, ""));
  EXPECT_TRUE(is_mime_param(JsonMember{"outputMIME", JsonValue()}, ""));
  EXPECT_TRUE(is_mime_param(JsonMember{"format", JsonValue()}, "The Mime type of the file"));
  EXPECT_FALSE(is_mime_param(JsonMember{"format", JsonValue()}, "The file format"));
}

}  // namespace
