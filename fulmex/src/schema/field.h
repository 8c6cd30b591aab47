// `Field`: the number of a field, its position in the schema's list.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace fulmex::schema {

class Field {
 public:
  constexpr explicit Field(std::uint32_t field_id) : id_(field_id) {}

  constexpr std::uint32_t field_id() const { return id_; }
  // "Field(3)".
  std::string debug_string() const { return "Field(" + std::to_string(id_) + ")"; }

  friend constexpr auto operator<=>(Field, Field) = default;

 private:
  std::uint32_t id_;
};

}  // namespace fulmex::schema
