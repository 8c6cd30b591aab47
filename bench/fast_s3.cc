/*
 * Serves S3 requests from memory, so that a bench measures its client and not a storage server.
 * The HTTP server hands each request to answer, which splits the target into bucket and key and
 * then lists, stores, deletes or reads. Objects sit in one ordered map under "bucket/key", guarded
 * by mu_. Bodies are immutable shared strings: a read takes a pointer under the lock and replies
 * after releasing it, and an overwrite or delete meanwhile leaves that reply intact.
 */
#include "fast_s3.h"

#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "log_wrappers/url_redact.h"
#include "s3_listing.h"

namespace vorn::bench {

namespace {

using log_wrappers::percent_decode;
using testing::FakeReply;
using testing::RecordedRequest;

constexpr size_t kMaxKeys = 1000;
// Every object carries the same fixed time, once in the HTTP header format and once in the ISO
// form that listings use.
constexpr const char* kLastModified = "Wed, 16 Dec 2026 00:00:00 GMT";
constexpr const char* kListModified = "2026-12-16T00:00:00.000Z";

// The key is escaped because it may hold characters that would break the XML.
FakeReply no_such_key(const std::string& key) {
  return xml_reply(404, fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code>"
                                    "<Message>The specified key does not exist.</Message><Key>{}</Key></Error>",
                                    xml_escape(key)));
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" over a body of `size` bytes:
// [first, last], or nullopt when it is none of those or does not fit.
std::optional<std::pair<size_t, size_t>> byte_range(std::string_view range, size_t size) {
  // An empty body has no last byte, and size - 1 would wrap around, so no range fits it.
  if (!range.starts_with("bytes=") || size == 0) return std::nullopt;
  range.remove_prefix(6);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t) -> std::optional<size_t> {
    size_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be digits. This also turns down a list of ranges: "0-1,4-5" leaves
    // "1,4-5" as the second number.
    if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
    return v;
  };
  const std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
  if (a.empty()) {
    auto n = number(b);
    if (!n || *n == 0) return std::nullopt;
    // The last n bytes: of 100 bytes, "-30" gives 70 to 99, and "-500" is cut to the whole body, 0
    // to 99.
    return std::make_pair(size - std::min(size, *n), size - 1);
  }
  auto first = number(a);
  if (!first || *first >= size) return std::nullopt;
  if (b.empty()) return std::make_pair(*first, size - 1);
  auto last = number(b);
  if (!last || *last < *first) return std::nullopt;
  // An end past the body is cut to its last byte: "90-200" over 100 bytes gives 90 to 99.
  return std::make_pair(*first, std::min(*last, size - 1));
}

}  // namespace

// The handler holds `this`, so the object must stay at its address while the server runs. Bodies
// are kept because a PUT stores them; requests are not recorded, so uploads do not pile up a
// second time.
FastS3::FastS3() {
  server_ = std::make_unique<testing::FakeHttpServer>([this](const RecordedRequest& req) { return answer(req); },
                                                       /*keep_bodies=*/true, /*record_requests=*/false,
                                                       kServeThreads);
}

void FastS3::put(const std::string& bucket, const std::string& key, std::string body) {
  std::lock_guard lock(mu_);
  objects_[bucket + "/" + key] = std::make_shared<const std::string>(std::move(body));
}

size_t FastS3::object_count() const {
  std::lock_guard lock(mu_);
  return objects_.size();
}

FakeReply FastS3::answer(const RecordedRequest& req) {
  std::string_view target = req.target;
  std::string_view query_text;
  // The query is cut off before percent-decoding, so an encoded question mark in a key stays part
  // of the key.
  if (const size_t q = target.find('?'); q != std::string_view::npos) {
    query_text = target.substr(q + 1);
    target = target.substr(0, q);
  }
  const std::string path = percent_decode(target.substr(target.starts_with('/') ? 1 : 0));
  const size_t slash = path.find('/');
  const std::string bucket = path.substr(0, slash);
  const std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  std::map<std::string, std::string> query;
  if (!query_text.empty()) {
    for (const std::string_view item : log_wrappers::split_query(query_text)) {
      const size_t eq = item.find('=');
      // An item without "=" is stored under its whole text with an empty value.
      query[percent_decode(item.substr(0, eq))] = eq == std::string_view::npos ? "" : percent_decode(item.substr(eq + 1));
    }
  }

  // Both "/b" and "/b/" end up here, as neither names an object.
  if (key.empty()) {
    if (req.method == "GET") return list(bucket, query);
    return FakeReply{};  // creating or checking a bucket: every bucket exists
  }
  const std::string name = bucket + "/" + key;
  if (req.method == "PUT") {
    // The tag only needs to differ between bodies the bench writes: a hash
    // of the whole body would cost the serving thread a pass over every
    // fragment uploaded.
    const std::string_view head = std::string_view(req.body).substr(0, 4096);
    FakeReply r;
    r.headers = {{"ETag", fmt::format("\"{:x}-{}\"", std::hash<std::string_view>{}(head), req.body.size())}};
    put(bucket, key, req.body);
    return r;
  }
  if (req.method == "DELETE") {
    std::lock_guard lock(mu_);
    objects_.erase(name);
    FakeReply r;
    // The answer is the same whether or not the object existed, as in S3.
    r.status = 204;
    return r;
  }
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lock(mu_);
    auto it = objects_.find(name);
    if (it != objects_.end()) body = it->second;
  }
  if (!body) return no_such_key(key);
  FakeReply r;
  r.headers = {{"Last-Modified", kLastModified}, {"ETag", "\"0\""}, {"Accept-Ranges", "bytes"}};
  if (req.method == "HEAD") {
    // The size goes out through content_length while the body stays empty. This comes before the
    // range check, so a HEAD reports the full size even with a Range header.
    r.content_length = body->size();
    r.body = std::make_shared<const std::string>();
    return r;
  }
  if (auto range = req.headers.find("range"); range != req.headers.end()) {
    auto span = byte_range(range->second, body->size());
    if (!span) {
      FakeReply bad = xml_reply(416, "<Error><Code>InvalidRange</Code></Error>");
      return bad;
    }
    r.status = 206;
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", span->first, span->second, body->size()));
    // Both ends are inclusive, so 70 to 99 copies 30 bytes. A read without a range shares the
    // stored string and copies nothing here.
    r.body = std::make_shared<const std::string>(body->substr(span->first, span->second - span->first + 1));
    return r;
  }
  r.body = std::move(body);
  return r;
}

FakeReply FastS3::list(const std::string& bucket, const std::map<std::string, std::string>& query) const {
  const ListQuery q = list_query_of(query, kMaxKeys);
  ListPage page(q);
  {
    std::lock_guard lock(mu_);
    // Keys are sorted, so the scan can start at the later of the two: with prefix "in/" and after
    // "in/f2" it begins at "in/f2".
    const std::string from = bucket + "/" + std::max(q.prefix, q.after);
    for (auto it = objects_.lower_bound(from); it != objects_.end(); ++it) {
      const std::string_view name = it->first;
      if (!name.starts_with(bucket + "/")) break;
      const std::string_view key = name.substr(bucket.size() + 1);
      // The scan starts no earlier than the prefix, so the first key without it lies past all keys
      // that have it.
      if (!key.starts_with(q.prefix)) break;
      // lower_bound also finds the key equal to `after`, which the previous page already gave.
      if (!q.after.empty() && key <= q.after) continue;
      if (!page.add(key, kListModified, it->second->size())) break;
    }
  }
  return page.reply(bucket);
}

}  // namespace vorn::bench
