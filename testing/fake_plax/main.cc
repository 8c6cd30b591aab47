// The fake placement service as a process, for the local stack: prints the
// port it listens on as the first line of standard output, then serves until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "testing/fake_plax/fake_plax.h"

int main(int argc, char** argv) {
  CLI::App app("A scriptable stand-in for the placement and timestamp service");
  std::string host = "127.0.0.1";
  int port = 0;
  uint64_t cluster_id = 1;
  std::string upstream;
  app.add_option("--host", host, "Address to listen on; anything but 127.0.0.1 exposes the fake")
      ->capture_default_str();
  app.add_option("--port", port, "Port to listen on; 0 takes a free one")->capture_default_str()->check(
      CLI::Range(0, 65535));
  app.add_option("--cluster-id", cluster_id, "Cluster id of every answer")->capture_default_str();
  app.add_option("--upstream", upstream, "host:port that every non-placement call (etcd's) is relayed to");
  CLI11_PARSE(app, argc, argv);

  // Blocked before gRPC starts its threads, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  vorn::testing::FakePlaxOptions options;
  options.host = host;
  options.port = port;
  options.cluster_id = cluster_id;
  options.upstream = upstream;
  auto fake = vorn::testing::FakePlax::start(options);
  if (!fake.ok()) {
    fmt::print(stderr, "fake_plax: {}\n", fake.error().to_string());
    return 1;
  }
  fmt::print("{}\n", (*fake)->port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  (*fake)->stop();
  return 0;
}
