// The in-memory inverted index of a segment being built: the term table
// (term key -> the term's recorder, both in the table's own arena) and the
// arena of the recorders' byte lists.
#pragma once

#include <cstddef>

#include "fulmex/stacker/arena_hashmap.h"
#include "fulmex/stacker/memory_arena.h"

namespace fulmex::postings {

struct IndexingContext {
  // `table_size`: initial slots of the term table (rounded down to a power
  // of two; must be > 0).
  explicit IndexingContext(size_t table_size)
      : term_table(stacker::ArenaHashMap::with_capacity(table_size)) {}

  stacker::ArenaHashMap term_table;
  stacker::MemoryArena postings_arena;

  // Bytes held by the table, its arena and the byte-list arena.
  size_t mem_usage() const { return term_table.mem_usage() + postings_arena.mem_usage(); }
};

// Numbers the tokens of one text field (or JSON path) across the values of
// one document.
struct PositionState {
  uint32_t token_count = 0;
  uint32_t position_base = 0;
};

}  // namespace fulmex::postings
