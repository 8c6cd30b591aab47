// Readers of one JSON value into a C++ value, for use as the "how to read"
// part of record fields (record.h) and list elements.
//
// A value reader is any callable `base::Result<T>(Reader&)` that consumes
// exactly one JSON value. The ones here cover scalars, lists, raw values and
// trees; a `Record<S>`, `Enum<T>` or `NumericEnum<T, N>` is one too, and so is
// any lambda of that shape.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/reader.h"
#include "json/value.h"

namespace vorn::json {

// The T of a value reader F.
template <typename F>
using read_type_t = typename std::invoke_result_t<const F&, Reader&>::value_type;

struct AsString {
  base::Result<std::string> operator()(Reader& r) const { return r.read_string(); }
};
struct AsBool {
  base::Result<bool> operator()(Reader& r) const { return r.read_bool(); }
};
struct AsF64 {
  base::Result<double> operator()(Reader& r) const { return r.read_f64(); }
};
template <typename T>
struct AsInt {
  base::Result<T> operator()(Reader& r) const { return r.read_int<T>(); }
};
// The value's text, to be read later with `Reader(raw)`; it borrows the document.
struct AsRaw {
  base::Result<RawValue> operator()(Reader& r) const { return r.capture_value(); }
};
// The value as a tree (later keys replace earlier ones).
struct AsValue {
  base::Result<Value> operator()(Reader& r) const { return read_value(r); }
};

inline constexpr AsString as_string{};
inline constexpr AsBool as_bool{};
inline constexpr AsF64 as_f64{};
template <typename T>
inline constexpr AsInt<T> as_int{};
inline constexpr AsRaw as_raw{};
inline constexpr AsValue as_value{};

// A JSON array ("a sequence" expected) whose elements `element` reads, in order.
template <typename F>
class AsList {
 public:
  explicit AsList(F element) : element_(std::move(element)) {}

  base::Result<std::vector<read_type_t<F>>> operator()(Reader& r) const {
    VORN_RETURN_IF_ERROR(r.begin_array("a sequence"));
    std::vector<read_type_t<F>> out;
    while (true) {
      VORN_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) return out;
      VORN_ASSIGN_OR_RETURN(auto v, element_(r));
      out.push_back(std::move(v));
    }
  }

 private:
  F element_;
};

template <typename F>
AsList<F> as_list(F element) {
  return AsList<F>(std::move(element));
}

// Reads a whole document with `read`: one value, then only whitespace.
template <typename F>
base::Result<read_type_t<F>> parse_document(std::string_view text, const F& read,
                                            base::ErrorKind kind = base::ErrorKind::kInvalidInput) {
  Reader r(text, kind);
  VORN_ASSIGN_OR_RETURN(auto v, read(r));
  VORN_RETURN_IF_ERROR(r.finish());
  return v;
}

}  // namespace vorn::json
