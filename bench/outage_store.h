// A bench-only S3 peer for a store outage: the change log is made on demand
// (object `seq` of `count` under one prefix, from a function of its number)
// so that hundreds of MiB of it cost the bench process no memory, and every
// PUT is refused with 503 SlowDown while the outage lasts, then taken and
// dropped (counted, not kept). Signatures are not checked.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/s3/fake_http_server.h"

namespace vorn::bench {

class OutageStore {
 public:
  using ObjectText = std::function<std::string(int seq)>;

  // Serves objects 1..count of `bucket` as "{prefix}CDC{seq:020}.json";
  // `text` is called from the serving threads, several at once. Listens on
  // 127.0.0.1 with a free port.
  OutageStore(std::string bucket, std::string prefix, int count, ObjectText text);
  OutageStore(const OutageStore&) = delete;
  OutageStore& operator=(const OutageStore&) = delete;

  std::string endpoint() const { return server_->endpoint(); }
  void set_refusing(bool refusing) { refusing_ = refusing; }
  std::uint64_t puts_refused() const { return refused_; }
  std::uint64_t puts_taken() const { return taken_; }

 private:
  testing::FakeReply answer(const testing::RecordedRequest& req);
  testing::FakeReply list(const std::string& bucket, const std::map<std::string, std::string>& query) const;
  std::string key_of(int seq) const;

  const std::string bucket_, prefix_;
  const ObjectText text_;
  std::vector<std::uint64_t> sizes_;  // by seq - 1
  std::atomic<bool> refusing_{false};
  std::atomic<std::uint64_t> refused_{0}, taken_{0};
  std::unique_ptr<testing::FakeHttpServer> server_;
};

}  // namespace vorn::bench
