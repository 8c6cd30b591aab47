// An index directory opened in memory: its managed directory, schema,
// settings, tokenizer registries and the registry of its live segments.
// Writers, readers and segments all start from an Index.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/src/directory/managed_directory.h"
#include "fulmex/src/error/fulmex_error.h"
#include "fulmex/src/index/index_meta.h"
#include "fulmex/src/index/index_settings.h"
#include "fulmex/src/index/segment_meta.h"
#include "fulmex/src/schema/schema.h"
#include "fulmex/src/tokenizer/tokenizer_manager.h"

namespace fulmex::index {

class Segment;
class Index;

// When a reader picks up new commits.
enum class ReloadPolicy {
  kManual,    // only when asked
  kOnCommit,  // whenever the meta.json watcher reports a change
};

// The settings an index reader is built with by default. The read side
// (fulmex/src/reader: `reader::IndexReaderBuilder`, whose `try_into` builds
// the reader, and `reader::open_index_reader`) starts from these.
struct ReaderSettings {
  ReloadPolicy reload_policy = ReloadPolicy::kOnCommit;
  size_t num_warming_threads = 1;
  size_t doc_store_cache_num_blocks = 100;
};

// Copies are cheap and share everything but their clone of the wrapped
// directory; they may be used from any number of threads.
class Index {
 public:
  // Creates a new index in an existing folder: fails with OpenDirectoryError
  // when the folder cannot be opened, "Index already exists" when it holds a
  // meta.json (nothing written then); otherwise writes the first meta.json
  // with default settings. Nothing is rolled back on a later failure.
  static Result<Index> create_in_dir(const std::filesystem::path& path, schema::Schema schema);

  // Opens an existing index from its meta.json.
  static Result<Index> open(std::unique_ptr<directory::Directory> directory);
  // Opens the memory-mapped folder at `path`, then as `open`.
  static Result<Index> open_in_dir(const std::filesystem::path& path);

  // An Index over metadata the caller already has (combined meta.json files,
  // for example). The segments are not looked at.
  static Index open_from_metas(directory::ManagedDirectory directory, const IndexMeta& metas,
                               SegmentMetaRegistry registry);

  // The ids of the committed segments in meta.json order, read afresh so a
  // commit made through another handle is seen.
  Result<std::vector<SegmentId>> searchable_segment_ids() const;
  // One Segment per committed segment, from a fresh read of meta.json.
  Result<std::vector<Segment>> searchable_segments() const;
  // The Segment of `meta` in this index.
  Segment segment(SegmentMeta meta) const;
  // A new segment: random id, no documents, no deletes, its temporary
  // document store counted among its files; tracked in the registry.
  Segment new_segment() const;
  // What a reader of this index is built with: reload on commit, no
  // warmers, one warming thread, 100 cached document-store blocks.
  ReaderSettings reader_settings() const { return ReaderSettings{}; }

  const schema::Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const directory::ManagedDirectory& directory() const { return directory_; }
  const tokenizer::TokenizerManager& tokenizers() const { return tokenizers_; }
  const tokenizer::TokenizerManager& fast_field_tokenizers() const { return fast_field_tokenizers_; }
  SegmentMetaRegistry& segment_registry() const { return registry_; }

  void set_tokenizers(tokenizer::TokenizerManager m) { tokenizers_ = std::move(m); }
  void set_fast_field_tokenizers(tokenizer::TokenizerManager m) {
    fast_field_tokenizers_ = std::move(m);
  }

 private:
  Index(directory::ManagedDirectory directory, schema::Schema schema, IndexSettings settings,
        SegmentMetaRegistry registry)
      : directory_(std::move(directory)),
        schema_(std::move(schema)),
        settings_(settings),
        registry_(std::move(registry)) {}

  directory::ManagedDirectory directory_;
  schema::Schema schema_;
  IndexSettings settings_;
  tokenizer::TokenizerManager tokenizers_;
  tokenizer::TokenizerManager fast_field_tokenizers_;
  // Copies share the registry's state; mutable because tracking a segment is
  // not a change of the index.
  mutable SegmentMetaRegistry registry_;
};

// What `Index::create_in_dir` builds from: a schema, the settings (lz4,
// dedicated compressor thread, 16 KiB blocks) and the default registries.
class IndexBuilder {
 public:
  IndexBuilder& set_schema(schema::Schema schema) {
    schema_ = std::move(schema);
    return *this;
  }
  IndexBuilder& set_settings(IndexSettings settings) {
    settings_ = settings;
    return *this;
  }
  // The schema, or IndexBuilderMissingArgument naming "schema".
  Result<schema::Schema> get_expect_schema() const;
  // Creates the index in the memory-mapped folder at `path`.
  Result<Index> create_in_dir(const std::filesystem::path& path) const;

 private:
  std::optional<schema::Schema> schema_;
  IndexSettings settings_;
  tokenizer::TokenizerManager tokenizers_;
  tokenizer::TokenizerManager fast_field_tokenizers_;
};

// One segment of an index: a clone of the index and the segment's metadata.
class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  SegmentId id() const { return meta_.id(); }
  const SegmentMeta& meta() const { return meta_; }
  const Index& index() const { return index_; }
  const schema::Schema& schema() const { return index_.schema(); }

  // The same segment under new metadata (a new count or delete state).
  Segment with_meta(SegmentMeta meta) const { return Segment(index_, std::move(meta)); }

  // The body of one of the segment's files, footer checked and removed.
  directory::DirResult<ownedbytes::FileSlice, OpenReadError> open_read(SegmentFileKind kind) const;
  // A new file of the segment; recorded as managed before it is created and
  // footed when the handle is terminated.
  directory::DirResult<directory::WriteHandle, OpenWriteError> open_write(SegmentFileKind kind) const;
  // Announces the files of `kinds` that are about to be opened with
  // `open_write` (see `Directory::prepare_writes`): they are recorded as
  // managed in one save.
  common::IoResult<void> prepare_writes(std::span<const SegmentFileKind> kinds) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

}  // namespace fulmex::index
