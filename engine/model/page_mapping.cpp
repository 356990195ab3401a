#include "engine/model/page_mapping.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

KvMapping::KvMapping(KvMapping&& other) noexcept
    : address(other.address), length(other.length) {
  other.address = nullptr;
  other.length = 0;
}

KvMapping& KvMapping::operator=(KvMapping&& other) noexcept {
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
  if (mapping.address != nullptr) munmap(mapping.address, size_t(mapping.length));
  mapping.address = nullptr;
  mapping.length = 0;
}

bool make_anonymous_mapping(KvMapping& mapping, uint64_t length) {
  release_mapping(mapping);
  if (length == 0 || length > uint64_t(SIZE_MAX)) return false;
  void* p = mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  madvise(p, size_t(length), MADV_HUGEPAGE);
#endif
  mapping.address = p;
  mapping.length = length;
  return true;
}

bool copy_model_image(ModelImage& image, const void* bytes, uint64_t length) {
  image.size = 0;
  if (bytes == nullptr || !make_anonymous_mapping(image.mapping, length)) {
    release_mapping(image.mapping);
    return false;
  }
  std::memcpy(image.mapping.address, bytes, size_t(length));
  image.size = length;
  return true;
}
