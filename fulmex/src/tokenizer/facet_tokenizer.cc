#include "fulmex/src/tokenizer/facet_tokenizer.h"

namespace fulmex::tokenizer {

FacetTokenizer::Stream& FacetTokenizer::token_stream(std::string_view encoded) {
  stream_.start(encoded);
  return stream_;
}

std::unique_ptr<tokenizer_api::Tokenizer> FacetTokenizer::box_clone() const {
  return std::make_unique<FacetTokenizer>();
}

void FacetTokenizer::Stream::start(std::string_view encoded) {
  text_ = encoded;
  set_current(&token_);
  state_ = State::kRootFacet;
  cursor_ = 0;
  // The segment writer's fresh token: unlike a reset token, position 0.
  token_.reset();
  token_.position = 0;
}

bool FacetTokenizer::Stream::advance() {
  switch (state_) {
    case State::kRootFacet:
      state_ = text_.empty() ? State::kTerminated : State::kUpToPosition;
      cursor_ = 0;
      return true;
    case State::kUpToPosition: {
      // The separator search starts past the cursor's own byte, which is the
      // separator that ended the previous token (or the first byte).
      const std::size_t sep = text_.find('\0', cursor_ + 1);
      if (sep == std::string_view::npos) {
        token_.text.append(text_.substr(cursor_));
        state_ = State::kTerminated;
      } else {
        token_.text.append(text_.substr(cursor_, sep - cursor_));
        cursor_ = sep;
      }
      return true;
    }
    case State::kTerminated:
      return false;
  }
  return false;
}

}  // namespace fulmex::tokenizer
