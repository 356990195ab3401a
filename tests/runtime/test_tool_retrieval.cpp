// Tool retrieval: the tool-set key, the per-tool texts, the score order,
// the cache file (its exact bytes, what is refused, what is never
// overwritten) and when the process-wide cache embeds, reads or writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "runtime/globals.h"
#include "runtime/tool_retrieval.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
struct ScratchDir {
  fs::path dir;
  ScratchDir() {
    dir = fs::path(testing::TempDir()) /
          ("varnel_retrieval_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~ScratchDir() { fs::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
  size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }
};

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
  return s;
}

std::string le_float(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return le32(bits);
}

std::string cache_file(uint32_t version, uint32_t dim, uint32_t count, uint64_t key,
                       const std::vector<float>& floats) {
  std::string s = "KLEZ" + le32(version) + le32(dim) + le32(count) + le32(uint32_t(key)) + le32(uint32_t(key >> 32));
  for (float f : floats) s += le_float(f);
  return s;
}

std::vector<std::string> six_tool_texts() {
  std::vector<std::string> texts;
  for (const char* name : {"lights", "weather", "timer", "music", "call", "message"})
    texts.push_back(std::string("{\"name\":\"") + name + "\",\"description\":\"does " + name + "\"}");
  return texts;
}

}  // namespace

TEST(ToolRetrieval, KeyCoversRingAndTextsInOrder) {
  EXPECT_EQ(tool_set_key({"a"}, 1), 0x0912280005405aabull);
  EXPECT_EQ(tool_set_key({"ab", ""}, 160), 0x92339a76e614ef91ull);
  EXPECT_NE(tool_set_key({"a", "b"}, 160), tool_set_key({"b", "a"}, 160));
  EXPECT_NE(tool_set_key({"ab"}, 160), tool_set_key({"a", "b"}, 160));
  EXPECT_NE(tool_set_key({"a"}, 160), tool_set_key({"a"}, 192));
}

TEST(ToolRetrieval, SplitsToolTextsCanonically) {
  std::vector<std::string> texts;
  ASSERT_TRUE(split_tool_texts(" [ {\"b\" : 1.50 , \"a\":[ ]} ,{\"n\":\"x\"} ] trailing", texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"{\"b\":1.5,\"a\":[]}", "{\"n\":\"x\"}"}));
  ASSERT_TRUE(split_tool_texts("[ ]", texts));
  EXPECT_TRUE(texts.empty());
  for (const char* bad : {"", "{}", "[1,", "[1 2]", "[1,]", "[{\"a\":}]"})
    EXPECT_FALSE(split_tool_texts(bad, texts)) << bad;
}

TEST(ToolRetrieval, SortsByScoreThenIndex) {
  const struct {
    std::vector<float> scores;
    std::vector<int32_t> order;
  } cases[] = {
      {{0, 0, 0, 0}, {0, 1, 2, 3}},
      {{0.5f, 0.9f, 0.5f}, {1, 0, 2}},
      {{-1, 2, std::nanf(""), 2}, {1, 3, 0, 2}},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> indices(c.scores.size());
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = int32_t(i);
    sort_tools_by_score(indices, c.scores);
    EXPECT_EQ(indices, c.order);
  }
}

// The file's bytes, and that a file is used only when every field matches
// and every float is there and finite.
TEST(ToolRetrieval, CacheFileBytesAndRefusals) {
  ScratchDir scratch;
  const std::string path = scratch.path("tools.idx");
  ToolEmbeddingCache cache;
  cache.rows = {{1.0f, -2.5f}, {0.25f, 0.0f}};
  const uint64_t key = 0x0102030405060708ull;
  write_tool_index_cache(cache, path, 2, key);
  const std::string want = cache_file(2, 2, 2, key, {1.0f, -2.5f, 0.25f, 0.0f});
  ASSERT_EQ(file_bytes(path), want);
  EXPECT_EQ(scratch.entries(), 1u) << "no temporary file is left";

  ToolEmbeddingCache read;
  ASSERT_TRUE(read_tool_index_cache(read, path, 2, 2, key));
  EXPECT_EQ(read.rows, cache.rows);
  put_file(path, want + "extra");  // bytes past the rows are not examined
  EXPECT_TRUE(read_tool_index_cache(read, path, 2, 2, key));

  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    std::string bytes;
  } refused[] = {
      {"one float short", want.substr(0, want.size() - 4)},
      {"header only", want.substr(0, 24)},
      {"short header", want.substr(0, 20)},
      {"version 1", cache_file(1, 2, 2, key, {1, 2, 3, 4})},
      {"other tag", "ZELK" + want.substr(4)},
      {"other width", cache_file(2, 3, 2, key, {1, 2, 3, 4, 5, 6})},
      {"other count", cache_file(2, 2, 1, key, {1, 2})},
      {"other key", cache_file(2, 2, 2, key + 1, {1, 2, 3, 4})},
      {"NaN row", cache_file(2, 2, 2, key, {1, 2, std::nanf(""), 4})},
      {"infinite row", cache_file(2, 2, 2, key, {-inf, 2, 3, 4})},
      {"empty", ""},
  };
  for (const auto& r : refused) {
    put_file(path, r.bytes);
    read.rows = {{9.0f}};
    EXPECT_FALSE(read_tool_index_cache(read, path, 2, 2, key)) << r.what;
    EXPECT_TRUE(read.rows.empty()) << r.what;
  }
  EXPECT_FALSE(read_tool_index_cache(read, scratch.path("missing"), 2, 2, key));
}

