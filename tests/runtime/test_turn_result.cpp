// The result stage: the fixed result texts and how they meet the caller's
// buffer, figures written without the process locale, the caller's names
// given back, the validation block's grounding checks, and the confidence
// and withholding rules of report_turn over a decoded state.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine_context.h"
#include "runtime/globals.h"
#include "runtime/session_state.h"
#include "runtime/std_regex.h"
#include "runtime/turn_decode_state.h"
#include "runtime/turn_result.h"
#include "schema/call_acceptor.h"
#include "schema/normalize_tools.h"
#include "turn_fixture.h"

namespace {

std::string written(void (*write)(char*, int32_t), int32_t length) {
  std::vector<char> out(size_t(std::max(length, 1)) + 8, '#');
  write(out.data(), length);
  return std::string(out.data(), out.size());
}

constexpr char kNotInitialised[] = "{\"type\":\"error\",\"error\":\"varnel_init not called\"}";

class TurnResult : public testing::Test {
 protected:
  void TearDown() override { drop_session(); }
};

const char kLightTools[] =
    R"([{"type":"function","function":{"name":"Set Light","description":"Switch a light",)"
    R"("parameters":{"type":"object","properties":{"Room":{"type":"string"},"Level":{"type":"integer"},)"
    R"("Mode":{"type":"string","enum":["warm","cold"]},"Label":{"type":"string","grounded":true}},"required":["Room"]}}},)"
    R"({"name":"send_message","parameters":{"type":"object","properties":{"recipient":{"type":"string"},)"
    R"("body":{"type":"string"}},"required":["recipient","body"]}},)"
    R"({"name":"book_ride","parameters":{"type":"object","properties":{"origin":{"type":"string"},)"
    R"("destination":{"type":"string"}},"required":["origin","destination"]}}])";

ModelWriterConfig roomy_config(bool verifier = true) {
  ModelWriterConfig c = tiny_config();
  c.context_length = 2048;
  c.verifier_head = verifier;
  return c;
}

// A decoded state whose call list is `calls`, written as one id per byte.
TurnDecodeState decoded_calls(const EngineContext& e, const std::string& calls, std::vector<double> probabilities) {
  TurnDecodeState state;
  state.call_ids = byte_ids(e.vocab, calls);
  state.call_step_probabilities = std::move(probabilities);
  state.call_step_probabilities.resize(state.call_ids.size(), 1.0);
  state.decoded_count = int32_t(state.call_ids.size());
  state.decode_start = std::chrono::steady_clock::now();
  return state;
}

std::string report(EngineContext& e, TurnDecodeState& state, bool tool_result_turn = false) {
  std::vector<char> out(1 << 14);
  report_turn(e, state, 10, tool_result_turn, out.data(), int32_t(out.size()));
  return std::string(out.data());
}

}  // namespace

TEST(TurnResultTexts, FixedResultsAndTheCallersBuffer) {
  write_context_overflow_result(nullptr, 100, 1, 1);  // no buffer: nothing written
  g_runtime.tool_result_expected = 1;
  std::vector<char> out(400, '#');
  write_context_overflow_result(out.data(), int32_t(out.size()), 300, 248);
  EXPECT_STREQ(out.data(),
               "{\"type\":\"call\",\"success\":false,\"error\":\"input exceeds the context window (300 tokens, 248 "
               "available)\",\"error_code\":\"context_overflow\",\"reason\":\"runtime_failure\",\"function_calls\":[],"
               "\"suppressed_calls\":[],\"reasoning\":null,\"confidence\":0.0}");
  EXPECT_EQ(g_runtime.tool_result_expected, 0);

  write_no_tools_result(out.data(), int32_t(out.size()), 1234.56);
  EXPECT_TRUE(std::regex_match(
      std::string(out.data()),
      std::regex("\\{\"type\":\"call\",\"success\":true,\"error\":null,\"function_calls\":\\[\\],\"suppressed_calls\":"
                 "\\[\\],\"reasoning\":\"no tools declared, returning the empty call\",\"confidence\":1\\.0000,"
                 "\"prefill_tps\":1234\\.6,\"decode_tps\":0\\.0,\"peak_ram_mb\":[0-9]+\\.[0-9]\\}")))
      << out.data();

  // The whole text, then cut to 10 bytes (9 and a NUL), then nothing.
  EXPECT_EQ(written(write_not_initialised_result, 100).substr(0, sizeof kNotInitialised),
            std::string(kNotInitialised, sizeof kNotInitialised));
  EXPECT_EQ(written(write_not_initialised_result, 10).substr(0, 10), std::string("{\"type\":\"\0#", 10));
  EXPECT_EQ(written(write_not_initialised_result, 1).substr(0, 2), std::string("\0#", 2));
  EXPECT_EQ(written(write_not_initialised_result, 0).substr(0, 2), "##");
  EXPECT_EQ(written(write_not_initialised_result, -5).substr(0, 2), "##");
}

