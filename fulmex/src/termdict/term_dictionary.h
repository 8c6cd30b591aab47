// A field's term dictionary: a transducer from term bytes to term ordinals
// and the term-info store, in one section of the segment's term file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "fulmex/common/io_error.h"
#include "fulmex/common/write.h"
#include "fulmex/fulmex-fst/raw/builder.h"
#include "fulmex/fulmex-fst/raw/fst.h"
#include "fulmex/fulmex-fst/raw/stream.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/termdict/term_info.h"
#include "fulmex/src/termdict/term_info_store.h"

namespace fulmex::termdict {

class TermStreamer;
class TermStreamerBuilder;

inline constexpr uint32_t TERM_INFO_STORE_VERSION = 1;

// The dictionary kinds a section may declare in its last word; only Fst is
// written and read by this system.
enum class DictionaryType : uint32_t { kFst = 1, kSSTable = 2 };

// Immutable after opening and cheap to copy (bytes are shared); read by any
// number of threads at once.
class TermDictionary {
 public:
  // Opens one field's section. Errors (all I/O errors): an unsupported
  // dictionary type or store version, a corrupt transducer ("Fst data is
  // corrupted: ..."), a store that contradicts itself, a short section
  // ("failed to fill whole buffer"), or the file's own read error.
  static common::IoResult<TermDictionary> open(const ownedbytes::FileSlice& section);
  // A dictionary without terms, for fields that have no index.
  static TermDictionary empty();

  uint64_t num_terms() const { return store_.num_terms(); }
  // The info of `term`, or nothing when the field lacks it (or the
  // transducer gives an ordinal outside the store: a corrupt section).
  std::optional<TermInfo> get(std::span<const uint8_t> term) const;
  // The ordinal of `term`, or nothing.
  std::optional<TermOrdinal> term_ord(std::span<const uint8_t> term) const;
  // The info of `ord`; nothing when ord >= num_terms().
  std::optional<TermInfo> term_info_from_ord(TermOrdinal ord) const;
  // All terms in increasing order.
  TermStreamer stream() const;
  // A stream over a range of terms.
  TermStreamerBuilder range() const;

  const fst::raw::Fst& fst() const { return fst_; }

 private:
  TermDictionary(fst::raw::Fst fst, TermInfoStore store) : fst_(std::move(fst)), store_(std::move(store)) {}
  // Steps 2 onwards of opening: the section without its type word.
  static common::IoResult<TermDictionary> open_untyped(const ownedbytes::FileSlice& section);
  friend class TermDictionaryBuilder;

  fst::raw::Fst fst_;
  TermInfoStore store_;
};

// Writes one field's section term by term; nothing is readable before
// finish(). Borrows the writer, which must outlive the builder. Calls per
// term: insert_key, then insert_value with that term's info.
class TermDictionaryBuilder {
 public:
  // Starts the transducer (its header is written at once).
  static common::IoResult<TermDictionaryBuilder> create(common::Write& writer);

  TermDictionaryBuilder(TermDictionaryBuilder&&) = default;
  TermDictionaryBuilder(const TermDictionaryBuilder&) = delete;
  TermDictionaryBuilder& operator=(const TermDictionaryBuilder&) = delete;

  // Adds the next term with the next ordinal. A term not above the previous
  // one fails with kOther carrying the transducer's DuplicateKey or
  // OutOfOrder message; writer errors pass through.
  common::IoResult<void> insert_key(std::span<const uint8_t> term);
  // The info of the term just inserted.
  common::IoResult<void> insert_value(const TermInfo& info) { return store_.write_term_info(info); }
  // Writes the rest of the section; the builder must not be used after.
  common::IoResult<void> finish();

 private:
  TermDictionaryBuilder(common::Write& writer, fst::raw::Builder fst)
      : writer_(&writer), fst_(std::move(fst)) {}
  // The section without the dictionary-type word.
  common::IoResult<void> finish_untyped();
  friend class TermDictionary;

  common::Write* writer_;
  fst::raw::Builder fst_;
  TermInfoStoreWriter store_;
  TermOrdinal next_ord_ = 0;
};

// Converts a transducer error into the I/O error the term layer reports:
// its I/O error unchanged, a transducer error as kOther with its message.
common::IoError to_io_error(const fst::raw::FstError& e);

}  // namespace fulmex::termdict
