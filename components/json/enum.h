// Reading enumerations: by variant name, or by number.
//
// `Enum<T>` reads an externally tagged enumeration:
//   "Name"               a unit variant, from a JSON string;
//   {"Name": null}       the same, as an object with exactly that one key;
//   {"Name": {}}         the same, when `accept_empty_object` is set;
//   {"Name": payload}    a data-carrying variant, whose reader reads `payload`.
// An unknown name fails with "unknown variant `x`, expected one of `A`, `B`"
// (or the caller's own text from `on_unknown`); any other JSON value (null,
// numbers, booleans, arrays, an empty object) fails with "expected value"; so
// does a second key in the object form. A data-carrying variant given as a bare
// string fails with "invalid type: unit variant, expected {its expected text}",
// a unit variant given a non-null value with "invalid type: ..., expected unit".
//
//   enum class Color { kRed, kGreen };
//   static const auto kColor = json::Enum<Color>().unit("Red", Color::kRed).unit("Green", Color::kGreen);
//   VORN_ASSIGN_OR_RETURN(Color c, kColor(reader));
//
// `NumericEnum<T, N>` reads an integer of type N (so out-of-range numbers fail
// as "invalid value: integer `300`, expected u8"), then maps it; a number of no
// variant fails with "invalid value: 9, expected one of: 0, 1, 2".
//
// Both are value readers (value_readers.h), immutable once built, and safe to
// share between threads.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/reader.h"

namespace vorn::json {

namespace detail {

struct VariantShape {
  std::string name;
  bool has_payload = false;
  std::string payload_expected;  // for a payload variant given as a bare string
};

struct EnumShape {
  std::vector<VariantShape> variants;
  bool accept_empty_object = false;
  std::function<std::optional<std::string>(std::string_view)> unknown_message;
};

struct EnumHead {
  std::size_t index;  // into `variants`
  bool in_object;     // the name was an object's key: its value comes next
};

// Reads the variant name, from a string or as the key of a one-key object.
base::Result<EnumHead> read_enum_head(Reader& r, const EnumShape& shape);
// Reads the value of a unit variant in object form (null, or {} when accepted).
base::Status read_unit_value(Reader& r, const EnumShape& shape);
// Closes the one-key object form.
base::Status end_enum_object(Reader& r);

}  // namespace detail

template <typename T>
class Enum {
 public:
  using PayloadFn = std::function<base::Result<T>(Reader&)>;

  Enum& unit(std::string name, T value) {
    shape_.variants.push_back(detail::VariantShape{std::move(name), false, {}});
    entries_.push_back(Entry{std::move(value), nullptr});
    return *this;
  }

  // A variant that carries data: `read` reads the value under the name.
  // `expected` is how the variant is described when it comes as a bare string.
  Enum& payload(std::string name, PayloadFn read, std::string expected = "struct variant") {
    shape_.variants.push_back(detail::VariantShape{std::move(name), true, std::move(expected)});
    entries_.push_back(Entry{std::nullopt, std::move(read)});
    return *this;
  }

  // Accept {"Name": {}} for unit variants as well as {"Name": null}.
  Enum& accept_empty_object() {
    shape_.accept_empty_object = true;
    return *this;
  }

  // For an unknown name, `message(name)` may give the error text to use
  // instead of the unknown-variant text (nullopt keeps that one).
  Enum& on_unknown(std::function<std::optional<std::string>(std::string_view)> message) {
    shape_.unknown_message = std::move(message);
    return *this;
  }

  base::Result<T> operator()(Reader& r) const {
    VORN_ASSIGN_OR_RETURN(detail::EnumHead head, detail::read_enum_head(r, shape_));
    const Entry& entry = entries_[head.index];
    if (!head.in_object) return *entry.value;
    std::optional<T> out;
    if (entry.payload) {
      VORN_ASSIGN_OR_RETURN(T v, entry.payload(r));
      out.emplace(std::move(v));
    } else {
      VORN_RETURN_IF_ERROR(detail::read_unit_value(r, shape_));
      out = entry.value;
    }
    VORN_RETURN_IF_ERROR(detail::end_enum_object(r));
    return std::move(*out);
  }

 private:
  struct Entry {
    std::optional<T> value;  // unit variants
    PayloadFn payload;       // data-carrying variants
  };

  detail::EnumShape shape_;
  std::vector<Entry> entries_;
};

namespace detail {
// "one of: 0, 1, 2".
std::string one_of_numbers(const std::vector<long long>& numbers);
}  // namespace detail

template <typename T, typename N>
class NumericEnum {
 public:
  NumericEnum(std::initializer_list<std::pair<N, T>> values) : values_(values) {
    std::vector<long long> numbers;
    for (const auto& [n, v] : values_) numbers.push_back(static_cast<long long>(n));
    expected_ = detail::one_of_numbers(numbers);
  }

  base::Result<T> operator()(Reader& r) const {
    VORN_ASSIGN_OR_RETURN(N n, r.read_int<N>());
    for (const auto& [number, value] : values_) {
      if (number == n) return value;
    }
    return r.error_at_last(invalid_value_message(std::to_string(n), expected_));
  }

 private:
  std::vector<std::pair<N, T>> values_;
  std::string expected_;
};

}  // namespace vorn::json
