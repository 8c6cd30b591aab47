// The per-term recorders of the in-memory postings: a fixed-size value in
// the term table holding the term's byte list (in the postings arena) and
// its running state. Byte lists hold engine VInts:
//   DocRecorder:            per document, the doc delta.
//   TfRecorder:             per document, the doc delta then its frequency;
//                           the last document's frequency stays in the
//                           recorder.
//   TfAndPositionRecorder:  per document, the doc delta, then position + 1
//                           per occurrence, then the end marker 0 (0x80);
//                           the last document's marker is not written.
#pragma once

#include <cstdint>
#include <optional>

#include "fulmex/stacker/expull.h"
#include "fulmex/stacker/memory_arena.h"

namespace fulmex::postings {

// Positions are stored plus one in a u32, so this one would read as the
// end-of-document marker.
inline constexpr uint32_t kUnstorablePosition = 0xFFFFFFFFu;

struct DocRecorder {
  static constexpr bool kHasFreqs = false;
  static constexpr bool kHasPositions = false;

  stacker::ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;

  uint32_t doc_count() const { return 0; }

  // The recorder after one occurrence of the term in `doc` (documents
  // arrive in increasing order; a document's occurrences together).
  static DocRecorder record(std::optional<DocRecorder> old, uint32_t doc, uint32_t position,
                            stacker::MemoryArena& arena) {
    (void)position;
    DocRecorder r = old.value_or(DocRecorder{});
    stacker::ExpUnrolledLinkedListWriter w(r.list, arena);
    if (!old) {
      w.write_u32_vint(doc);
      r.current_doc = doc;
    } else if (doc != r.current_doc) {
      w.write_u32_vint(doc - r.current_doc);
      r.current_doc = doc;
    }
    return r;
  }
};

struct TfRecorder {
  static constexpr bool kHasFreqs = true;
  static constexpr bool kHasPositions = false;

  stacker::ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;
  uint32_t current_tf = 0;
  uint32_t num_docs = 0;

  uint32_t doc_count() const { return num_docs; }

  static TfRecorder record(std::optional<TfRecorder> old, uint32_t doc, uint32_t position,
                           stacker::MemoryArena& arena) {
    (void)position;
    TfRecorder r = old.value_or(TfRecorder{});
    stacker::ExpUnrolledLinkedListWriter w(r.list, arena);
    if (!old) {
      w.write_u32_vint(doc);
      r.current_doc = doc;
      r.current_tf = 1;
      r.num_docs = 1;
      return r;
    }
    if (doc != r.current_doc) {
      w.write_u32_vint(r.current_tf);
      w.write_u32_vint(doc - r.current_doc);
      r.current_doc = doc;
      r.num_docs += 1;
      r.current_tf = 0;
    }
    r.current_tf += 1;
    return r;
  }
};

struct TfAndPositionRecorder {
  static constexpr bool kHasFreqs = true;
  static constexpr bool kHasPositions = true;

  stacker::ExpUnrolledLinkedList list;
  uint32_t current_doc = 0;
  uint32_t num_docs = 0;

  uint32_t doc_count() const { return num_docs; }

  // Precondition: position != kUnstorablePosition (the writer refuses it).
  static TfAndPositionRecorder record(std::optional<TfAndPositionRecorder> old, uint32_t doc,
                                      uint32_t position, stacker::MemoryArena& arena) {
    TfAndPositionRecorder r = old.value_or(TfAndPositionRecorder{});
    stacker::ExpUnrolledLinkedListWriter w(r.list, arena);
    if (!old) {
      w.write_u32_vint(doc);
      r.current_doc = doc;
      r.num_docs = 1;
    } else if (doc != r.current_doc) {
      w.write_u32_vint(0);
      w.write_u32_vint(doc - r.current_doc);
      r.current_doc = doc;
      r.num_docs += 1;
    }
    w.write_u32_vint(position + 1);
    return r;
  }
};

}  // namespace fulmex::postings
