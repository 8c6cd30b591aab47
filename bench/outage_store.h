// A bench-only S3 peer for a store outage: the change log is made on demand
// (object `seq` of `count` under one prefix, from a function of its number)
// so that hundreds of MiB of it cost the bench process no memory, and every
// PUT is refused with 503 SlowDown while the outage lasts, then taken and
// dropped (counted, not kept). PUT bodies can be read at a bounded rate, as
// a store that takes uploads slower than the node can send them (the bench
// also runs its shards beside a large upload on it). Signatures are not
// checked.
#pragma once

#include <atomic>
#include <cstddef>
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
  // Reads each PUT body at most this many bytes a second per connection (a
  // connection serves one request at a time) from the next PUT on; 0: as
  // fast as it comes.
  void set_put_rate(std::uint64_t bytes_per_second) { server_->set_body_read_rate(bytes_per_second); }
  // PUTs under way at once (head read, answer not yet written), at most,
  // since the start or the last reset: only PUTs carry bodies here.
  std::size_t peak_puts_in_flight() const { return server_->peak_bodies_in_flight(); }
  void reset_peak_puts_in_flight() { server_->reset_peak_bodies_in_flight(); }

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
