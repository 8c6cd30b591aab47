// Indexes a file with one document per line ("id<TAB>text") into a fresh
// index and prints documents/s, input MB/s, index bytes on disk and peak RSS,
// and how much of the time the commit took (the queued documents, then the
// last segments' finalize).
//
//   index_bench <input file> <new index folder> <threads> <memory budget bytes>
//               [commit-every=N] [merge]
//
// The id is a stored, indexed and fast bytes field; the text is indexed with
// positions by the "default" tokenizer. Timing covers adding every document
// and the commit. With "commit-every=N", the writer also commits after every
// N documents, as a service that cuts its index often does (commit_seconds
// is still only the last commit). With "merge", every committed segment is
// then merged into one and the merge is timed on its own.
//
// The reference corpus (kernel documentation paragraphs and WordNet
// glosses) comes from bench/make_index_corpus.sh.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "fulmex/src/index/index.h"
#include "fulmex/src/indexer/index_writer/index_writer.h"

namespace {

using fulmex::indexer::index_writer::IndexWriter;

int fail(const std::string& what) {
  std::cerr << "index_bench: " << what << "\n";
  return 1;
}

uint64_t folder_bytes(const std::filesystem::path& folder) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::error_code ec;
    if (entry.is_regular_file(ec)) total += entry.file_size(ec);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  bool merge = false;
  uint64_t commit_every = 0;
  bool bad_args = argc < 5;
  for (int i = 5; i < argc && !bad_args; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "merge") {
      merge = true;
    } else if (arg.starts_with("commit-every=")) {
      commit_every = std::strtoull(argv[i] + 13, nullptr, 10);
      bad_args = commit_every == 0;
    } else {
      bad_args = true;
    }
  }
  if (bad_args) {
    return fail(
        "usage: index_bench <input file> <new index folder> <threads> <memory budget bytes> [commit-every=N] "
        "[merge]");
  }
  const std::filesystem::path input = argv[1];
  const std::filesystem::path folder = argv[2];
  const size_t threads = std::strtoull(argv[3], nullptr, 10);
  const uint64_t budget = std::strtoull(argv[4], nullptr, 10);

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());

  namespace schema = fulmex::schema;
  schema::SchemaBuilder b;
  auto id = b.add_bytes_field("id", schema::BytesOptions().set_indexed().set_stored().set_fast());
  auto text = b.add_text_field(
      "text", schema::TextOptions().set_indexing(schema::TextFieldIndexing().set_tokenizer("default").set_record(
                  schema::IndexRecordOption::kWithFreqsAndPositions)));
  if (!id.ok() || !text.ok()) return fail("cannot build the schema");
  auto index = fulmex::index::Index::create_in_dir(folder, std::move(b).build());
  if (!index.ok()) return fail(index.error().to_string());
  auto writer = IndexWriter::create(*index, threads, budget);
  if (!writer.ok()) return fail(writer.error().to_string());

  std::ifstream in(input, std::ios::binary);
  if (!in) return fail("cannot open " + input.string());
  uint64_t docs = 0;
  uint64_t input_bytes = 0;
  std::string line;
  const auto start = std::chrono::steady_clock::now();
  while (std::getline(in, line)) {
    input_bytes += line.size() + 1;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    fulmex::document::CompactDoc doc;
    const auto* p = reinterpret_cast<const uint8_t*>(line.data());
    if (!doc.add_bytes(*id, {p, tab}).ok() ||
        !doc.add_text(*text, std::string_view(line).substr(tab + 1)).ok()) {
      return fail("cannot build document " + std::to_string(docs));
    }
    auto added = (*writer)->add_document(std::move(doc));
    if (!added.ok()) return fail(added.error().to_string());
    ++docs;
    if (commit_every != 0 && docs % commit_every == 0) {
      auto committed = (*writer)->commit();
      if (!committed.ok()) return fail(committed.error().to_string());
    }
  }
  const auto adds_end = std::chrono::steady_clock::now();
  auto committed = (*writer)->commit();
  if (!committed.ok()) return fail(committed.error().to_string());
  const double commit_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - adds_end).count();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (merge) {
    auto ids = index->searchable_segment_ids();
    if (!ids.ok()) return fail(ids.error().to_string());
    const uint64_t before = folder_bytes(folder);
    const auto merge_start = std::chrono::steady_clock::now();
    auto merged = (*writer)->merge(*ids).wait();
    if (!merged.ok()) return fail(merged.error().to_string());
    const double merge_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - merge_start).count();
    std::printf("merged_segments=%zu merge_seconds=%.3f merge_index_mb_per_s=%.2f\n", ids->size(), merge_seconds,
                before / 1e6 / merge_seconds);
  }
  auto waited = (*writer)->wait_merging_threads();
  if (!waited.ok()) return fail(waited.error().to_string());
  writer->reset();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("threads=%zu budget=%llu docs=%llu input_bytes=%llu seconds=%.3f commit_seconds=%.3f\n", threads,
              static_cast<unsigned long long>(budget), static_cast<unsigned long long>(docs),
              static_cast<unsigned long long>(input_bytes), seconds, commit_seconds);
  std::printf("docs_per_s=%.0f input_mb_per_s=%.2f index_bytes=%llu peak_rss_mb=%.1f\n", docs / seconds,
              input_bytes / 1e6 / seconds, static_cast<unsigned long long>(folder_bytes(folder)),
              usage.ru_maxrss / 1024.0);
  return 0;
}
