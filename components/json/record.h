// Reading records: a struct described by its fields, in declaration order.
//
// A record is read from a JSON object or, equally, from a JSON array of its
// member values in declaration order:
//   object form: keys in any order; a known key seen twice fails with
//     "duplicate field `k`"; unknown keys are skipped (their values must still
//     be well-formed); at the closing brace the first required field (in
//     declaration order) that was not seen fails with "missing field `k`".
//   array form: every field takes one element; a trailing run of defaulted
//     fields may be left off; fewer elements fail with "invalid length {n
//     read}, expected struct X with K elements", more with "trailing
//     characters" at the first extra element.
//   anything else (null included) fails with "invalid type: {found}, expected
//   struct X".
//
// Field presence:
//   required  key must be there, with a value its reader accepts (a null is
//             handed to the reader, which normally refuses it);
//   optional  (member is std::optional) a missing key or null gives nullopt;
//   defaulted a missing key leaves the member as a value-initialised S has it
//             (its default member initialiser); `NullIs::kAbsent` makes null
//             count as missing too.
//
// Example:
//   struct CIStr { std::string original; std::string lower_case; };
//   const json::Record<CIStr>& cistr_record() {
//     static const auto& record = base::never_destroyed(json::Record<CIStr>("CIStr")
//         .required("O", &CIStr::original, json::as_string)
//         .required("L", &CIStr::lower_case, json::as_string));
//     return record;
//   }
//   VORN_ASSIGN_OR_RETURN(CIStr name, cistr_record()(reader));
//   VORN_ASSIGN_OR_RETURN(CIStr name, json::parse_document(text, cistr_record()));
//
// A record description is immutable once built and may be shared by threads.
#pragma once

#include <cassert>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/reader.h"
#include "json/value_readers.h"

namespace vorn::json {

enum class Presence { kRequired, kOptional, kDefaulted };
enum class NullIs { kValue, kAbsent };

namespace detail {

struct FieldShape {
  std::string key;
  Presence presence;
  bool null_is_absent;
};

struct RecordShape {
  std::string name;      // "TableInfo"
  std::string expected;  // "struct TableInfo"
  std::vector<FieldShape> fields;
};

// Reads the value of field `index` into the record being built.
using ReadMemberFn = base::Status (*)(const void* record, void* out, std::size_t index, Reader& r);

base::Status read_record(Reader& r, const RecordShape& shape, const void* record, void* out,
                         ReadMemberFn read_member);

}  // namespace detail

// Fields beyond this many are not supported (the seen-set is a bit set).
inline constexpr std::size_t kMaxRecordFields = 64;

template <typename S>
class Record {
 public:
  // Reads the value of one field straight into the record under construction.
  using ReadInto = std::function<base::Status(Reader&, S&)>;

  // `name` is the record's name in errors: "struct {name}".
  explicit Record(std::string name) {
    shape_.expected = "struct " + name;
    shape_.name = std::move(name);
  }

  template <typename M, typename F>
  Record& required(std::string key, M S::*member, F read) {
    return field(std::move(key), Presence::kRequired,
                 [member, read = std::move(read)](Reader& r, S& s) -> base::Status {
                   VORN_ASSIGN_OR_RETURN(s.*member, read(r));
                   return {};
                 });
  }

  template <typename M, typename F>
  Record& optional(std::string key, std::optional<M> S::*member, F read) {
    return field(std::move(key), Presence::kOptional,
                 [member, read = std::move(read)](Reader& r, S& s) -> base::Status {
                   VORN_ASSIGN_OR_RETURN(auto v, read(r));
                   (s.*member).emplace(std::move(v));
                   return {};
                 });
  }

  template <typename M, typename F>
  Record& defaulted(std::string key, M S::*member, F read, NullIs null = NullIs::kValue) {
    return field(
        std::move(key), Presence::kDefaulted,
        [member, read = std::move(read)](Reader& r, S& s) -> base::Status {
          VORN_ASSIGN_OR_RETURN(s.*member, read(r));
          return {};
        },
        null);
  }

  // A field read by hand: `read` consumes exactly one value and stores what it
  // wants in the record. For an optional field it is not called on null.
  Record& field(std::string key, Presence presence, ReadInto read, NullIs null = NullIs::kValue) {
    assert(shape_.fields.size() < kMaxRecordFields);
    shape_.fields.push_back(detail::FieldShape{
        std::move(key), presence, presence == Presence::kOptional || null == NullIs::kAbsent});
    readers_.push_back(std::move(read));
    return *this;
  }

  const std::string& name() const { return shape_.name; }
  std::size_t size() const { return shape_.fields.size(); }

  // Reads one record at the reader's position.
  base::Result<S> operator()(Reader& r) const {
    S out{};
    VORN_RETURN_IF_ERROR(detail::read_record(r, shape_, this, &out, &Record::read_member));
    return out;
  }

 private:
  static base::Status read_member(const void* record, void* out, std::size_t index, Reader& r) {
    const auto* self = static_cast<const Record*>(record);
    return self->readers_[index](r, *static_cast<S*>(out));
  }

  detail::RecordShape shape_;
  std::vector<ReadInto> readers_;
};

}  // namespace vorn::json