TEST(TurnResultTexts, BufferLengthsPastThe32BitRangeAreClamped) {
  EXPECT_EQ(result_buffer_length(0), 0);
  EXPECT_EQ(result_buffer_length(65536), 65536);
  EXPECT_EQ(result_buffer_length(uint64_t(1) << 31), std::numeric_limits<int32_t>::max());
  // 2^32 + 10 would be 10 modulo 2^32, and 2^32 would write nothing.
  EXPECT_EQ(result_buffer_length((uint64_t(1) << 32) + 10), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(result_buffer_length(uint64_t(1) << 32), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(result_buffer_length(~uint64_t(0)), std::numeric_limits<int32_t>::max());
}

TEST(TurnResultTexts, FiguresIgnoreTheLocaleAndNonFiniteValues) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {0.3, 4, "0.3000"},       {1.0, 4, "1.0000"},     {0.99995, 4, "1.0000"}, {1234.56, 1, "1234.6"},
      {0.05, 1, "0.1"},         {0.25, 1, "0.2"},       {-2.5, 1, "-2.5"},      {std::nan(""), 4, "0.0000"},
      {INFINITY, 1, "0.0"},     {-INFINITY, 1, "0.0"},  {1e20, 1, "100000000000000000000.0"},
  };
  const char* locales[] = {"C", "de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "fr_FR"};
  int comma_locales = 0;
  for (const char* name : locales) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    comma_locales += std::localeconv()->decimal_point[0] == ',';
    for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.text) << name << " " << c.value;
  }
  std::setlocale(LC_ALL, "C");
  if (comma_locales == 0) GTEST_SKIP() << "no locale with a decimal comma is installed; checked the C locale only";
}

TEST(TurnResultTexts, RestoreOriginalNames) {
  const NormalizedTools tools = normalize_tools_json(
      R"([{"name":"Set Light","parameters":{"type":"object","properties":{"Room Name":{"type":"object",)"
      R"("properties":{"Floor No":{"type":"integer"}}}}}},{"name":"get_time","parameters":{}}])");
  ASSERT_EQ(tools.renames.size(), 2u);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"([{"name":"set_light","arguments":{"room_name":{"floor_no":2}}}])",
       R"([{"name":"Set Light","arguments":{"Room Name":{"Floor No":2}}}])"},
      // Only the first "name" counts; an unknown name or a non-string one
      // leaves its item, other items still change.
      {R"([{"name":"nope","arguments":{"room_name":1}},{"name":"set_light","name":"x"}])",
       R"([{"name":"nope","arguments":{"room_name":1}},{"name":"Set Light","name":"x"}])"},
      {R"([{"name":7,"arguments":{}},3,{"name":"get_time"}])", R"([{"name":7,"arguments":{}},3,{"name":"get_time"}])"},
      {"[] \n", "[]"},
      // Not one array: unchanged.
      {R"({"name":"set_light"})", R"({"name":"set_light"})"},
      {R"([{"name":"set_light"}] x)", R"([{"name":"set_light"}] x)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(restore_original_names(c.in, tools.renames), c.out) << c.in;
  EXPECT_EQ(restore_original_names(R"([{"name":"set_light"}])", {}), R"([{"name":"set_light"}])");
}

