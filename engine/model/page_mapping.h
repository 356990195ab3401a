// Memory of the engine's own straight from the system: anonymous private
// mappings (the key/value cache, the model image), advised to large pages.
#pragma once

#include <cstdint>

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
// Replaces `mapping` by a fresh zero-filled read/write mapping of `length`
// bytes. False when the system refuses it (the mapping is then empty).
//
// Both users read it in ways that touch thousands of pages a decode step
// (the weights streamed whole, the cache a row per head dimension), so the
// mapping is advised to large pages where the system grants them: far
// fewer address translations miss. Advice only; nothing else changes.
bool make_anonymous_mapping(KvMapping& mapping, uint64_t length);

// A copy of a model image in a mapping of its own; every tensor view of an
// engine loaded from it points into it. Page-aligned, so far beyond the 4
// bytes the fp16 and fp32 tensors are read with.
struct ModelImage {
  KvMapping mapping;
  uint64_t size = 0;  // bytes of the image (the mapping may be longer)

  const uint8_t* data() const { return static_cast<const uint8_t*>(mapping.address); }
};

// Replaces `image` by a copy of `length` bytes. False when the memory
// cannot be had or length is 0 (the image is then empty).
bool copy_model_image(ModelImage& image, const void* bytes, uint64_t length);
