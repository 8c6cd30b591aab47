/*
 * Pulls text out of XML by plain string search, without building a tree or checking that the
 * document is well formed. xml_elements() cuts out raw views, and xml_first_text() passes the
 * first of them to xml_decode(), which resolves references into a new string. Callers that use the
 * views directly must decode them themselves and keep the document alive.
 */
#include "vorn_common/s3/xml_text.h"
#include "text/utf8.h"

#include <charconv>
#include <cstdint>

namespace vorn::common::s3 {

std::vector<std::string_view> xml_elements(std::string_view doc, std::string_view tag) {
  std::vector<std::string_view> out;
  // The closing bracket is left out so that a tag with attributes also matches.
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::size_t pos = 0;
  while ((pos = doc.find(open, pos)) != std::string_view::npos) {
    std::size_t after = pos + open.size();
    if (after >= doc.size()) break;
    // "<Key" must not match "<KeyCount>".
    if (doc[after] != '>' && doc[after] != ' ' && doc[after] != '/') {
      pos = after;
      continue;
    }
    const std::size_t gt = doc.find('>', after);
    if (gt == std::string_view::npos) break;
    if (doc[gt - 1] == '/') {  // <Tag/>
      out.emplace_back();
      pos = gt + 1;
      continue;
    }
    const std::size_t end = doc.find(close, gt + 1);
    // A document cut off inside an element ends the search; elements found before it are still
    // returned.
    if (end == std::string_view::npos) break;
    out.push_back(doc.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

std::optional<std::string> xml_first_text(std::string_view doc, std::string_view tag) {
  auto all = xml_elements(doc, tag);
  if (all.empty()) return std::nullopt;
  return xml_decode(all.front());
}


std::string xml_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t semi = text.find(';', i);
    // The highest code point, &#x10FFFF;, has its semicolon 9 places after the ampersand. Beyond
    // 10 the ampersand is taken as plain text and copied.
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(text[i++]);
      continue;
    }
    std::string_view ref = text.substr(i + 1, semi - i - 1);
    if (ref == "amp") out.push_back('&');
    else if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "quot") out.push_back('"');
    else if (ref == "apos") out.push_back('\'');
    else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // from_chars stops at the first bad character, so p must reach the end: &#12z; is kept as
      // written.
      if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty() || cp > 0x10FFFF) {
        out.append(text.substr(i, semi - i + 1));
      } else {
        vorn::system::text::append_utf8(out, static_cast<char32_t>(cp));
      }
    } else {
      out.append(text.substr(i, semi - i + 1));
    }
    // Goes on after the semicolon, so output is not decoded a second time: &amp;lt; becomes &lt;
    // and stays so.
    i = semi + 1;
  }
  return out;
}

}  // namespace vorn::common::s3
