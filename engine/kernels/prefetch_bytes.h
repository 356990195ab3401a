// Cache requests for a span of memory: every line that holds a byte of
// [p, p + bytes), the lines of an unaligned first and last byte included.
// Hints only; nothing is read or written.
#pragma once

#include <cstddef>
#include <cstdint>

// Write: 1 when the lines are about to be written. Locality: 0 to 3, as
// for __builtin_prefetch (3: keep in every level).
template <int Write = 0, int Locality = 2>
inline void prefetch_bytes(const void* p, size_t bytes) {
  if (p == nullptr || bytes == 0) return;
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + (bytes - 1);
  for (uintptr_t at = first; at <= last; at += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(at), Write, Locality);
}
