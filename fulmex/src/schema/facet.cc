#include "fulmex/src/schema/facet.h"

namespace fulmex::schema {

Facet Facet::from_steps(std::span<const std::string_view> steps) {
  std::string encoded;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) encoded += kFacetSeparator;
    encoded += steps[i];
  }
  return Facet(std::move(encoded));
}

std::string Facet::display_encoded(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() + 2);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = encoded.find(kFacetSeparator, start);
    const std::string_view step =
        encoded.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '/';
    // Both "/" and "\" become "\/": the display form is for people, and is
    // not read back, so the ambiguity costs nothing.
    for (char c : step) {
      if (c == '/' || c == '\\') {
        out += "\\/";
      } else {
        out += c;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace fulmex::schema
