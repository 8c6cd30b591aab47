#include "fulmex/src/tokenizer/lower_caser.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "text/utf8.h"

namespace fulmex::tokenizer {

namespace {

// The full lowercase mapping of one character. ICU's string lowercasing is
// given the character alone, so its only context rule in the root locale
// (final sigma, which needs a preceding letter) can never fire.
void append_lowercase(char32_t c, std::string& out) {
  const auto cp = static_cast<UChar32>(c);
  if (!u_hasBinaryProperty(cp, UCHAR_CHANGES_WHEN_LOWERCASED)) {
    vorn::system::text::append_utf8(out, c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  UBool unused = false;
  U16_APPEND(src, src_len, 2, cp, unused);
  (void)unused;
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    vorn::system::text::append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 lc;
    U16_NEXT(dst, i, n, lc);
    vorn::system::text::append_utf8(out, static_cast<char32_t>(lc));
  }
}

}  // namespace

void to_lowercase_unicode(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++pos;
      continue;
    }
    const vorn::system::text::Utf8Char ch = vorn::system::text::decode_utf8(text, pos);
    if (!ch.valid) {
      out.push_back(text[pos]);
      ++pos;
      continue;
    }
    append_lowercase(ch.code_point, out);
    pos += ch.length;
  }
}

tokenizer_api::TokenStream& LowerCaser::filter(tokenizer_api::TokenStream& inner) {
  dynamic_.start(inner, *this);
  return dynamic_;
}

std::unique_ptr<tokenizer_api::TokenFilter> LowerCaser::box_clone() const {
  return std::make_unique<LowerCaser>();
}

}  // namespace fulmex::tokenizer
