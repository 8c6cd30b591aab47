/*
 * Merges the sources one output column at a time. merge_columnar first collects the column handles
 * into groups, where slot i of a group belongs to source i, then walks the groups in key order.
 * Each group has its columns opened, the ones left without values blanked, one type settled on,
 * the rest converted to it and handed to merge_column. The slot position is the only link between
 * a column, its row count and its entry in the merge order, so blank slots stay in place instead
 * of being squeezed out.
 */
#include "fulmex/columnar/merge/columnar_merge.h"

#include <limits>
#include <set>

#include "fulmex/columnar/merge/merge_column.h"
#include "fulmex/columnar/writer/columnar_serializer.h"

namespace fulmex::columnar::merge {
namespace {

using column_index::ShuffleMergeOrder;
using common::IoError;
using common::IoResult;

// Str and Bytes columns store term ordinals per row, so their count comes from the ordinal column
// and not from the dictionary, which may hold a different number of terms.
uint32_t num_values(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> uint32_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, reader::BytesColumn>) {
          return c.term_ord_column.values->num_vals();
        } else if constexpr (std::is_same_v<C, reader::StrColumn>) {
          return c.bytes.term_ord_column.values->num_vals();
        } else {
          return c.values->num_vals();
        }
      },
      column.variant());
}

bool empty_after_merge(const DynamicColumn& column, const MergeRowOrder& order, size_t source) {
  if (num_values(column) == 0) return true;
  const auto* shuffled = std::get_if<ShuffleMergeOrder>(&order);
  // Only a shuffled order carries alive bitsets. A source with no bitset has no deleted rows, so
  // having one value is enough to keep its column; the size check keeps the lookup in range when
  // the order has fewer entries than sources.
  if (!shuffled || source >= shuffled->alive_bitsets.size() || !shuffled->alive_bitsets[source]) {
    return false;
  }
  const column_index::ColumnIndex& index = column.column_index();
  // Stops at the first surviving row with a value, so the full walk over alive rows happens only
  // for columns that are dropped.
  for (uint32_t row : *shuffled->alive_bitsets[source]) {
    if (index.has_value(row)) return false;
  }
  return true;
}

}  // namespace

bool GroupedColumns::is_empty() const {
  if (required_type) return false;
  for (const auto& c : columns) {
    if (c) return false;
  }
  return true;
}

ColumnType GroupedColumns::column_type_after_merge() const {
  if (required_type) return *required_type;
  std::set<ColumnType> types;
  for (const auto& c : columns) {
    if (c) types.insert(c->column_type());
  }
  // Blanked columns have no say here: if an f64 column lost all its values, the remaining u64
  // columns still merge as U64.
  if (types.size() == 1) return *types.begin();
  bool fits_i64 = true;
  bool fits_u64 = true;
  constexpr uint64_t kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (const auto& c : columns) {
    if (!c) continue;
    if (const auto* i = std::get_if<reader::Column<int64_t>>(&c->variant())) {
      if (i->values->min_value() < 0 || i->values->max_value() < 0) fits_u64 = false;
    } else if (const auto* u = std::get_if<reader::Column<uint64_t>>(&c->variant())) {
      // The limit itself counts as too large: a u64 column whose maximum is 9223372036854775807
      // already rules out I64. Together with an i64 column starting at -1, which rules out U64,
      // the group becomes F64.
      if (u->values->min_value() >= kI64Max || u->values->max_value() >= kI64Max) fits_i64 = false;
    } else {
      fits_i64 = false;
      fits_u64 = false;
    }
  }
  // When both integer types fit, I64 wins: i64 values 0 to 10 with a u64 value 5 give I64.
  if (fits_i64) return ColumnType::kI64;
  if (fits_u64) return ColumnType::kU64;
  return ColumnType::kF64;
}

IoResult<GroupedColumns> GroupedColumnsHandle::open(const MergeRowOrder& order) const {
  GroupedColumns group;
  group.required_type = required_type;
  group.columns.resize(handles.size());
  for (size_t i = 0; i < handles.size(); ++i) {
    if (!handles[i]) continue;
    VORN_ASSIGN_OR_RETURN(DynamicColumn column, handles[i]->open());
    if (!empty_after_merge(column, order, i)) group.columns[i] = std::move(column);
  }
  return group;
}

