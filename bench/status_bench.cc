// Status server throughput and latency with a fixed workload, on a runtime of
// two threads (the status port's share of a small node):
//   /status: h2load, 16 connections, over HTTP/1.1 keep-alive and over h2c
//            (aim: at least 20,000 requests per second each);
//   /metrics with gzip over a registry of about 300 KB of text: p99 of 300
//            sequential requests on one keep-alive connection (aim: < 10 ms);
//   a symbol lookup of 1,000 addresses in one POST (aim: < 200 ms).
// Run: build/<dir>/bench/status_bench   (needs h2load on the path)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "status_server/gzip.h"
#include "status_server/status_server.h"
#include "vorn_system/metrics/dump.h"
#include "vorn_system/prometheus/metric_vec.h"
#include "vorn_system/prometheus/registry.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Fills the metric registry, times the dump and gzip steps alone, then starts the server on
// loopback and measures it from the client side. The main thread is the client and may block,
// because two other threads run the server's io_context. h2load runs as a child process for
// /status, while /metrics and the symbol lookups share one socket, so each exchange must read its
// whole answer before the next begins. This function serves only as a known code address from
// which the looked-up addresses are counted.
__attribute__((noinline)) int bench_symbol_target(int x) { return x * 5 + 1; }

// Returns what the shell command writes to standard output, so callers add 2>&1 to get its errors
// too. The exit status is dropped: a failed command shows only in its text, and a failed popen
// gives an empty string.
std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The "finished in ..., N req/s" figure of h2load's summary.
double h2load_rps(const std::string& out) {
  size_t at = out.find("req/s");
  // Without a figure, for example when h2load could not be run, the rate is reported as 0.
  if (at == std::string::npos) return 0;
  // In "1.50s, 81234.56 req/s", at - 1 is the space before "req/s" and at - 2 the last digit.
  // Searching back from that digit finds the space in front of the number; from at - 1 it would
  // stop at the wrong space.
  size_t start = out.rfind(' ', at - 2);
  return std::atof(out.c_str() + start + 1);
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // Turns off Nagle's algorithm, so that a small request is not held back waiting for an
  // acknowledgement and counted as server latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request and reads exactly one answer framed by Content-Length.
bool exchange(int fd, const std::string& req, std::string* body) {
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
  // that would end the process. A partial send also counts as failure.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  std::string in;
  char buf[65536];
  size_t header_end = std::string::npos;
  size_t want = 0;
  // TCP keeps no message borders, so headers and body may arrive in any split. Input is gathered
  // until the headers are complete and then until the body is.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = in.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      size_t cl = in.find("Content-Length: ");
      // A match beyond the header end lies in the body and does not count. An answer without this
      // header, such as a chunked one, is therefore a failure.
      if (cl == std::string::npos || cl > header_end) return false;
      // The 16 skips "Content-Length: " and the 4 the blank line. With header_end at 100 and a
      // length of 250, the answer is complete at 354 bytes.
      want = header_end + 4 + std::strtoull(in.c_str() + cl + 16, nullptr, 10);
    }
    if (in.size() >= want) break;
  }
  // The body is handed over as received, so a gzip answer stays compressed and its size is the
  // size on the wire.
  if (body != nullptr) *body = in.substr(header_end + 4, want - header_end - 4);
  return true;
}

// Must run before the first dump, since the two collectors reach the default registry only at its
// end.
void fill_registry() {
  auto vec = vorn::system::prometheus::IntCounterVec::create(
      {"status_bench", "", "requests_total", "Requests of the benchmark's made-up services"},
      {"service", "method", "outcome"});
  auto hist = vorn::system::prometheus::HistogramVec::create(
      {"status_bench", "", "duration_seconds", "Durations of the benchmark's made-up services"}, {"service"});
  // Makes 60 * 20 * 2 = 2,400 counter series and 60 histograms. The + 1 keeps counters above zero
  // where s or m is 0.
  for (int s = 0; s < 60; ++s) {
    for (int m = 0; m < 20; ++m) {
      for (const char* o : {"ok", "error"}) {
        (*vec)->with_label_values({fmt::format("service_{}", s), fmt::format("method_{}", m), o}).inc_by(s * m + 1);
      }
    }
    (*hist)->with_label_values({fmt::format("service_{}", s)}).observe(0.001 * s);
  }
  (void)vorn::system::prometheus::default_registry().register_collector(*vec);
  (void)vorn::system::prometheus::default_registry().register_collector(*hist);
}

}  // namespace

