// Just enough XML for S3 answers: the inner text of elements found by tag
// name, with the five named entities and numeric character references
// decoded. S3 answers are flat and never nest an element in one of its own name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::common::s3 {

// The raw inner text of every <tag>...</tag> in `doc`, in order. Views into `doc`.
std::vector<std::string_view> xml_elements(std::string_view doc, std::string_view tag);

// The decoded text of the first <tag> element, if any.
std::optional<std::string> xml_first_text(std::string_view doc, std::string_view tag);

// Decodes &amp; &lt; &gt; &quot; &apos; and &#N; / &#xH; (as UTF-8); an
// unknown reference stays as written.
std::string xml_decode(std::string_view text);

}  // namespace vorn::common::s3
