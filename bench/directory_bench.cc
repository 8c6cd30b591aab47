// Writing a new engine file: the managed directory's write handle with its
// footer (buffering + CRC-32 + write(2)) against its two parts alone, plain
// 8 KiB write(2) calls and zlib's crc32 over the same bytes. Files go to
// tmpfs (/dev/shm) so the disk does not dominate.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "fulmex/src/directory/crc32.h"
#include "fulmex/src/directory/managed_directory.h"
#include "fulmex/src/directory/mmap_directory.h"

namespace {

namespace fs = std::filesystem;
using fulmex::directory::ManagedDirectory;
using fulmex::directory::MmapDirectory;

// 67,108,864 bytes. The loops below cut the payload into pieces without shortening the last one,
// so this must stay a multiple of every piece size used: it holds 8,192 pieces of 8 KiB or
// 1,048,576 of 64 bytes.
constexpr size_t kFileBytes = 64u << 20;
constexpr size_t kChunk = 8192;

// Built on the first call and shared afterwards. The benchmarks call it before their timed loop,
// so generating the bytes is not measured.
const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kFileBytes);
    // A xorshift state must not start at zero, since it would stay zero and fill the payload with
    // zeros. The fixed start gives the same bytes in every run.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& v : b) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      v = static_cast<uint8_t>(x);
    }
    return b;
  }();
  return bytes;
}

// A fresh folder under /dev/shm (or the temp folder) for one benchmark.
class Folder {
 public:
  Folder() {
    const char* base = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/directory_bench.XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so the path can be taken from it only
    // after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Times opening, writing and terminating one managed file per iteration, with the payload handed
// over in pieces of `write_size` bytes.
void write_managed(benchmark::State& state, size_t write_size) {
  Folder folder;
  auto mmap = MmapDirectory::open(folder.path());
  auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(mmap).value()));
  if (!dir.ok()) std::abort();
  const std::vector<uint8_t>& bytes = payload();
  // Counts across iterations, so that every file gets a name not used before.
  int n = 0;
  for (auto _ : state) {
    const std::string name = "f" + std::to_string(n++) + ".idx";
    auto handle = dir->open_write(name);
    if (!handle.ok()) std::abort();
    for (size_t off = 0; off < bytes.size(); off += write_size) {
      if (!handle->write_all(std::span(bytes).subspan(off, write_size)).ok()) std::abort();
    }
    // Ending the file is timed along with the writes, as a file without it is not complete.
    if (!handle->terminate_ref().ok()) std::abort();
    // Deleting is left out of the time, but done in each iteration so that 64 MiB files do not
    // pile up in memory.
    state.PauseTiming();
    (void)dir->delete_file(name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_ManagedWrite8KiB(benchmark::State& state) { write_managed(state, kChunk); }
// 128 times as many write_all calls as with 8 KiB for the same bytes, which brings out the cost
// per call.
void BM_ManagedWrite64B(benchmark::State& state) { write_managed(state, 64); }

void BM_RawWrite8KiB(benchmark::State& state) {
  Folder folder;
  const std::vector<uint8_t>& bytes = payload();
  int n = 0;
  for (auto _ : state) {
    const fs::path path = folder.path() / ("raw" + std::to_string(n++));
    // O_EXCL makes the open fail if the file exists, so each iteration is sure to write a new one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) std::abort();
    for (size_t off = 0; off < bytes.size(); off += kChunk) {
      // A short write counts as a failure too; there is no loop to write the rest.
      if (::write(fd, bytes.data() + off, kChunk) != static_cast<ssize_t>(kChunk)) std::abort();
    }
    ::fdatasync(fd);
    ::close(fd);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_ZlibCrc32_8KiB(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = payload();
  for (auto _ : state) {
    // With a null buffer zlib returns the initial value of the checksum; each call below then
    // continues from the previous result.
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t off = 0; off < bytes.size(); off += kChunk) {
      crc = crc32(crc, bytes.data() + off, static_cast<uInt>(kChunk));
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The engine's own CRC-32, as the footer writer calls it.
void BM_EngineCrc32_8KiB(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = payload();
  for (auto _ : state) {
    uint32_t crc = 0;
    for (size_t off = 0; off < bytes.size(); off += kChunk) {
      crc = fulmex::directory::crc32_ieee(crc, std::span(bytes).subspan(off, kChunk));
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Real time makes the byte rates count waiting in system calls, which CPU time would leave out.
BENCHMARK(BM_ManagedWrite8KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManagedWrite64B)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWrite8KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibCrc32_8KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineCrc32_8KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
