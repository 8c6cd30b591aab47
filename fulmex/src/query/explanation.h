// `Explanation`: the tree that tells how a score was computed. Each node has
// a description, a value, optional detail nodes and optional context texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace fulmex::query {

class Explanation {
 public:
  Explanation(std::string description, float value)
      : description_(std::move(description)), value_(value) {}

  // Appends a detail node (the detail list is created on first use).
  void add_detail(Explanation child);
  // Appends a detail node made of a description and a value.
  void add_const(std::string description, float value) { add_detail(Explanation(std::move(description), value)); }
  // Appends a context text (the context list is created on first use).
  void add_context(std::string context);

  const std::string& description() const { return description_; }
  float value() const { return value_; }
  // None until a detail was added. Views valid while this node is unchanged.
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

  // The tree as pretty JSON (two-blank indentation, no final newline):
  // members "value", "description", then "details" and "context" when
  // present; values in the shortest decimal form that reads back as the
  // same 32-bit float.
  std::string to_pretty_json() const;

  friend bool operator==(const Explanation&, const Explanation&) = default;

 private:
  std::string description_;
  float value_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

}  // namespace fulmex::query
