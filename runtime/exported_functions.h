// The exported C functions built so far, with C linkage and plain C types.
// No exception leaves them: every failure is -1 with the last error text
// set in the process-wide state.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Builds the engine from a model image (copied; the caller keeps its
// buffer). 0, or -1 with "invalid .zelk model" (null or at most 11 bytes:
// the previous engine stays) or "failed to load .zelk model" (no engine
// afterwards).
int32_t varnel_load(const void* bytes, uint64_t length);

// Sets a session up on the loaded engine from the system facts, the tools
// JSON and an optional embedding cache file path (null counts as empty).
// Returns the static prefix's token count, or -1 with the error text set.
int32_t varnel_init(const char* system, const char* tools_json, const char* tool_index_path);

#ifdef __cplusplus
}
#endif
