/*
 * Checks the way back from normalised names: arguments written with the final names must get the
 * keys the caller declared. The helper normalises a tools text, picks the record whose final name
 * fits, restores the parsed arguments in place and writes them out as text for comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/json/json_value.h"
#include "schema/normalize_tools.h"
#include "schema/restore_names.h"

namespace {

// Normalises `tools`, then restores the keys of `arguments` (written with
// the final names) for the tool whose final name is `tool`.
std::string restored(const std::string& tools, const std::string& tool,
                     const std::string& arguments) {
  NormalizedTools n = normalize_tools_json(tools);
  JsonValue value = parse_json_text(arguments);
  // The first record with this final name is used; without one the arguments are written out
  // unchanged.
  for (const ToolRename& r : n.renames) {
    if (r.name == tool) {
      restore_argument_keys(value, r, {});
      break;
    }
  }
  std::string out;
  write_json(out, value);
  return out;
}

TEST(RestoreNames, GivesCallerKeysBack) {
  const std::string tools =
      "[{\"name\":\"sendMail\",\"parameters\":{\"type\":\"object\",\"properties\":{"
      "\"userName\":{\"type\":\"string\"},\"user_name\":{\"type\":\"string\"},"
      "\"Address\":{\"type\":\"object\",\"properties\":{\"zipCode\":{},\"userName\":{}}},"
      "\"toList\":{\"type\":\"array\",\"items\":{\"type\":\"object\",\"properties\":"
      "{\"eMail\":{}}}},"
      "\"Shape\":{\"$ref\":\"#/$defs/S\"}},"
      "\"$defs\":{\"S\":{\"properties\":{\"sideLen\":{}}}}}}]";
  // Keys are looked up together with their path. Below address, user_name becomes userName, but
  // the user_name inside that value has no record and stays. Array elements share the path of the
  // array. sideLen sits behind a $ref, where nothing was renamed, and zip_code under an unknown
  // key isn't confused with the one in address.
  EXPECT_EQ(restored(tools, "send_mail",
                     "{\"user_name\":\"a\",\"user_name__2\":\"b\","
                     "\"address\":{\"zip_code\":1,\"user_name\":{\"user_name\":0}},"
                     "\"to_list\":[{\"e_mail\":\"x\"},{\"e_mail\":\"y\",\"other\":1}],"
                     "\"shape\":{\"sideLen\":2},\"unknown\":[1,{\"zip_code\":3}]}"),
            "{\"userName\":\"a\",\"user_name\":\"b\","
            "\"Address\":{\"zipCode\":1,\"userName\":{\"user_name\":0}},"
            "\"toList\":[{\"eMail\":\"x\"},{\"eMail\":\"y\",\"other\":1}],"
            "\"Shape\":{\"sideLen\":2},\"unknown\":[1,{\"zip_code\":3}]}");
}

TEST(RestoreNames, NoRecordsWhenNormalisationGaveUp) {
  // The nameless second tool makes normalisation give up on the whole list, so a caller has no
  // record to restore with. An empty record must then act as the identity, for whole values and
  // for single lookups.
  const std::string tools = "[{\"name\":\"a\",\"parameters\":{\"properties\":{\"userName\":{}}}},{}]";
  NormalizedTools n = normalize_tools_json(tools);
  EXPECT_EQ(n.text, tools);
  ToolRename none;
  JsonValue value = parse_json_text("{\"userName\":1,\"user_name\":2}");
  restore_argument_keys(value, none, {});
  std::string out;
  write_json(out, value);
  EXPECT_EQ(out, "{\"userName\":1,\"user_name\":2}");
  EXPECT_EQ(lookup_given_key(none, {}, "user_name"), "user_name");
}

}  // namespace
