// The canonical compact form of tool texts: number digits, literals, strict
// strings, blanks, errors and the nesting limit.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "runtime/json/json_canonical.h"
#include "runtime/json/json_scan.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"

namespace {

// Outcome of one call; the tests read out and end only when ok is true.
struct Canon {
  bool ok;
  std::string out;
  uint64_t end;
};

// The position is passed by reference: end goes in as the start and comes back just past the
// value. The output starts empty because the canonicalizer appends to it.
Canon canon(const std::string& text, uint64_t start = 0) {
  Canon c{false, "", start};
  c.ok = canonicalize_json_value(text, c.end, c.out);
  return c;
}

// The floating-point rule written directly with the C library's printf and
// strtod (this test process stays in the "C" locale), to check the
// locale-free implementation digit for digit.
std::string reference_float(const std::string& token) {
  // strtod takes the longest valid prefix, so a token such as "1.2.3" counts as 1.2.
  double v = std::strtod(token.c_str(), nullptr);
  // Seventeen significant digits identify any double, so 17 is the fallback when no shorter count
  // from 1 to 16 reads back as the same value.
  int p = 17;
  char buf[64];
  for (int q = 1; q <= 16; ++q) {
    std::snprintf(buf, sizeof buf, "%.*g", q, v);
    if (std::strtod(buf, nullptr) == v) {
      p = q;
      break;
    }
  }
  // %e puts one digit before the point, so p - 1 decimals give p significant digits.
  std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
  std::string s = buf;
  size_t e = s.find('e');
  int E = std::atoi(s.c_str() + e + 1);
  // D collects the mantissa digits without sign or point. Trailing zeros go, but one digit stays
  // so that zero still has something to print.
  std::string D;
  for (size_t i = 0; i < e; ++i)
    if (s[i] >= '0' && s[i] <= '9') D.push_back(s[i]);
  while (D.size() > 1 && D.back() == '0') D.pop_back();
  int n = int(D.size());
  // The sign comes from the printed text, not from v < 0, which would lose the minus of -0.0.
  std::string out = s[0] == '-' ? "-" : "";
  // Exponents from -4 to 15 use fixed notation: 0.0001 and 1e15 are written out, while 0.00001
  // becomes 1e-05 and 1e16 becomes 1e+16.
  if (E >= -4 && E <= 15) {
    // Three layouts: 1e2 has D "1" and E 2, so two zeros and ".0" follow, giving 100.0; 0.00012
    // has D "12" and E -4, so three zeros go in front; 1.5 has D "15" and E 0, so the point falls
    // inside the digits.
    if (E >= n - 1) out += D + std::string(size_t(E - n + 1), '0') + ".0";
    else if (E < 0) out += "0." + std::string(size_t(-E - 1), '0') + D;
    else out += D.substr(0, size_t(E + 1)) + "." + D.substr(size_t(E + 1));
  } else {
    out += D.substr(0, 1);
    if (n >= 2) out += "." + D.substr(1);
    // The width of 3 includes the sign, so the exponent has at least two digits: -5 gives e-05 and
    // 100 gives e+100.
    std::snprintf(buf, sizeof buf, "e%+03d", E);
    out += buf;
  }
  return out;
}

TEST(CanonicalNumber, TableOfTokens) {
  // In these rows a '.', 'e' or 'E' selects the floating-point rule, and a token without them
  // follows the integer rule. That is why "+2.5" loses its plus while "+5" keeps it.
  const std::pair<const char*, const char*> cases[] = {
      {"1.50", "1.5"},
      {"100.0", "100.0"},
      {"1e2", "100.0"},
      {"0.1", "0.1"},
      {"0.00012", "0.00012"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1E-5", "1e-05"},
      {"2.5e-7", "2.5e-07"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"1.5e16", "1.5e+16"},
      {"1e100", "1e+100"},
      {"123456.789e3", "123456789.0"},
      {"-0.0", "-0.0"},
      {"0.0", "0.0"},
      {"0e0", "0.0"},
      {"-1.25", "-1.25"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"3.14159265358979323846", "3.141592653589793"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"1.2.3", "1.2"},
      {"1e+", "1.0"},
      {"+2.5", "2.5"},
      {"-.5", "-0.5"},
      {"-+1.5", "0.0"},
      {"e5", "0.0"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      // Overflow keeps the token as written.
      {"1e400", "1e400"},
      {"-1.8e308", "-1.8e308"},
      {"123456789e301", "123456789e301"},
      // Integers: zero-only tokens become "0", everything else is copied.
      {"0", "0"},
      {"-0", "0"},
      {"000", "0"},
      {"--00", "0"},
      {"007", "007"},
      {"-12", "-12"},
      {"+5", "+5"},
      {"-", "-"},
      {"--", "--"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"1-2", "1-2"},
  };
  for (const auto& [token, expected] : cases) {
    EXPECT_EQ(canonical_json_number(token), expected) << token;
    // The same token inside an array also shows that the reader takes all of it: had it stopped
    // after "1.2" in "1.2.3", the closing bracket would not have come next.
    Canon c = canon(std::string("[") + token + "]");
    EXPECT_TRUE(c.ok) << token;
    EXPECT_EQ(c.out, std::string("[") + expected + "]") << token;
  }
  // 0.1 + 0.2 written with 17 significant digits keeps all 17.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", 0.1 + 0.2);
  EXPECT_EQ(canonical_json_number(buf), "0.30000000000000004");
}

// Random bit patterns spread over the whole exponent range, subnormals included, and the fixed
// seed makes a failure repeatable.
TEST(CanonicalNumber, MatchesThePrintfRuleOnRandomDoubles) {
  std::mt19937_64 rng(12345);
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    // Vary the spellings: full precision, short precision, fixed notation.
    char buf[512];
    switch (i % 3) {
      case 0: std::snprintf(buf, sizeof buf, "%.17e", v); break;
      case 1: std::snprintf(buf, sizeof buf, "%.*e", int(rng() % 8), v); break;
      // ldexp shifts the exponent by -499 to 500, which brings many values to a size where %g uses
      // fixed notation. A shift that overflows prints as infinity and is skipped below.
      default: std::snprintf(buf, sizeof buf, "%.*g", int(rng() % 17) + 1, std::ldexp(v, -int(bits % 1000) + 500) ); break;
    }
    std::string token = buf;
    // Without a point or exponent the integer rule would copy the token, so "12" becomes "12.0" to
    // stay comparable with reference_float.
    if (token.find_first_of(".eE") == std::string::npos) token += ".0";
    // Rounding to few digits can pass the largest double, as when 1.7e308 prints as 2e+308. Such
    // tokens are kept as written, a rule reference_float does not have.
    if (!std::isfinite(std::strtod(token.c_str(), nullptr))) continue;
    ASSERT_EQ(canonical_json_number(token), reference_float(token)) << token;
    ++checked;
  }
  // Guards against a pass in which the skips left little to compare.
  EXPECT_GT(checked, 15000);
}

TEST(CanonicalNumber, DigitsDoNotDependOnTheProcessLocale) {
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"};
  const char* chosen = nullptr;
  // setlocale returns null for a locale that is not installed and leaves the current one in place,
  // so the skip below has nothing to restore.
  for (const char* name : names)
    if (std::setlocale(LC_ALL, name)) {
      chosen = name;
      break;
    }
  if (!chosen) GTEST_SKIP() << "no locale with a decimal comma installed";
  Canon c = canon("[1.50,2.5e-7,1e16,-0.0]");
  // Put back before the checks, because reference_float relies on the "C" locale in this same
  // process.
  std::setlocale(LC_ALL, "C");
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.out, "[1.5,2.5e-07,1e+16,-0.0]") << chosen;
}

TEST(CanonicalText, LiteralsStringsAndBlanks) {
  struct Case {
    std::string input;
    bool ok;
    std::string out;  // when ok
    // Counted from the start of the input, leading blanks included: " null" ends at 5. Text after
    // the value is no error, so "truex" succeeds and stops at 4.
    uint64_t end;     // when ok
  };
  const Case cases[] = {
      {"true", true, "true", 4},
      {"truex", true, "true", 4},
      {" null", true, "null", 5},
      {"false", true, "false", 5},
      {"NaN", true, "NaN", 3},
      {"Infinity", true, "Infinity", 8},
      {"-Infinity", true, "-Infinity", 9},
      {"-Inf", true, "-", 1},  // not the literal: the number rule takes '-'
      {"Inf", false, "", 0},
      {"nul", false, "", 0},
      {"x", false, "", 0},
      {"", false, "", 0},
      {"  ", false, "", 0},
      {"\"a\\/b\"", true, "\"a/b\"", 6},
      {"\"\\u00e9\"", true, "\"\xC3\xA9\"", 8},
      {"\"\\u00E9\\n\\t\\\"\\\\\"", true, "\"\xC3\xA9\\n\\t\\\"\\\\\"", 16},
      {"\"\\ud83d\\ude00\"", true, "\"\xF0\x9F\x98\x80\"", 14},
      {"\"\\ud83d\\u0041\"", true, "\"\xED\xA0\xBD" "A\"", 14},
      {"\"\\udc00\"", true, "\"\xED\xB0\x80\"", 8},
      {"\"\\u0001\x02\"", true, "\"\\u0001\\u0002\"", 9},
      {"\"\\q\"", false, "", 0},
      {"\"\\u12\"", false, "", 0},
      {"\"abc", false, "", 0},
      {"\"abc\\", false, "", 0},
      {" [ 1 , { \"k\" : [ ] , \"k\" : \"v\" } ]x", true, "[1,{\"k\":[],\"k\":\"v\"}]", 34},
      {"{ }", true, "{}", 3},
      {"[ ]", true, "[]", 3},
      {"{\"a\":1.50,\"b\":[0,-0,1e2]}", true, "{\"a\":1.5,\"b\":[0,0,100.0]}", 25},
      {"[1,]", false, "", 0},
      {"{\"a\":1,}", false, "", 0},
      {"{\"a\" 1}", false, "", 0},
      {"{a:1}", false, "", 0},
      {"[1 2]", false, "", 0},
      {"[1", false, "", 0},
      {"{\"a\":1", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    Canon r = canon(c.input);
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok || !r.ok) continue;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.end, c.end);
  }
}

