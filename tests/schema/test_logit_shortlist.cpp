// The piece-text table, the admissible first bytes of each decoder state and
// the logit shortlist built from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/call_acceptor.h"
#include "schema/candidate_token.h"
#include "schema/decoder_state.h"
#include "schema/logit_shortlist.h"
#include "schema/piece_table.h"
#include "schema/schema_compile.h"
#include "schema/schema_node.h"

namespace {

TEST(PieceTable, TextsFactsAndFirstByteLists) {
  // A text of 35 bytes, to check that long pieces come back whole as well as short ones.
  const std::string long_text = " a piece longer than twenty bytes\"x";
  const std::vector<std::string> texts = {"", "ab", "\"x", "a\\b", "", "a\x01z", long_text, "\xc3\xa9", "b", "a"};
  const PieceTable t = build_piece_table(texts);
  ASSERT_EQ(t.entries.size(), texts.size());
  for (size_t id = 0; id < texts.size(); ++id) EXPECT_EQ(piece_bytes(t, static_cast<int32_t>(id)), texts[id]) << id;
  EXPECT_EQ(piece_bytes(t, -1), "");
  EXPECT_EQ(piece_bytes(t, static_cast<int32_t>(texts.size())), "");
  struct Facts {
    int32_t id;
    // Count the bytes before the first quote, backslash or control byte, from the first byte and
    // from the second. For "\"x" that gives 0 and 1, for "a\\b" 1 and 0.
    uint32_t plain_run, rest_plain_run;
  };
  for (const Facts& f : {Facts{1, 2, 1}, Facts{2, 0, 1}, Facts{3, 1, 0}, Facts{5, 1, 0}, Facts{6, 33, 32},
                         Facts{7, 2, 1}, Facts{0, 0, 0}}) {
    EXPECT_EQ(t.entries[static_cast<size_t>(f.id)].plain_run, f.plain_run) << f.id;
    EXPECT_EQ(t.entries[static_cast<size_t>(f.id)].rest_plain_run, f.rest_plain_run) << f.id;
  }
  // Ids within a list are ascending, and the index is the unsigned byte value, as 0xC3 below
  // shows.
  EXPECT_EQ(t.first_byte_ids['a'], (std::vector<int32_t>{1, 3, 5, 9}));
  EXPECT_EQ(t.first_byte_ids['b'], (std::vector<int32_t>{8}));
  EXPECT_EQ(t.first_byte_ids[' '], (std::vector<int32_t>{6}));
  EXPECT_EQ(t.first_byte_ids[0xC3], (std::vector<int32_t>{7}));
  size_t listed = 0;
  for (const std::vector<int32_t>& ids : t.first_byte_ids) listed += ids.size();
  EXPECT_EQ(listed, 8u);  // the two empty texts are in no list
}

// Returns the admitted bytes in ascending order, so the expected strings in the cases must be
// written in byte order too.
std::string admitted(const DecoderState& d) {
  AdmissibleFirstBytes b;
  fill_admissible_first_bytes(d, b);
  if (b.every_byte) return "every byte";
  std::string out;
  for (int c = 0; c < 256; ++c) {
    if (b.admitted[static_cast<size_t>(c)]) out.push_back(static_cast<char>(c));
  }
  return out;
}

// The sets are a first filter, not a verdict: after a comma in an object '}' is admitted, though
// the JSON syntax refuses it there. Name bytes come from the tools that still match, so "set_"
// leaves 'a' and 'b', while allowing just "get" cuts the opening choice from "gs" to "g".
TEST(AdmissibleFirstBytes, EveryStateOfTheCallList) {
  std::vector<CompiledTool> tools;
  build_argument_validators(tools, R"([{"name":"set_a","parameters":{"type":"object","properties":{"a":{}}}},)"
                                   R"({"name":"set_b"},{"name":"get"}])");
  ASSERT_EQ(tools.size(), 3u);
  const std::string call = R"([{"name":"get","arguments":)";
  struct Case {
    std::string fed;
    std::string allowed_name;  // the turn's allowed names, when not empty
    std::string bytes;
  };
  const Case cases[] = {
      {"", "", "["},
      {"[", "", "]{"},
      {"[{", "", "\""},
      {"[{\"na", "", "m"},
      {"[{\"name\":\"", "", "gs"},
      {"[{\"name\":\"", "get", "g"},
      {"[{\"name\":\"set_", "", "ab"},
      {"[{\"name\":\"get", "", "\""},
      {"[{\"name\":\"get\"", "", ","},
      {call, "", "{"},
      {call + "{", "", "\"}"},
      {call + "{\"a", "", "every byte"},
      {call + "{\"a\"", "", ":"},
      {call + "{\"a\":", "", "\"-0123456789[]fnt{"},
      {call + "{\"a\":\"x\\", "", "\"/\\bfnrtu"},
      {call + "{\"a\":\"\\u0", "", "0123456789ABCDEFabcdef"},
      {call + "{\"a\":-1", "", "+,-.0123456789E]e}"},
      {call + "{\"a\":tr", "", "u"},
      {call + "{\"a\":1,", "", "\"}"},
      {call + "{\"a\":\"x\"", "", ",}"},
      {call + "{\"a\":[\"x\"", "", ",]"},
      {call + "{}", "", "}"},
      {call + "{}}", "", ",]"},
      {call + "{}},", "", "{"},
      {"[]", "", ""},
  };
  for (const Case& c : cases) {
    DecoderState d;
    d.tools = &tools;
    // Set before feeding, because the names limit what the decoder admits while a name is being
    // typed.
    if (!c.allowed_name.empty()) d.allowed_names.push_back(c.allowed_name);
    for (char ch : c.fed) ASSERT_TRUE(accept_call_char(d, static_cast<uint8_t>(ch))) << c.fed;
    EXPECT_EQ(admitted(d), c.bytes) << c.fed;
  }
}

TEST(LogitShortlist, ListsInByteOrderThenTheCloseAndEndIds) {
  // Ids 0..13 control; then pieces by first byte.
  std::vector<std::string> texts(14);
  // These take ids 14..21, so ',' starts 15, 17 and 21, and '}' starts 14 and 19. Byte order puts
  // the comma ids first although 14 is the smallest id.
  for (const char* t : {"}", ",", "x", ",\"", "]", "}]", "y", ","}) texts.push_back(t);
  texts.resize(40, "z");  // a vocabulary of 40
  const PieceTable table = build_piece_table(texts);
  AdmissibleFirstBytes b;
  b.admitted[','] = b.admitted['}'] = 1;
  // A leftover entry, to show that the build replaces the list instead of adding to it.
  std::vector<int32_t> ids = {99};
  ASSERT_TRUE(build_logit_shortlist(table, b, texts.size(), ids));
  EXPECT_EQ(ids, (std::vector<int32_t>{15, 17, 21, 14, 19, kCallListCloseId, kEndOfTurnId}));

  // Used only while twice the list is below the vocabulary size: 7 ids
  // against 14 and 15.
  EXPECT_FALSE(build_logit_shortlist(table, b, 14, ids));
  // A refusal also empties the list, so a caller cannot go on with ids from an earlier step.
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(build_logit_shortlist(table, b, 15, ids));

  // Nothing admitted (the list is closed): only 11 and 5.
  ASSERT_TRUE(build_logit_shortlist(table, AdmissibleFirstBytes(), texts.size(), ids));
  EXPECT_EQ(ids, (std::vector<int32_t>{kCallListCloseId, kEndOfTurnId}));

  // Inside a string every logit is needed.
  AdmissibleFirstBytes every;
  // Takes precedence over the per-byte flags, which are all left at zero here; without it the
  // result would be the two-id list above.
  every.every_byte = 1;
  EXPECT_FALSE(build_logit_shortlist(table, every, texts.size(), ids));
  EXPECT_TRUE(ids.empty());
}

}  // namespace
