/*
 * Hands out the items of a pool job without a lock: each part's remaining range is one 64-bit word
 * that claims shrink by compare-and-exchange. Setup must finish before the parts start, because
 * its relaxed stores order nothing themselves and count on the pool's hand-off.
 */
#include "engine/kernels/part_claims.h"

#include "engine/kernels/thread_pool.h"

namespace {

uint64_t pack(uint32_t front, uint32_t back) { return (uint64_t{front} << 32) | back; }

// With limits 4 and 32, 200 items left give a piece of 32, 100 give 25, 10 give 4 and 3 give 3.
int32_t piece_of(int32_t left, const PartClaims& claims) {
  int32_t take = left / 4;
  if (take > claims.max_take) take = claims.max_take;
  if (take < claims.min_take) take = claims.min_take;
  return take < left ? take : left;
}

}  // namespace

void start_part_claims(PartClaims& claims, int32_t count, int32_t parts, int32_t min_take, int32_t max_take) {
  if (count < 0) count = 0;
  if (parts < 1) parts = 1;
  if (parts > kMaxClaimParts) parts = kMaxClaimParts;
  claims.parts = parts;
  claims.min_take = min_take < 1 ? 1 : min_take;
  claims.max_take = max_take < 1 ? 0x7FFFFFFF : max_take;
  for (int32_t p = 0; p < parts; ++p)
    claims.ranges[p].bounds.store(pack(static_cast<uint32_t>(pool_part_begin(count, p, parts)),
                                       static_cast<uint32_t>(pool_part_begin(count, p + 1, parts))),
                                  std::memory_order_relaxed);
}

bool claim_part_piece(PartClaims& claims, int32_t part, int32_t* first, int32_t* last, int32_t* run_end) {
  if (part < 0 || part >= claims.parts) part = 0;
  for (int32_t k = 0; k < claims.parts; ++k) {
    std::atomic<uint64_t>& bounds = claims.ranges[(part + k) % claims.parts].bounds;
    uint64_t v = bounds.load(std::memory_order_relaxed);
    for (;;) {
      const int32_t front = static_cast<int32_t>(v >> 32), back = static_cast<int32_t>(v & 0xFFFFFFFFu);
      if (front >= back) break;
      const int32_t take = piece_of(back - front, claims);
      const bool own = k == 0;
      const uint64_t next = own ? pack(static_cast<uint32_t>(front + take), static_cast<uint32_t>(back))
                                : pack(static_cast<uint32_t>(front), static_cast<uint32_t>(back - take));
      // Both ends change in one exchange, so owner and taker cannot get the same item. A failed
      // exchange reloads v, and the piece is worked out again from the new bounds.
      if (bounds.compare_exchange_weak(v, next, std::memory_order_relaxed)) {
        *first = own ? front : back - take;
        *last = own ? front + take : back;
        *run_end = own ? back : *last;
        return true;
      }
    }
  }
  return false;
}
