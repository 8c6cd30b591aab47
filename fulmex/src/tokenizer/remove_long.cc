/*
 * Runs the filter over a stream of any concrete type, through one member stream that each `filter`
 * call restarts.
 */
#include "fulmex/src/tokenizer/remove_long.h"

namespace fulmex::tokenizer {

tokenizer_api::TokenStream& RemoveLongFilter::filter(tokenizer_api::TokenStream& inner) {
  dynamic_.start(inner, *this);
  return dynamic_;
}

std::unique_ptr<tokenizer_api::TokenFilter> RemoveLongFilter::box_clone() const {
  return std::unique_ptr<tokenizer_api::TokenFilter>(new RemoveLongFilter(limit_));
}

}  // namespace fulmex::tokenizer
