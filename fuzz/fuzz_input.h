// Splitting one fuzzer input into the several texts a target needs. The
// parts are separated by a line holding "====" alone, so the seed files stay
// readable; a missing part is the empty text, and the last part takes the
// rest of the input whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline std::vector<std::string> split_fuzz_input(const uint8_t* data, size_t size, size_t parts) {
  static const std::string kSeparator = "\n====\n";
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < parts) {
    const size_t at = input.find(kSeparator, start);
    if (at == std::string::npos) break;
    out.push_back(input.substr(start, at - start));
    start = at + kSeparator.size();
  }
  out.push_back(input.substr(start));
  out.resize(parts);
  return out;
}

// Aborts the run (a finding libFuzzer reports) when a property fails.
#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)