TEST(CanonicalText, ReadsFromAPositionAndAppends) {
  std::string text = "[{\"a\": 1}, {\"b\" : 2.0}]";
  // Starts past the opening bracket, so each element is read as a value of its own; the ">" shows
  // that earlier output survives.
  uint64_t pos = 1;
  std::string out = ">";
  ASSERT_TRUE(canonicalize_json_value(text, pos, out));
  EXPECT_EQ(out, ">{\"a\":1}");
  EXPECT_EQ(text[pos], ',');
  // The caller steps over the comma; the blank after it is left to the next call.
  pos += 1;
  out.clear();
  ASSERT_TRUE(canonicalize_json_value(text, pos, out));
  EXPECT_EQ(out, "{\"b\":2.0}");
  EXPECT_EQ(pos, text.size() - 1);
}

TEST(CanonicalText, StringLiteralReaderAndWriter) {
  std::string text = "x\"k\\u0041\\/\"y";
  uint64_t pos = 1;
  std::string out = "<";
  ASSERT_TRUE(parse_json_string_literal(text, pos, out));
  EXPECT_EQ(out, "<kA/");
  EXPECT_EQ(pos, text.size() - 1);
  pos = 0;
  EXPECT_FALSE(parse_json_string_literal(text, pos, out));  // no quote at the position
  // At the end of the text the reader must refuse without moving the position.
  pos = text.size();
  EXPECT_FALSE(parse_json_string_literal(text, pos, out));
  EXPECT_EQ(pos, text.size());

  // Covers every byte value, including NUL and bytes that are not valid UTF-8; the two writers
  // must agree on all of them.
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(char(b));
  std::string mine, theirs;
  write_canonical_json_string(mine, bytes);
  write_json_string(theirs, bytes);
  EXPECT_EQ(mine, theirs);
}

