// The local stack as a program: the worker node's peers on 127.0.0.1 until
// SIGINT or SIGTERM. Every port is checked before anything starts; a taken
// one ends the program with status 2 and names it.
//
// With --demo the model hands out one shard of a small text table, a feeder
// adds a CDC object every few seconds, and every fragment the worker
// registers is printed (shard, path, docs, watermark).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "testing/local_stack/local_stack.h"
#include "testing/temp_dir/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vorn::testing::LocalStack;

std::atomic<int> g_signal{0};

void on_signal(int s) { g_signal.store(s); }

void install_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

const char* source_name(vorn::testing::FragSource s) {
  switch (s) {
    case vorn::testing::FragSource::kDelta: return "delta";
    case vorn::testing::FragSource::kBase: return "base";
    case vorn::testing::FragSource::kCompaction: return "compaction";
    case vorn::testing::FragSource::kImport: return "import";
  }
  return "?";
}

// A few rows per object: fresh inserts, and now and then an update of an
// older row and a delete of another, so fragments carry all three kinds.
struct Feeder {
  LocalStack* stack = nullptr;
  std::string bucket;
  std::string prefix;
  uint64_t seq = 0;
  int64_t next_id = 1;
  uint64_t commit_ts = 1;

  static std::string handle(int64_t id) { return fmt::format("row{:08}", id); }

  vorn::base::Status feed() {
    ++seq;
    std::string body;
    for (int i = 0; i < 5; ++i) {
      const int64_t id = next_id++;
      body += vorn::testing::cdc_line("INSERT", handle(id), id, fmt::format("demo row {} of object {}", id, seq),
                                      commit_ts++) +
              "\n";
    }
    if (next_id > 8 && seq % 2 == 0) {
      const int64_t old = next_id - 7;
      body += vorn::testing::cdc_line("UPDATE", handle(old), old, fmt::format("demo row {} updated", old), commit_ts++) +
              "\n";
    }
    if (next_id > 12 && seq % 3 == 0) {
      const int64_t gone = next_id - 11;
      body += vorn::testing::cdc_line("DELETE", handle(gone), gone, "", commit_ts++) + "\n";
    }
    return stack->put_object(bucket, vorn::testing::cdc_object_key(prefix, seq), body);
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("The worker node's peers on 127.0.0.1: etcd, s3rver, the placement fake and a meta service");
  bool demo = false;
  std::string dir_arg;
  std::string worker_bin;
  vorn::testing::StackPorts ports = vorn::testing::demo_ports();
  double feed_seconds = 3;
  bool check_only = false;
  std::string ready_file;
  app.add_flag("--demo", demo, "Hand out one shard, feed it a CDC object every few seconds, print fragments");
  app.add_flag("--check-ports", check_only, "Only check that every port is free (status 2 when one is not)");
  app.add_option("--ready-file", ready_file, "File created once every peer runs");
  app.add_option("--dir", dir_arg, "Folder for the peers' data and logs (default: a fresh temporary one)");
  app.add_option("--feed-interval", feed_seconds, "Seconds between the feeder's objects")->capture_default_str();
  app.add_option("--s3-port", ports.s3)->capture_default_str();
  app.add_option("--plax-port", ports.plax)->capture_default_str();
  app.add_option("--etcd-port", ports.etcd_client)->capture_default_str();
  app.add_option("--etcd-peer-port", ports.etcd_peer)->capture_default_str();
  app.add_option("--meta-port", ports.meta)->capture_default_str();
  app.add_option("--worker-grpc-port", ports.worker_grpc, "Checked only: the worker listens here")->capture_default_str();
  app.add_option("--worker-status-port", ports.worker_status, "Checked only")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  // First of all: a taken port is named before anything starts.
  if (auto taken = vorn::testing::first_taken_port(vorn::testing::named_ports(ports))) {
    fmt::print(stderr, "{}\n", vorn::testing::port_in_use_message(*taken));
    return 2;
  }
  if (check_only) return 0;
  install_handlers();

  std::optional<vorn::testing::TempDir> temp;
  std::filesystem::path dir = dir_arg;
  if (dir.empty()) {
    temp.emplace("vorn-local-stack");
    dir = temp->path();
  }

  vorn::testing::LocalStackOptions options;
  options.dir = dir;
  options.ports = ports;
  auto started = LocalStack::start(options);
  if (!started.ok()) {
    const std::string message = started.error().to_string();
    fmt::print(stderr, "local stack: {}\n", message);
    // A port someone took between the check and the start is still a taken port.
    return message.find("is already in use") != std::string::npos ? 2 : 1;
  }
  std::unique_ptr<LocalStack> stack = std::move(*started);
  const auto& p = stack->ports();
  fmt::print("local stack: s3={} placement={} etcd=127.0.0.1:{} meta={} (data in {})\n", stack->s3_endpoint(),
             stack->plax_url(), p.etcd_client, stack->front(0).endpoint(), dir.string());

  std::optional<Feeder> feeder;
  if (demo) {
    stack->model()->set_listener([](const vorn::testing::RegisteredFragment& f) {
      fmt::print("fragment registered: shard={} path={} docs={} watermark={} kind={}\n", f.shard_id,
                 f.meta.frag_path(), f.meta.property().count(), f.watermark.empty() ? "-" : f.watermark,
                 source_name(f.source));
      std::fflush(stdout);
    });
    stack->model()->add_shard(vorn::testing::text_shard(1, "a", "z", "cdc", "t_1/s_1/", "frags", "index"));
    feeder.emplace(Feeder{stack.get(), "cdc", "t_1/s_1/"});
  }
  fmt::print("local stack ready\n");
  std::fflush(stdout);
  if (!ready_file.empty()) vorn::testing::write_file(ready_file, "ready\n");

  auto next_feed = std::chrono::steady_clock::now();
  const auto period = std::chrono::milliseconds(static_cast<int64_t>(feed_seconds * 1000));
  while (g_signal.load() == 0) {
    if (feeder && std::chrono::steady_clock::now() >= next_feed) {
      auto fed = feeder->feed();
      if (!fed.ok()) fmt::print(stderr, "feeder: {}\n", fed.error().to_string());
      next_feed = std::chrono::steady_clock::now() + period;
    }
    std::this_thread::sleep_for(100ms);
  }
  fmt::print("local stack: stopping\n");
  std::fflush(stdout);
  stack->stop();
  fmt::print("local stack: stopped\n");
  return 0;
}
