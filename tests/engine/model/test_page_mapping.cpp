// The engine's own mappings: a fresh mapping is zero-filled, starts on a
// large-page boundary when it is long, and replaces the old one; vectors
// over mapped blocks keep their values as they grow; a model image copy
// holds the very bytes, page-aligned, and a copy that cannot be made leaves
// the image empty.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/model/page_mapping.h"

namespace {

TEST(PageMapping, FreshMappingsAreZeroAndReplaceTheOld) {
  KvMapping m;
  ASSERT_TRUE(make_anonymous_mapping(m, (3 << 20) + 5));
  const auto* bytes = static_cast<const uint8_t*>(m.address);
  EXPECT_EQ(m.length, (uint64_t{3} << 20) + 5);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.address) % kLargePageBytes, 0u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[(3 << 20) + 4], 0);
  std::memset(m.address, 0x7f, 4096);
  ASSERT_TRUE(make_anonymous_mapping(m, 8192));
  EXPECT_EQ(static_cast<const uint8_t*>(m.address)[0], 0);
  EXPECT_FALSE(make_anonymous_mapping(m, 0));
  EXPECT_EQ(m.address, nullptr);
  EXPECT_EQ(m.length, 0u);
  KvMapping moved;
  ASSERT_TRUE(make_anonymous_mapping(moved, 4096));
  m = std::move(moved);
  EXPECT_NE(m.address, nullptr);
  EXPECT_EQ(moved.address, nullptr);
}

TEST(PageMapping, MappedVectorsHoldTheirValues) {
  // Growing copies every element into a fresh block and frees the old one.
  std::vector<float, MappedAllocator<float>> v;
  for (int i = 0; i < 700000; ++i) v.push_back(static_cast<float>(i) * 0.5f);
  for (int i = 0; i < 700000; i += 9973) ASSERT_EQ(v[i], static_cast<float>(i) * 0.5f);
  v.assign(3, 1.0f);
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2], 1.0f);
  std::vector<float, MappedAllocator<float>> w(v);
  EXPECT_EQ(w, v);
}

TEST(PageMapping, ModelImageCopies) {
  std::vector<uint8_t> bytes(5 * 1000 * 1000 + 7);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  ModelImage image;
  ASSERT_TRUE(copy_model_image(image, bytes.data(), bytes.size()));
  EXPECT_EQ(image.size(), bytes.size());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image.data()) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_EQ(std::memcmp(image.data(), bytes.data(), bytes.size()), 0);

  const uint8_t small[3] = {1, 2, 3};
  ASSERT_TRUE(copy_model_image(image, small, 3));
  EXPECT_EQ(image.size(), 3u);
  EXPECT_EQ(std::memcmp(image.data(), small, 3), 0);

  EXPECT_FALSE(copy_model_image(image, small, 0));
  EXPECT_EQ(image.size(), 0u);
  EXPECT_EQ(image.data(), nullptr);
  EXPECT_FALSE(copy_model_image(image, nullptr, 16));
  EXPECT_EQ(image.data(), nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// The mapping has no heap red zones; its poisoned tail stands in for them.
TEST(PageMappingDeathTest, ReadPastAModelImageStopsASanitisedBuild) {
  const std::vector<uint8_t> bytes(5000, 1);
  ModelImage image;
  ASSERT_TRUE(copy_model_image(image, bytes.data(), bytes.size()));
  const volatile uint8_t* p = image.data();
  EXPECT_EQ(p[4999], 1);
  EXPECT_DEATH((void)p[5000], "AddressSanitizer");
}
#endif

}  // namespace
