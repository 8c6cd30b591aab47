/*
 * Builds a view of a downloaded fragment from its metadata and opens its parts on demand.
 * from_local_path copies the bounds and the flag without touching the disk; load_index and
 * load_deleted_set later derive their paths from the stored folder, and neither keeps its result
 * in the view.
 */
#include "vorn_shard/reader/frag_reader.h"

#include <fmt/format.h>

#include "vorn_grpc/lib/debug_form.h"

namespace vorn::shard::reader {

base::Result<FragReaderMeta> FragReaderMeta::from_local_path(const ::vorn::FragMeta& meta, std::string local_path) {
  // The bounds live in the property, so its presence is checked before either is read.
  if (!meta.has_property()) {
    return base::Error(base::ErrorKind::kInvalidInput,
                       fmt::format("Fragment property is required, meta={}", grpc::debug_string(meta)));
  }
  FragReaderMeta view;
  view.local_path = std::move(local_path);
  view.min_handle = utils::handle::Handle(meta.property().min_handle());
  view.max_handle = utils::handle::Handle(meta.property().max_handle());
  view.has_deleted_set = meta.has_deleted_set();
  return view;
}

base::Result<fulmex::index::Index> FragReaderMeta::load_index() const {
  const std::string path = local_path + "/index";
  auto index = fulmex::index::Index::open_in_dir(path);
  if (!index.ok()) {
    return fulmex::to_base_error(index.error()).context(fmt::format("Failed to open index at {}", path));
  }
  return std::move(index).value();
}

base::Result<std::optional<utils::deleted_set::DeletedSet>> FragReaderMeta::load_deleted_set() const {
  // The flag decides first: with it off, a deleted-set file lying in the folder is ignored.
  if (!has_deleted_set) return std::optional<utils::deleted_set::DeletedSet>();
  return utils::deleted_set::read_deleted_set(local_path + "/" + std::string(utils::deleted_set::kFileName));
}

}  // namespace vorn::shard::reader
