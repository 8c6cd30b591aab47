#include "outage_store.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "log_wrappers/url_redact.h"

namespace vorn::bench {

namespace {

using testing::FakeReply;
using testing::RecordedRequest;

constexpr std::size_t kMaxKeys = 1000;

FakeReply xml_reply(unsigned status, std::string body) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/xml"}};
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

}  // namespace

OutageStore::OutageStore(std::string bucket, std::string prefix, int count, ObjectText text)
    : bucket_(std::move(bucket)), prefix_(std::move(prefix)), text_(std::move(text)) {
  // The listing gives each object's size: made once here, then dropped.
  for (int seq = 1; seq <= count; ++seq) sizes_.push_back(text_(seq).size());
  server_ = std::make_unique<testing::FakeHttpServer>([this](const RecordedRequest& req) { return answer(req); },
                                                      /*keep_bodies=*/false, /*record_requests=*/false,
                                                      /*threads=*/4);
}

std::string OutageStore::key_of(int seq) const { return fmt::format("{}CDC{:020}.json", prefix_, seq); }

FakeReply OutageStore::answer(const RecordedRequest& req) {
  std::string_view target = req.target;
  std::string_view query_text;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    query_text = target.substr(q + 1);
    target = target.substr(0, q);
  }
  const std::string path = log_wrappers::percent_decode(target.substr(target.starts_with('/') ? 1 : 0));
  const std::size_t slash = path.find('/');
  const std::string bucket = path.substr(0, slash);
  const std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);

  if (req.method == "PUT") {
    if (key.empty()) return FakeReply{};
    if (refusing_.load()) {
      ++refused_;
      return xml_reply(503, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SlowDown</Code>"
                            "<Message>Please reduce your request rate.</Message></Error>");
    }
    ++taken_;
    FakeReply r;
    r.headers = {{"ETag", fmt::format("\"{}-{}\"", taken_.load(), req.body_size)}};
    return r;
  }
  if (req.method != "GET" && req.method != "HEAD") return xml_reply(405, "<Error><Code>MethodNotAllowed</Code></Error>");
  if (key.empty()) {
    std::map<std::string, std::string> query;
    for (const std::string_view item : log_wrappers::split_query(query_text)) {
      const std::size_t eq = item.find('=');
      query[log_wrappers::percent_decode(item.substr(0, eq))] =
          eq == std::string_view::npos ? "" : log_wrappers::percent_decode(item.substr(eq + 1));
    }
    return list(bucket, query);
  }
  int seq = 0;
  if (bucket == bucket_ && key.starts_with(prefix_ + "CDC")) {
    seq = std::atoi(key.c_str() + prefix_.size() + 3);
  }
  if (seq < 1 || seq > static_cast<int>(sizes_.size()) || key != key_of(seq)) {
    return xml_reply(404, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code>"
                          "<Message>The specified key does not exist.</Message></Error>");
  }
  FakeReply r;
  r.headers = {{"Last-Modified", "Wed, 16 Dec 2026 00:00:00 GMT"}, {"ETag", "\"0\""}};
  if (req.method == "HEAD") {
    r.content_length = sizes_[seq - 1];
    return r;
  }
  r.body = std::make_shared<const std::string>(text_(seq));
  return r;
}

FakeReply OutageStore::list(const std::string& bucket, const std::map<std::string, std::string>& query) const {
  auto get = [&](const char* k) {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  const std::string prefix = get("prefix");
  std::string after = get("continuation-token");
  if (after.empty()) after = get("start-after");
  std::size_t max_keys = kMaxKeys;
  if (const std::string m = get("max-keys"); !m.empty()) max_keys = std::min<std::size_t>(kMaxKeys, std::stoul(m));
  std::string contents, last;
  std::size_t count = 0;
  bool truncated = false;
  // Keys of one width sort as their numbers do.
  const int listed = bucket == bucket_ ? static_cast<int>(sizes_.size()) : 0;
  for (int seq = 1; seq <= listed; ++seq) {
    const std::string key = key_of(seq);
    if (!key.starts_with(prefix) || (!after.empty() && key <= after)) continue;
    if (count == max_keys) {
      truncated = true;
      break;
    }
    contents += fmt::format(
        "<Contents><Key>{}</Key><LastModified>2026-12-16T00:00:00.000Z</LastModified><ETag>\"0\"</ETag>"
        "<Size>{}</Size><StorageClass>STANDARD</StorageClass></Contents>",
        key, sizes_[seq - 1]);
    last = key;
    ++count;
  }
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>{}</Name><Prefix>{}</Prefix><KeyCount>{}</KeyCount>"
      "<MaxKeys>{}</MaxKeys><IsTruncated>{}</IsTruncated>{}",
      bucket, prefix, count, max_keys, truncated ? "true" : "false", contents);
  if (truncated) xml += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", last);
  xml += "</ListBucketResult>";
  return xml_reply(200, std::move(xml));
}

}  // namespace vorn::bench
