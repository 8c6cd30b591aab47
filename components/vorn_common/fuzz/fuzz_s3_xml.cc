// Arbitrary bytes as an S3 answer body, read the way the client reads a
// ListObjectsV2 page and an error answer. Every element found must lie inside
// the body, and decoding never lengthens a text (each reference is at least
// as long as the character it stands for).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_common/s3/xml_text.h"

namespace {

using vorn::common::s3::xml_decode;
using vorn::common::s3::xml_elements;
using vorn::common::s3::xml_first_text;

void check_inside(std::string_view doc, std::string_view tag) {
  for (std::string_view e : xml_elements(doc, tag)) {
    if (e.empty()) continue;
    if (e.data() < doc.data() || e.data() + e.size() > doc.data() + doc.size()) abort();
    if (xml_decode(e).size() > e.size()) abort();
  }
}

void check_first(std::string_view doc, std::string_view tag) {
  const std::optional<std::string> text = xml_first_text(doc, tag);
  if (text && text->size() > doc.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check_inside(body, "Contents");
  for (std::string_view item : xml_elements(body, "Contents")) {
    check_inside(item, "Key");
    for (std::string_view tag : {"Key", "Size", "ETag", "LastModified"}) check_first(item, tag);
  }
  for (std::string_view tag : {"IsTruncated", "NextContinuationToken", "Code", "Message"}) {
    check_first(body, tag);
  }
  if (body.find('&') == std::string_view::npos && xml_decode(body) != body) abort();
  return 0;
}
