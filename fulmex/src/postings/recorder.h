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

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "fulmex/stacker/expull.h"
#include "fulmex/stacker/memory_arena.h"

namespace fulmex::postings {

// Positions are stored plus one in a u32, so this one would read as the
// end-of-document marker.
inline constexpr uint32_t kUnstorablePosition = 0xFFFFFFFFu;

namespace detail {
// Fields of a recorder stored unaligned in the term table, read and written
// in place (see `SharedArenaHashMap::create_or_update_hashed`).
inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof(v)); }
}  // namespace detail

// Each recorder's `record_at(bytes, ...)` is `record` for a known term, on
// the recorder's stored bytes: the same bytes result, field by field.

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
  static void record_at(std::uint8_t* v, std::uint32_t doc, std::uint32_t position, stacker::MemoryArena& arena);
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
  static void record_at(std::uint8_t* v, std::uint32_t doc, std::uint32_t position, stacker::MemoryArena& arena);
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
  static void record_at(std::uint8_t* v, std::uint32_t doc, std::uint32_t position, stacker::MemoryArena& arena);
};

// Defined after the structs, as offsetof needs them complete.
inline void DocRecorder::record_at(std::uint8_t* v, std::uint32_t doc, std::uint32_t position,
                                   stacker::MemoryArena& arena) {
  (void)position;
  constexpr std::size_t kDoc = offsetof(DocRecorder, current_doc);
  const std::uint32_t current = detail::load_u32(v + kDoc);
  if (doc != current) {
    stacker::append_u32_vint_at(v + offsetof(DocRecorder, list), doc - current, arena);
    detail::store_u32(v + kDoc, doc);
  }
}

inline void TfRecorder::record_at(std::uint8_t* v, std::uint32_t doc, std::uint32_t position,
                                  stacker::MemoryArena& arena) {
  (void)position;
  constexpr std::size_t kDoc = offsetof(TfRecorder, current_doc);
  constexpr std::size_t kTf = offsetof(TfRecorder, current_tf);
  constexpr std::size_t kNumDocs = offsetof(TfRecorder, num_docs);
  constexpr std::size_t kList = offsetof(TfRecorder, list);
  const std::uint32_t current = detail::load_u32(v + kDoc);
  std::uint32_t tf = detail::load_u32(v + kTf);
  if (doc != current) {
    stacker::append_u32_vint_at(v + kList, tf, arena);
    stacker::append_u32_vint_at(v + kList, doc - current, arena);
    detail::store_u32(v + kDoc, doc);
    detail::store_u32(v + kNumDocs, detail::load_u32(v + kNumDocs) + 1);
    tf = 0;
  }
  detail::store_u32(v + kTf, tf + 1);
}

inline void TfAndPositionRecorder::record_at(std::uint8_t* v, std::uint32_t doc, std::uint32_t position,
                                             stacker::MemoryArena& arena) {
  constexpr std::size_t kDoc = offsetof(TfAndPositionRecorder, current_doc);
  constexpr std::size_t kNumDocs = offsetof(TfAndPositionRecorder, num_docs);
  constexpr std::size_t kList = offsetof(TfAndPositionRecorder, list);
  const std::uint32_t current = detail::load_u32(v + kDoc);
  if (doc != current) {
    stacker::append_u32_vint_at(v + kList, 0, arena);
    stacker::append_u32_vint_at(v + kList, doc - current, arena);
    detail::store_u32(v + kDoc, doc);
    detail::store_u32(v + kNumDocs, detail::load_u32(v + kNumDocs) + 1);
  }
  stacker::append_u32_vint_at(v + kList, position + 1, arena);
}

}  // namespace fulmex::postings
