// Random and mutated byte strings never crash, hang or overrun the parser,
// the canonical writer and the scanners (the sanitizer build runs this too),
// and what they accept behaves consistently.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/json/json_canonical.h"
#include "runtime/json/json_scan.h"
#include "runtime/json/json_text.h"
#include "runtime/json/json_value.h"

namespace {

// Feeds texts to the JSON readers, writers and scanners and checks only what must hold for any
// input: positions stay inside the text, nesting depth returns to its start, and accepted values
// survive another pass unchanged. The tests get their texts from a random generator, from edited
// copies of the seeds below, or from very long repeated shapes, and hand each one to the same
// checking routine. A failed check there returns only from that routine, so the callers wrap it to
// stop the test.
const char* const kSeeds[] = {
    "[{\"name\":\"set_alarm\",\"arguments\":{\"time\":\"07:30\",\"days\":[1,2,3]}}]",
    "{\"type\":\"object\",\"properties\":{\"q\":{\"type\":\"string\",\"enum\":[\"a\",\"b\"]}},"
    "\"required\":[\"q\"]}",
    " [ 1.50 , -0 , 1e400 , \"\\ud83d\\ude00\\u00e9\\n\" , true , null , { } , [ ] ] ",
    "{\"a\":{\"b\":{\"c\":[\"\\\\\",\"\\\"\",\"\\/\"]}},\"d\":-12.5e-3}",
};

const char kAlphabet[] = "[]{}\",:\\ \t\n\r0123456789-+.eEtruefalsnIfiyNaxu\x01\x80\xff";

// Lengths run from 0 to max_length inclusive, so empty texts occur. About one byte in eight comes
// from the full 0-255 range and the others from the alphabet, which makes brackets, quotes and
// escapes frequent.
std::string random_text(std::mt19937& rng, size_t max_length) {
  std::uniform_int_distribution<size_t> length(0, max_length);
  // The bounds are inclusive, so subtracting 2 leaves out the literal's closing NUL.
  std::uniform_int_distribution<int> pick(0, int(sizeof kAlphabet) - 2);
  std::uniform_int_distribution<int> any(0, 255);
  std::string s(length(rng), ' ');
  for (char& c : s) c = rng() % 8 == 0 ? char(any(rng)) : kAlphabet[pick(rng)];
  return s;
}

// Applies one to four edits to its own copy, so the caller's text stays as it was.
std::string mutate(std::mt19937& rng, std::string s) {
  int edits = 1 + int(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    // The position may equal the size: that is a valid place to insert and a cut that changes
    // nothing, but erasing and overwriting need a real byte and test for it.
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:  // cut the text short
        s.resize(at);
        break;
      case 1:
        if (at < s.size()) s.erase(at, 1);
        break;
      case 2:
        s.insert(at, 1, kAlphabet[rng() % (sizeof kAlphabet - 1)]);
        break;
      default:
        if (at < s.size()) s[at] = char(rng() % 256);
    }
  }
  return s;
}

std::string compact(const JsonValue& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// Runs every reader over the text and checks the properties that must hold
// for any input.
void exercise(const std::string& text) {
  JsonCursor cursor{&text, 0, 0};
  JsonValue value = parse_json_value(cursor);
  ASSERT_LE(cursor.position, text.size());
  ASSERT_EQ(cursor.depth, 0);
  JsonValue whole = parse_json_text(text);
  if (whole.kind != kJsonInvalid) {
    std::string first = compact(whole);
    // The first write is the reference, not the input, because blanks and escape spellings may
    // differ: an accepted unterminated string, for instance, gains its closing quote here.
    JsonValue again = parse_json_text(first);
    ASSERT_NE(again.kind, kJsonInvalid) << text;
    ASSERT_EQ(compact(again), first) << text;
  }

  uint64_t pos = 0;
  std::string canonical;
  if (canonicalize_json_value(text, pos, canonical)) {
    ASSERT_LE(pos, text.size());
    uint64_t pos2 = 0;
    std::string twice;
    ASSERT_TRUE(canonicalize_json_value(canonical, pos2, twice)) << text;
    ASSERT_EQ(twice, canonical) << text;
    // The canonical form must be one whole value with nothing left over.
    ASSERT_EQ(pos2, canonical.size());
  }

  ScanRange range{text.data(), text.data() + text.size()};
  scan_json_value(range);
  ASSERT_GE(range.position, text.data());
  ASSERT_LE(range.position, text.data() + text.size());
  // Starts at every brace and quote, including those inside strings, so the readers also begin at
  // places no parser would choose.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      ScanRange object{text.data() + i, text.data() + text.size()};
      scan_json_object(object);
      ASSERT_LE(object.position, text.data() + text.size());
    }
    if (text[i] == '"') {
      (void)decode_json_string(text, i);
      std::string out;
      uint64_t at = i;
      parse_json_string_literal(text, at, out);
      ASSERT_LE(at, text.size());
    }
  }

  // Walk the text value by value the way the result stage walks calls; a
  // step that does not advance ends the walk.
  JsonCursor walk{&text, 0, 0};
  std::string scratch;
  for (int steps = 0; steps < 10000 && walk.position < text.size(); ++steps) {
    uint64_t before = walk.position;
    if (!skip_json_value(walk)) break;
    ASSERT_LE(walk.position, text.size());
    // A skip that succeeded without moving is pushed on by one byte, so the steps are not all
    // spent at one spot.
    if (walk.position == before) ++walk.position;
  }
  JsonCursor reader{&text, 0, 0};
  read_json_string(reader, scratch);
  ASSERT_LE(reader.position, text.size());

  std::string stripped = strip_json_blanks(text);
  ASSERT_LE(stripped.size(), text.size());
  ASSERT_EQ(squash_text(text).size() <= text.size(), true);
}

TEST(JsonFuzz, RandomBytes) {
  std::mt19937 rng(20261221);
  for (int i = 0; i < 4000; ++i) {
    std::string text = random_text(rng, 48);
    ASSERT_NO_FATAL_FAILURE(exercise(text));
  }
}

TEST(JsonFuzz, MutatedDocuments) {
  std::mt19937 rng(7);
  for (const char* seed : kSeeds) {
    ASSERT_NO_FATAL_FAILURE(exercise(seed));
    for (int i = 0; i < 1500; ++i) {
      // Each round edits the pristine seed, so edits do not pile up across rounds.
      std::string text = mutate(rng, seed);
      ASSERT_NO_FATAL_FAILURE(exercise(text));
    }
  }
}

TEST(JsonFuzz, DeepAndLongInputs) {
  std::mt19937 rng(99);
  const std::string shapes[] = {
      std::string(100000, '['),
      std::string(50000, '{'),
      [] {
        std::string s;
        for (int i = 0; i < 30000; ++i) s += "{\"a\":[";
        return s;
      }(),
      std::string(50000, '[') + std::string(50000, ']'),
      "\"" + std::string(200000, '\\'),
      std::string(100000, '-'),
      "[" + std::string(100000, '1') + "]",
  };
  for (const std::string& shape : shapes) {
    ASSERT_NO_FATAL_FAILURE(exercise(shape));
    ASSERT_NO_FATAL_FAILURE(exercise(mutate(rng, shape)));
  }
}

}  // namespace
