// The XML the bench's own object stores answer with: error bodies and
// ListObjectsV2 pages. Both stores list keys in order from a start; what
// each page holds and how a request names the page is the same for both.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "testing/s3/fake_http_server.h"

namespace vorn::bench {

std::string xml_escape(std::string_view s);

// An answer of `status` whose body is the XML `body`.
testing::FakeReply xml_reply(unsigned status, std::string body);

// What a ListObjectsV2 request asks for: keys under `prefix`, after
// `after` (its continuation token, or its start-after), at most `max_keys`.
struct ListQuery {
  std::string prefix;
  std::string after;
  std::size_t max_keys = 0;
};

// The query's page, at most `most` keys, the most a page of the store holds.
ListQuery list_query_of(const std::map<std::string, std::string>& query, std::size_t most);

// One page of a listing, key by key in order.
class ListPage {
 public:
  explicit ListPage(ListQuery query) : query_(std::move(query)) {}

  // False once the page is full: the key is then not taken, and the page
  // says it is truncated.
  bool add(std::string_view key, std::string_view last_modified, std::size_t size);

  testing::FakeReply reply(std::string_view bucket) const;

 private:
  ListQuery query_;
  std::string contents_;
  std::string last_;
  std::size_t count_ = 0;
  bool truncated_ = false;
};

}  // namespace vorn::bench
