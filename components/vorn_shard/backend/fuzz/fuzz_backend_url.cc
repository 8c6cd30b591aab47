// Arbitrary bytes as a storage-backend URL: the URL parser, the backend
// reader and the redaction of messages must give values or errors, never a
// crash. A URL that parses, written back in its serialized form, must parse
// to the same record (serializing is idempotent, as the URL standard has it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorn_shard/backend/backend.h"
#include "vorn_shard/backend/url.h"

namespace {

using vorn::shard::backend::Backend;
using vorn::shard::backend::Url;

std::string serialize(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//" + *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (url.path.starts_with("//")) {
    out += "/.";  // keeps an empty first segment from reading as an authority
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  return out;
}

bool same(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.path == b.path &&
         a.query == b.query;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::shard::backend::redact_backend_url(text);
  if (auto backend = Backend::parse(text); !backend.ok()) (void)backend.error().to_string();
  (void)vorn::shard::backend::form_urlencoded_pairs(text);

  auto url = Url::parse(text);
  if (!url.ok()) return 0;
  // An opaque path ("s3:x #f", no authority) keeps a space that stood before
  // "#"; written last, it becomes edge space and is dropped on reading. The
  // edition of the URL standard this parser follows has that gap (later ones
  // write the space as %20), so it is not checked.
  const bool opaque = !url->host && !url->path.starts_with('/');
  if (opaque && !url->query && url->path.ends_with(' ')) return 0;
  auto again = Url::parse(serialize(*url));
  if (!again.ok() || !same(*url, *again)) abort();
  return 0;
}
