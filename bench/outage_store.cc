/*
 * Answers S3 requests by computing objects instead of storing them. The constructor measures each
 * object and only then starts the server, whose handler passes requests to answer: PUTs are
 * counted as refused or taken, a GET or HEAD without a key becomes a listing, and one with a key
 * is matched against the generated names. Sizes stay fixed once serving begins, and the refusal
 * switch and counters are atomic, since several threads serve at once.
 */
#include "outage_store.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "log_wrappers/url_redact.h"
#include "s3_listing.h"

namespace vorn::bench {

namespace {

using testing::FakeReply;
using testing::RecordedRequest;

constexpr std::size_t kMaxKeys = 1000;

}  // namespace

// The text function must give the same string for a number every time: listings and HEAD report
// the size measured here, while GET calls it again.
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
  // The query is cut off before decoding, so an encoded '?' in a key stays in the key. "/cdc/p/x"
  // gives bucket "cdc" and key "p/x"; "/cdc" gives an empty key.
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
  // atoi stops at the first non-digit, so the name is rebuilt and compared: "CDC7.json" reads as 7
  // but lacks the zero padding and gets 404. The range test also guards sizes_[seq - 1] below.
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
  const ListQuery q = list_query_of(query, kMaxKeys);
  ListPage page(q);
  // Keys of one width sort as their numbers do.
  const int listed = bucket == bucket_ ? static_cast<int>(sizes_.size()) : 0;
  // Each page scans from 1 again, as the store keeps no position between requests: q.after carries
  // it, and the key equal to it is skipped so that it is not listed twice. Another bucket's
  // listing gets no keys rather than an error.
  for (int seq = 1; seq <= listed; ++seq) {
    const std::string key = key_of(seq);
    if (!key.starts_with(q.prefix) || (!q.after.empty() && key <= q.after)) continue;
    if (!page.add(key, "2026-12-16T00:00:00.000Z", sizes_[seq - 1])) break;
  }
  return page.reply(bucket);
}

}  // namespace vorn::bench
