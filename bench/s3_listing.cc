/*
 * Turns listing requests into XML replies. list_query_of reads the request's parameters into a
 * ListQuery, a ListPage built from it gathers entries until it is full, and reply wraps them with
 * the counts and the token for the next page. The page neither sorts nor filters, so the caller
 * has to offer matching keys in order, beginning after the query's start.
 */
#include "s3_listing.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace vorn::bench {

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

testing::FakeReply xml_reply(unsigned status, std::string body) {
  testing::FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/xml"}};
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

ListQuery list_query_of(const std::map<std::string, std::string>& query, std::size_t most) {
  auto get = [&](const char* k) {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  };
  ListQuery q;
  q.prefix = get("prefix");
  q.after = get("continuation-token");
  // A continuation token wins, since it marks how far the listing has already come.
  if (q.after.empty()) q.after = get("start-after");
  q.max_keys = most;
  // A request can lower the limit but not raise it: with `most` at 1000, 5000 gives 1000 and 10
  // gives 10.
  if (const std::string m = get("max-keys"); !m.empty()) q.max_keys = std::min<std::size_t>(most, std::stoul(m));
  return q;
}

bool ListPage::add(std::string_view key, std::string_view last_modified, std::size_t size) {
  // Only a key beyond the limit marks truncation. With a limit of 2, two keys make a complete page
  // and a third makes it truncated.
  if (count_ == query_.max_keys) {
    truncated_ = true;
    return false;
  }
  contents_ += fmt::format(
      "<Contents><Key>{}</Key><LastModified>{}</LastModified><ETag>\"0\"</ETag><Size>{}</Size>"
      "<StorageClass>STANDARD</StorageClass></Contents>",
      xml_escape(key), last_modified, size);
  last_ = std::string(key);
  ++count_;
  return true;
}

testing::FakeReply ListPage::reply(std::string_view bucket) const {
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult "
      "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>{}</Name><Prefix>{}</Prefix><KeyCount>{}</KeyCount>"
      "<MaxKeys>{}</MaxKeys><IsTruncated>{}</IsTruncated>{}",
      xml_escape(bucket), xml_escape(query_.prefix), count_, query_.max_keys, truncated_ ? "true" : "false", contents_);
  // The token is the last key taken, which list_query_of reads back as `after`.
  if (truncated_) xml += fmt::format("<NextContinuationToken>{}</NextContinuationToken>", xml_escape(last_));
  xml += "</ListBucketResult>";
  return xml_reply(200, std::move(xml));
}

}  // namespace vorn::bench
