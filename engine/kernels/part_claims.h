// Work items of a pool job shared out as ranges owned by its parts.
//
// Part p owns the p-th of `parts` contiguous ranges of the items
// (pool_part_begin's cut) and takes its own range from the front, a piece
// at a time. A part whose range is done takes pieces from the back of the
// other ranges, so a thread that starts late (woken late, or taken off its
// processor) does less and the others more, while a part that keeps up
// runs through the same items at every call of the job.
//
// That sameness is the point: a thread can ask ahead for the data of its
// own range (the forward pass does, for the products and the attention of
// the next layer) and find it in its own caches. Some machines give a core
// another core's cached lines no faster than memory (the virtual cores this
// was measured on), so data fetched by one thread for whichever thread
// happens to take it helps little there. And a long run of items in one
// place lets a kernel's own request stream run ahead to the run's end,
// without restarting at every piece.
#pragma once

#include <atomic>
#include <cstdint>

// The most parts a job shares out this way; a pool of more threads lets
// the others sit the job out.
inline constexpr int32_t kMaxClaimParts = 64;

// One part's range, front in the high half and back in the low half,
// alone on its line.
struct alignas(64) ClaimRange {
  std::atomic<uint64_t> bounds{0};
};

struct PartClaims {
  ClaimRange ranges[kMaxClaimParts];
  int32_t parts = 0;
  int32_t min_take = 1;  // the smallest piece (the last one may be smaller)
  int32_t max_take = 1;  // the largest
};

// Shares items [0, count) out to `parts` parts (lowered to 1 ..
// kMaxClaimParts); pieces are a quarter of what is left of the range they
// come from, at least min_take and at most max_take items (0: no most).
void start_part_claims(PartClaims& claims, int32_t count, int32_t parts, int32_t min_take, int32_t max_take);

// The next piece [*first, *last) for part `part`: from the front of its own
// range while any is left, then from the back of the others', nearest
// first. *run_end is where the run that the piece starts ends for all the
// part can tell: the back of its own range for a piece of its own, the
// piece's end for one taken from another. False when nothing is left.
bool claim_part_piece(PartClaims& claims, int32_t part, int32_t* first, int32_t* last, int32_t* run_end);