int main() {
  fill_registry();
  std::string text = vorn::system::metrics::dump(false);
  // Taken from this first dump and printed again in the /metrics line as the plain text size.
  size_t text_size = text.size();
  {
    // Where the time of one metrics answer goes.
    auto t0 = Clock::now();
    // Each part is repeated 50 times and the total divided by 50, so a 100 ms total prints as 2
    // ms.
    for (int i = 0; i < 50; ++i) text = vorn::system::metrics::dump(false);
    auto t1 = Clock::now();
    size_t packed = 0;
    for (int i = 0; i < 50; ++i) packed = vorn::status_server::gzip_compress(text, 6)->size();
    auto t2 = Clock::now();
    std::printf("metrics parts: dump %.2f ms, gzip level 6 %.2f ms (%zu -> %zu bytes)\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count() / 50,
                std::chrono::duration<double, std::milli>(t2 - t1).count() / 50, text_size, packed);
  }

  asio::io_context io;
  // Keeps run() from returning while there is nothing to do yet, as the threads start before the
  // server exists.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto server = vorn::status_server::StatusServer::create("/tmp", io.get_executor());
  // Port 0 lets the system pick a free port, which is read back from the server once the start has
  // succeeded.
  auto st = server->start(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
    return 1;
  }
  uint16_t port = server->addr()->port();
  std::string url = fmt::format("http://127.0.0.1:{}/status", port);

  std::string h1 = run(fmt::format("h2load --h1 -n 200000 -c 16 -t 1 {} 2>&1", url));
  // With 10 streams on each of 16 connections, up to 160 requests are open at once, against 16 in
  // the HTTP/1.1 run.
  std::string h2 = run(fmt::format("h2load -n 200000 -c 16 -m 10 -t 1 {} 2>&1", url));
  std::printf("/status HTTP/1.1 keep-alive, 16 connections: %.0f req/s (aim >= 20000)\n", h2load_rps(h1));
  std::printf("/status h2c, 16 connections x 10 streams: %.0f req/s (aim >= 20000)\n", h2load_rps(h2));

  int fd = connect_to(port);
  std::vector<double> ms;
  std::string body;
  const std::string metrics_req = "GET /metrics HTTP/1.1\r\nHost: b\r\nAccept-Encoding: gzip\r\n\r\n";
  // Twenty untimed requests first, so that first-use costs stay out of the percentiles.
  for (int i = 0; i < 20; ++i) exchange(fd, metrics_req, &body);
  for (int i = 0; i < 300; ++i) {
    // The time runs from the send to the last body byte, without unpacking the gzip data.
    auto t0 = Clock::now();
    if (!exchange(fd, metrics_req, &body)) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // The percentiles are read by index from the sorted times: of 300 samples, p50 is ms[150] and
  // p99 is ms[297], the third slowest.
  std::sort(ms.begin(), ms.end());
  std::printf("/metrics gzip, %zu bytes of text -> %zu bytes: p50 %.2f ms, p99 %.2f ms (aim p99 < 10 ms)\n",
              text_size, body.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100]);

  std::string addrs;
  uintptr_t base = reinterpret_cast<uintptr_t>(&bench_symbol_target);
  // Steps of 97 bytes spread the addresses over 999 * 97 = 96,903 bytes from the base, so many
  // fall inside functions rather than at their start.
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) addrs += "+";
    addrs += fmt::format("{:#x}", base + static_cast<uintptr_t>(i * 97));
  }
  std::string sym_req = fmt::format("POST /debug/pprof/symbol HTTP/1.1\r\nHost: b\r\nContent-Length: {}\r\n\r\n{}",
                                    addrs.size(), addrs);
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    if (!exchange(fd, sym_req, &body)) return 1;
    double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("symbol POST of 1000 addresses (%s): %.1f ms, %zu answer lines (aim < 200 ms)\n",
                round == 0 ? "first, symbolizer cold" : "warm", took,
                static_cast<size_t>(std::count(body.begin(), body.end(), '\n')));
  }
  ::close(fd);
  // The io threads are still running here, so work left by the stop has 100 ms to finish. Only
  // then are the guard released and the context stopped, which makes run() return. The joins come
  // last because the threads use io by reference.
  server->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
