// Memory of the engine's own straight from the system: anonymous private
// mappings (the key/value cache, the model image), advised to large pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// An anonymous private mapping, owned: unmapped when released, replaced or
// destroyed. Move-only, so the side passes can park the session's mapping.
struct KvMapping {
  void* address = nullptr;
  uint64_t length = 0;

  KvMapping() = default;
  KvMapping(const KvMapping&) = delete;
  KvMapping& operator=(const KvMapping&) = delete;
  KvMapping(KvMapping&& other) noexcept;
  KvMapping& operator=(KvMapping&& other) noexcept;
  ~KvMapping();
};

// Unmaps when the address is set and zeroes both fields.
void release_mapping(KvMapping& mapping);

// Mappings of at least this many bytes start on a boundary of it, so that
// large pages can cover them from their first byte.
inline constexpr uint64_t kLargePageBytes = uint64_t{2} << 20;

// Replaces `mapping` by a fresh zero-filled read/write mapping of `length`
// bytes. False when the system refuses it (the mapping is then empty).
//
// What lives in these mappings is read in ways that touch thousands of
// pages a decode step (the weights and the layers' floats streamed whole,
// the cache a row per head dimension), so they are advised to large pages
// where the system grants them: far fewer address translations miss.
// Advice only; nothing else changes.
bool make_anonymous_mapping(KvMapping& mapping, uint64_t length);

// A zero-filled block of `bytes` bytes in a mapping of its own, made as
// make_anonymous_mapping makes one; null when the system refuses it.
// Freed by unmap_block with the same size.
void* map_block(uint64_t bytes);
void unmap_block(void* block, uint64_t bytes);

// A standard allocator over map_block, for the engine's buffers that a
// decode step reads whole (the layers' converted floats). Each allocation
// takes at least a page.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* p = map_block(uint64_t(n) * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { unmap_block(p, uint64_t(n) * sizeof(T)); }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const MappedAllocator<U>&) const { return false; }
};

// A copy of a model image in a mapping of its own; every tensor view of an
// engine loaded from it points into it. Page-aligned, so far beyond the 4
// bytes the fp16 and fp32 tensors are read with.
struct ModelImage {
  KvMapping mapping;

  const uint8_t* data() const { return static_cast<const uint8_t*>(mapping.address); }
  uint64_t size() const { return mapping.length; }  // bytes of the image
};

// Replaces `image` by a copy of `length` bytes. False when the memory
// cannot be had or length is 0 (the image is then empty).
bool copy_model_image(ModelImage& image, const void* bytes, uint64_t length);
