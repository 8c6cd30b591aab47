// The bench S3 peer on its own, to measure it from outside (with curl):
//
//   fast_s3_serve <seconds> [object MiB]
//
// Puts one object of the given size (3 MiB by default) as bench/object,
// prints the peer's endpoint and the object's URL, and serves for `seconds`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fast_s3.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: fast_s3_serve <seconds> [object MiB]\n");
    return 2;
  }
  const long seconds = std::strtol(argv[1], nullptr, 10);
  const size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3;
  vorn::bench::FastS3 s3;
  std::string body(mib << 20, 'x');
  for (size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
  s3.put("bench", "object", std::move(body));
  std::printf("endpoint %s\nobject %s/bench/object\n", s3.endpoint().c_str(), s3.endpoint().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
