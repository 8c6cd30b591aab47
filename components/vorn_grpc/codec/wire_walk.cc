#include "vorn_grpc/codec/wire_walk.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>

#include "text/utf8.h"
#include "vorn_grpc/codec/wire_type.h"

namespace vorn::grpc::codec {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

WireType wire_type_of(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return WireType::kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return WireType::kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return WireType::kStartGroup;
    default:
      return WireType::kVarint;
  }
}

// The value protobuf would keep for a varint arriving in field `f`, as the
// shortest varint that carries it.
uint64_t canonical_varint(const FieldDescriptor& f, uint64_t v) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM:
      // Sign-extended low 32 bits: a wider value keeps its low bits.
      return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_SINT32:
      return static_cast<uint32_t>(v);
    case FieldDescriptor::TYPE_BOOL:
      return v != 0 ? 1 : 0;
    default:
      return v;
  }
}

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_key(std::string& out, int number, WireType type) {
  put_varint(out, (static_cast<uint64_t>(number) << 3) | static_cast<uint64_t>(type));
}

void put_delimited(std::string& out, int number, std::string_view body) {
  put_key(out, number, WireType::kLengthDelimited);
  put_varint(out, body.size());
  out.append(body);
}

// One pass over the bytes of a whole message. All reads are bounded by the end
// of the data, not by the nested message being read: a field that runs past
// its enclosing message but not past the data is "delimited length exceeded",
// one that runs past the data is "buffer underflow" or "invalid varint".
class Walker {
 public:
  explicit Walker(std::string_view data)
      : p_(reinterpret_cast<const uint8_t*>(data.data())), n_(data.size()) {}

  // Reads the fields of `type` from the cursor up to `end` and appends their
  // canonical form to `out`. `depth` counts the levels above this one.
  bool message(const Descriptor& type, size_t end, int depth, std::string& out) {
    // A map entry is part of its map field, not a message level of its own.
    const bool map_entry = type.options().map_entry();
    while (pos_ < end) {
      uint32_t number;
      WireType wt;
      if (!read_key(number, wt)) return false;
      const FieldDescriptor* f = type.FindFieldByNumber(static_cast<int>(number));
      if (f == nullptr || f->type() == FieldDescriptor::TYPE_GROUP) {
        if (!skip(number, wt, depth)) return false;
        continue;
      }
      if (!field(*f, wt, depth, out)) {
        if (!map_entry) entries_.push_back(fmt::format("{}.{}", type.name(), f->name()));
        return false;
      }
    }
    if (pos_ != end) return fail("delimited length exceeded");
    return true;
  }

  std::string fault_text() const {
    std::string text;
    for (const auto& e : entries_) {
      text += e;
      text += ": ";
    }
    text += description_;
    return text;
  }

 private:
  bool fail(std::string description) {
    description_ = std::move(description);
    return false;
  }

  bool read_varint(uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= n_) return fail("invalid varint");
      const uint8_t b = p_[pos_++];
      // The tenth byte holds bit 63 only; anything more overflows 64 bits
      // or does not end within ten bytes.
      if (i == 9 && b > 1) return fail("invalid varint");
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return fail("invalid varint");
  }

  bool read_key(uint32_t& number, WireType& wt) {
    uint64_t key;
    if (!read_varint(key)) return false;
    if (key > UINT32_MAX) return fail(fmt::format("invalid key value: {}", key));
    const uint64_t type = key & 7;
    if (type > 5) return fail(fmt::format("invalid wire type value: {}", type));
    number = static_cast<uint32_t>(key >> 3);
    if (number == 0) return fail("invalid tag value: 0");
    wt = static_cast<WireType>(type);
    return true;
  }

  // A length prefix that fits in what is left of the data.
  bool read_length(uint64_t& len) {
    if (!read_varint(len)) return false;
    if (len > n_ - pos_) return fail("buffer underflow");
    return true;
  }

  bool take_fixed(size_t width, std::string_view& raw) {
    if (n_ - pos_ < width) return fail("buffer underflow");
    raw = std::string_view(reinterpret_cast<const char*>(p_ + pos_), width);
    pos_ += width;
    return true;
  }

  // One value of a number field, in its own wire type, appended canonically.
  bool number_value(const FieldDescriptor& f, WireType wt, std::string& out) {
    if (wt == WireType::kVarint) {
      uint64_t v;
      if (!read_varint(v)) return false;
      put_varint(out, canonical_varint(f, v));
      return true;
    }
    std::string_view raw;
    if (!take_fixed(wt == WireType::kSixtyFourBit ? 8 : 4, raw)) return false;
    out.append(raw);
    return true;
  }

  bool field(const FieldDescriptor& f, WireType wt, int depth, std::string& out) {
    const WireType want = wire_type_of(f);
    if (wt == WireType::kLengthDelimited && f.is_packable()) return packed(f, want, out);
    if (wt != want) {
      return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt),
                              wire_type_name(want)));
    }
    if (want != WireType::kLengthDelimited) {
      put_key(out, f.number(), want);
      return number_value(f, want, out);
    }
    if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
      if (depth >= kMaxNestingDepth) return fail("recursion limit reached");
      uint64_t len;
      if (!read_length(len)) return false;
      std::string body;
      if (!message(*f.message_type(), pos_ + len, depth + 1, body)) return false;
      put_delimited(out, f.number(), body);
      return true;
    }
    uint64_t len;
    if (!read_length(len)) return false;
    const std::string_view value(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len;
    if (f.type() == FieldDescriptor::TYPE_STRING && !system::text::is_valid_utf8(value)) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    put_delimited(out, f.number(), value);
    return true;
  }

  bool packed(const FieldDescriptor& f, WireType element, std::string& out) {
    uint64_t len;
    if (!read_length(len)) return false;
    const size_t end = pos_ + len;
    std::string body;
    while (pos_ < end) {
      if (!number_value(f, element, body)) return false;
    }
    if (pos_ != end) return fail("delimited length exceeded");
    put_delimited(out, f.number(), body);
    return true;
  }

  // Skips a field this message does not know. A group is skipped up to its
  // matching end marker; its contents belong to no field, so their faults get
  // no entry of their own.
  bool skip(uint32_t number, WireType wt, int depth) {
    std::string_view raw;
    uint64_t v;
    switch (wt) {
      case WireType::kVarint:
        return read_varint(v);
      case WireType::kSixtyFourBit:
        return take_fixed(8, raw);
      case WireType::kThirtyTwoBit:
        return take_fixed(4, raw);
      case WireType::kLengthDelimited:
        if (!read_length(v)) return false;
        pos_ += v;
        return true;
      case WireType::kEndGroup:
        return fail("unexpected end group tag");
      case WireType::kStartGroup:
        break;
    }
    if (depth >= kMaxNestingDepth) return fail("recursion limit reached");
    for (;;) {
      uint32_t inner;
      WireType inner_wt;
      if (!read_key(inner, inner_wt)) return false;
      if (inner_wt == WireType::kEndGroup) {
        if (inner != number) return fail("unexpected end group tag");
        return true;
      }
      if (!skip(inner, inner_wt, depth + 1)) return false;
    }
  }

  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  std::vector<std::string> entries_;  // innermost first
  std::string description_;
};

}  // namespace

base::Result<std::string> canonicalize(std::string_view bytes, const Descriptor& type) {
  Walker walker(bytes);
  std::string out;
  out.reserve(bytes.size());
  if (!walker.message(type, bytes.size(), 0, out)) {
    return base::Error(base::ErrorKind::kDataCorruption, walker.fault_text());
  }
  return out;
}

}  // namespace vorn::grpc::codec
