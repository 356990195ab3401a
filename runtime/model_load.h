// Loading a model image into the one engine (varnel_load), and the table of
// piece texts built with it.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/varnel.h"
#include "schema/piece_table.h"

struct Vocabulary;

// The piece text of every id below `count`, as the decoder's candidate test
// reads them, with `first_byte_ids`: 256 lists, one per byte value, of the
// ids whose piece text is non-empty and begins with that byte, ascending.
PieceTable build_vocabulary_piece_table(const Vocabulary& vocab, uint32_t count);