IoResult<ColumnGroups> group_columns_for_merge(std::span<const ColumnarReader> sources,
                                               std::span<const RequiredColumn> required) {
  ColumnGroups groups;
  auto group_of = [&](const std::string& name, ColumnType type) -> GroupedColumnsHandle& {
    GroupedColumnsHandle& g = groups[GroupKey{name, writer::column_type_category(type)}];
    // Sizes a new group to one slot per source and changes nothing on later calls, so a group
    // known only from `required` has valid, empty slots too.
    g.handles.resize(sources.size());
    return g;
  };
  for (const RequiredColumn& r : required) {
    GroupedColumnsHandle& g = group_of(r.name, r.type);
    // Requiring the same type twice is accepted. U64 and I64 share a category, hence a group, and
    // one group can yield only one type.
    if (g.required_type && *g.required_type != r.type) {
      return IoError(IoError::Kind::kInvalidInput,
                     "Required column conflicts with another required column of the same type category.");
    }
    g.required_type = r.type;
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    VORN_ASSIGN_OR_RETURN(auto columns, sources[i].all_column_handles());
    for (reader::NamedColumnHandle& named : columns) {
      // A later column of the same name and category replaces an earlier.
      group_of(named.name, named.handle.column_type()).handles[i] = std::move(named.handle);
    }
  }
  return groups;
}

IoResult<void> coerce_columns(ColumnType type, std::vector<std::optional<DynamicColumn>>& columns) {
  const std::optional<NumericalType> numerical = writer::column_numerical_type(type);
  for (auto& c : columns) {
    if (!c) continue;
    if (numerical) {
      std::optional<DynamicColumn> converted = c->coerce_numerical(*numerical);
      if (!converted) return IoError(IoError::Kind::kInvalidInput, "");
      // Columns are replaced as the loop goes, so after an error the earlier slots are already
      // converted and the vector holds mixed types.
      c = std::move(converted);
    } else if (c->column_type() != type) {
      return IoError(IoError::Kind::kInvalidInput,
                     "Cannot coerce column of type `" + std::string(writer::column_type_name(c->column_type())) +
                         "` to `" + std::string(writer::column_type_name(type)) + "`");
    }
  }
  return {};
}

column_index::StackMergeOrder stack_merge_order(std::span<const ColumnarReader> sources) {
  std::vector<uint32_t> rows;
  rows.reserve(sources.size());
  for (const ColumnarReader& r : sources) rows.push_back(r.num_rows());
  return column_index::StackMergeOrder::stack(rows);
}

IoResult<void> merge_columnar(std::span<const ColumnarReader> sources,
                              std::span<const RequiredColumn> required, const MergeRowOrder& order,
                              common::Write& out) {
  writer::ColumnarSerializer serializer(out);
  std::vector<uint32_t> row_counts;
  row_counts.reserve(sources.size());
  for (const ColumnarReader& r : sources) row_counts.push_back(r.num_rows());
  VORN_ASSIGN_OR_RETURN(ColumnGroups groups, group_columns_for_merge(sources, required));
  for (const auto& [key, handles] : groups) {
    VORN_ASSIGN_OR_RETURN(GroupedColumns group, handles.open(order));
    // Must come before the type is chosen: with no column and no required type, the choice would
    // fall through to I64 and an empty column would be started.
    if (group.is_empty()) continue;
    const ColumnType type = group.column_type_after_merge();
    VORN_RETURN_IF_ERROR(coerce_columns(type, group.columns));
    const auto name = std::span(reinterpret_cast<const uint8_t*>(key.name.data()), key.name.size());
    writer::ColumnSerializer column_out = serializer.start_serialize_column(name, type);
    VORN_RETURN_IF_ERROR(merge_column(type, row_counts, std::move(group.columns), order, column_out));
    VORN_RETURN_IF_ERROR(column_out.finalize());
  }
  // The row count comes from the order, not from the sum of the sources, because a shuffled order
  // leaves deleted rows out.
  const uint32_t merged_rows = std::visit([](const auto& o) { return o.num_rows(); }, order);
  return serializer.finalize(merged_rows);
}

}  // namespace fulmex::columnar::merge