TEST_F(TurnResult, UngroundedArguments) {
  EngineContext* e = set_up_session(roomy_config(), "", kLightTools);
  ASSERT_NE(e, nullptr) << g_runtime.last_error;
  session_of(*e).transcript += "\nText Ann-Marie that dinner is at 7 in the Living Room, 1,500 guests";
  const struct {
    const char* calls;
    std::vector<std::string> ungrounded;
  } cases[] = {
      // Found after squashing (case, spaces, '-' and '_'), numbers with
      // thousands separators, two-byte strings never listed, dates exempt.
      {R"([{"name":"set_light","arguments":{"room":"living_room","level":1500,"x":"ok","when":"2024-05-01"}}])", {}},
      {R"([{"name":"set_light","arguments":{"room":"garage","level":8}}])", {"set_light.room", "set_light.level"}},
      // Enum and grounded parameters are exempt; names of other tools or
      // undeclared arguments are checked.
      {R"([{"name":"set_light","arguments":{"mode":"purple","label":"zzz"}}])", {}},
      {R"([{"name":"unknown","arguments":{"mode":"purple","n":-3.5e2}}])", {"unknown.mode", "unknown.n"}},
      {R"([{"name":"send_message","arguments":{"recipient":"annmarie","body":"dinner is at 7"}},)"
       R"({"arguments":{"a":"qqqq"},"name":"send_message"}])",
       {}},
      // Values that are neither strings nor numbers are not tested.
      {R"([{"name":"set_light","arguments":{"on":true,"room":{"a":"qqq"},"list":["qqq"]}}])", {}},
      {"not a list", {}},
      {R"([{"name":"set_light","arguments":{"room":"garage")", {"set_light.room"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_ungrounded_arguments(c.calls, *e), c.ungrounded) << c.calls;
}

// Confidence: the least call-step probability, capped by the verifier.
// Withholding: below 0.1 or on the repair's wider flag, after a trigger
// match only on its narrow flag, never with --forced.
TEST_F(TurnResult, ConfidenceAndWithholding) {
  const std::string call = R"([{"name":"set_light","arguments":{"room":"kitchen"}}])";
  const std::string named = R"([{"name":"Set Light","arguments":{"Room":"kitchen"}}])";
  const char* kSameEnds = R"([{"name":"book_ride","arguments":{"origin":"Paris","destination":"paris"}}])";
  ScriptedModel verifier_at;
  TurnModelSeam seam = verifier_at.seam();
  const struct {
    bool verifier_head;
    double verifier;  // below -1: the head's own
    std::vector<double> probabilities;
    bool triggered;
    bool forced;
    const char* input;
    const char* calls;
    const char* confidence;
    bool withheld;
  } cases[] = {
      {true, 0.3, {0.9, 0.4, 0.95}, false, false, "kitchen light", call.c_str(), "0.3000", false},
      {false, -2, {0.9, 0.4, 0.95}, false, false, "kitchen light", call.c_str(), "0.4000", false},
      {true, std::nan(""), {0.9, 0.4, 0.95}, false, false, "kitchen light", call.c_str(), "0.4000", false},
      {true, 0.9, {0.05}, false, false, "kitchen light", call.c_str(), "0.0500", true},
      {true, 0.9, {0.05}, false, true, "kitchen light", call.c_str(), "0.0500", false},
      {true, 0.9, {0.05}, true, false, "kitchen light", call.c_str(), "0.0500", false},
      // The repair's wider flag (here: the ride's origin is its
      // destination) withholds, unless a trigger matched; its narrow flag
      // (the call is negated) withholds in both cases.
      {true, 0.9, {}, false, false, "ride to paris", kSameEnds, "0.9000", true},
      {true, 0.9, {}, true, false, "ride to paris", kSameEnds, "0.9000", false},
      {true, 0.9, {}, true, true, "ride to paris", kSameEnds, "0.9000", false},
      {true, 0.9, {}, true, false, "don't set the light", call.c_str(), "0.9000", true},
      {true, 0.9, {}, false, false, "don't set the light", call.c_str(), "0.9000", true},
  };
  for (const auto& c : cases) {
    EngineContext* e = set_up_session(roomy_config(c.verifier_head), "", kLightTools);
    ASSERT_NE(e, nullptr) << g_runtime.last_error;
    user_turn_ids(*e, c.input);
    g_runtime.forced = c.forced ? 1 : 0;
    TurnDecodeState state = decoded_calls(*e, c.calls, c.probabilities);
    verifier_at.verifier = c.verifier;
    if (!std::isnan(c.verifier)) state.seam = &seam;
    if (c.triggered) state.allowed_names = {"set_light"};
    g_runtime.tool_result_expected = 1;
    const std::string result = report(*e, state);
    SCOPED_TRACE(result);
    EXPECT_EQ(member_text(result, "confidence"), c.confidence);
    EXPECT_EQ(member_text(result, "type"), "\"call\"");
    const std::string calls = member_text(result, c.withheld ? "suppressed_calls" : "function_calls");
    EXPECT_NE(calls, "[]");
    EXPECT_EQ(member_text(result, c.withheld ? "function_calls" : "suppressed_calls"), "[]");
    if (std::string(c.calls) == call) {
      EXPECT_EQ(calls, named);
    }
    EXPECT_EQ(g_runtime.tool_result_expected, c.withheld ? 0 : 1);
    drop_session();
  }
}

// A NaN verifier figure (the probe path's sigmoid of a NaN) leaves the
// decoder's figure; without call ids the figure is the geometric mean of
// the step probabilities, else 0.
TEST_F(TurnResult, ConfidenceWithoutCalls) {
  EngineContext* e = set_up_session(roomy_config(false), "", kLightTools);
  ASSERT_NE(e, nullptr) << g_runtime.last_error;
  TurnDecodeState reply;
  reply.text_ids = byte_ids(e->vocab, "  hello there \n");
  reply.log_prob_sum = std::log(0.25) + std::log(0.64);
  reply.log_prob_count = 2;
  const std::string text = report(*e, reply);
  EXPECT_EQ(without_rates(text),
            "{\"type\":\"respond\",\"success\":true,\"error\":null,\"error_code\":null,\"reason\":null,"
            "\"function_calls\":[],\"suppressed_calls\":[],\"reasoning\":\"hello there\",\"confidence\":0.4000,"
            "\"prefill_tps\":#,\"decode_tps\":#,\"peak_ram_mb\":#}");
  TurnDecodeState nothing;
  EXPECT_EQ(member_text(report(*e, nothing), "confidence"), "0.0000");
  EXPECT_EQ(member_text(report(*e, nothing), "reasoning"), "null");
}

// The decoded list as written: malformed text, an empty list, a list that
// a budget cut off (salvaged from the acceptor's completed calls), and a
// tool-result turn, which skips the repair.
TEST_F(TurnResult, CheckedAndSalvagedLists) {
  EngineContext* e = set_up_session(roomy_config(false), "", kLightTools);
  ASSERT_NE(e, nullptr) << g_runtime.last_error;
  user_turn_ids(*e, "kitchen light");
  {
    TurnDecodeState s = decoded_calls(*e, R"([{"name":"set_light","arguments":{"room":"kitchen"}})", {});
    const std::string r = report(*e, s);
    EXPECT_EQ(member_text(r, "success"), "false");
    EXPECT_EQ(member_text(r, "error_code"), "\"malformed\"");
    EXPECT_NE(r.find(R"("error":"malformed function_calls JSON: [{\"name\":\"set_light\",\"arguments\":{\"room\":\"kitchen\"}}")"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("validation"), std::string::npos);
  }
  {
    TurnDecodeState s = decoded_calls(*e, "[]", {0.7, 0.7});
    g_runtime.tool_result_expected = 1;
    const std::string r = report(*e, s);
    EXPECT_EQ(member_text(r, "success"), "true");
    EXPECT_EQ(member_text(r, "function_calls"), "[]");
    EXPECT_EQ(r.find("validation"), std::string::npos);
    EXPECT_EQ(g_runtime.tool_result_expected, 0);
  }
  {
    // Cut inside the second call: the first stands.
    const std::string text = R"([{"name":"set_light","arguments":{"room":"kitchen"}},{"name":"set_li)";
    TurnDecodeState s = decoded_calls(*e, text, {});
    s.in_call_list = true;
    s.decoder.tools = &session_of(*e).validators;
    for (char c : text) ASSERT_TRUE(accept_call_char(s.decoder, uint8_t(c)));
    const std::string r = report(*e, s);
    EXPECT_EQ(member_text(r, "success"), "true");
    EXPECT_EQ(member_text(r, "error"), "null");
    EXPECT_EQ(member_text(r, "reason"), "null");
    EXPECT_EQ(member_text(r, "function_calls"), R"([{"name":"Set Light","arguments":{"Room":"kitchen"}}])");
  }
  {
    TurnDecodeState s = decoded_calls(*e, R"([{"name":"set_light","arguments":{"ro)", {});
    s.in_call_list = true;
    const std::string r = report(*e, s);
    EXPECT_EQ(without_rates(r),
              "{\"type\":\"call\",\"success\":false,\"error\":\"tool call truncated: token budget exhausted\","
              "\"error_code\":\"truncated\",\"reason\":\"runtime_failure\",\"function_calls\":[],"
              "\"suppressed_calls\":[],\"reasoning\":null,\"confidence\":1.0000,\"prefill_tps\":#,\"decode_tps\":#,"
              "\"peak_ram_mb\":#}");
  }
  {
    // A tool-result turn returns the list as decoded, unrepaired: the
    // repair would drop this call's ungrounded optional level.
    const std::string text = R"([{"name":"set_light","arguments":{"room":"kitchen","level":99}}])";
    TurnDecodeState s = decoded_calls(*e, text, {});
    EXPECT_EQ(member_text(report(*e, s, true), "function_calls"),
              R"([{"name":"Set Light","arguments":{"Room":"kitchen","Level":99}}])");
  }
}
