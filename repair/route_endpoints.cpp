/*
 * Settles where a trip begins and ends in one tool call. check_origin_equals_destination looks
 * only at arguments the call already has, and the pipeline runs it before the value repairs.
 * fill_route_endpoints runs near the end, when grounding is on, and takes the places from the
 * user's words: collect_place_phrase cuts the text after a cue, is_place_phrase judges it, and
 * set_route_argument decides whether the result may be written. Nothing is kept between calls;
 * changes go straight into the arguments object.
 */
#include "repair/route_endpoints.h"

#include "repair/byte_search.h"
#include "repair/text_utils.h"
#include "repair/word_lists.h"
#include "runtime/json/json_text.h"

namespace {

const char* const kPhrasePunctuation = ",.?!;:";

// The place after a verb cue such as "pick me up at": the word after the
// run of `fillers` from `m` must be one of `prepositions`; the phrase that
// follows it, when it names a place, or the empty text.
std::string place_after_cue(const std::vector<std::string>& words, uint64_t m,
                            std::initializer_list<const char*> fillers,
                            std::initializer_list<const char*> prepositions) {
  // Fillers match in any order and number, so "pick me up at" and "pick up at" both reach "at".
  // They are not trimmed, so "up," ends the run and the answer is the empty text.
  uint64_t j = m;
  while (j < words.size() && word_in_set(to_lower_copy(words[j]), fillers)) ++j;
  if (j >= words.size() || !word_in_set(to_lower_copy(words[j]), prepositions)) return "";
  std::string p = collect_place_phrase(words, j + 1);
  return is_place_phrase(p) ? p : "";
}

}  // namespace

bool is_origin_param(const std::string& key) {
  return word_in_set(key, {"from", "start", "origin", "source", "pickup", "departure", "start_city",
                           "pickup_city", "from_location", "start_location"});
}

bool is_destination_param(const std::string& key) {
  return word_in_set(key, {"to", "end", "target", "arrival", "dropoff", "end_city", "destination",
                           "to_location", "end_location", "dropoff_city"});
}

bool check_origin_equals_destination(JsonValue& arguments, const ToolIndex& index,
                                     const std::string& tool_name) {
  // Index of the first match on each side, -1 while there is none. The two key lists share no
  // entry, so both can't point at the same argument.
  int64_t origin = -1, destination = -1;
  for (uint64_t k = 0; k < arguments.members.size(); ++k) {
    const std::string key = to_lower_copy(arguments.members[k].key);
    if (origin < 0 && is_origin_param(key)) origin = int64_t(k);
    if (destination < 0 && is_destination_param(key)) destination = int64_t(k);
  }
  if (origin < 0 || destination < 0) return false;
  const JsonMember& o = arguments.members[uint64_t(origin)];
  const JsonMember& d = arguments.members[uint64_t(destination)];
  if (o.value.kind != kJsonString || d.value.kind != kJsonString) return false;
  const std::string place = to_lower_copy(trim_chars(o.value.text, " \t"));
  if (place.empty() || place != to_lower_copy(trim_chars(d.value.text, " \t"))) return false;
  // Dropping a required origin would leave the call incomplete, so it stays and the pipeline
  // raises the doubt flag instead.
  if (is_param_required(index, tool_name, o)) return true;
  // The erase shifts the later members and invalidates `o` and `d`, so neither may be read after
  // it.
  arguments.members.erase(arguments.members.begin() + origin);
  return false;
}

std::string collect_place_phrase(const std::vector<std::string>& words, uint64_t start) {
  std::string phrase;
  uint64_t parts = 0;
  // `parts` counts only the words kept, so skipped articles don't use up the limit of five.
  for (uint64_t i = start; i < words.size() && parts <= 4; ++i) {
    const std::string w = to_lower_copy(words[i]);
    const std::string t = trim_chars(w, kPhrasePunctuation);
    if (t.empty() || in_word_list(place_phrase_stop_words, t)) break;
    const bool trimmed = t.size() != w.size();
    // "the Grand Hotel, please" gives "Grand Hotel" when neither word is a stop word: the article
    // is skipped, and the comma trimmed from "Hotel," ends the phrase. An article with punctuation
    // of its own leaves the phrase empty.
    if (parts == 0 && (t == "a" || t == "an" || t == "the")) {
      if (trimmed) break;
      continue;
    }
    if (parts++ > 0) phrase += ' ';
    // The lower-cased copy serves the comparisons only; the phrase keeps the user's letter case.
    phrase += trim_chars(words[i], kPhrasePunctuation);
    if (trimmed) break;
  }
  return phrase;
}

