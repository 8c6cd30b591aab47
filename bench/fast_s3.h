// A bench-only S3 peer that is never the slow side: objects live in memory
// and a GET answers straight from them. It speaks the part of the protocol
// the worker uses (path-style PUT, GET with an optional byte range, HEAD,
// DELETE, ListObjectsV2 with prefix, start-after and continuation tokens),
// ignores signatures, and serves on kServeThreads threads of the test HTTP
// server: the fragments a pipeline uploads (tens of MiB each, copied in)
// must not hold up the change-log objects it reads meanwhile.
//
// Correctness tests keep s3rver as their peer; this one exists so that a
// benchmark measures the node and not its store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/s3/fake_http_server.h"

namespace vorn::bench {

class FastS3 {
 public:
  static constexpr size_t kServeThreads = 4;

  // Listens on 127.0.0.1 with a free port; every bucket exists.
  FastS3();
  FastS3(const FastS3&) = delete;
  FastS3& operator=(const FastS3&) = delete;

  std::string endpoint() const { return server_->endpoint(); }
  void put(const std::string& bucket, const std::string& key, std::string body);
  size_t object_count() const;

 private:
  testing::FakeReply answer(const testing::RecordedRequest& req);
  testing::FakeReply list(const std::string& bucket, const std::map<std::string, std::string>& query) const;

  mutable std::mutex mu_;
  // "bucket/key" to the body; std::map keeps the listing order.
  std::map<std::string, std::shared_ptr<const std::string>> objects_;
  std::unique_ptr<testing::FakeHttpServer> server_;
};

}  // namespace vorn::bench
