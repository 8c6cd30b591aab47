/*
 * Renders the schema records as one line of text. A debug_string overload opens a RecordText,
 * passes it the members by name and closes it; RecordText calls render, which picks an overload by
 * the member's type. For a nested record render calls debug_string again, so the two recurse from
 * a table down to strings, numbers, flags and enumeration names. The order of the member calls is
 * the order of the output, and the tests compare that text exactly.
 */
#include "vorn_grpc/zedo_types/debug.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "text/debug_str.h"

namespace vorn::grpc::zedo_types {

namespace {

// Uniform rendering of members, so nested records, lists and optionals all
// follow one set of rules.
std::string render(const std::string& s) { return system::text::debug_quote(s); }
// Without this overload a bool would promote to the int overload and read 1 or 0.
std::string render(bool b) { return b ? "true" : "false"; }
// std::to_string promotes the 8-bit value to int, so 15 reads as the digits 15 and not as a
// character.
std::string render(std::uint8_t n) { return std::to_string(n); }
std::string render(std::uint16_t n) { return std::to_string(n); }
std::string render(std::uint32_t n) { return std::to_string(n); }
std::string render(std::int32_t n) { return std::to_string(n); }
std::string render(std::int64_t n) { return std::to_string(n); }
std::string render(std::uint64_t n) { return std::to_string(n); }
std::string render(IndexType tp) { return std::string(variant_name(tp)); }
std::string render(ParserType tp) { return std::string(variant_name(tp)); }
// The constraint admits only types that have a debug_string, which leaves lists and optionals to
// their own overloads below.
template <typename R>
  requires requires(const R& r) { debug_string(r); }
std::string render(const R& r) {
  return debug_string(r);
}

// The separator goes before each item but the first, so an empty list reads [] and there is no
// trailing comma.
template <typename T>
std::string render(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += render(static_cast<const T&>(items[i]));
  }
  return out + "]";
}

// vector<bool> hands out proxies, not bools.
std::string render(const std::vector<bool>& items) {
  // This overload is no template, so it is preferred over the generic list version when both match
  // equally well.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += render(static_cast<bool>(items[i]));
  }
  return out + "]";
}

// Must stay below the list overloads. For an optional list of strings, argument-dependent lookup
// searches only namespace std, so render for lists has to be declared before this template to be
// found.
template <typename T>
std::string render(const std::optional<T>& v) {
  return v ? "Some(" + render(*v) + ")" : "None";
}

// Collects the text of one record. The calls run in a fixed order: the constructor writes the name
// and opening brace, member() adds to it, and done() ends it.
class RecordText {
 public:
  explicit RecordText(std::string_view name) : out_(name) { out_ += " { "; }

  // Returns the object itself, so the calls chain on a temporary within one expression. The first_
  // flag keeps the comma away from the first member.
  template <typename T>
  RecordText& member(std::string_view name, const T& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += render(value);
    return *this;
  }

  // Moves the buffer out, so it must be the last call on the object.
  std::string done() { return std::move(out_) + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string_view variant_name(IndexType tp) {
  switch (tp) {
    case IndexType::Invalid: return "Invalid";
    case IndexType::Btree: return "Btree";
    case IndexType::Hash: return "Hash";
    case IndexType::Rtree: return "Rtree";
    case IndexType::Hypo: return "Hypo";
    case IndexType::Vector: return "Vector";
    case IndexType::Inverted: return "Inverted";
    case IndexType::HNSW: return "HNSW";
    case IndexType::Fulltext: return "Fulltext";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast; without
  // this return the function would run off its end.
  return "Invalid";
}

std::string_view variant_name(ParserType tp) {
  switch (tp) {
    case ParserType::Invalid: return "Invalid";
    case ParserType::StandardV1: return "StandardV1";
    case ParserType::MultilingualV1: return "MultilingualV1";
    case ParserType::NgramV1: return "NgramV1";
  }
  return "Invalid";
}

std::string debug_string(const CIStr& v) {
  return RecordText("CIStr").member("original", v.original).member("lower_case", v.lower_case).done();
}

// Here tp is a plain number and prints as one, whereas the tp of an index is an enumeration and
// prints as a name.
std::string debug_string(const FieldType& v) {
  return RecordText("FieldType")
      .member("tp", v.tp)
      .member("flag", v.flag)
      .member("flen", v.flen)
      .member("decimal", v.decimal)
      .member("charset", v.charset)
      .member("collate", v.collate)
      .member("elems", v.elems)
      .member("elems_is_binary_lit", v.elems_is_binary_lit)
      .member("array", v.array)
      .done();
}

std::string debug_string(const ColumnInfo& v) {
  return RecordText("ColumnInfo")
      .member("id", v.id)
      .member("name", v.name)
      .member("offset", v.offset)
      .member("field_type", v.field_type)
      .done();
}

std::string debug_string(const IndexColumn& v) {
  return RecordText("IndexColumn")
      .member("name", v.name)
      .member("offset", v.offset)
      .member("length", v.length)
      .done();
}

std::string debug_string(const FullTextIndexInfo& v) {
  return RecordText("FullTextIndexInfo").member("parser_type", v.parser_type).done();
}

std::string debug_string(const IndexInfo& v) {
  return RecordText("IndexInfo")
      .member("id", v.id)
      .member("name", v.name)
      .member("table", v.table)
      .member("columns", v.columns)
      .member("tp", v.tp)
      .member("unique", v.unique)
      .member("primary", v.primary)
      .member("invisible", v.invisible)
      .member("global", v.global)
      .member("mv_index", v.mv_index)
      .member("full_text_info", v.full_text_info)
      .done();
}

// Columns and indexes are rendered in full, so the length of the line grows with the table.
std::string debug_string(const TableInfo& v) {
  return RecordText("TableInfo")
      .member("id", v.id)
      .member("name", v.name)
      .member("charset", v.charset)
      .member("collate", v.collate)
      .member("columns", v.columns)
      .member("indexes", v.indexes)
      .member("pk_is_handle", v.pk_is_handle)
      .member("is_common_handle", v.is_common_handle)
      .member("update_ts", v.update_ts)
      .member("version", v.version)
      .done();
}

}  // namespace vorn::grpc::zedo_types
