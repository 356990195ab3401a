/*
 * Keeps the fixed vocabularies in one flat table of strings, cut into consecutive ranges that are
 * each described by a WordList with a first position and a count. Compile-time checks compare
 * those ranges with the table size, and in_word_list searches one range for a whole entry. Three
 * ranges hold pairs, two entries each: the clause and its replacement, the extension and its MIME
 * type, the number and its word. Code that walks them must step by two. Within the replacements "
 * which is located at " stands before " which is ", so a walk from the front meets the longer
 * clause first.
 */
#include "repair/word_lists.h"

#include <cstring>
#include <iterator>

// Entries are stored exactly as the readers compare them: the blanks at the
// ends of the relative clauses and clause delimiters, and of "dont " in the
// turn's negation cues, belong to the entries. The size is left to the
// initialiser, so a list that lost or gained an entry no longer matches the
// declaration.
const char* const word_lists[] = {
    // relative_clause_replacements
    " which is located at ", " ",
    " that is located at ", " ",
    " is located at ", " at ",
    " located at ", " ",
    " which is at ", " ",
    " that is at ", " ",
    " which is ", " ",
    " that is ", " ",
    " is located ", " ",
    " located ", " ",
    // power_on_phrases
    "turn on", "switch on", "enable", "power on", "activate", "turn back on", "turn it on",
    "back on",
    // power_off_phrases
    "turn off", "switch off", "disable", "power off", "deactivate", "turn back off", "turn it off",
    "back off",
    // power_keys
    "state", "on", "power", "enabled", "active", "status",
    // power_on_values
    "on", "enable", "enabled",
    // power_off_values
    "off", "disable", "disabled",
    // open_keys
    "open", "position", "state",
    // level_up_phrases
    "increase", "raise", "turn up", "crank up", "pump up", "bump up", "louder", "higher", "boost",
    "brighter", "warmer", "hotter", "faster", "bigger", "up", "more",
    // level_down_phrases
    "decrease", "lower", "turn down", "bring down", "quieter", "softer", "reduce", "dimmer",
    "cooler", "colder", "slower", "smaller", "down", "quiet", "dim", "less", "soften",
    // level_up_values
    "increase", "up", "raise", "higher", "more", "plus", "increment", "max", "maximum", "high",
    "highest", "loud", "fast", "bright",
    // level_down_values
    "decrease", "down", "lower", "reduce", "less", "minus", "decrement", "min", "minimum", "low",
    "lowest", "quiet", "slow", "dim",
    // resume_synonyms
    "resume", "carry on", "continue", "keep going", "keep cleaning", "go on",
    // stop_synonyms
    "stop", "halt", "cancel",
    // category_key_words
    "category", "type", "kind", "priority", "sentiment", "intent", "format", "unit", "metric",
    "status", "action", "mode", "level",
    // device_command_words
    "on", "off", "toggle", "up", "down", "dim", "brighten", "open", "close", "start", "stop",
    "play", "pause", "mute", "unmute", "lock", "unlock", "raise", "lower",
    // calendar_unit_words
    "january", "february", "march", "april", "may", "june", "july", "august", "september",
    "october", "november", "december", "monday", "tuesday", "wednesday", "thursday", "friday",
    "saturday", "sunday", "celsius", "fahrenheit", "kelvin", "usd", "eur", "gbp", "i", "we", "you",
    "he", "she", "they", "it", "am", "pm",
    // quantity_words
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
    "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
    "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety", "hundred",
    "thousand", "million", "billion", "half", "quarter", "third", "double", "triple", "dozen",
    "couple", "few", "several", "first", "second", "last", "next", "previous", "past", "today",
    "tomorrow", "yesterday", "tonight", "now", "noon", "midnight", "morning", "evening",
    "afternoon", "week", "weekly", "weekend", "month", "monthly", "year", "yearly", "annual",
    "annually", "day", "daily", "hour", "hourly", "minute", "decade", "century", "max", "maximum",
    "min", "minimum", "full", "fully", "highest", "lowest", "all", "everything", "halfway",
    "middle", "mute", "muted", "silent", "silence", "none", "nothing", "empty",
    // mime_extension_pairs
    "csv", "text/csv",
    "txt", "text/plain",
    "text", "text/plain",
    "html", "text/html",
    "htm", "text/html",
    "md", "text/markdown",
    "markdown", "text/markdown",
    "xml", "application/xml",
    "json", "application/json",
    "pdf", "application/pdf",
    "zip", "application/zip",
    "gz", "application/gzip",
    "tar", "application/x-tar",
    "doc", "application/msword",
    "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "xls", "application/vnd.ms-excel",
    "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "ppt", "application/vnd.ms-powerpoint",
    "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "jpg", "image/jpeg",
    "jpeg", "image/jpeg",
    "png", "image/png",
    "gif", "image/gif",
    "webp", "image/webp",
    "svg", "image/svg+xml",
    "bmp", "image/bmp",
    "heic", "image/heic",
    "mp3", "audio/mpeg",
    "wav", "audio/wav",
    "ogg", "audio/ogg",
    "flac", "audio/flac",
    "m4a", "audio/mp4",
    "aac", "audio/aac",
    "mp4", "video/mp4",
    "mov", "video/quicktime",
    "avi", "video/x-msvideo",
    "mkv", "video/x-matroska",
    "webm", "video/webm",
    "py", "text/x-python",
    "js", "application/javascript",
    "apk", "application/vnd.android.package-archive",
    "exe", "application/x-msdownload",
    "epub", "application/epub+zip",
    "rtf", "application/rtf",
    "ics", "text/calendar",
    "vcf", "text/vcard",
    // non_place_key_words
    "mail", "phone", "url", "link", "site", "type", "kind", "mode", "key", "format", "unit",
    "category",
    // phrase_terminators
    "and", "or", "also", "then", "while", "so", "but", "please", "can", "could", "right", "now",
    "immediately", "simultaneously", "after", "before", "because", "map", "maps",
    // street_words
    "street", "st", "road", "rd", "avenue", "ave", "boulevard", "blvd", "lane", "ln", "drive",
    "rue", "via", "plaza", "plac", "highway", "hwy", "calle", "strasse", "platz", "square",
    "piazza", "avenida",
    // address_connectors
    "de", "del", "la", "le", "les", "des", "du", "los", "las", "el", "of", "the", "and", "n", "s",
    "e", "w", "ne", "nw", "se", "sw", "north", "south", "east", "west", "downtown", "uptown",
    "suite", "ste", "floor", "unit", "apt",
    // venue_words
    "bakery", "cafe", "restaurant", "bookstore", "gallery", "hotel", "museum", "store", "shop",
    "market", "library", "venue", "park", "garden", "kitchen", "bistro", "pub", "bar", "cinema",
    "theater", "theatre", "stadium", "arena", "school", "university", "hospital", "clinic",
    "pharmacy", "station", "airport", "mall", "plaza", "office", "building", "tower", "center",
    "centre", "branch", "exhibition", "studio", "salon", "gym", "church", "temple", "mosque",
    "downtown", "uptown", "campus", "hall", "club", "lounge", "diner", "eatery", "pizzeria",
    "trattoria", "brasserie", "boutique", "supermarket", "grocery", "deli",
    // number_word_pairs
    "0", "zero",
    "1", "one",
    "1", "single",
    "2", "two",
    "2", "couple",
    "2", "double",
    "2", "twice",
    "3", "three",
    "3", "triple",
    "4", "four",
    "5", "five",
    "6", "six",
    "7", "seven",
    "8", "eight",
    "9", "nine",
    "10", "ten",
    "11", "eleven",
    "12", "twelve",
    "12", "dozen",
    "13", "thirteen",
    "14", "fourteen",
    "15", "fifteen",
    "16", "sixteen",
    "17", "seventeen",
    "18", "eighteen",
    "19", "nineteen",
    "20", "twenty",
    "30", "thirty",
    "40", "forty",
    "50", "fifty",
    "60", "sixty",
    "70", "seventy",
    "80", "eighty",
    "90", "ninety",
    "100", "hundred",
    "1000", "thousand",
    "1000000", "million",
    "0.5", "half",
    "0.25", "quarter",
    // filler_words
    "can", "could", "would", "will", "you", "please", "kindly", "hey", "hi", "ok", "okay", "i",
    "i'd", "want", "need", "would", "like", "to", "me", "my", "our", "us", "it", "the", "a", "an",
    "this", "that", "these", "those", "some", "now", "right", "just", "go", "ahead", "and", "for",
    "of", "with", "so", "then", "also", "again", "quickly", "asap", "immediately", "thanks",
    "thank",
    // action_verbs
    "turn", "switch", "toggle", "power", "put", "set", "make", "flip", "start", "stop", "open",
    "close", "activate", "deactivate", "enable", "disable", "shut", "run", "kill", "fire", "up",
    "down", "off", "on",
    // pickup_keys
    "pickup", "pickup_location", "pickup_address", "pickup_point", "pickup_city", "origin",
    "origin_location", "origin_city", "origin_address", "from_location", "from_address",
    "from_city", "start_location", "start_address", "start_point", "departure",
    "departure_location", "departure_city", "departure_airport", "starting_point", "start_place",
    // destination_keys
    "destination", "destination_location", "destination_city", "destination_address", "dropoff",
    "dropoff_location", "dropoff_address", "dropoff_point", "dropoff_city", "drop_off",
    "drop_off_location", "to_location", "to_address", "to_city", "end_location", "end_address",
    "end_point", "arrival", "arrival_location", "arrival_city", "arrival_airport", "ending_point",
    "end_place",
    // place_phrase_stop_words
    "to", "from", "for", "with", "at", "by", "and", "then", "please", "asap", "now", "today",
    "tomorrow", "tonight", "around", "before", "after", "via", "using", "in", "on", "picking",
    "pick", "drop", "dropping",
    // non_place_verbs
    "get", "go", "be", "see", "catch", "meet", "make", "have", "do", "take", "visit", "attend",
    "buy", "watch", "eat", "grab", "book", "order", "find", "check", "call", "send", "reach",
    "arrive", "leave", "come", "bring", "stay", "wait", "help", "know", "use", "try", "start",
    "stop", "play", "set", "turn", "put", "give", "tell", "let", "keep", "pay", "ride", "drive",
    "walk", "fly", "travel", "head", "return", "pick", "drop",
    // exclusion_cues
    "except for", "except", "but not", "but leave", "leave out", "apart from", "other than",
    "excluding", "but skip", "skip",
    // clause_delimiters
    ",", ".", ";", "!", "?", " and ", " but ", " then ", " instead", " just ", " only ", " rather",
    // negation_cues
    "don't", "do not", "dont", "never", "no longer", "must not", "mustn't", "shouldn't",
    "should not", "make sure not", "no need",
    // reporting_verbs
    "texted", "said", "wrote", "emailed", "messaged", "posted", "complained", "mentioned",
    "told me",
    // turn_negation_cues
    "don't", "dont ", "do not", "never", "no longer", "must not", "mustn't", "shouldn't",
    "should not", "make sure not",
};

