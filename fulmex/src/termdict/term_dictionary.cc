/*
 * Maps terms to ordinals through an FST and ordinals to term infos through a store written right
 * behind it. The section ends in a footer with the store's length and a version, and in its typed
 * form a type tag after that, so opening works from the end backwards. A lookup goes from term to
 * ordinal to info. The builder numbers terms from 0 as they are inserted, so the infos must sit in
 * the store in the same order.
 */
#include "fulmex/src/termdict/term_dictionary.h"

#include <fmt/format.h>

#include <mutex>

#include "fulmex/common/panic.h"
#include "fulmex/src/termdict/term_streamer.h"

namespace fulmex::termdict {
namespace {

using common::IoError;

// Needs at least `width` bytes in `b` and a width of at most 8. The bytes 2, 1, 0, 0 give 258.
uint64_t get_le(std::span<const uint8_t> b, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

// Writes the low `width` bytes of `v`, the form get_le reads back; higher bytes are dropped.
void put_le(std::vector<uint8_t>& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

IoError eof() { return IoError(IoError::Kind::kUnexpectedEof, "failed to fill whole buffer"); }

// The last `n` bytes of `slice`, read whole.
common::IoResult<ownedbytes::OwnedBytes> read_tail(const ownedbytes::FileSlice& slice, uint64_t n) {
  // Checked before the subtraction below, which is unsigned and would wrap on a short slice.
  if (slice.len() < n) return eof();
  return slice.read_bytes_slice({slice.len() - n, slice.len()});
}

}  // namespace

// An I/O error passes through with its own kind; an error of the FST itself becomes kOther with
// its text.
IoError to_io_error(const fst::raw::FstError& e) {
  if (!e.is_fst()) return e.io();
  return IoError(IoError::Kind::kOther, e.to_string());
}

common::IoResult<TermDictionary> TermDictionary::open(const ownedbytes::FileSlice& section) {
  VORN_ASSIGN_OR_RETURN(auto type_bytes, read_tail(section, 4));
  const auto type = static_cast<uint32_t>(get_le(type_bytes.as_span(), 4));
  // A known type gets its own message, so that it can be told from an unknown tag.
  if (type == static_cast<uint32_t>(DictionaryType::kSSTable)) {
    return IoError(IoError::Kind::kOther,
                   "Unsupported dictionary type, compiled fulmex with Fst, but got SSTable");
  }
  if (type != static_cast<uint32_t>(DictionaryType::kFst)) {
    return IoError(IoError::Kind::kOther, fmt::format("Unsupported dictionary type, found {}", type));
  }
  // Without the tag, the 12-byte footer is at the end, where open_untyped looks for it.
  return open_untyped(section.slice_to(section.len() - 4));
}

// Splits the section into FST, store and footer. With 100 bytes and a store length of 30, the body
// is 88 bytes: the FST takes 0 to 58 and the store 58 to 88.
common::IoResult<TermDictionary> TermDictionary::open_untyped(const ownedbytes::FileSlice& section) {
  VORN_ASSIGN_OR_RETURN(auto footer, read_tail(section, 12));
  const uint64_t store_len = get_le(footer.as_span(), 8);
  const auto version = static_cast<uint32_t>(get_le(footer.as_span().subspan(8), 4));
  if (version != TERM_INFO_STORE_VERSION) {
    return IoError(IoError::Kind::kOther, fmt::format("Unsupported fst version, expected {}, found {}",
                                                      TERM_INFO_STORE_VERSION, version));
  }
  const uint64_t body_len = section.len() - 12;
  // Keeps the unsigned subtraction for the FST's length from wrapping when the footer claims too
  // much. A store as long as the body passes and leaves the FST no bytes, which its own parser
  // then judges.
  if (store_len > body_len) {
    return IoError(IoError::Kind::kInvalidData,
                   fmt::format("term info store of {} bytes exceeds the {} bytes of its section",
                               store_len, body_len));
  }
  const uint64_t fst_len = body_len - store_len;
  VORN_ASSIGN_OR_RETURN(auto fst_bytes, section.read_bytes_slice({0, fst_len}));
  auto fst = fst::raw::Fst::create(std::move(fst_bytes));
  if (!fst.ok()) {
    return IoError(IoError::Kind::kInvalidData, "Fst data is corrupted: " + fst.error().debug_string());
  }
  VORN_ASSIGN_OR_RETURN(auto store_bytes, section.read_bytes_slice({fst_len, body_len}));
  VORN_ASSIGN_OR_RETURN(auto store, TermInfoStore::open(std::move(store_bytes)));
  return TermDictionary(*std::move(fst), std::move(store));
}

TermDictionary TermDictionary::empty() {
  // Built once per process; call_once makes other first callers wait.
  static std::once_flag once;
  // Held by a pointer that is not deleted, so the bytes stay valid while the process shuts down.
  static std::vector<uint8_t>* section = nullptr;
  std::call_once(once, [] {
    common::VecWriter writer;
    auto builder = TermDictionaryBuilder::create(writer);
    // Built without a type tag, to match the open_untyped call below.
    if (!builder.ok() || !builder->finish_untyped().ok()) common::panic("building the empty term dictionary failed");
    section = new std::vector<uint8_t>(std::move(writer).take());
  });
  auto dict = open_untyped(ownedbytes::FileSlice::from(*section));
  if (!dict.ok()) common::panic("opening the empty term dictionary failed: " + dict.error().to_string());
  return *std::move(dict);
}

std::optional<TermOrdinal> TermDictionary::term_ord(std::span<const uint8_t> term) const {
  return fst_.get(term);
}

std::optional<TermInfo> TermDictionary::get(std::span<const uint8_t> term) const {
  const std::optional<TermOrdinal> ord = fst_.get(term);
  if (!ord) return std::nullopt;
  return term_info_from_ord(*ord);
}

std::optional<TermInfo> TermDictionary::term_info_from_ord(TermOrdinal ord) const {
  // Valid ordinals run from 0 to num_terms() - 1. Lookups by term pass here too, so an ordinal
  // from the FST that the store doesn't cover gives nullopt.
  if (ord >= store_.num_terms()) return std::nullopt;
  return store_.get(ord);
}

// A full walk is a range on which no bounds were set.
TermStreamer TermDictionary::stream() const { return range().into_stream(); }

TermStreamerBuilder TermDictionary::range() const { return TermStreamerBuilder(*this); }

// The builder keeps using `writer` until it finishes, so the writer must outlive it.
common::IoResult<TermDictionaryBuilder> TermDictionaryBuilder::create(common::Write& writer) {
  auto fst = fst::raw::Builder::new_type(writer, 0);
  if (!fst.ok()) return to_io_error(fst.error());
  return TermDictionaryBuilder(writer, *std::move(fst));
}

common::IoResult<void> TermDictionaryBuilder::insert_key(std::span<const uint8_t> term) {
  auto r = fst_.insert(term, next_ord_);
  if (!r.ok()) return to_io_error(r.error());
  // Moves on only after a successful insert: a refused term uses up no ordinal, and the ordinals
  // stay free of gaps.
  ++next_ord_;
  return {};
}

common::IoResult<void> TermDictionaryBuilder::finish_untyped() {
  // Completes the FST first, because the store's bytes must follow it directly; opening finds the
  // border from the store's length alone.
  auto fst_len = fst_.into_inner();
  if (!fst_len.ok()) return to_io_error(fst_len.error());
  VORN_ASSIGN_OR_RETURN(const uint64_t store_len, store_.serialize(*writer_));
  std::vector<uint8_t> footer;
  put_le(footer, store_len, 8);
  put_le(footer, TERM_INFO_STORE_VERSION, 4);
  return writer_->write_all(footer);
}

// The type tag goes after the untyped footer, since open reads it from the last 4 bytes. Only this
// form flushes the writer.
common::IoResult<void> TermDictionaryBuilder::finish() {
  VORN_RETURN_IF_ERROR(finish_untyped());
  std::vector<uint8_t> type;
  put_le(type, static_cast<uint32_t>(DictionaryType::kFst), 4);
  VORN_RETURN_IF_ERROR(writer_->write_all(type));
  return writer_->flush();
}

}  // namespace fulmex::termdict