bool is_place_phrase(const std::string& phrase) {
  const std::vector<std::string> words = split_whitespace(phrase);
  if (words.empty()) return false;
  const std::string first = to_lower_copy(words[0]);
  if (in_word_list(non_place_verbs, first)) return false;
  bool digit = false;
  for (char c : first) digit = digit || is_ascii_digit(c);
  // Both a digit and a clock mark are needed: "amsterdam" holds "am" but no digit and passes this
  // test, while "5pm" has both and fails.
  const bool clock = first.find(':') != std::string::npos ||
                     first.find("am") != std::string::npos || first.find("pm") != std::string::npos;
  return !(digit && clock);
}

void set_route_argument(JsonValue& arguments, const std::string& squashed_context,
                        const std::string& key, const std::string& phrase) {
  // An empty key means the tool declares no such parameter, an empty phrase that no place was
  // named, so the caller can pass both without checking.
  if (key.empty() || phrase.empty() || arguments.kind != kJsonObject) return;
  const std::string squashed = squash_text(phrase);
  bool digits_only = true;
  for (char c : squashed) digits_only = digits_only && is_ascii_digit(c);
  if (squashed.size() < 3 || digits_only) return;
  JsonMember* member = find_json_member(arguments, key);
  if (!member) {
    JsonMember added;
    added.key = key;
    added.value.kind = kJsonString;
    added.value.text = phrase;
    arguments.members.push_back(std::move(added));
    return;
  }
  if (member->value.kind != kJsonString) return;
  const std::string current = squash_text(member->value.text);
  // An empty current value counts as ungrounded, so a blank argument gets filled.
  if (!current.empty() && contains_bytes(squashed_context, current)) return;
  member->value.text = phrase;
}

void fill_route_endpoints(JsonValue& arguments, const std::string& utterance,
                          const std::string& squashed_context, const ToolIndex& index,
                          const std::string& tool_name) {
  const ToolInfo* tool = find_tool_info(index, tool_name);
  if (!tool) return;
  std::string pickup_key, destination_key;
  bool have_pickup = false, have_destination = false;
  for (const ParamEntry& entry : tool->params) {
    if (entry.info.type != "string" || entry.info.has_enum != 0) continue;
    const std::string k = to_lower_copy(entry.key);
    if (!have_pickup && in_word_list(pickup_keys, k)) {
      // The match ignores letter case, but the declared spelling is stored because it becomes the
      // key of the written argument.
      pickup_key = entry.key;
      have_pickup = true;
    }
    if (!have_destination && in_word_list(destination_keys, k)) {
      destination_key = entry.key;
      have_destination = true;
    }
  }
  if (!have_pickup && !have_destination) return;

  const std::vector<std::string> words = split_whitespace(utterance);
  std::string pickup, destination;
  // The cue is the word before `m`, so the last word is never tried as one: no place could follow
  // it.
  for (uint64_t m = 1; m < words.size(); ++m) {
    const std::string cue = to_lower_copy(trim_chars(words[m - 1], kPhrasePunctuation));
    if (pickup.empty() && cue == "from") {
      std::string p = collect_place_phrase(words, m);
      if (is_place_phrase(p)) pickup = p;
    }
    if (pickup.empty() && (cue == "pick" || cue == "pickup" || cue == "picking"))
      pickup = place_after_cue(words, m, {"up", "me", "us"}, {"at", "from"});
    // Unlike the pickup, where the first accepted phrase stays, each accepted destination replaces
    // the one before, so the last "to" or "drop" phrase wins.
    if (cue == "to") {
      std::string p = collect_place_phrase(words, m);
      if (is_place_phrase(p)) destination = p;
    }
    if (cue == "drop" || cue == "dropoff" || cue == "dropping") {
      std::string p = place_after_cue(words, m, {"off", "me", "us"}, {"at"});
      if (!p.empty()) destination = p;
    }
  }
  if (!pickup.empty() && squash_text(pickup) == squash_text(destination)) return;
  set_route_argument(arguments, squashed_context, pickup_key, pickup);
  set_route_argument(arguments, squashed_context, destination_key, destination);
}