namespace {

// The order here must be the order of the ranges in the table, since the check below walks both
// together. A new list needs its strings in the table, its WordList, and a place in this array
// between the same neighbours. A word may belong to several lists, as "plaza" does to street_words
// and venue_words; it is then stored once in each, because ranges do not overlap.
constexpr WordList kAllLists[] = {
    relative_clause_replacements, power_on_phrases, power_off_phrases, power_keys,
    power_on_values, power_off_values, open_keys, level_up_phrases, level_down_phrases,
    level_up_values, level_down_values, resume_synonyms, stop_synonyms, category_key_words,
    device_command_words, calendar_unit_words, quantity_words, mime_extension_pairs,
    non_place_key_words, phrase_terminators, street_words, address_connectors, venue_words,
    number_word_pairs, filler_words, action_verbs, pickup_keys, destination_keys,
    place_phrase_stop_words, non_place_verbs, exclusion_cues, clause_delimiters, negation_cues,
    reporting_verbs, turn_negation_cues,
};

// The lists follow each other without gaps and fill the table exactly.
constexpr bool lists_tile_the_table() {
  // The position at which the coming list has to start. It begins at 0, so the first list must
  // open the table.
  uint32_t next = 0;
  for (const WordList& list : kAllLists) {
    // Catches a gap as well as an overlap. The 10 replacement pairs fill entries 0 to 19, so
    // power_on_phrases must start at 20; its 8 entries bring `next` to 28, where power_off_phrases
    // must start. With a ninth phrase and a count of 9, `next` would be 29 and a start still at 28
    // would end the walk with false. A longer or shorter list therefore moves the start of each
    // list after it.
    if (list.first != next) return false;
    // The count is in entries, not pairs, so the replacements add 20 and not 10. Repeated words
    // count each time: "would" stands twice in filler_words and takes two places.
    next += list.count;
  }
  // The last list has no follower whose start could expose a wrong count, so the end is compared
  // with the table size. Were turn_negation_cues, with its 10 entries, given a count of 9, each
  // start would still fit but `next` would stop one short.
  return next == kWordListEntryCount;
}
// Covers what the walk cannot see: a list with a count of 0 leaves `next` unchanged, so leaving it
// out or adding it would pass there. The number has to be changed along with kAllLists whenever a
// list comes or goes.
static_assert(std::size(kAllLists) == 35);
// Evaluated by the compiler, so a mismatch stops the build and costs nothing at run time. It
// compares positions and counts, not the strings: moving an entry from one list to another keeps
// the total, so the two counts and the starts between them have to be adjusted with it.
static_assert(lists_tile_the_table());

}  // namespace

// True when `word` equals one entry in full, blanks and case included: "On" does not match "on",
// and "and" does not match the " and " of clause_delimiters. Callers therefore lower-case the word
// first if its case may vary. On a list of pairs either half matches, so "csv" and "text/csv" are
// both found in mime_extension_pairs and the result does not tell which half it was.
bool in_word_list(const WordList& list, const std::string& word) {
  // The lengths are compared first, so "on" does not match "one" and memcmp reads no byte beyond
  // either text. Taking the size from the string also means that a word with a NUL byte inside is
  // compared at its full length and does not pass for the shorter entry before that byte. The
  // search is linear and stops at the first match, so a repeated entry does not change the result.
  for (const char* entry : list)
    if (std::strlen(entry) == word.size() && std::memcmp(entry, word.data(), word.size()) == 0)
      return true;
  // Also the answer for an empty word, since the table holds no empty entry; even the shortest
  // replacement is one blank.
  return false;
}
