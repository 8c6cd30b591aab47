#include "fulmex/src/core/json_utils/json_indexer.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fulmex::core::json_utils {
namespace {

using document::LeafKind;
using document::ReferenceValue;
using document::ReferenceValueLeaf;
using schema::Type;

void append_be32(schema::Term& term, std::uint32_t v) {
  const std::array<std::uint8_t, 4> b = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  term.append_bytes(b);
}

void append_be64(schema::Term& term, std::uint64_t v) {
  std::array<std::uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  term.append_bytes(b);
}

// The type code and order-preserving 8-byte code of a non-text leaf.
struct FixedWidthLeaf {
  Type type;
  std::uint64_t code;
};

std::optional<FixedWidthLeaf> fixed_width(const ReferenceValueLeaf& leaf) {
  switch (leaf.kind()) {
    case LeafKind::kU64: {
      const std::uint64_t v = *leaf.as_u64();
      // An unsigned number in the signed range meets the equal signed one.
      if (v < (std::uint64_t{1} << 63)) return FixedWidthLeaf{Type::kI64, schema::i64_to_u64(static_cast<std::int64_t>(v))};
      return FixedWidthLeaf{Type::kU64, v};
    }
    case LeafKind::kI64: return FixedWidthLeaf{Type::kI64, schema::i64_to_u64(*leaf.as_i64())};
    case LeafKind::kF64: return FixedWidthLeaf{Type::kF64, schema::f64_to_u64(*leaf.as_f64())};
    case LeafKind::kDate: {
      const std::int64_t secs = leaf.as_date()->truncate(schema::DateTimePrecision::kSeconds).into_timestamp_nanos();
      return FixedWidthLeaf{Type::kDate, schema::i64_to_u64(secs)};
    }
    case LeafKind::kBool: return FixedWidthLeaf{Type::kBool, *leaf.as_bool() ? 1u : 0u};
    default: return std::nullopt;
  }
}

std::optional<std::string_view> unsupported_leaf_text(LeafKind kind) {
  switch (kind) {
    case LeafKind::kFacet: return "Facet support in dynamic fields is not yet implemented";
    case LeafKind::kBytes: return "Bytes support in dynamic fields is not yet implemented";
    case LeafKind::kIpAddr: return "IP address support in dynamic fields is not yet implemented";
    case LeafKind::kPreTokStr: return "Pre-tokenized string support in dynamic fields is not yet implemented";
    default: return std::nullopt;
  }
}

// One open container of the walk. `pushed` is set while the path holds the
// key of the member being indexed.
struct Frame {
  ReferenceValue value;
  bool pushed = false;
};

class JsonWalk {
 public:
  JsonWalk(std::uint32_t doc, tokenizer::TextAnalyzer& analyzer, schema::Term& term,
           schema::JsonPathWriter& path, JsonIndexingTarget target)
      : doc_(doc), analyzer_(analyzer), term_(term), path_(path), target_(target) {}

  // Walks with an explicit stack: nesting depth costs heap, not thread stack.
  Result<void> run(document::ValueHandle root) {
    Result<void> status = visit(root);
    while (status.ok() && !stack_.empty()) status = step();
    // Leave the path as it was given, also after a failure.
    for (const Frame& f : stack_) {
      if (f.pushed) path_.pop();
    }
    return status;
  }

 private:
  // Moves the innermost container on by one element.
  Result<void> step() {
    Frame& top = stack_.back();
    if (top.pushed) {
      path_.pop();
      top.pushed = false;
    }
    if (auto* array = top.value.as_array()) {
      std::optional<document::ValueHandle> element = array->next();
      if (!element) {
        stack_.pop_back();
        return {};
      }
      return visit(*element);
    }
    std::optional<std::pair<std::string_view, document::ValueHandle>> member = top.value.as_object()->next();
    if (!member) {
      stack_.pop_back();
      return {};
    }
    // 0x00 ends the path inside written terms: such a key cannot be told
    // apart, so the member is left out with everything below it.
    if (member->first.find('\0') != std::string_view::npos) return {};
    path_.push(member->first);
    top.pushed = true;  // `top` may dangle once visit grows the stack
    return visit(member->second);
  }

  Result<void> visit(document::ValueHandle handle) {
    ReferenceValue value = handle.as_value();
    if (const ReferenceValueLeaf* leaf = value.as_leaf()) return index_leaf(*leaf);
    if (stack_.size() >= kMaxJsonNestingDepth) {
      return FulmexError::invalid_argument("JSON value nested deeper than " +
                                           std::to_string(kMaxJsonNestingDepth) + " levels");
    }
    stack_.push_back(Frame{std::move(value), false});
    return {};
  }

  // Cuts the term to its header and appends the current path's id.
  std::uint32_t start_term() {
    const std::uint32_t id = target_.path_ids.get_or_allocate_unordered_id(path_.as_str());
    term_.truncate_value_bytes();
    append_be32(term_, id);
    return id;
  }

  Result<void> index_leaf(const ReferenceValueLeaf& leaf) {
    if (leaf.kind() == LeafKind::kNull) return {};
    if (auto text = unsupported_leaf_text(leaf.kind())) return FulmexError::invalid_argument(std::string(*text));
    if (auto s = leaf.as_str()) {
      tokenizer_api::TokenStream& tokens = analyzer_.token_stream(*s);
      const std::uint32_t id = start_term();
      const std::uint8_t code = static_cast<std::uint8_t>(Type::kStr);
      term_.append_bytes(std::span<const std::uint8_t>(&code, 1));
      return target_.postings_writer.index_text(doc_, tokens, term_, target_.ctx,
                                                target_.positions.get_position_from_id(id));
    }
    const std::optional<FixedWidthLeaf> fixed = fixed_width(leaf);
    if (!fixed) return FulmexError::internal_error("unexpected JSON leaf kind");
    start_term();
    const std::uint8_t code = static_cast<std::uint8_t>(fixed->type);
    term_.append_bytes(std::span<const std::uint8_t>(&code, 1));
    append_be64(term_, fixed->code);
    return target_.postings_writer.subscribe(doc_, 0, term_, target_.ctx);
  }

  std::uint32_t doc_;
  tokenizer::TextAnalyzer& analyzer_;
  schema::Term& term_;
  schema::JsonPathWriter& path_;
  JsonIndexingTarget target_;
  std::vector<Frame> stack_;
};

}  // namespace

Result<void> index_json_value(std::uint32_t doc, document::ValueHandle value,
                              tokenizer::TextAnalyzer& analyzer, schema::Term& term_buffer,
                              schema::JsonPathWriter& path, JsonIndexingTarget target) {
  return JsonWalk(doc, analyzer, term_buffer, path, target).run(value);
}

}  // namespace fulmex::core::json_utils
