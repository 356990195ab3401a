#include "engine/kernels/part_claims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/kernels/thread_pool.h"

namespace {

struct Piece {
  int32_t first, last, run_end;
};

std::vector<Piece> drain(PartClaims& claims, int32_t part) {
  std::vector<Piece> pieces;
  Piece p;
  while (claim_part_piece(claims, part, &p.first, &p.last, &p.run_end)) pieces.push_back(p);
  return pieces;
}

}  // namespace

// One part alone takes its own range from the front, each piece's run
// ending at the range's back, then the other ranges from their backs,
// nearest range first, each piece its own run; together the pieces cover
// every item once, within the piece sizes asked for.
TEST(PartClaims, OnePartTakesOwnRangeThenTheOthersFromTheirBacks) {
  struct Case {
    int32_t count, parts, min_take, max_take;
  };
  for (const Case c : {Case{100, 4, 4, 0}, Case{12, 4, 1, 1}, Case{12, 1, 1, 0}, Case{7, 3, 4, 0},
                       Case{3, 5, 1, 0}, Case{1000, 64, 4, 0}, Case{0, 4, 4, 0}}) {
    for (int32_t part = 0; part < c.parts; part += c.parts > 4 ? c.parts / 4 : 1) {
      PartClaims claims;
      start_part_claims(claims, c.count, c.parts, c.min_take, c.max_take);
      const std::vector<Piece> pieces = drain(claims, part);
      std::vector<int> seen(size_t(c.count), 0);
      const int32_t own_begin = pool_part_begin(c.count, part, c.parts);
      const int32_t own_end = pool_part_begin(c.count, part + 1, c.parts);
      int32_t at = own_begin;
      size_t i = 0;
      for (; i < pieces.size() && pieces[i].first < own_end && pieces[i].first >= own_begin; ++i) {
        EXPECT_EQ(pieces[i].first, at) << c.count << " " << part;
        EXPECT_EQ(pieces[i].run_end, own_end) << c.count << " " << part;
        at = pieces[i].last;
      }
      EXPECT_EQ(at, own_end) << c.count << " " << part;
      int32_t range = part;
      for (; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        EXPECT_EQ(p.run_end, p.last);
        // Pieces of another range come from its back: a piece ends where
        // that range's part of the items not yet taken ends.
        auto within = [&](int32_t r) {
          return p.first >= pool_part_begin(c.count, r, c.parts) && p.last <= pool_part_begin(c.count, r + 1, c.parts);
        };
        for (int32_t tries = 0; tries < c.parts && !within(range); ++tries) range = (range + 1) % c.parts;
        EXPECT_TRUE(within(range));
        EXPECT_NE(range, part);
      }
      for (const Piece& p : pieces) {
        const int32_t size = p.last - p.first;
        EXPECT_GE(size, 1);
        if (c.max_take > 0) {
          EXPECT_LE(size, c.max_take);
        }
        for (int32_t k = p.first; k < p.last; ++k) seen[size_t(k)] += 1;
      }
      EXPECT_EQ(seen, std::vector<int>(size_t(c.count), 1)) << c.count << " parts " << c.parts << " part " << part;
    }
  }
}

TEST(PartClaims, PiecesFromTheBackOfAnotherRangeEndWhereItsFrontStops) {
  PartClaims claims;
  start_part_claims(claims, 40, 2, 1, 0);  // [0, 20) and [20, 40)
  Piece p;
  ASSERT_TRUE(claim_part_piece(claims, 1, &p.first, &p.last, &p.run_end));
  EXPECT_EQ(p.first, 20);
  EXPECT_EQ(p.last, 25);  // a quarter of 20
  EXPECT_EQ(p.run_end, 40);
  // Part 0 drains its own range, then takes the back of part 1's.
  std::vector<Piece> rest = drain(claims, 0);
  ASSERT_FALSE(rest.empty());
  int32_t own = 0;
  for (const Piece& q : rest) own += q.last <= 20 ? q.last - q.first : 0;
  EXPECT_EQ(own, 20);
  EXPECT_EQ(rest.back().first, 25);  // the last piece taken meets part 1's front
  EXPECT_FALSE(claim_part_piece(claims, 1, &p.first, &p.last, &p.run_end));
}

// Parts claiming at once on their own threads, one of them starting late,
// still take every item exactly once between them.
TEST(PartClaims, ConcurrentPartsTakeEveryItemOnce) {
  for (int32_t count : {1, 17, 640, 5000}) {
    for (int32_t parts : {2, 4, 7}) {
      PartClaims claims;
      start_part_claims(claims, count, parts, 4, 0);
      std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
      for (auto& s : seen) s.store(0);
      std::atomic<int32_t> ready{0};
      std::vector<std::thread> threads;
      for (int32_t part = 0; part < parts; ++part)
        threads.emplace_back([&, part] {
          ready.fetch_add(1);
          while (ready.load() < parts) std::this_thread::yield();
          if (part == parts - 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          Piece p;
          while (claim_part_piece(claims, part, &p.first, &p.last, &p.run_end))
            for (int32_t k = p.first; k < p.last; ++k) seen[size_t(k)].fetch_add(1);
        });
      for (std::thread& t : threads) t.join();
      int wrong = 0;
      for (auto& s : seen) wrong += s.load() != 1;
      EXPECT_EQ(wrong, 0) << count << " items, " << parts << " parts";
    }
  }
}

TEST(PartClaims, PartCountsAreKeptInBounds) {
  PartClaims claims;
  start_part_claims(claims, 10, 0, 0, 0);
  EXPECT_EQ(claims.parts, 1);
  EXPECT_EQ(claims.min_take, 1);
  start_part_claims(claims, 1000, kMaxClaimParts + 10, 1, 0);
  EXPECT_EQ(claims.parts, kMaxClaimParts);
  // A part number outside the job claims as part 0.
  Piece p;
  ASSERT_TRUE(claim_part_piece(claims, kMaxClaimParts + 3, &p.first, &p.last, &p.run_end));
  EXPECT_EQ(p.first, 0);
}
