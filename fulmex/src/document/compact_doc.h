// `CompactDoc`: the document handed to the index writer. All values live in
// one growing byte buffer (the node data); the field values are a list of
// (field id, address) entries in insertion order. Adding a value appends and
// never moves or rewrites earlier bytes, so addresses stay valid for the
// document's life. Byte layout: docs/formats/engine-document-encoding.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fulmex/src/document/value.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/schema/field.h"

namespace fulmex::document {

using schema::Field;

// Field ids of a compact document fit in 16 bits.
inline constexpr std::uint32_t kMaxCompactDocFieldId = 65535;

class CompactDoc {
 public:
  // An empty document with room for 4 field values and 256 node bytes.
  // Most documents are far smaller than 1 KiB and thousands of them wait in
  // a writer's queue: a small first room keeps that queue in fewer cache
  // lines and pages (larger ones grow as a vector does).
  CompactDoc();

  // Each stores one value of the field and appends its entry. A field id
  // above 65,535 fails with InvalidArgument and leaves the document unchanged.
  Result<void> add_u64(Field field, std::uint64_t v);
  Result<void> add_i64(Field field, std::int64_t v);
  Result<void> add_f64(Field field, double v);
  Result<void> add_bool(Field field, bool v);
  Result<void> add_date(Field field, DateTime v);
  Result<void> add_text(Field field, std::string_view text);
  Result<void> add_bytes(Field field, std::span<const std::uint8_t> bytes);
  // `encoded`: the facet's steps separated by 0x00.
  Result<void> add_facet(Field field, std::string_view encoded);
  Result<void> add_ip_addr(Field field, const Ipv6Addr& addr);
  // Stored as its compact JSON text, parsed again whenever it is visited.
  Result<void> add_pre_tokenized_text(Field field, PreTokenizedString text);
  Result<void> add_leaf(Field field, const ReferenceValueLeaf& leaf);

  // Stores one leaf in the node data (nothing for Null and Bool) and returns
  // its address; adds no entry.
  ValueAddr add_value_leaf(const ReferenceValueLeaf& leaf);
  // Appends the byte count as a 32-bit VInt, then the bytes; returns the
  // offset of the first length byte. Precondition: fewer than 2^32 bytes.
  std::uint32_t write_bytes_into(std::span<const std::uint8_t> bytes);

  // --- Reading. ---

  std::size_t num_field_values() const { return field_values_.size(); }
  // Entry `i` (insertion order). Precondition: i < num_field_values().
  Field field_at(std::size_t i) const { return Field(field_values_[i].field_id()); }
  CompactDocValue value_at(std::size_t i) const { return {*this, field_values_[i].addr()}; }
  // Calls `fn(Field, CompactDocValue)` for every entry, in insertion order.
  template <typename Fn>
  void for_each_field_value(Fn&& fn) const {
    for (std::size_t i = 0; i < field_values_.size(); ++i) fn(field_at(i), value_at(i));
  }

  // The node data; valid until the next add.
  std::span<const std::uint8_t> node_data() const { return node_data_; }

  // Asks the CPU to fetch the entries and the first node bytes into its
  // caches. A document built on one thread and indexed on another arrives
  // cold; fetching the next one while the current one is indexed hides that.
  // Always inlined: the compiler takes a function made only of prefetches
  // for one without effects and drops its calls.
  [[gnu::always_inline]] void prefetch() const {
    __builtin_prefetch(field_values_.data());
    __builtin_prefetch(node_data_.data());
    __builtin_prefetch(node_data_.data() + 64);
  }

 private:
  // Packed as the layout says: 2 + 1 + 4 bytes per entry.
  struct __attribute__((packed)) Entry {
    std::uint16_t field;
    std::uint8_t type_code;
    std::uint32_t payload;

    std::uint32_t field_id() const { return field; }
    ValueAddr addr() const { return {static_cast<CompactDocTypeCode>(type_code), payload}; }
  };
  static_assert(sizeof(Entry) == 7);

  std::uint32_t append_fixed(const void* bytes, std::size_t len);
  Result<void> add_entry(Field field, const ReferenceValueLeaf& leaf);

  std::vector<std::uint8_t> node_data_;
  std::vector<Entry> field_values_;
};

}  // namespace fulmex::document
