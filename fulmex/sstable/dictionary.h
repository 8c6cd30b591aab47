// Reading a sorted-string table: `Dictionary` opens one from its bytes and
// answers key and ordinal lookups; `StreamerBuilder` / `Streamer` walk a key
// range in order with each key's value and ordinal, optionally only the keys
// a key automaton accepts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/sstable/block_reader.h"
#include "fulmex/sstable/key_automaton.h"
#include "fulmex/sstable/sstable_index.h"
#include "fulmex/sstable/value.h"

namespace fulmex::sstable {

// One end of a key range.
struct KeyBound {
  enum class Kind : uint8_t { kUnbounded, kIncluded, kExcluded };
  Kind kind = Kind::kUnbounded;
  std::vector<uint8_t> key;

  static KeyBound unbounded() { return {}; }
  static KeyBound included(std::span<const uint8_t> k) { return {Kind::kIncluded, {k.begin(), k.end()}}; }
  static KeyBound excluded(std::span<const uint8_t> k) { return {Kind::kExcluded, {k.begin(), k.end()}}; }
};

// The opened parts of a table, whatever its value type.
struct TableParts {
  ownedbytes::FileSlice data;  // the blocks and the end-of-blocks marker
  std::shared_ptr<const SSTableIndex> index;
  uint64_t num_terms = 0;
};

// Reads the footer and the index of the table in `slice`. Errors:
// kUnexpectedEof "failed to fill whole buffer" (shorter than the footer),
// kInvalidData "SSTable corruption" (bad index offset or index),
// kOther "Unsupported sstable version, expected one of [2, 3], found N",
// and read errors of the slice.
IoResult<TableParts> open_table(const ownedbytes::FileSlice& slice);

// The byte range a stream must read, and the ordinal before its first key.
struct StreamPlan {
  bool empty = false;
  ByteRange range;
  std::optional<uint64_t> ordinal_before;
};
StreamPlan plan_stream(const TableParts& t, const KeyBound& lower, const KeyBound& upper,
                       std::optional<uint64_t> limit);

bool key_less(std::span<const uint8_t> a, std::span<const uint8_t> b);

// A walk over keys of a table in increasing order: the keys within the
// bounds that the automaton accepts, each with its ordinal in the whole
// table. Owns its bytes; one thread at a time. A block that fails to read or
// decode ends the walk and is kept in `error()`: a caller that must not lose
// keys checks it after `advance` gave false.
template <typename VR, KeyAutomaton A = AlwaysMatch>
class Streamer {
 public:
  using Value = typename VR::Value;
  using State = typename A::State;

  Streamer(DeltaReader<VR> reader, KeyBound lower, KeyBound upper,
           std::optional<uint64_t> ordinal_before, A automaton = A())
      : reader_(std::move(reader)), lower_(std::move(lower)), upper_(std::move(upper)),
        ordinal_(ordinal_before), walk_(std::move(automaton)) {}

  // The next key in the bounds that the automaton accepts: true when there
  // is one. The limit of the builder only narrows the bytes read, so more
  // keys than the limit may come; a caller wanting at most n keys stops
  // after n.
  bool advance() {
    auto r = try_advance();
    if (!r.ok()) {
      error_ = std::move(r).error();
      return false;
    }
    return *r;
  }
  // As advance, with the block error returned instead of kept.
  IoResult<bool> try_advance() {
    if (done_) return false;
    for (;;) {
      auto more = reader_.advance();
      if (!more.ok() || !*more) {
        done_ = true;
        if (!more.ok()) return std::move(more).error();
        return false;
      }
      // Every key read takes its ordinal, yielded or not.
      ordinal_ = ordinal_ ? *ordinal_ + 1 : 0;
      const auto key = reader_.key();
      if (lower_.kind != KeyBound::Kind::kUnbounded) {
        const bool below = lower_.kind == KeyBound::Kind::kIncluded ? key_less(key, lower_.key)
                                                                    : !key_less(lower_.key, key);
        if (below) continue;
        lower_ = KeyBound::unbounded();
      }
      if (upper_.kind != KeyBound::Kind::kUnbounded) {
        const bool past = upper_.kind == KeyBound::Kind::kIncluded ? key_less(upper_.key, key)
                                                                   : !key_less(key, upper_.key);
        if (past) {
          done_ = true;
          return false;
        }
      }
      if constexpr (kFiltered) {
        if (!walk_.matches(key)) continue;
      }
      return true;
    }
  }
  // Preconditions: the last advance gave true. Valid until the next advance.
  std::span<const uint8_t> key() const { return reader_.key(); }
  const Value& value() const { return reader_.value(); }
  // The ordinal of the current key in the whole table.
  uint64_t term_ord() const { return ordinal_.value_or(0); }
  // The automaton's state after the current key.
  State state() const {
    if constexpr (kFiltered) {
      return walk_.state();
    } else {
      return State{};
    }
  }
  const std::optional<IoError>& error() const { return error_; }

