// The import file's record reader and row decoding over a fixed table (the
// test kit's sample: clustered on a bigint, full-text index on two varchar
// columns). Input: the bytes after the header, read in chunks of the size
// given by the first byte, so reads are cut at every kind of place.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/import_file/import_file_builder.h"
#include "vorn_import/file.h"

namespace {

namespace tf = vorn::testing::import_file;

boost::asio::awaitable<void> read_all(std::string bytes, size_t chunk) {
  auto file = co_await vorn::importing::File::from_source(
      std::make_unique<vorn::importing::MemoryByteSource>(std::move(bytes), chunk), 7);
  if (!file.ok()) std::abort();  // the header is fixed and valid
  zedo_query_datatype::EvalContext ctx;
  for (int i = 0; i < 100000; ++i) {
    auto row = co_await file->next(ctx);
    if (!row.ok() || std::holds_alternative<vorn::importing::EndOfFile>(*row)) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string header = [] {
    tf::ImportFileBuilder b;
    b.description(tf::table_json(tf::sample_table())).doc_version(3);
    return b.bytes();
  }();
  const size_t chunk = data[0] == 0 ? 1 << 20 : data[0];
  std::string bytes = header;
  bytes.append(reinterpret_cast<const char*>(data + 1), size - 1);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, read_all(std::move(bytes), chunk), boost::asio::detached);
  io.run();
  return 0;
}
