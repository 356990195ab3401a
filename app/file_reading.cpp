#include "app/file_reading.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>

namespace {

struct OpenFile {
  FILE* file = nullptr;
  ~OpenFile() {
    if (file != nullptr) std::fclose(file);
  }
};

// Appends the bytes from the current position to the end; false on a read
// error (a directory reads as one).
bool read_to_end(FILE* file, std::string& out) {
  char chunk[1 << 16];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file);
    out.insert(out.end(), chunk, chunk + n);
    if (n < sizeof chunk) return std::ferror(file) == 0;
  }
}

}  // namespace

std::string read_text_file(const std::string& path) {
  OpenFile in{std::fopen(path.c_str(), "rb")};
  if (in.file == nullptr) return std::string();
  std::string text;
  try {
    struct stat info {};
    if (fstat(fileno(in.file), &info) == 0 && S_ISREG(info.st_mode)) text.reserve(size_t(info.st_size));
    if (!read_to_end(in.file, text)) return std::string();
  } catch (const std::exception&) {  // more bytes than memory holds
    return std::string();
  }
  return text;
}

bool read_model_file(const std::string& path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  OpenFile in{std::fopen(path.c_str(), "rb")};
  if (in.file == nullptr) return false;
  struct stat info {};
  if (fstat(fileno(in.file), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  try {
    bytes.resize(size_t(info.st_size));
  } catch (const std::exception&) {  // more bytes than memory holds
    return false;
  }
  // The file may have changed size since: exactly the bytes it had, no more.
  const size_t n = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), in.file);
  return n == bytes.size() && std::ferror(in.file) == 0;
}