// A file at the path that is not a cache file (a mistyped path) is never
// touched; a cache file of another version, or a missing file, is
// replaced in full.
TEST(ToolRetrieval, WritesOnlyOverMissingOrCacheFiles) {
  ScratchDir scratch;
  ToolEmbeddingCache cache;
  cache.rows = {{0.5f}};
  const std::string foreign = scratch.path("notes.txt");
  for (const std::string& bytes : {std::string("my notes\n"), std::string(), std::string("KLE")}) {
    put_file(foreign, bytes);
    write_tool_index_cache(cache, foreign, 1, 7);
    EXPECT_EQ(file_bytes(foreign), bytes);
  }
  write_tool_index_cache(cache, scratch.dir.string(), 1, 7);  // a directory
  EXPECT_TRUE(fs::is_directory(scratch.dir));

  const std::string old_cache = scratch.path("old.idx");
  put_file(old_cache, cache_file(1, 4, 9, 3, {}));
  write_tool_index_cache(cache, old_cache, 1, 7);
  EXPECT_EQ(file_bytes(old_cache), cache_file(2, 1, 1, 7, {0.5f}));

  write_tool_index_cache(cache, scratch.path("new.idx"), 1, 7);
  EXPECT_EQ(file_bytes(scratch.path("new.idx")), cache_file(2, 1, 1, 7, {0.5f}));
  write_tool_index_cache(cache, scratch.path("no_dir/x.idx"), 1, 7);  // cannot be created: nothing
  EXPECT_EQ(scratch.entries(), 3u);
}

