// `Facet`: a hierarchical category such as /electronics/phones, held as its
// encoded text: the steps joined by the byte 0x00, no leading separator.
#pragma once

#include <compare>
#include <span>
#include <string>
#include <string_view>

namespace fulmex::schema {

inline constexpr char kFacetSeparator = '\0';

class Facet {
 public:
  // The root facet: no steps, empty encoded text.
  Facet() = default;

  // A facet from its encoded text (steps separated by 0x00).
  static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }
  // A facet from its steps. Precondition: no step contains the byte 0x00.
  static Facet from_steps(std::span<const std::string_view> steps);

  // The encoded text; valid while this facet lives and is not changed.
  std::string_view encoded() const { return encoded_; }
  bool is_root() const { return encoded_.empty(); }

  // "/" then each step, "/" and "\" inside a step written as "\/"; the root
  // facet is "/".
  std::string to_string() const { return display_encoded(encoded_); }
  // "Facet(" + display form + ")".
  std::string debug_string() const { return "Facet(" + to_string() + ")"; }

  // The display form of an encoded facet text.
  static std::string display_encoded(std::string_view encoded);

  friend auto operator<=>(const Facet&, const Facet&) = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

}  // namespace fulmex::schema
