// The embedding cache file reader over any file contents. The first two
// input bytes choose the row count (0 to 8) and width (0 to 32) the reader
// expects; the rest is the file. An accepted file gives exactly that many
// finite rows, which the writer then writes back byte for byte.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "runtime/globals.h"
#include "runtime/tool_retrieval.h"

namespace {

constexpr uint64_t kKey = 0x0123456789abcdefull;

std::string g_folder;

void remove_folder() {
  std::remove((g_folder + "/index.bin").c_str());
  std::remove((g_folder + "/copy.bin").c_str());
  rmdir(g_folder.c_str());
}

std::string read_file(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  std::fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/varnel-fuzz-index-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  g_folder = folder;
  std::atexit(remove_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t count = data[0] % 9;
  const uint64_t dim = data[1] % 33;
  const std::string file(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string path = g_folder + "/index.bin";
  const std::string copy_path = g_folder + "/copy.bin";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(file.data(), 1, file.size(), f) == file.size());
    std::fclose(f);
  }

  ToolEmbeddingCache cache;
  if (!read_tool_index_cache(cache, path, count, dim, kKey)) {
    FUZZ_CHECK(cache.rows.empty());
    return 0;
  }
  FUZZ_CHECK(cache.rows.size() == count);
  for (const std::vector<float>& row : cache.rows) {
    FUZZ_CHECK(row.size() == dim);
    for (float v : row) FUZZ_CHECK(std::isfinite(v));
  }
  std::remove(copy_path.c_str());
  write_tool_index_cache(cache, copy_path, dim, kKey);
  const std::string written = read_file(copy_path);
  const size_t used = 24 + 4 * count * dim;
  FUZZ_CHECK(written.size() == used && file.compare(0, used, written) == 0);
  return 0;
}