 private:
  // A stream without automaton keeps no states at all.
  static constexpr bool kFiltered = !std::is_same_v<A, AlwaysMatch>;

  DeltaReader<VR> reader_;
  KeyBound lower_;
  KeyBound upper_;
  std::optional<uint64_t> ordinal_;
  std::conditional_t<kFiltered, AutomatonWalk<A>, AlwaysMatch> walk_;
  std::optional<IoError> error_;
  bool done_ = false;
};

template <typename VR>
class Dictionary;

// Bounds and a limit for a stream over a dictionary; consumed by into_stream.
template <typename VR>
class StreamerBuilder {
 public:
  explicit StreamerBuilder(const Dictionary<VR>& dict) : dict_(&dict) {}
  StreamerBuilder& ge(std::span<const uint8_t> k) { lower_ = KeyBound::included(k); return *this; }
  StreamerBuilder& gt(std::span<const uint8_t> k) { lower_ = KeyBound::excluded(k); return *this; }
  StreamerBuilder& le(std::span<const uint8_t> k) { upper_ = KeyBound::included(k); return *this; }
  StreamerBuilder& lt(std::span<const uint8_t> k) { upper_ = KeyBound::excluded(k); return *this; }
  StreamerBuilder& lower(KeyBound b) { lower_ = std::move(b); return *this; }
  StreamerBuilder& upper(KeyBound b) { upper_ = std::move(b); return *this; }
  // Narrows the bytes read to the blocks that hold the first n keys past
  // the lower bound's block (see Streamer::advance).
  StreamerBuilder& limit(uint64_t n) { limit_ = n; return *this; }

  // Reads the blocks that can hold keys in the bounds (one read) and starts
  // a stream on them that yields the keys in the bounds the automaton
  // accepts; read errors of the table's bytes are returned. The automaton
  // does not narrow the bytes read. The dictionary must stay alive only for
  // this call.
  template <KeyAutomaton A = AlwaysMatch>
  IoResult<Streamer<VR, A>> into_stream(A automaton = A()) {
    const StreamPlan plan = plan_stream(dict_->parts(), lower_, upper_, limit_);
    BlockReader blocks;
    if (!plan.empty) {
      VORN_ASSIGN_OR_RETURN(auto bytes, dict_->parts().data.checked_read_bytes_slice(plan.range));
      blocks.push_buffer(std::move(bytes));
    }
    return Streamer<VR, A>(DeltaReader<VR>(std::move(blocks)), std::move(lower_),
                           std::move(upper_), plan.ordinal_before, std::move(automaton));
  }

 private:
  const Dictionary<VR>* dict_;
  KeyBound lower_;
  KeyBound upper_;
  std::optional<uint64_t> limit_;
};

// An opened table; immutable, cheap to copy, shared between threads.
template <typename VR>
class Dictionary {
 public:
  using Value = typename VR::Value;

