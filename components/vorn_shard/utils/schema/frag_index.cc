#include "vorn_shard/utils/schema/frag_index.h"

#include <fmt/format.h>

namespace vorn::shard::utils::schema {

std::string frag_index_path(std::string_view frag_path) { return fmt::format("{}/index", frag_path); }

std::string frag_index_meta_path(std::string_view frag_path) {
  return fmt::format("{}/index/meta.json", frag_path);
}

base::Result<std::unique_ptr<fulmex::indexer::index_writer::IndexWriter>> create_index_writer(
    fulmex::index::Index index, size_t num_threads, uint64_t overall_memory_budget,
    std::string_view frag_path) {
  if (num_threads == 0) {
    return base::Error(base::ErrorKind::kInvalidInput,
                       fmt::format("index_num_threads must be at least 1, frag_path={}", frag_path));
  }
  // The engine takes the lock before it checks the budget and drops it on
  // any refusal, which is the order the fragment code relies on.
  auto writer = fulmex::indexer::index_writer::IndexWriter::create(std::move(index), num_threads,
                                                                   overall_memory_budget);
  if (!writer.ok()) {
    return fulmex::to_base_error(writer.error())
        .context(fmt::format("create_index_writer failed. frag_path={}", frag_path));
  }
  return std::move(writer).value();
}

}  // namespace vorn::shard::utils::schema
