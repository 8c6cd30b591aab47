// Test helpers: an in-memory store file and small builders of stores.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fulmex/common/write.h"
#include "fulmex/ownedbytes/file_slice.h"
#include "fulmex/src/store/store_reader.h"
#include "fulmex/src/store/store_writer.h"

namespace fulmex::store::testing {

// What a MemoryFile received; shared so that it outlives the writer.
struct FileRecord {
  std::vector<uint8_t> bytes;
  bool terminated = false;
};

// The bottom of a store writer's chain. Write calls numbered from
// `fail_from_call` on (0-based) fail with kOther "disk full".
class MemoryFile final : public common::TerminatingWrite {
 public:
  explicit MemoryFile(std::shared_ptr<FileRecord> record, size_t fail_from_call = SIZE_MAX)
      : record_(std::move(record)), fail_from_call_(fail_from_call) {}

  common::IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    if (calls_++ >= fail_from_call_) {
      return common::IoError(common::IoError::Kind::kOther, "disk full");
    }
    record_->bytes.insert(record_->bytes.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  common::IoResult<void> flush() override { return {}; }
  common::IoResult<void> terminate_ref() override {
    record_->terminated = true;
    return {};
  }

 private:
  std::shared_ptr<FileRecord> record_;
  size_t fail_from_call_;
  size_t calls_ = 0;
};

struct StoreOptions {
  Compressor compressor = Compressor::kLz4;
  uint64_t block_size = 16384;
  bool dedicated_thread = false;
};

// The body of a store holding `records` as raw documents.
inline std::vector<uint8_t> write_raw_store(const std::vector<std::vector<uint8_t>>& records,
                                            StoreOptions options = {}) {
  auto record = std::make_shared<FileRecord>();
  auto writer = StoreWriter::create(std::make_unique<MemoryFile>(record), options.compressor,
                                    options.block_size, options.dedicated_thread);
  EXPECT_TRUE(writer.ok());
  for (const auto& r : records) EXPECT_TRUE(writer->store_raw_document(r).ok());
  auto closed = std::move(*writer).close();
  EXPECT_TRUE(closed.ok()) << (closed.ok() ? "" : closed.error().to_string());
  EXPECT_TRUE(record->terminated);
  return record->bytes;
}

inline ownedbytes::FileSlice slice_of(std::vector<uint8_t> bytes) {
  return ownedbytes::FileSlice::from(std::move(bytes));
}

inline StoreReader open_store(std::vector<uint8_t> bytes, size_t cache_blocks = 1) {
  auto reader = StoreReader::open(slice_of(std::move(bytes)), cache_blocks);
  EXPECT_TRUE(reader.ok()) << (reader.ok() ? "" : reader.error().to_string());
  return std::move(reader).value();
}

inline std::vector<Checkpoint> all_checkpoints(const SkipIndex& index) {
  std::vector<Checkpoint> out;
  LayerCursor cursor = index.checkpoints();
  while (auto cp = cursor.next()) out.push_back(*cp);
  return out;
}

// Every record iter_raw yields, as byte vectors; an error fails the test.
inline std::vector<std::vector<uint8_t>> read_all(const StoreReader& reader,
                                                  AlivePredicate alive = {}) {
  std::vector<std::vector<uint8_t>> out;
  RawDocIter it = reader.iter_raw(std::move(alive));
  while (auto doc = it.next()) {
    EXPECT_TRUE(doc->ok()) << (doc->ok() ? "" : doc->error().to_string());
    if (!doc->ok()) break;
    out.emplace_back(doc->value().as_span().begin(), doc->value().as_span().end());
  }
  return out;
}

}  // namespace fulmex::store::testing