  // Opens the table in `slice` (errors: see open_table).
  static IoResult<Dictionary> open(const ownedbytes::FileSlice& slice) {
    VORN_ASSIGN_OR_RETURN(auto parts, open_table(slice));
    return Dictionary(std::move(parts));
  }

  uint64_t num_terms() const { return parts_.num_terms; }
  const TableParts& parts() const { return parts_; }

  StreamerBuilder<VR> range() const { return StreamerBuilder<VR>(*this); }
  // Every key in order.
  IoResult<Streamer<VR>> stream() const { return range().into_stream(); }

  // The value of `key`, or nothing when the table does not hold it.
  IoResult<std::optional<Value>> get(std::span<const uint8_t> key) const {
    VORN_ASSIGN_OR_RETURN(auto hit, find(key));
    if (!hit) return std::optional<Value>();
    return std::optional<Value>(hit->second);
  }
  // The ordinal of `key`, or nothing.
  IoResult<std::optional<uint64_t>> term_ord(std::span<const uint8_t> key) const {
    VORN_ASSIGN_OR_RETURN(auto hit, find(key));
    if (!hit) return std::optional<uint64_t>();
    return std::optional<uint64_t>(hit->first);
  }
  // Puts the key of ordinal `ord` into `out`; false (out untouched) when
  // `ord` is not below num_terms().
  IoResult<bool> ord_to_term(uint64_t ord, std::vector<uint8_t>& out) const {
    VORN_ASSIGN_OR_RETURN(auto r, seek_ord(ord));
    if (!r) return false;
    out.assign(r->key().begin(), r->key().end());
    return true;
  }
  // The value of ordinal `ord`, or nothing past the last key.
  IoResult<std::optional<Value>> value_from_ord(uint64_t ord) const {
    VORN_ASSIGN_OR_RETURN(auto r, seek_ord(ord));
    if (!r) return std::optional<Value>();
    return std::optional<Value>(r->value());
  }

 private:
  explicit Dictionary(TableParts parts) : parts_(std::move(parts)) {}

  IoResult<DeltaReader<VR>> block_reader(const BlockLocation& loc) const {
    VORN_ASSIGN_OR_RETURN(auto bytes, parts_.data.checked_read_bytes_slice(loc.byte_range));
    return DeltaReader<VR>(BlockReader(std::move(bytes)));
  }

  // (ordinal, value) of `key`.
  IoResult<std::optional<std::pair<uint64_t, Value>>> find(std::span<const uint8_t> key) const {
    using Hit = std::optional<std::pair<uint64_t, Value>>;
    auto b = parts_.index->locate_with_key(key);
    if (!b) return Hit();
    auto loc = parts_.index->get_block(*b);
    if (!loc) return Hit();
    VORN_ASSIGN_OR_RETURN(auto reader, block_reader(*loc));
    for (uint64_t ord = loc->first_ordinal;; ++ord) {
      VORN_ASSIGN_OR_RETURN(bool more, reader.advance());
      if (!more) return Hit();
      if (!key_less(reader.key(), key)) {
        if (key_less(key, reader.key())) return Hit();
        return Hit(std::make_pair(ord, reader.value()));
      }
    }
  }

  // A block reader positioned on ordinal `ord`, or nothing.
  IoResult<std::optional<DeltaReader<VR>>> seek_ord(uint64_t ord) const {
    using R = std::optional<DeltaReader<VR>>;
    if (ord >= parts_.num_terms) return R();
    auto hit = parts_.index->locate_with_ord(ord);
    if (!hit || hit->second.first_ordinal > ord) return R();
    VORN_ASSIGN_OR_RETURN(auto reader, block_reader(hit->second));
    for (uint64_t o = hit->second.first_ordinal;; ++o) {
      VORN_ASSIGN_OR_RETURN(bool more, reader.advance());
      if (!more) return R();
      if (o == ord) return R(std::move(reader));
    }
  }

  TableParts parts_;
};

using VoidSSTable = Dictionary<VoidValueReader>;
using RangeSSTable = Dictionary<RangeValueReader>;

}  // namespace fulmex::sstable
