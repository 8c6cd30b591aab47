// libFuzzer target of deleted-set reading: arbitrary bytes as the file, read
// through an in-memory file so the whole reader path runs, mapping included.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn_shard/utils/deleted_set/deleted_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::memfd_create("deleted_set", 0);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  auto got = vorn::shard::utils::deleted_set::read_deleted_set("/proc/self/fd/" + std::to_string(fd));
  if (!got.ok() && got.error().message().empty()) __builtin_trap();
  ::close(fd);
  return 0;
}
