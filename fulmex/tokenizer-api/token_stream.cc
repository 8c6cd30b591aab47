/*
 * Default text copying for streams that don't write straight into the caller's buffer: advance,
 * then copy the token's finished text.
 */
#include "fulmex/tokenizer-api/token_stream.h"

#include <algorithm>

#include "fulmex/common/panic.h"
#include "fulmex/common/short_bytes.h"

namespace fulmex::tokenizer_api {

void TokenStream::no_current_token() const {
  common::panic("TokenStream not initialized. You should call advance() at least once.");
}

// An over-long text still consumes its token, so calling again yields the following one.
std::size_t TokenStream::advance_into(std::vector<std::uint8_t>& out, std::size_t at, std::size_t max_len) {
  if (!advance()) return kNoToken;
  const std::string& text = token().text;
  const std::size_t n = text.size();
  if (n > max_len) return n;
  if (out.size() < at + n) grow_to(out, at + n);
  common::copy_short(out.data() + at, reinterpret_cast<const std::uint8_t*>(text.data()), n);
  return n;
}

// From empty, needing 10 gives 266 bytes; from 1000, needing 1001 gives 2000.
void TokenStream::grow_to(std::vector<std::uint8_t>& out, std::size_t size) {
  if (out.size() < size) out.resize(std::max(2 * out.size(), size + 256));
}

}  // namespace fulmex::tokenizer_api