// When the process-wide cache embeds, reuses, reads and writes.
TEST(ToolRetrieval, EmbedsOnceAndWritesEachPathOnce) {
  ScratchDir scratch;
  TestEngine t = open_test_engine(tiny_config());
  ASSERT_TRUE(t.engine);
  EngineContext& e = *t;
  const std::vector<std::string> texts = six_tool_texts();
  const uint64_t dim = e.encoder_head.classifier->dims[0];
  const uint64_t key = tool_set_key(texts, e.kv.global_ring);

  ToolEmbeddingCache cache;
  ASSERT_TRUE(build_tool_embedding_index(cache, texts, "", dim, e));
  ASSERT_EQ(cache.rows.size(), 6u);
  EXPECT_EQ(cache.tool_set_key, key);
  EXPECT_EQ(cache.embedding_dim, dim);
  EXPECT_TRUE(cache.file_path.empty());
  for (const std::vector<float>& row : cache.rows) {
    ASSERT_EQ(row.size(), dim);
    double norm = 0;
    for (float v : row) norm += double(v) * v;
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  EXPECT_NE(cache.rows[0], cache.rows[1]);
  const std::vector<std::vector<float>> computed = cache.rows;

  // Same tools, no path: nothing is computed (a marked row survives).
  cache.rows[0][0] = 42.0f;
  ASSERT_TRUE(build_tool_embedding_index(cache, texts, "", dim, e));
  EXPECT_EQ(cache.rows[0][0], 42.0f);

  // A path seen for the first time receives the rows in memory; the same
  // path again is not written.
  const std::string path = scratch.path("tools.idx");
  ASSERT_TRUE(build_tool_embedding_index(cache, texts, path, dim, e));
  EXPECT_EQ(cache.file_path, path);
  ToolEmbeddingCache stored;
  ASSERT_TRUE(read_tool_index_cache(stored, path, 6, dim, key));
  EXPECT_EQ(stored.rows[0][0], 42.0f);
  fs::remove(path);
  ASSERT_TRUE(build_tool_embedding_index(cache, texts, path, dim, e));
  EXPECT_FALSE(fs::exists(path));

  // Another process (a fresh cache) takes the file's rows as stored, from
  // whatever model wrote them, and does not write it back.
  write_tool_index_cache(cache, path, dim, key);
  ToolEmbeddingCache fresh;
  ASSERT_TRUE(build_tool_embedding_index(fresh, texts, path, dim, e));
  EXPECT_EQ(fresh.rows[0][0], 42.0f);
  EXPECT_EQ(fresh.file_path, path);

  // One float too few: computed again and the file rewritten in full.
  std::string bytes = file_bytes(path);
  put_file(path, bytes.substr(0, bytes.size() - 4));
  ToolEmbeddingCache again;
  ASSERT_TRUE(build_tool_embedding_index(again, texts, path, dim, e));
  EXPECT_EQ(again.rows, computed);
  EXPECT_EQ(file_bytes(path).size(), 24 + 4 * 6 * dim);

  // Another ring length gives another key: the file is not used.
  e.kv.global_ring += 32;
  ToolEmbeddingCache other;
  ASSERT_TRUE(build_tool_embedding_index(other, texts, "", dim, e));
  EXPECT_NE(other.tool_set_key, key);
  ToolEmbeddingCache check;
  EXPECT_FALSE(read_tool_index_cache(check, path, 6, dim, other.tool_set_key));
}

// A text is embedded from at most the ring length of ids, begin id first.
TEST(ToolRetrieval, EmbeddingsAreCappedAtTheRing) {
  TestEngine t = open_test_engine(tiny_config());
  ASSERT_TRUE(t.engine);
  EngineContext& e = *t;
  const std::string long_text(2000, 'q');
  const std::vector<int32_t> all = encode_text(e.vocab, long_text, true, false);
  ASSERT_GT(all.size(), 20u);
  std::vector<int32_t> capped = {int32_t(e.vocab.begin_id)};
  capped.insert(capped.end(), all.begin(), all.begin() + 19);
  EXPECT_EQ(embed_text(e, long_text, 20), embed_tokens(e, capped));
  EXPECT_EQ(embed_text(e, long_text, 1), embed_tokens(e, {int32_t(e.vocab.begin_id)}));
  EXPECT_TRUE(embed_tokens(e, {}).empty());
}

// A user turn's tools: the five best scores against the input's embedding,
// ties to the lower index (also at the cut), over each row's own length,
// given back in index order; five tools or fewer are all chosen.
TEST(ToolRetrieval, ChoosesTheFiveClosestTools) {
  TestEngine t = open_test_engine(tiny_config());
  ASSERT_TRUE(t.engine);
  EngineContext& e = *t;
  const uint64_t dim = e.encoder_head.classifier->dims[0];
  const std::string input = "dim the kitchen lights";
  const std::vector<float> q = normalized_embedding(embed_text(e, input, e.kv.global_ring), dim);
  ASSERT_EQ(q.size(), dim);
  auto scaled = [&](float f) {
    std::vector<float> row(q);
    for (float& v : row) v *= f;
    return row;
  };
  // Scores 0.9, 0.2, 0.5, 0.9, 0.2, 0.3 and, over the half a short row
  // has, about -0.5.
  std::vector<std::vector<float>> rows = {scaled(0.9f), scaled(0.2f), scaled(0.5f), scaled(0.9f),
                                          scaled(0.2f), scaled(0.3f), scaled(-1.0f)};
  rows[6].resize(dim / 2);
  EXPECT_EQ(choose_turn_tools(e, input, rows), (std::vector<int32_t>{0, 1, 2, 3, 5}));

  // Equal rows tie everywhere: the first five.
  EXPECT_EQ(choose_turn_tools(e, input, std::vector<std::vector<float>>(6, q)),
            (std::vector<int32_t>{0, 1, 2, 3, 4}));
  rows.resize(5);
  EXPECT_EQ(choose_turn_tools(e, input, rows), (std::vector<int32_t>{0, 1, 2, 3, 4}));
}