TEST(CanonicalText, NestingLimitMatchesTheParser) {
  auto nested = [](int n, const std::string& inner) {
    return std::string(size_t(n), '[') + inner + std::string(size_t(n), ']');
  };
  // The limit counts the containers around a value: 1 inside 64 arrays passes and inside 65 fails.
  // With nothing inside, 65 brackets pass, since the innermost array has only 64 around it.
  EXPECT_TRUE(canon(nested(64, "1")).ok);
  EXPECT_FALSE(canon(nested(65, "1")).ok);
  EXPECT_TRUE(canon(nested(65, "")).ok);
  std::string objects;
  for (int i = 0; i < 65; ++i) objects += "{\"k\":";
  objects += "1" + std::string(65, '}');
  EXPECT_FALSE(canon(objects).ok);
  // Far past the limit: refused without exhausting the stack.
  EXPECT_FALSE(canon(std::string(200000, '[')).ok);
  EXPECT_FALSE(canon(nested(100000, "")).ok);
}

// Same tree, numbers compared by value (the canonical form rewrites their
// digits), everything else byte for byte.
bool same_tree_by_number_value(const JsonValue& a, const JsonValue& b) {
  // Equal sizes are settled first, so the loops below can index b with the bounds of a.
  if (a.kind != b.kind || a.items.size() != b.items.size() || a.members.size() != b.members.size())
    return false;
  if (a.kind == kJsonNumber) {
    if (std::strtod(a.text.c_str(), nullptr) != std::strtod(b.text.c_str(), nullptr)) return false;
  } else if (a.text != b.text) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i)
    if (!same_tree_by_number_value(a.items[i], b.items[i])) return false;
  // Members are compared position by position, so a changed key order counts as a difference and
  // repeated keys are matched in turn.
  for (size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].key != b.members[i].key ||
        !same_tree_by_number_value(a.members[i].value, b.members[i].value))
      return false;
  return true;
}

