#include "fulmex/tokenizer-api/token_stream.h"

#include "fulmex/common/panic.h"

namespace fulmex::tokenizer_api {

void TokenStream::no_current_token() const {
  common::panic("TokenStream not initialized. You should call advance() at least once.");
}

}  // namespace fulmex::tokenizer_api
