/*
 * Turns tool declarations and the user's input into normalised vectors and picks the tools closest
 * to the input. build_tool_embedding_index is the costly step: it hashes the texts and the ring
 * length into a key, then takes the rows from memory, from a file or from one encoder pass per
 * text, in that order. choose_turn_tools embeds the input the same way and compares it with the
 * rows it is handed. Row i belongs to text i throughout, so the indices it returns are positions
 * in the declared list.
 */
#include "runtime/tool_retrieval.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/engine_context.h"
#include "engine/probes.h"
#include "engine/model/vocabulary.h"
#include "runtime/classifier_heads.h"
#include "runtime/json/json_canonical.h"
#include "runtime/side_forward.h"

namespace {

constexpr unsigned char kCacheTag[4] = {'K', 'L', 'E', 'Z'};
constexpr uint32_t kCacheVersion = 2;
constexpr size_t kCacheHeaderBytes = 24;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Shifts fix the byte order whatever the host uses: 2 is stored as 02 00 00 00.
void put_u32(unsigned char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_u64(unsigned char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get_u32(const unsigned char* in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

uint64_t get_u64(const unsigned char* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Whether a file may be replaced by a cache file: none is there, or the one
// there starts with the cache tag.
bool may_replace(const std::string& path) {
  errno = 0;
  File f(std::fopen(path.c_str(), "rb"));
  // Only a missing file counts as free; one that exists but cannot be opened, say for lack of
  // permission, is kept.
  if (!f) return errno == ENOENT;
  unsigned char tag[4];
  return std::fread(tag, 1, 4, f.get()) == 4 && std::memcmp(tag, kCacheTag, 4) == 0;
}

}  // namespace

// On false the list can still hold the elements read before the failure. Bytes after the closing
// bracket are not looked at.
bool split_tool_texts(const std::string& text, std::vector<std::string>& texts) {
  texts.clear();
  uint64_t at = 0;
  auto skip_blanks = [&]() {
    while (at < text.size() && is_blank(text[at])) ++at;
  };
  skip_blanks();
  if (at >= text.size() || text[at] != '[') return false;
  ++at;
  skip_blanks();
  if (at < text.size() && text[at] == ']') return true;
  for (;;) {
    std::string canonical;
    // The loop relies on this call moving `at` past the value, since the next non-blank byte must
    // be a comma or the closing bracket.
    if (!canonicalize_json_value(text, at, canonical)) return false;
    texts.push_back(std::move(canonical));
    skip_blanks();
    if (at >= text.size()) return false;
    if (text[at] == ']') return true;
    if (text[at] != ',') return false;
    ++at;
  }
}

uint64_t tool_set_key(const std::vector<std::string>& texts, int64_t global_ring) {
  constexpr uint64_t kPrime = 0x100000001b3ull;
  uint64_t h = 0;
  auto step = [&h](unsigned char b) { h = (h ^ b) * kPrime; };
  const uint64_t ring = static_cast<uint64_t>(global_ring);
  // From a start of 0 a zero byte leaves h at 0: for a ring of 2048 (0x800) the first six bytes
  // change nothing and 0x08 gives the first nonzero value.
  for (int i = 7; i >= 0; --i) step(static_cast<unsigned char>(ring >> (8 * i)));
  for (const std::string& t : texts) {
    for (char c : t) step(static_cast<unsigned char>(c));
    // UTF-8 never contains 0xFF, so it marks where a text ends: {"ab", "c"} and {"a", "bc"} feed
    // different byte sequences.
    step(0xFF);
  }
  return h;
}

std::vector<float> normalized_embedding(const std::vector<float>& values, uint64_t dim) {
  std::vector<float> row(values.begin(), values.begin() + ptrdiff_t(std::min<uint64_t>(values.size(), dim)));
  float ss = 0.0f;
  for (float v : row) ss = std::fma(v, v, ss);
  // The added 1e-12 keeps the divisor above zero, so an all-zero row stays zero instead of
  // becoming NaN; (3, 4) has norm 5 and becomes (0.6, 0.8).
  const float norm = std::sqrt(ss + 1e-12f);
  for (float& v : row) v /= norm;
  return row;
}

std::vector<float> embed_tokens(EngineContext& engine, const std::vector<int32_t>& ids) {
  if (ids.empty() || !head_present(engine.encoder_head)) return {};
  // The probe must exist before the forward pass, which is handed it, and the head is evaluated
  // from it only once the pass has succeeded.
  std::unique_ptr<PoolingProbe> probe = make_pooling_probe(engine, engine.encoder_head, &ids);
  if (!probe || !run_side_forward(engine, ids, *probe, 0)) return {};
  std::vector<float> v = evaluate_head(engine, *probe, engine.encoder_head);
  return normalized_embedding(v, v.size());
}

std::vector<float> embed_text(EngineContext& engine, const std::string& text, int32_t cap) {
  std::vector<int32_t> ids = {int32_t(engine.vocab.begin_id)};
  if (cap > 1) {
    const std::vector<int32_t> more = encode_text(engine.vocab, text, true, false);
    // The begin id takes one place of the cap: with a cap of 4 at most three ids of the text
    // follow, and a longer text loses its end.
    const size_t room = size_t(cap) - 1;
    ids.insert(ids.end(), more.begin(), more.begin() + ptrdiff_t(std::min(room, more.size())));
  }
  return embed_tokens(engine, ids);
}

void sort_tools_by_score(std::vector<int32_t>& indices, const std::vector<float>& scores) {
  auto score = [&scores](int32_t i) {
    const float s = i >= 0 && size_t(i) < scores.size() ? scores[size_t(i)] : -INFINITY;
    // std::sort needs a strict weak ordering, which comparisons with NaN would break; NaN
    // therefore ranks as minus infinity, like an index without a score.
    return std::isnan(s) ? -INFINITY : s;
  };
  std::sort(indices.begin(), indices.end(), [&](int32_t a, int32_t b) {
    const float sa = score(a), sb = score(b);
    return sa > sb || (sa == sb && a < b);
  });
}

std::vector<int32_t> choose_turn_tools(EngineContext& engine, const std::string& input,
                                       const std::vector<std::vector<float>>& rows) {
  constexpr size_t kChosenTools = 5;
  std::vector<int32_t> chosen(rows.size());
  for (size_t i = 0; i < chosen.size(); ++i) chosen[i] = int32_t(i);
  if (rows.size() <= kChosenTools) return chosen;
  const ClassifierHead& encoder = engine.encoder_head;
  const uint64_t dim = head_present(encoder) ? encoder.classifier->dims[0] : 0;
  // The query is empty when there is no encoder head or the pass fails. Every score then stays 0,
  // and the tie-break by index picks tools 0 to 4.
  const std::vector<float> query = normalized_embedding(embed_text(engine, input, engine.kv.global_ring), dim);
  std::vector<float> scores(rows.size(), 0.0f);
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t n = std::min(query.size(), rows[i].size());
    for (size_t j = 0; j < n; ++j) scores[i] = std::fma(query[j], rows[i][j], scores[i]);
  }
  sort_tools_by_score(chosen, scores);
  chosen.resize(kChosenTools);
  // Restores declared order after the cut: a best-first 6, 2, 9, 0, 4 becomes 0, 2, 4, 6, 9.
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

bool read_tool_index_cache(ToolEmbeddingCache& cache, const std::string& path, uint64_t count,
                           uint64_t dim, uint64_t key) {
  cache.rows.clear();
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  unsigned char header[kCacheHeaderBytes];
  if (std::fread(header, 1, sizeof header, f.get()) != sizeof header ||
      std::memcmp(header, kCacheTag, 4) != 0 || get_u32(header + 4) != kCacheVersion ||
      get_u32(header + 8) != uint32_t(dim) || get_u32(header + 12) != uint32_t(count) ||
      get_u64(header + 16) != key)
    return false;
  // The header comparison saw only the low 32 bits of both values, so larger ones are ruled out
  // here, before the buffers are sized from them.
  if (dim > UINT32_MAX || count > UINT32_MAX) return false;
  std::vector<unsigned char> bytes(size_t(dim) * 4);
  // Rows are gathered locally and moved into the cache only when complete, so a failure midway
  // leaves cache.rows empty.
  std::vector<std::vector<float>> rows(size_t(count), std::vector<float>(size_t(dim), 0.0f));
  for (std::vector<float>& row : rows) {
    if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return false;
    for (size_t i = 0; i < row.size(); ++i) {
      const uint32_t bits = get_u32(bytes.data() + 4 * i);
      std::memcpy(&row[i], &bits, 4);
      if (!std::isfinite(row[i])) return false;
    }
  }
  cache.rows = std::move(rows);
  return true;
}

void write_tool_index_cache(const ToolEmbeddingCache& cache, const std::string& path, uint64_t dim,
                            uint64_t key) {
  if (path.empty() || !may_replace(path)) return;
  // The temporary file shares the target's directory, so the rename stays within one file system
  // and replaces the target in one step. mkstemp fills in the X's in place.
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return;
  File f(fdopen(fd, "wb"));
  if (!f) {
    close(fd);
    std::remove(temp.c_str());
    return;
  }
  unsigned char header[kCacheHeaderBytes];
  std::memcpy(header, kCacheTag, 4);
  put_u32(header + 4, kCacheVersion);
  put_u32(header + 8, uint32_t(dim));
  put_u32(header + 12, uint32_t(cache.rows.size()));
  put_u64(header + 16, key);
  bool ok = std::fwrite(header, 1, sizeof header, f.get()) == sizeof header;
  std::vector<unsigned char> bytes(size_t(dim) * 4);
  for (size_t r = 0; ok && r < cache.rows.size(); ++r) {
    const std::vector<float>& row = cache.rows[r];
    // Clears what the previous row left behind, so a row shorter than dim is padded with zeros; a
    // longer one is cut at dim.
    std::fill(bytes.begin(), bytes.end(), 0);
    for (size_t i = 0; i < row.size() && i < size_t(dim); ++i) {
      uint32_t bits;
      std::memcpy(&bits, &row[i], 4);
      put_u32(bytes.data() + 4 * i, bits);
    }
    ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
  }
  ok = std::fflush(f.get()) == 0 && ok;
  // release() keeps the deleter from closing the file a second time. The result of the close
  // counts because a write error may surface only then.
  ok = std::fclose(f.release()) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) std::remove(temp.c_str());
}

bool build_tool_embedding_index(ToolEmbeddingCache& cache, const std::vector<std::string>& texts,
                                const std::string& path, uint64_t dim, EngineContext& engine) {
  const int32_t ring = engine.kv.global_ring;
  const uint64_t key = tool_set_key(texts, ring);
  const bool reuse = key == cache.tool_set_key && dim == cache.embedding_dim && cache.rows.size() == texts.size();
  if (!reuse) {
    cache.rows.clear();
    cache.tool_set_key = key;
    cache.embedding_dim = dim;
    // The old path belonged to other rows; if it were kept, new rows for the same path would pass
    // for already saved and not be written.
    cache.file_path.clear();
    if (!path.empty() && read_tool_index_cache(cache, path, texts.size(), dim, key)) {
      cache.file_path = path;
    } else {
      cache.rows.reserve(texts.size());
      for (const std::string& text : texts) {
        const std::vector<float> v = embed_text(engine, text, ring);
        if (v.empty()) {
          // Nothing half-built may be taken for this tool set later.
          cache.rows.clear();
          cache.tool_set_key = 0;
          cache.embedding_dim = 0;
          return false;
        }
        std::vector<float> row = normalized_embedding(v, dim);
        // normalized_embedding only cuts, so shorter output is padded to the common width; zeros
        // leave its length unchanged.
        row.resize(size_t(dim), 0.0f);
        cache.rows.push_back(std::move(row));
      }
    }
  }
  if (path.empty() || path == cache.file_path) return true;
  write_tool_index_cache(cache, path, dim, key);
  cache.file_path = path;
  return true;
}
