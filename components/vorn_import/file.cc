/*
 * Reads an import stream strictly front to back. The header is one version byte, an eight-byte
 * big-endian description length, the JSON description and an eight-byte document version; each
 * record after it is two eight-byte lengths, then the key, then the value. `from_source` reads the
 * header and hands its reader to the `File`, so `next_record` continues at the first record.
 * `next` decodes each record with the index descriptions and document version kept from the
 * header.
 */
#include "vorn_import/file.h"

#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "vorn_grpc/zedo_types/debug.h"
#include "vorn_grpc/zedo_types/table_info.h"

namespace vorn::importing {
namespace {

base::Error over_cap(std::string_view what, uint64_t len, uint64_t cap) {
  return base::Error(base::ErrorKind::kDataCorruption,
                     fmt::format("{} length {} exceeds the cap of {} bytes", what, len, cap));
}

boost::asio::awaitable<base::Result<uint64_t>> read_be64(StreamReader& reader) {
  char raw[8];
  base::Status st = co_await reader.read_exact(raw, sizeof raw);
  if (!st.ok()) co_return std::move(st).error();
  co_return load_be64(raw);
}

}  // namespace

zedopb::protos::schema::IndexInfo grpc_index_info_to_zedopb(const vorn::IndexInfo& index) {
  zedopb::protos::schema::IndexInfo out;
  out.table_id = index.table_id();
  out.index_id = index.index_id();
  out.unique = index.is_unique();
  out.columns.reserve(static_cast<size_t>(index.columns_size()));
  // The columns keep their order in the index.
  for (const vorn::ColumnInfo& c : index.columns()) {
    zedopb::protos::schema::ColumnInfo col;
    col.column_id = c.column_id();
    col.tp = c.type();
    col.collation = c.collation();
    col.column_len = c.column_length();
    col.decimal = c.decimal();
    col.flag = c.flag();
    col.elems.assign(c.elems().begin(), c.elems().end());
    col.default_val = c.default_val();
    col.pk_handle = c.is_primary_key();
    col.is_array = c.is_array();
    out.columns.push_back(std::move(col));
  }
  return out;
}

// The strings and the client pointer are taken by value, so they live in the coroutine frame
// across the awaits; the error text still needs both names after the request.
boost::asio::awaitable<base::Result<File>> File::open(std::string bucket, std::string key,
                                                      std::shared_ptr<const common::s3::S3Client> s3_client,
                                                      int64_t index_id) {
  base::Result<common::s3::ObjectBody> body = co_await s3_client->get_object(bucket, key);
  if (!body.ok()) {
    co_return std::move(body).error().context(fmt::format("Failed to get_object: bucket={}, key={}", bucket, key));
  }
  co_return co_await from_source(std::make_unique<ObjectBodySource>(std::move(*body)), index_id);
}

boost::asio::awaitable<base::Result<File>> File::from_source(std::unique_ptr<ByteSource> source, int64_t index_id) {
  StreamReader reader(std::move(source));
  uint8_t version = 0;
  base::Status st = co_await reader.read_exact(reinterpret_cast<char*>(&version), 1);
  if (!st.ok()) co_return std::move(st).error();
  // Checked before any length is read, so the bytes of another format version are not taken for a
  // length.
  if (version != kImportFormatVersion) {
    co_return base::Error(base::ErrorKind::kInvalidInput,
                          fmt::format("Unknown format version: {}, expected: {}", version, kImportFormatVersion));
  }
  base::Result<uint64_t> len = co_await read_be64(reader);
  if (!len.ok()) co_return std::move(len).error();
  // Exactly 67108864 bytes still pass; a length of 0 passes too and is left to the JSON reader to
  // refuse.
  if (*len > kMaxDescriptionLen) co_return over_cap("Table description", *len, kMaxDescriptionLen);
  std::string description(static_cast<size_t>(*len), '\0');
  st = co_await reader.read_exact(description.data(), description.size());
  if (!st.ok()) co_return std::move(st).error();
  // Read before the description is parsed: the header is consumed whole even
  // when the description turns out bad.
  base::Result<uint64_t> doc_version = co_await read_be64(reader);
  if (!doc_version.ok()) co_return std::move(doc_version).error();

  base::Result<grpc::zedo_types::TableInfo> table = grpc::zedo_types::TableInfo::from_json(description);
  if (!table.ok()) co_return std::move(table).error();
  base::log::target(kFileTarget).debug("table_info_from_json={}", grpc::zedo_types::debug_string(*table));
  const vorn::TableInfo grpc_table = table->get_grpc_table_info();
  base::Result<std::optional<vorn::IndexInfo>> index = table->get_grpc_index_info(index_id);
  if (!index.ok()) co_return std::move(index).error();
  // Two layers: the outer result holds a conversion failure, the inner optional is empty when no
  // index has this id.
  if (!*index) {
    co_return base::Error(base::ErrorKind::kNotFound,
                          fmt::format("Index not found in table info, index_id={}", index_id));
  }
  base::Result<shard::utils::schema::IndexMeta> meta = shard::utils::schema::IndexMeta::create(grpc_table, **index);
  if (!meta.ok()) co_return std::move(meta).error();
  // A table without a primary index is no error; `pk_index_info_` then stays empty.
  base::Result<std::optional<vorn::IndexInfo>> pk = table->get_grpc_pk_index_info();
  if (!pk.ok()) co_return std::move(pk).error();

  // The same reader moves in, because it may already have buffered record bytes beyond the header
  // that a new reader would miss.
  File file(std::move(reader), std::move(*meta));
  file.index_info_ = grpc_index_info_to_zedopb(**index);
  if (*pk) file.pk_index_info_ = grpc_index_info_to_zedopb(**pk);
  file.doc_version_ = *doc_version;
  co_return file;
}

// Both paths read the same framing and must stay in step. The fast path consumes nothing unless it
// takes the whole record, so the slow path starts again at the record's first byte.
boost::asio::awaitable<base::Result<std::optional<KVPair>>> File::next_record() {
  // Fast path: the whole record is buffered, so no wait is needed.
  std::string_view ready = reader_.buffered();
  if (ready.size() >= 16) {
    const uint64_t k = load_be64(ready.data());
    const uint64_t v = load_be64(ready.data() + 8);
    // The order of the tests matters: with both lengths capped, `k + v` is at most 512 MiB and
    // cannot wrap, and the size test above keeps the subtraction from going below zero. A key of 3
    // and a value of 5 need 24 buffered bytes; with 23 the slow path takes over. An over-cap
    // length also falls through, to be reported there.
    if (k <= kMaxKeyLen && v <= kMaxValueLen && ready.size() - 16 >= k + v) {
      // Copied before `consume`, since `ready` is a view into the reader's buffer.
      KVPair kv{std::string(ready.substr(16, k)), std::string(ready.substr(16 + k, v))};
      reader_.consume(16 + k + v);
      co_return std::optional<KVPair>(std::move(kv));
    }
  }
  // Asked only at a record's first byte, the one place where the stream may end cleanly; after
  // this, running out of bytes is an error.
  base::Result<bool> end = co_await reader_.at_end();
  if (!end.ok()) co_return std::move(end).error();
  if (*end) co_return std::optional<KVPair>();
  char lens[16];
  base::Status st = co_await reader_.read_exact(lens, sizeof lens);
  if (!st.ok()) co_return std::move(st).error();
  const uint64_t k = load_be64(lens);
  const uint64_t v = load_be64(lens + 8);
  // Both lengths are checked before the key is read, so a bad value length fails without
  // allocating the key.
  if (k > kMaxKeyLen) co_return over_cap("Record key", k, kMaxKeyLen);
  if (v > kMaxValueLen) co_return over_cap("Record value", v, kMaxValueLen);
  KVPair kv;
  kv.key.resize(static_cast<size_t>(k));
  st = co_await reader_.read_exact(kv.key.data(), kv.key.size());
  if (!st.ok()) co_return std::move(st).error();
  kv.value.resize(static_cast<size_t>(v));
  st = co_await reader_.read_exact(kv.value.data(), kv.value.size());
  if (!st.ok()) co_return std::move(st).error();
  co_return std::optional<KVPair>(std::move(kv));
}

boost::asio::awaitable<base::Result<NextRow>> File::next(zedo_query_datatype::EvalContext& ctx) {
  base::Result<std::optional<KVPair>> kv = co_await next_record();
  if (!kv.ok()) co_return std::move(kv).error();
  if (!*kv) co_return NextRow(EndOfFile{});
  // The record is already consumed here, so a decoding failure does not put it back.
  base::Result<shard::writer::RawDoc> doc = (*kv)->to_doc(ctx, doc_version_, index_info_, pk_index_info_);
  if (!doc.ok()) co_return std::move(doc).error();
  co_return NextRow(std::move(*doc));
}

}  // namespace vorn::importing
