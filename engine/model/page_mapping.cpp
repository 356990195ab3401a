/*
 * Gets zero-filled memory from the system in whole pages and keeps track of who must unmap it.
 * map_block and unmap_block deal in bare blocks; KvMapping adds single ownership, and the two
 * functions at the end fill one. The length kept is the byte count asked for, not the rounded one,
 * and freeing takes that same count.
 */
#include "engine/model/page_mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define VARNEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNEL_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VARNEL_ADDRESS_SANITIZER
#define VARNEL_ADDRESS_SANITIZER 0
#endif
#if VARNEL_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

KvMapping::KvMapping(KvMapping&& other) noexcept
    : address(other.address), length(other.length) {
  // Emptying the source leaves one owner, so its destructor unmaps nothing.
  other.address = nullptr;
  other.length = 0;
}

KvMapping& KvMapping::operator=(KvMapping&& other) noexcept {
  // Without this test a self-move would release the very block it should keep.
  if (this != &other) {
    release_mapping(*this);
    address = other.address;
    length = other.length;
    other.address = nullptr;
    other.length = 0;
  }
  return *this;
}

KvMapping::~KvMapping() { release_mapping(*this); }

void release_mapping(KvMapping& mapping) {
  unmap_block(mapping.address, mapping.length);
  mapping.address = nullptr;
  mapping.length = 0;
}

namespace {

uint64_t whole_pages(uint64_t bytes) {
  const long page_size = sysconf(_SC_PAGESIZE);
  const uint64_t page = page_size > 0 ? uint64_t(page_size) : 4096;
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* map_block(uint64_t bytes) {
  // The 8 MiB margin below SIZE_MAX keeps the page rounding and the added slack from overflowing.
  if (bytes == 0 || bytes > uint64_t(SIZE_MAX) - 4 * kLargePageBytes) return nullptr;
  const uint64_t length = whole_pages(bytes);
  // A long block is mapped with room to start on a large-page boundary;
  // what lies before and after that start is given back.
  const uint64_t slack = length >= kLargePageBytes ? kLargePageBytes : 0;
  void* p = mmap(nullptr, size_t(length + slack), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* start = static_cast<char*>(p);
  if (slack != 0) {
    // A mapping at 5 MiB gives a 1 MiB head, a start at 6 MiB and 1 MiB to trim behind the block;
    // an aligned one has no head and returns all 2 MiB behind it.
    const uintptr_t at = reinterpret_cast<uintptr_t>(start);
    char* aligned = start + ((kLargePageBytes - at % kLargePageBytes) % kLargePageBytes);
    const size_t head = size_t(aligned - start);
    if (head != 0) munmap(start, head);
    if (slack - head != 0) munmap(aligned + length, size_t(slack - head));
    start = aligned;
  }
#ifdef MADV_HUGEPAGE
  madvise(start, size_t(length), MADV_HUGEPAGE);
#endif
#if VARNEL_ADDRESS_SANITIZER
  // The heap's red zones are gone here: past the block's end is poisoned
  // instead, so a read past a model image still stops a sanitised build.
  ASAN_POISON_MEMORY_REGION(start + bytes, size_t(length - bytes));
#endif
  return start;
}

void unmap_block(void* block, uint64_t bytes) {
  if (block == nullptr || bytes == 0) return;
#if VARNEL_ADDRESS_SANITIZER
  // Poison marks addresses, not the mapping, so left in place it would stop valid use of whatever
  // is mapped here next.
  ASAN_UNPOISON_MEMORY_REGION(block, size_t(whole_pages(bytes)));
#endif
  munmap(block, size_t(bytes));
}

bool make_anonymous_mapping(KvMapping& mapping, uint64_t length) {
  // The old block goes first, so its contents are lost even when the new mapping fails.
  release_mapping(mapping);
  void* p = map_block(length);
  if (p == nullptr) return false;
  mapping.address = p;
  mapping.length = length;
  return true;
}

bool copy_model_image(ModelImage& image, const void* bytes, uint64_t length) {
  // The source must lie outside the image's current mapping, which is unmapped before the copy.
  if (bytes == nullptr || !make_anonymous_mapping(image.mapping, length)) {
    release_mapping(image.mapping);
    return false;
  }
  std::memcpy(image.mapping.address, bytes, size_t(length));
  return true;
}
