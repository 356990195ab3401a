// Tool retrieval: each declared tool's canonical text is embedded through
// the encoder head (a side pass that leaves the session's cache alone),
// kept in the process-wide cache under a key of the texts and the ring
// length that caps the ids embedded, and in the cache file that keeps a
// tool set's embeddings between runs; and tools are ordered by score.
//
// Cache file, little-endian, no padding: the tag "KLEZ", version 2, the
// floats per row, the row count (each a 32-bit unsigned), the 64-bit key,
// then the rows of 32-bit floats in declared tool order. A file is used only
// when all of that matches and every float is finite. It is written to a
// temporary file beside the path and renamed into place, and only over a
// missing file or one that starts with the tag, so a mistyped path never
// destroys a file of some other kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/globals.h"

struct EngineContext;

// The canonical compact text of each tool of a normalised tools array, in
// order; false when the text is not such an array.
bool split_tool_texts(const std::string& normalized_tools, std::vector<std::string>& texts);

// The key of a tool set: FNV-1a steps (prime 0x100000001b3, start 0) over
// the 8 bytes of the ring length, most significant first, then each text's
// bytes followed by 0xFF.
uint64_t tool_set_key(const std::vector<std::string>& texts, int64_t global_ring);

// Fills the cache for `texts`: kept as it is when key, width and row count
// match; else read from `path` when the file there matches; else embedded.
// The rows are then written to `path` unless it is empty or the file the
// rows were last read from or written to. False when an embedding pass
// could not run (the cache is then left empty).
bool build_tool_embedding_index(ToolEmbeddingCache& cache, const std::vector<std::string>& texts,
                                const std::string& path, uint64_t dim, EngineContext& engine);

// Fills `rows` from the file; false (rows emptied) for a missing, short,
// foreign or non-finite file.
bool read_tool_index_cache(ToolEmbeddingCache& cache, const std::string& path, uint64_t count,
                           uint64_t dim, uint64_t key);

// Writes the rows to `path` (see above); the outcome is not reported.
void write_tool_index_cache(const ToolEmbeddingCache& cache, const std::string& path, uint64_t dim,
                            uint64_t key);

// The embedding of a text from at most `cap` ids: the begin id, then the
// text's ids (ordinary text, dummy prefix on).
std::vector<float> embed_text(EngineContext& engine, const std::string& text, int32_t cap);

// The encoder head's output for an id sequence fed in a side pass,
// L2-normalised; empty for no ids, no encoder head or a pass that could not
// run.
std::vector<float> embed_tokens(EngineContext& engine, const std::vector<int32_t>& ids);

// The first min(length, dim) values, each divided by the square root of
// their sum of squares plus 1e-12.
std::vector<float> normalized_embedding(const std::vector<float>& values, uint64_t dim);

// The tools of a user turn with retrieval, ascending: every tool when there
// are five or fewer; otherwise the five whose rows score highest (the dot
// product with the input's embedding over their common length, ties to the
// lower index).
std::vector<int32_t> choose_turn_tools(EngineContext& engine, const std::string& input,
                                       const std::vector<std::vector<float>>& rows);

// Orders tool indices by score, highest first, equal scores by lower index
// (a NaN score counts as the lowest).
void sort_tools_by_score(std::vector<int32_t>& indices, const std::vector<float>& scores);
