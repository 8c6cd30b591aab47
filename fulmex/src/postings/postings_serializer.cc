/*
 * Turns the documents, frequencies and position deltas of one term after another into blocks of
 * kBlockLen packed values, with a VInt tail for what does not fill a block. Postings go new_term,
 * write_doc per document, close_term; each full block passes through write_block, which adds
 * packed bytes to one buffer and a skip entry to another. Positions need no opening call, since
 * close_term leaves PositionSerializer empty for the next term. Nothing reaches the output before
 * close_term, because the skip data or block count that leads a term is known only then.
 */
#include "fulmex/src/postings/postings_serializer.h"

#include <algorithm>

#include "fulmex/common/vint.h"

namespace fulmex::postings {
namespace {

using common::VInt;

// Shares a byte with the doc width: widths of 32-bit values end at 32 (0x20), so bit 6 is free.
// Width 5 is stored as 0x45.
constexpr uint8_t kStrictFlag = 0x40;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Packs kBlockLen values at the end of `out`. The target pointer is taken after the resize, which
// may move the storage.
void put_packed(std::vector<uint8_t>& out, const uint32_t* values, uint32_t width) {
  const size_t at = out.size();
  out.resize(at + packed_block_len(width));
  pack_block(values, width, out.data() + at);
}

}  // namespace

std::array<float, 256> block_max_factors(const FieldNormLookup& fieldnorms, float average_fieldnorm) {
  std::array<float, 256> k{};
  for (size_t i = 0; i < 256; ++i) {
    const float norm = static_cast<float>(fieldnorms.id_to_fieldnorm(static_cast<uint8_t>(i)));
    // A document of average length gets (0.75 + 0.25) * 1.2 = 1.2, so a frequency of 2 scores 2 /
    // 3.2 = 0.625.
    k[i] = ((norm * kBm25B) / average_fieldnorm + (1.0f - kBm25B)) * kBm25K1;
  }
  return k;
}

PostingsSerializer::PostingsSerializer(common::Write& out, float average_fieldnorm,
                                       IndexRecordOption option, const FieldNormLookup* fieldnorms)
    : out_(common::CountingWriter::borrowing(out)),
      option_(option),
      fieldnorms_(fieldnorms),
      average_fieldnorm_(average_fieldnorm) {}

void PostingsSerializer::new_term(bool has_freqs) {
  block_len_ = 0;
  last_doc_encoded_ = 0;
  term_has_freqs_ = has_freqs && schema::has_freqs(option_);
  term_has_block_max_ = term_has_freqs_ && fieldnorms_ != nullptr && fieldnorms_->num_docs() != 0;
  if (term_has_block_max_ && !block_max_factors_) {
    block_max_factors_ = block_max_factors(*fieldnorms_, average_fieldnorm_);
  }
}

void PostingsSerializer::write_block() {
  // The deltas start from the previous block's last document, so this must run before
  // last_doc_encoded_ moves on.
  const uint32_t doc_width = strict_deltas(docs_.data(), last_doc_encoded_, scratch_.data());
  last_doc_encoded_ = docs_[kBlockLen - 1];
  put_u32(skip_buf_, last_doc_encoded_);
  skip_buf_.push_back(static_cast<uint8_t>(doc_width | kStrictFlag));
  put_packed(postings_buf_, scratch_.data(), doc_width);
  if (term_has_freqs_) {
    uint32_t sum = 0;
    for (size_t i = 0; i < kBlockLen; ++i) {
      // Frequencies are packed less one, so each must be at least 1: a 0 would wrap to 2^32 - 1.
      // scratch_ can be reused because the doc deltas are already packed.
      scratch_[i] = freqs_[i] - 1;
      sum += freqs_[i];
    }
    const uint32_t tf_width = block_width(scratch_.data());
    put_packed(postings_buf_, scratch_.data(), tf_width);
    skip_buf_.push_back(static_cast<uint8_t>(tf_width));
    if (schema::has_positions(option_)) put_u32(skip_buf_, sum);
    uint8_t best_id = 0;
    uint32_t best_tf = 0;
    if (term_has_block_max_) {
      // The later document wins ties and undecided (NaN) comparisons.
      float best = 0.0f;
      for (size_t i = 0; i < kBlockLen; ++i) {
        const uint8_t id = fieldnorms_->fieldnorm_id(docs_[i]);
        const float tf = static_cast<float>(freqs_[i]);
        const float score = tf / (tf + (*block_max_factors_)[id]);
        if (i == 0 || !(score < best)) {
          best = score;
          best_id = id;
          best_tf = freqs_[i];
        }
      }
    }
    // Written even without block maxima, as two zeros, so all entries of a term have the same
    // size. A frequency of 300 is stored as 255, which thus means 255 or more.
    skip_buf_.push_back(best_id);
    skip_buf_.push_back(static_cast<uint8_t>(std::min<uint32_t>(best_tf, 255)));
  }
  block_len_ = 0;
}

// Unlike in full blocks, frequencies are stored as they are. After a block ending at document 500,
// documents 503 and 510 give the deltas 3 and 7.
size_t PostingsSerializer::encode_tail(uint8_t* out) {
  uint8_t* at = out;
  uint32_t prev = last_doc_encoded_;
  for (size_t i = 0; i < block_len_; ++i) {
    at += VInt::serialize_into(docs_[i] - prev, std::span<uint8_t, VInt::kMaxLen>(at, VInt::kMaxLen));
    prev = docs_[i];
  }
  if (term_has_freqs_) {
    for (size_t i = 0; i < block_len_; ++i) {
      at += VInt::serialize_into(freqs_[i], std::span<uint8_t, VInt::kMaxLen>(at, VInt::kMaxLen));
    }
  }
  block_len_ = 0;
  return static_cast<size_t>(at - out);
}

common::IoResult<void> PostingsSerializer::close_term(uint32_t doc_freq) {
  // The VInt tail is encoded on the stack and written after the blocks.
  std::array<uint8_t, kMaxTailBytes> tail;
  const size_t tail_len = encode_tail(tail.data());
  // `doc_freq` alone decides whether skip data is written, so it must agree with the number of
  // write_doc calls.
  if (doc_freq >= kBlockLen) {
    uint8_t len[VInt::kMaxLen];
    const size_t n = VInt::serialize_into(skip_buf_.size(), len);
    VORN_RETURN_IF_ERROR(out_.write_all({len, n}));
    VORN_RETURN_IF_ERROR(out_.write_all(skip_buf_));
  }
  if (!postings_buf_.empty()) VORN_RETURN_IF_ERROR(out_.write_all(postings_buf_));
  if (tail_len != 0) VORN_RETURN_IF_ERROR(out_.write_all({tail.data(), tail_len}));
  skip_buf_.clear();
  postings_buf_.clear();
  term_has_block_max_ = false;
  return {};
}

PositionSerializer::PositionSerializer(common::Write& out)
    : out_(common::CountingWriter::borrowing(out)) {
  buffer_.reserve(128000);
}

void PositionSerializer::write_all(std::span<const uint32_t> deltas) {
  while (!deltas.empty()) {
    // With 100 values held and 60 arriving, 28 complete the block and 32 start the next. A full
    // block is flushed at once, so there is room for at least one value here.
    const size_t take = std::min(deltas.size(), kBlockLen - block_len_);
    std::copy_n(deltas.begin(), take, block_.begin() + static_cast<ptrdiff_t>(block_len_));
    block_len_ += take;
    deltas = deltas.subspan(take);
    if (block_len_ == kBlockLen) flush_block();
  }
}

void PositionSerializer::flush_block() {
  const uint32_t width = block_width(block_.data());
  widths_.push_back(static_cast<uint8_t>(width));
  put_packed(buffer_, block_.data(), width);
  block_len_ = 0;
}

common::IoResult<void> PositionSerializer::close_term() {
  // The block count leads and the VInt tail ends the term; both are encoded
  // on the stack. A term with no full block (the common case) is one write.
  std::array<uint8_t, VInt::kMaxLen + kBlockLen * VInt::kMaxLen> tail;
  size_t len = VInt::serialize_into(widths_.size(), std::span<uint8_t, VInt::kMaxLen>(tail.data(), VInt::kMaxLen));
  if (!widths_.empty()) {
    VORN_RETURN_IF_ERROR(out_.write_all({tail.data(), len}));
    VORN_RETURN_IF_ERROR(out_.write_all(widths_));
    VORN_RETURN_IF_ERROR(out_.write_all(buffer_));
    // The count has gone out, so the tail restarts at the front of the array. Without full blocks
    // the count 0 stays there, ahead of the VInts.
    len = 0;
  }
  for (size_t i = 0; i < block_len_; ++i) {
    len += VInt::serialize_into(block_[i], std::span<uint8_t, VInt::kMaxLen>(tail.data() + len, VInt::kMaxLen));
  }
  block_len_ = 0;
  if (len != 0) VORN_RETURN_IF_ERROR(out_.write_all({tail.data(), len}));
  widths_.clear();
  buffer_.clear();
  return {};
}

}  // namespace fulmex::postings
