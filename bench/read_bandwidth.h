// The read bandwidth the benchmarks relate their figures to: every thread of
// a pool streams its own share of a buffer far larger than the last-level
// cache with the widest vector loads the processor offers (AVX-512, AVX2, or
// SSE2 on any x86-64; plain words elsewhere), four independent sums per
// thread. A plain scalar sum understates what the memory can deliver, and a
// kernel's share of it then looks better than it is.
//
// The wider forms carry their instruction set as a function attribute (every
// copy of them is built for it) and run only after the processor was asked.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/kernels/cpu_features.h"
#include "engine/kernels/thread_pool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bench_read {

// Bytes of the streamed buffer: 16 times a 32 MiB last-level cache.
inline constexpr size_t kBufferBytes = size_t{512} << 20;

#if defined(__x86_64__)
__attribute__((target("avx512f"))) inline uint64_t sum_avx512(const uint8_t* p, size_t bytes) {
  __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
  for (size_t i = 0; i + 256 <= bytes; i += 256) {
    a = _mm512_add_epi64(a, _mm512_load_si512(p + i));
    b = _mm512_add_epi64(b, _mm512_load_si512(p + i + 64));
    c = _mm512_add_epi64(c, _mm512_load_si512(p + i + 128));
    d = _mm512_add_epi64(d, _mm512_load_si512(p + i + 192));
  }
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(c, d)));
  uint64_t s = 0;
  for (uint64_t v : lanes) s += v;
  return s;
}

__attribute__((target("avx2"))) inline uint64_t sum_avx2(const uint8_t* p, size_t bytes) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (size_t i = 0; i + 128 <= bytes; i += 128) {
    a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d)));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

inline uint64_t sum_sse2(const uint8_t* p, size_t bytes) {
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  for (size_t i = 0; i + 64 <= bytes; i += 64) {
    a = _mm_add_epi64(a, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i)));
    b = _mm_add_epi64(b, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
    c = _mm_add_epi64(c, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 32)));
    d = _mm_add_epi64(d, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 48)));
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d)));
  return lanes[0] + lanes[1];
}
#endif

inline uint64_t sum_words(const uint8_t* p, size_t bytes) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  for (size_t i = 0; i + 32 <= bytes; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    a += w[0];
    b += w[1];
    c += w[2];
    d += w[3];
  }
  return a + b + c + d;
}

// Sum of `bytes` bytes at p (64-byte aligned, bytes a multiple of 256) by the
// widest loads available.
inline uint64_t stream_sum(const uint8_t* p, size_t bytes) {
#if defined(__x86_64__)
  if (cpu_detect_int8_dot()) return sum_avx512(p, bytes);  // the flag implies AVX-512 F
  if (cpu_detect_vector()) return sum_avx2(p, bytes);
  return sum_sse2(p, bytes);
#else
  return sum_words(p, bytes);
#endif
}

// Name of the loads stream_sum uses, for the benchmark's label.
inline const char* load_width_name() {
#if defined(__x86_64__)
  if (cpu_detect_int8_dot()) return "avx512 loads";
  if (cpu_detect_vector()) return "avx2 loads";
  return "sse2 loads";
#else
  return "word loads";
#endif
}

// Bytes per second read by all `pool` threads at once, each streaming a
// contiguous 1/threads of the buffer (best of `repeats` passes).
inline double measure(ThreadPool* pool, int repeats = 5) {
  static std::unique_ptr<uint8_t, decltype(&std::free)> buffer(
      static_cast<uint8_t*>(std::aligned_alloc(64, kBufferBytes)), &std::free);
  static bool filled = false;
  if (!filled) {
    for (size_t i = 0; i < kBufferBytes; i += 4096) std::memset(buffer.get() + i, int(i >> 12) & 0xff, 4096);
    filled = true;
  }
  const int32_t parts = pool ? pool->thread_count : 1;
  std::vector<uint64_t> sinks(size_t(parts) * 8);
  double best = 0;
  for (int rep = 0; rep < repeats; ++rep) {
    auto body = [&](int32_t begin, int32_t end) {
      for (int32_t part = begin; part < end; ++part) {
        const size_t from = kBufferBytes / 256 * part / parts * 256;
        const size_t to = kBufferBytes / 256 * (part + 1) / parts * 256;
        sinks[size_t(part) * 8] = stream_sum(buffer.get() + from, to - from);
      }
    };
    const auto t0 = std::chrono::steady_clock::now();
    parallel_for(pool, parts, body);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, double(kBufferBytes) / s);
  }
  benchmark::DoNotOptimize(sinks.data());
  return best;
}

}  // namespace bench_read
