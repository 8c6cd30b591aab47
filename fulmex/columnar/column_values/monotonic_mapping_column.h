// `MonotonicMappingColumn`: presents an inner `ColumnValues` through a
// mapping (monotonic_mapping.h). The inner values are either a concrete codec
// reader held by value, so that decoding and mapping compile together with no
// indirect call, or a shared pointer to other values.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "fulmex/columnar/column_values/column_values.h"

namespace fulmex::columnar::column_values {

namespace detail {
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

template <typename Inner, typename Mapping>
class MonotonicMappingColumn final : public ColumnValues<typename Mapping::Out> {
 public:
  using In = typename Mapping::In;
  using Out = typename Mapping::Out;

  // Precondition: a shared inner pointer is not null.
  explicit MonotonicMappingColumn(Inner inner) : inner_(std::move(inner)) {}

  Out get_val(uint32_t idx) const override { return Mapping::map(inner().get_val(idx)); }
  Out min_value() const override { return Mapping::map(inner().min_value()); }
  Out max_value() const override { return Mapping::map(inner().max_value()); }
  uint32_t num_vals() const override { return inner().num_vals(); }

  // The inner query over the inputs that map into [lo, hi]. Same output
  // contract: `out` is replaced.
  void get_row_ids_for_value_range(Out lo, Out hi, uint32_t row_start, uint32_t row_end,
                                   std::vector<uint32_t>& out) const override {
    auto range = Mapping::inverse_range(lo, hi);
    if (!range) {
      out.clear();
      return;
    }
    inner().get_row_ids_for_value_range(range->first, range->second, row_start, row_end, out);
  }

  // The inner values (the concrete codec reader, or the shared values).
  const auto& inner() const {
    if constexpr (detail::IsSharedPtr<Inner>::value) {
      return *inner_;
    } else {
      return inner_;
    }
  }

 private:
  Inner inner_;
};

}  // namespace fulmex::columnar::column_values
