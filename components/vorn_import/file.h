// An import file: the rows of one table for one full-text index, as the
// database's bulk-load tool leaves them in object storage. `File` streams
// the object: it checks and parses the header (format version, table
// description, document version), derives the column descriptions that row
// decoding needs, then hands out one decoded row per call until the object
// ends. Only the header's description, or one record's key and value, is in
// memory at a time. Bytes: docs/formats/import-file.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_common/s3/client.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_import/byte_source.h"
#include "vorn_import/kvpair.h"
#include "vorn_import/stream_reader.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_shard/writer/fulmex_doc.h"
#include "zedo_query_datatype/eval_context.h"
#include "zedo_query_datatype/field_type.h"

namespace vorn::importing {

inline constexpr uint8_t kImportFormatVersion = 1;
// Lengths in the file are 64-bit; these caps are checked before anything is
// allocated, so a corrupt length fails the import instead of the process.
inline constexpr uint64_t kMaxDescriptionLen = 64ull << 20;
inline constexpr uint64_t kMaxKeyLen = 256ull << 20;
inline constexpr uint64_t kMaxValueLen = 256ull << 20;
inline constexpr std::string_view kFileTarget = "vorn_import::file";

// The row codec's description of `index`: table id, index id, uniqueness and
// every column (id, type, collation, length, decimal, flag, elements,
// default value, primary-key flag as the primary-key-handle flag, array
// flag), each field present even when zero; the column name is left out.
zedopb::protos::schema::IndexInfo grpc_index_info_to_zedopb(const vorn::IndexInfo& index);

// What `File::next` gives: a row, or the end of the file.
struct EndOfFile {};
using NextRow = std::variant<shard::writer::RawDoc, EndOfFile>;

class File {
 public:
  // GetObject of `bucket`/`key`, then the header as `from_source` reads it.
  // A failed request: "Failed to get_object: bucket={}, key={}" over the
  // client's error.
  static boost::asio::awaitable<base::Result<File>> open(std::string bucket, std::string key,
                                                         std::shared_ptr<const common::s3::S3Client> s3_client,
                                                         int64_t index_id);

  // Reads and checks the whole header from `source`; reads no record. Fails
  // with "early eof" inside the header, "Unknown format version: {}, expected:
  // {}", a cap error, the JSON reader's error, "Index not found in table info,
  // index_id={}" or the index description's own validation error.
  static boost::asio::awaitable<base::Result<File>> from_source(std::unique_ptr<ByteSource> source,
                                                                int64_t index_id);

  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Consumes one record and gives it decoded, or the end when the stream
  // ends right before a record's first byte. Ending anywhere inside a record
  // is "early eof"; a decoding failure is `KVPair::to_doc`'s error. After an
  // error or the end, do not call again.
  boost::asio::awaitable<base::Result<NextRow>> next(zedo_query_datatype::EvalContext& ctx);

  // Only the record, undecoded (the same framing and errors as `next`);
  // nullopt at the end.
  boost::asio::awaitable<base::Result<std::optional<KVPair>>> next_record();

  const zedopb::protos::schema::IndexInfo& index_info() const { return index_info_; }
  const std::optional<zedopb::protos::schema::IndexInfo>& pk_index_info() const { return pk_index_info_; }
  const shard::utils::schema::IndexMeta& index_meta() const { return index_meta_; }
  uint64_t doc_version() const { return doc_version_; }

 private:
  File(StreamReader reader, shard::utils::schema::IndexMeta meta) : reader_(std::move(reader)),
                                                                    index_meta_(std::move(meta)) {}

  StreamReader reader_;
  shard::utils::schema::IndexMeta index_meta_;
  zedopb::protos::schema::IndexInfo index_info_;
  std::optional<zedopb::protos::schema::IndexInfo> pk_index_info_;
  uint64_t doc_version_ = 0;
};

}  // namespace vorn::importing
