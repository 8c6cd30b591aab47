// A JSON value tree, for callers that need the whole value rather than typed
// reads (record.h is the better tool where the shape is known).
//
// Numbers keep the reader's distinction: a non-negative integer is unsigned, a
// negative integer signed, anything else a double. Objects keep their members
// in document order. A key that occurs twice in one object keeps its first
// place and takes the later value (so each key appears once), unless
// `ParseOptions::reject_duplicate_keys` asks for the "duplicate field `k`"
// error instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/reader.h"

namespace vorn::json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;
  enum class Type { kNull, kBool, kU64, kI64, kF64, kString, kArray, kObject };

  Value() = default;  // null
  Value(std::nullptr_t) {}                             // NOLINT
  Value(bool b) : v_(b) {}                             // NOLINT
  Value(double d) : v_(d) {}                           // NOLINT
  Value(std::string s) : v_(std::move(s)) {}           // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}    // NOLINT
  Value(const char* s) : v_(std::string(s)) {}         // NOLINT
  Value(Array a) : v_(std::move(a)) {}                 // NOLINT
  Value(Object o) : v_(std::move(o)) {}                // NOLINT
  // Integers: non-negative values are stored unsigned, negative ones signed,
  // as the reader would store their text.
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_ = static_cast<std::int64_t>(n);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(n);
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }

  // Typed access: a pointer to the held value, or nullptr when the value is of
  // another type. Valid while this value is alive and unchanged.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_f64() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }

  // The member named `key` of an object, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

struct ParseOptions {
  // Fail with "duplicate field `k`" (at the repeated key) instead of keeping
  // the later value.
  bool reject_duplicate_keys = false;
};

// Reads the next value of `reader` as a tree.
base::Result<Value> read_value(Reader& reader, const ParseOptions& options = {});

// Reads a whole document: one value, then only whitespace.
base::Result<Value> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace vorn::json
