/* varnel: on-device function calling.
 *
 * A host loads a model image, sets up a session from its system facts and
 * the tools it offers (a JSON array of tool schemas), and then passes the
 * person's requests one turn at a time; each turn answers with one result
 * JSON. Calls go in the order load, init, then any number of completes and
 * resets; a new load needs a new init. The functions take no lock: calls
 * must not overlap. No exception leaves them.
 *
 * Callable from C and C++. */
#ifndef VARNEL_H
#define VARNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the engine from a model image (copied; the caller keeps its
 * buffer). 0, or -1: "invalid .zelk model" for a null buffer or one of 11
 * bytes or fewer (the previous engine and its session stay), "failed to
 * load .zelk model" for an image that does not load (no engine afterwards). */
int32_t varnel_load(const void* bytes, uint64_t length);

/* Sets a session up on the loaded engine from the system facts (a JSON
 * object of known keys, or plain text), the tools JSON and an optional
 * embedding cache file path; null arguments count as empty. Returns the
 * static prompt prefix's token count, or -1 (the session it found stays as
 * it was). */
int32_t varnel_init(const char* system, const char* tools_json, const char* tool_index_path);

/* Runs one turn on `input` (null counts as empty) and writes its result
 * JSON into `out`, cut to `out_length` bytes (at most 2^31 - 1 are used)
 * and ended with a NUL; nothing is written for a null `out` or a length of
 * 0. `max_tokens` is clamped to 0 .. the model's context length. Returns the
 * decoded-token count (0 when no tools are declared), or -1: before any
 * init, for a turn refused because it does not fit the context, and when
 * memory runs out (the conversation then starts again); the result JSON
 * says which. After a turn that returned calls, an input that is exactly
 * one JSON value is read as a call's result. */
int32_t varnel_complete(const char* input, int32_t max_tokens, char* out, uint64_t out_length);

/* Starts a new conversation after the static prompt prefix; the session's
 * tools and facts stay. Does nothing without an engine. */
void varnel_reset(void);

#ifdef __cplusplus
}
#endif

#endif
