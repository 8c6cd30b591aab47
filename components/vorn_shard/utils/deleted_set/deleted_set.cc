/*
 * Writes and reads a fragment's deleted handles as a one-column Parquet file. Writing checks the
 * total size, opens the file, passes the handles to the Parquet writer, and closes writer and
 * descriptor in that order. Reading maps the file, settles its schema from the embedded Arrow
 * schema or else from the Parquet columns, checks it, and then gathers the row groups into one
 * list. Small owner types release the descriptor and the mapping on each return.
 */
#include "vorn_shard/utils/deleted_set/deleted_set.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "parquet/arrow_schema.h"
#include "parquet/byte_array_reader.h"
#include "parquet/byte_array_writer.h"

namespace vorn::shard::utils::deleted_set {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kColumn = "handle";

// Closes a descriptor on every path out.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure a deferred close would hide.
  Status close() {
    const int fd = fd_;
    // Given up before the close, so the destructor cannot close the same number again after it may
    // have been reused for another file, even when this close fails.
    fd_ = -1;
    if (::close(fd) != 0) return Error::from_errno(errno);
    return {};
  }

 private:
  int fd_;
};

// A read-only map of a whole file; empty for an empty file.
class MappedFile {
 public:
  MappedFile(const void* data, size_t size) : data_(data), size_(size) {}
  ~MappedFile() {
    // An empty file was never mapped, so there is nothing to unmap.
    if (size_ > 0) ::munmap(const_cast<void*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  const void* data_;
  size_t size_;
};

const std::string& arrow_schema() {
  // Built on first use and kept for the life of the process; initialization of a function-local
  // static is thread-safe.
  static const std::string value = parquet::arrow_schema_value(kColumn, parquet::ArrowType::kBinary, false);
  return value;
}

}  // namespace

Status write_deleted_set(const std::string& path, std::span<const std::string_view> handles) {
  // Summed in 64 bits and checked before the open, because O_TRUNC would already have wiped an
  // existing file by the time a too-long list was refused.
  uint64_t total = 0;
  for (std::string_view h : handles) total += h.size();
  if (total > kMaxTotalHandleBytes) {
    return Error(ErrorKind::kInvalidInput,
                 fmt::format("Deleted set of {} handles takes {} bytes, more than the {} bytes a file holds, file={}",
                             handles.size(), total, kMaxTotalHandleBytes, path));
  }
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return Error::from_errno(errno).context(fmt::format("Create File failed={}", path));

  parquet::ByteArrayWriterOptions options;
  options.column_name = std::string(kColumn);
  options.key_value_metadata = {parquet::KeyValue{std::string(parquet::kArrowSchemaKey), arrow_schema()}};
  options.created_by = "vorn deleted_set writer version 1.0";
  auto writer = parquet::ByteArrayWriter::open(fd.get(), std::move(options));
  if (!writer.ok()) {
    return std::move(writer).error().context(fmt::format("Create Parquet writer failed, file={}", path));
  }
  // The record batch is the handle views themselves: nothing to build, so
  // the "Create RecordBatch failed" step cannot fail here.
  auto written = writer->write(handles);
  if (!written.ok()) return std::move(written).error().context(fmt::format("Write RecordBatch failed, file={}", path));
  // The writer must finish before the descriptor closes, since it still writes through it. Its
  // error is passed on without added context.
  VORN_RETURN_IF_ERROR(writer->close());
  return fd.close();
}

Result<std::optional<DeletedSet>> read_deleted_set(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A file that does not exist is a normal answer, not a failure; other open errors are
    // reported.
    if (errno == ENOENT) return std::optional<DeletedSet>();
    return Error::from_errno(errno).context(fmt::format("Open File failed, file={}", path));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno).context(fmt::format("Open File failed, file={}", path));
  // Opening a folder read-only succeeds, so the file type has to be checked separately.
  if (!S_ISREG(st.st_mode)) {
    return Error(ErrorKind::kIo, "not a regular file").context(fmt::format("Open File failed, file={}", path));
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* data = nullptr;
  // mmap refuses a length of 0, so an empty file skips it and reaches the parser as an empty view.
  if (size > 0) {
    data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return Error::from_errno(errno).context(fmt::format("Open File failed, file={}", path));
  }
  // Declared before the parsed file, and so destroyed after it; the bytes stay mapped for the
  // whole read.
  MappedFile map(data, size);

  const std::string setup = fmt::format("Failed to set up the Parquet reader, file={}", path);
  auto file = parquet::ParquetFile::parse(map.bytes());
  if (!file.ok()) return std::move(file).error().context(setup);
  const parquet::FileMetaData& meta = file->metadata();
  std::vector<parquet::ArrowField> fields;
  const parquet::KeyValue* embedded = nullptr;
  for (const auto& kv : meta.key_value_metadata) {
    if (kv.key == parquet::kArrowSchemaKey) {
      embedded = &kv;
      // The first matching key wins if the file carries several.
      break;
    }
  }
  auto derived = embedded != nullptr ? parquet::decode_arrow_schema_value(embedded->value.value_or(""))
                                     : parquet::arrow_fields_from_parquet(meta);
  if (!derived.ok()) return std::move(derived).error().context(setup);
  fields = std::move(derived).value();

  if (fields.size() != 1 || fields[0].name != kColumn) {
    return Error(ErrorKind::kInvalidInput, fmt::format("Unexpected schema in Parquet file ({}): {}", path,
                                                       parquet::describe_arrow_fields(fields)));
  }
  // A file with no rows is not refused here for its type, as there are no values to misread.
  if (meta.num_rows > 0 && fields[0].type != "Binary") {
    return Error(ErrorKind::kInvalidInput,
                 fmt::format("Unexpected column type in Parquet file ({})={}", path, fields[0].type));
  }
  const std::string build = fmt::format("Build reader failed, file={}", path);
  auto column = parquet::plan_byte_array_column(*file);
  if (!column.ok()) return std::move(column).error().context(build);
  // The embedded schema can disagree with the real column: it may say "handle" while the Parquet
  // column is "other". That passes the field check above and is caught here.
  if (column->name != kColumn) {
    return Error(ErrorKind::kInvalidInput,
                 fmt::format("the Parquet column is named {:?}, the Arrow field {:?}", column->name, kColumn))
        .context(build);
  }
  // Comes after the schema checks, so a file without rows still fails if its column has the wrong
  // name.
  if (meta.num_rows == 0) return std::optional<DeletedSet>();

  // Values are allocated only within a budget drawn from the file's size:
  // a distinct value costs at least a bit of its page and four bytes of a
  // dictionary, so 32 values per byte (plus a margin for tiny files) covers
  // every honest file, dictionaries of repeats included, while a forged RLE
  // run of millions of values is refused before it is materialized.
  parquet::ReadBudget budget{kMaxTotalHandleBytes, 32 * static_cast<uint64_t>(size) + (1u << 20)};
  DeletedSet out;
  for (size_t g = 0; g < meta.row_groups.size(); ++g) {
    auto read = parquet::read_byte_array_row_group(*file, *column, g, budget, out);
    // Leaves with the error alone; handles gathered from earlier row groups are dropped, so a
    // caller never sees a partial set.
    if (!read.ok()) return std::move(read).error().context(fmt::format("Read RecordBatch failed, file={}", path));
  }
  // The row count tested above comes from the footer; this tests what the row groups really gave.
  if (out.empty()) return std::optional<DeletedSet>();
  return std::optional<DeletedSet>(std::move(out));
}

}  // namespace vorn::shard::utils::deleted_set
