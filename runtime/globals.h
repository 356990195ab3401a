// The one process-wide record beside the engine: the processor-capability
// flag, the settings only the command-line program writes, the engine
// pointer, the last error text and the tool-embedding cache. Plain data with
// static storage: it exists before any exported function runs and the cache
// outlives engine reloads. No lock: the exported functions must not overlap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct EngineContext;

// Tool embeddings of the last tool set seen by this process (the key covers
// the tool texts and the settings they were computed under).
struct ToolEmbeddingCache {
  std::vector<std::vector<float>> rows;  // one L2-normalised row per tool, declared order
  uint64_t tool_set_key = 0;
  std::string file_path;                 // cache file last read or written; empty if none
  uint64_t embedding_dim = 0;
};

struct RuntimeGlobals {
  uint8_t cpu_feature_flag = 0;      // int8 dot-product instructions usable; set once at start-up
  uint8_t tool_result_expected = 0;  // the last decoded turn returned calls
  uint8_t fail_input_overflow = 0;   // --fail-input-overflow
  uint8_t forced = 0;                // --forced
  int32_t thread_count = 0;          // --threads; 0 = hardware default
  int32_t layer_depth = 0;           // --depth; 0 = all layers
  EngineContext* engine = nullptr;   // the one engine (owned; never destroyed at exit)
  std::string last_error;
  ToolEmbeddingCache tool_embedding_cache;
};

// The process-wide instance. Constant-initialised (under clang, initialised
// before every other static initialiser), so it is usable from any other
// static initialiser; the string and the cache are destroyed at exit,
// the engine is deliberately left alone then.
extern RuntimeGlobals g_runtime;

// Stores an exported function's error text. Never throws: texts up to 255
// bytes fit the room reserved at start-up, a longer one that cannot be
// stored is cut to that room.
void set_last_error(const char* text) noexcept;
void set_last_error(const std::string& text) noexcept;

// The process's peak resident size in MiB (getrusage of the own process),
// 0 when the query fails.
double peak_resident_mib();

// Hands freed heap memory back to the operating system; it changes no
// result, only the process's footprint.
void release_free_heap_memory();