TEST(CanonicalText, RealToolDeclarations) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(VARNEL_CORPORA_DIR) / "bfcl";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir.string() << " (set the folder with -DVARNEL_CORPORA_DIR=...)";
  int lines = 0, tools = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      ++lines;
      SCOPED_TRACE(entry.path().filename().string() + ": " + line.substr(0, 60));
      JsonValue record = parse_json_text(line);
      ASSERT_EQ(record.kind, kJsonObject);
      // Blank stripping changes nothing that a parse sees.
      std::string stripped = strip_json_blanks(line);
      std::string a, b;
      // Trees are compared through their written text, which turns the check into a plain string
      // comparison.
      write_json(a, record);
      write_json(b, parse_json_text(stripped));
      ASSERT_EQ(a, b);
      ScanRange range{stripped.data(), stripped.data() + stripped.size()};
      // Success alone is not enough: the scan moves the position, which must reach the end to show
      // that the line holds one value and nothing more.
      ASSERT_TRUE(scan_json_value(range));
      ASSERT_EQ(range.position, stripped.data() + stripped.size());

      const JsonMember* functions = find_json_member(record, "function");
      ASSERT_NE(functions, nullptr);
      for (const JsonValue& tool : functions->value.items) {
        ++tools;
        // The canonicalizer reads text, not trees, so each tool is written out first and its
        // result parsed back for the comparison.
        std::string compact;
        write_json(compact, tool);
        uint64_t pos = 0;
        std::string canonical;
        ASSERT_TRUE(canonicalize_json_value(compact, pos, canonical));
        ASSERT_EQ(pos, compact.size());
        JsonValue back = parse_json_text(canonical);
        ASSERT_TRUE(same_tree_by_number_value(back, tool)) << canonical;
      }
    }
  }
  // A folder without usable records would otherwise pass with nothing checked.
  EXPECT_GT(lines, 1000);
  EXPECT_GT(tools, 1000);
}

}  // namespace
