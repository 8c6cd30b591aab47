/*
 * Creates and opens indexes over a managed directory, and hands out segments that carry their own
 * copy of the Index. Both paths end in open_from_metas: creation passes the metadata it has just
 * written, opening passes what load_metas read. Listing segments reads meta.json again on each
 * call instead of keeping a list in the Index, and a segment's file operations turn a file kind
 * into a path through its metadata, then go to the index's directory.
 */
#include "fulmex/src/index/index.h"

#include "fulmex/src/directory/mmap_directory.h"

namespace fulmex::index {

Result<schema::Schema> IndexBuilder::get_expect_schema() const {
  if (!schema_) return FulmexError::index_builder_missing_argument("schema");
  return *schema_;
}

Result<Index> IndexBuilder::create_in_dir(const std::filesystem::path& path) const {
  auto mmap = directory::MmapDirectory::open(path);
  if (!mmap.ok()) return FulmexError(std::move(mmap).error());
  // This check comes before the schema check, so a folder that already holds an index is reported
  // as such even when the builder has no schema.
  auto exists = mmap->exists(std::filesystem::path(kMetaFilepath));
  if (!exists.ok()) return FulmexError(std::move(exists).error());
  if (*exists) return FulmexError::index_already_exists();
  if (!schema_) return FulmexError::invalid_argument("no schema passed");

  VORN_ASSIGN_OR_RETURN(directory::ManagedDirectory managed,
                        directory::ManagedDirectory::wrap(
                            std::make_unique<directory::MmapDirectory>(std::move(*mmap))));
  VORN_ASSIGN_OR_RETURN(schema::Schema schema, get_expect_schema());
  VORN_RETURN_IF_ERROR(save_new_metas(schema, settings_, managed));

  // These are the same values save_new_metas has just written, so the file need not be read back;
  // with no segments, an empty registry matches them.
  IndexMeta metas{settings_, {}, schema, 0, std::nullopt};
  Index index = Index::open_from_metas(std::move(managed), metas, SegmentMetaRegistry());
  // open_from_metas leaves both tokenizer registries default-constructed, so the builder's are
  // installed afterwards.
  index.set_tokenizers(tokenizers_);
  index.set_fast_field_tokenizers(fast_field_tokenizers_);
  return index;
}

Result<Index> Index::create_in_dir(const std::filesystem::path& path, schema::Schema schema) {
  return IndexBuilder().set_schema(std::move(schema)).create_in_dir(path);
}

Result<Index> Index::open(std::unique_ptr<directory::Directory> directory) {
  VORN_ASSIGN_OR_RETURN(directory::ManagedDirectory managed,
                        directory::ManagedDirectory::wrap(std::move(directory)));
  // load_metas fills this registry while it tracks the segments, so it must be moved into the
  // Index only after the load.
  SegmentMetaRegistry registry;
  VORN_ASSIGN_OR_RETURN(IndexMeta metas, load_metas(managed, registry));
  return open_from_metas(std::move(managed), metas, std::move(registry));
}

Result<Index> Index::open_in_dir(const std::filesystem::path& path) {
  auto mmap = directory::MmapDirectory::open(path);
  if (!mmap.ok()) return FulmexError(std::move(mmap).error());
  return open(std::make_unique<directory::MmapDirectory>(std::move(*mmap)));
}

Index Index::open_from_metas(directory::ManagedDirectory directory, const IndexMeta& metas,
                             SegmentMetaRegistry registry) {
  // Only the schema and settings are taken from metas; its segments, opstamp and payload are not
  // kept.
  return Index(std::move(directory), metas.schema, metas.index_settings, std::move(registry));
}

Result<std::vector<SegmentId>> Index::searchable_segment_ids() const {
  // Loading also tracks the segments in registry_, which is why that member has to be mutable for
  // this const method.
  VORN_ASSIGN_OR_RETURN(IndexMeta metas, load_metas(directory_, registry_));
  std::vector<SegmentId> ids;
  ids.reserve(metas.segments.size());
  for (const SegmentMeta& meta : metas.segments) ids.push_back(meta.id());
  return ids;
}

Result<std::vector<Segment>> Index::searchable_segments() const {
  VORN_ASSIGN_OR_RETURN(IndexMeta metas, load_metas(directory_, registry_));
  std::vector<Segment> segments;
  segments.reserve(metas.segments.size());
  // Each Segment receives a copy of this Index, while the metadata is moved out of the local list,
  // which is not used again.
  for (SegmentMeta& meta : metas.segments) segments.push_back(segment(std::move(meta)));
  return segments;
}

Segment Index::segment(SegmentMeta meta) const { return Segment(*this, std::move(meta)); }

Segment Index::new_segment() const {
  return segment(registry_.new_segment_meta(SegmentId::generate_random(), 0));
}

directory::DirResult<ownedbytes::FileSlice, OpenReadError> Segment::open_read(
    SegmentFileKind kind) const {
  // The path comes from this Segment's own meta_, so one made by with_meta resolves its files from
  // the new metadata.
  return index_.directory().open_read(std::filesystem::path(meta_.relative_path(kind)));
}

directory::DirResult<directory::WriteHandle, OpenWriteError> Segment::open_write(
    SegmentFileKind kind) const {
  return index_.directory().open_write(std::filesystem::path(meta_.relative_path(kind)));
}

common::IoResult<void> Segment::prepare_writes(std::span<const SegmentFileKind> kinds) const {
  std::vector<std::filesystem::path> paths;
  paths.reserve(kinds.size());
  for (const SegmentFileKind kind : kinds) paths.emplace_back(meta_.relative_path(kind));
  return index_.directory().prepare_writes(paths);
}

}  // namespace fulmex::index
