// Loading a model image into the one engine (varnel_load), and the index
// of token ids by the first byte of their piece text built with it.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/exported_functions.h"

struct Vocabulary;

// 256 lists, one per byte value: the ids below `count` whose piece text is
// non-empty and begins with that byte, ascending.
std::vector<std::vector<int32_t>> build_first_byte_ids(const Vocabulary& vocab, uint32_t count);
