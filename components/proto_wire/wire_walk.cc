#include "proto_wire/wire_walk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>

#include "proto_wire/wire_type.h"
#include "text/utf8.h"

namespace vorn::proto_wire {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

WireType wire_type_of(FieldDescriptor::Type type) {
  switch (type) {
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
uint64_t canonical_varint(FieldDescriptor::Type type, uint64_t v) {
  switch (type) {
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

// Strict UTF-8, with a fast path over the ASCII run that starts most texts
// (an ASCII prefix ends on a character boundary, so the rest is checked on
// its own).
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      return system::text::is_valid_utf8(text.substr(i));
    }
  }
  return true;
}

void put_delimited(std::string& out, int number, std::string_view body) {
  put_key(out, number, WireType::kLengthDelimited);
  put_varint(out, body.size());
  out.append(body);
}

// The faults the walk tells apart; each has an API text and a placement kind.
enum class Fault {
  kVarintCut,         // input ended inside a varint
  kVarintOverlong,    // ten bytes without an end, or past 64 bits
  kKeyOverflow,       // key above 2^32-1 (detail: the key)
  kWireTypeValue,     // wire type 6 or 7 (detail: the type)
  kFieldZero,
  kPastInput,         // a length or fixed-width value past the input's end
  kPastEnclosing,     // a declared length past the enclosing message's end
  kStraddle,          // a message's last field ran past the message's end
  kWrongWireType,     // (detail: got, want)
  kMapEntryWireType,  // the same inside a map entry
  kDepth,
  kUtf8,
  kEndGroup,
  kEnumValue,         // (detail: the number)
};

DecodeErrorKind kind_of(Fault f) {
  switch (f) {
    case Fault::kVarintCut:
    case Fault::kPastInput:
      return DecodeErrorKind::kUnexpectedEof;
    case Fault::kVarintOverlong:
      return DecodeErrorKind::kIncorrectVarint;
    case Fault::kKeyOverflow:
    case Fault::kWireTypeValue:
    case Fault::kFieldZero:
      return DecodeErrorKind::kIncorrectTag;
    case Fault::kPastEnclosing:
      return DecodeErrorKind::kOtherError;
    case Fault::kStraddle:
      return DecodeErrorKind::kTruncatedMessage;
    case Fault::kWrongWireType:
    case Fault::kEndGroup:
      return DecodeErrorKind::kUnexpectedWireType;
    case Fault::kMapEntryWireType:
      return DecodeErrorKind::kIncompleteMap;
    case Fault::kDepth:
      return DecodeErrorKind::kOverRecursionLimit;
    case Fault::kUtf8:
      return DecodeErrorKind::kInvalidUtf8;
    case Fault::kEnumValue:
      return DecodeErrorKind::kInvalidEnumValue;
  }
  return DecodeErrorKind::kOtherError;
}

// One singular message occurrence already met in a message: under kReplace a
// later occurrence of the same slot makes it dead (in the check walk, it
// makes the input differ from its canonical form).
struct Occurrence {
  int slot;  // field number, or -1 - oneof index for a oneof member
  size_t begin;
  size_t end;
};

// The occurrences of one message level; the first few live inline, since
// most messages have a handful of singular message fields at most.
class Occurrences {
 public:
  Occurrence* find(int slot) {
    for (size_t i = 0; i < size(); ++i) {
      if (at(i).slot == slot) return &at(i);
    }
    return nullptr;
  }
  void add(Occurrence o) {
    if (n_ < kInline) {
      inline_[n_++] = o;
    } else {
      more_.push_back(o);
    }
  }

 private:
  static constexpr size_t kInline = 8;
  size_t size() const { return n_ + more_.size(); }
  Occurrence& at(size_t i) { return i < kInline ? inline_[i] : more_[i - kInline]; }
  Occurrence inline_[kInline];
  size_t n_ = 0;
  std::vector<Occurrence> more_;
};

// Field `number` of `type`: most messages number their fields 1, 2, 3, ...
// in declaration order, so the position is tried before protobuf's lookup.
const FieldDescriptor* find_field(const Descriptor& type, uint32_t number) {
  if (number >= 1 && number <= static_cast<uint32_t>(type.field_count())) {
    const FieldDescriptor* f = type.field(static_cast<int>(number) - 1);
    if (f->number() == static_cast<int>(number)) return f;
  }
  return type.FindFieldByNumber(static_cast<int>(number));
}

// One pass over the bytes of a whole message. Reads are bounded by the end of
// the data; under LengthLimits::kEnclosing a declared length is also checked
// against the enclosing message when it is read.
//
// Two walks share the code: the check walk (build = false) writes nothing and
// notes whether the input differs from its canonical form; the build walk
// writes the canonical form. Both meet the same faults in the same order.
class Walker {
 public:
  Walker(std::string_view data, const Rules& rules, bool build)
      : p_(reinterpret_cast<const uint8_t*>(data.data())),
        n_(data.size()),
        rules_(rules),
        build_(build) {}

  // Reads the fields of `type` from the cursor up to `end`, appending their
  // canonical form to `out` in the build walk. `depth` counts the levels
  // above this one.
  bool message(const Descriptor& type, size_t end, int depth, std::string& out) {
    // A map entry is part of its map field, not a message level of its own.
    const bool map_entry = type.options().map_entry();
    const bool keep_unknown = rules_.unknown_fields == UnknownFields::kKeep && !map_entry;
    const bool replace = rules_.repeated_message == RepeatedMessage::kReplace;
    Occurrences seen;
    std::vector<std::pair<size_t, size_t>> dead;
    while (pos_ < end) {
      uint32_t number;
      WireType wt;
      if (!read_key(number, wt)) return false;
      const FieldDescriptor* f = find_field(type, number);
      // FieldDescriptor::type() checks a lazy initialisation on every call;
      // the walk asks once per field.
      const FieldDescriptor::Type ft = f != nullptr ? f->type() : FieldDescriptor::TYPE_GROUP;
      if (ft == FieldDescriptor::TYPE_GROUP) {
        if (!keep_unknown || wt == WireType::kStartGroup) canonical_ = false;
        if (!skip(number, wt, end, depth, keep_unknown && build_ ? &out : nullptr)) return false;
        continue;
      }
      const size_t out_start = out.size();
      if (!field(*f, ft, wt, end, depth, map_entry, out)) {
        if (!map_entry) entries_.push_back(fmt::format("{}.{}", type.name(), f->name()));
        return false;
      }
      if (replace && ft == FieldDescriptor::TYPE_MESSAGE && !f->is_repeated()) {
        const auto* oneof = f->real_containing_oneof();
        const int slot = oneof != nullptr ? -1 - oneof->index() : f->number();
        if (Occurrence* earlier = seen.find(slot)) {
          canonical_ = false;
          if (build_) dead.emplace_back(earlier->begin, earlier->end);
          *earlier = {slot, out_start, out.size()};
        } else {
          seen.add({slot, out_start, out.size()});
        }
      }
    }
    if (pos_ != end) return fail(Fault::kStraddle);
    if (!dead.empty()) {
      std::sort(dead.begin(), dead.end());
      for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
        out.erase(it->first, it->second - it->first);
      }
    }
    return true;
  }

  // After a successful check walk: whether the input is its own canonical form.
  bool canonical() const { return canonical_; }

  DecodeFault fault() const {
    DecodeFault f;
    f.kind = kind_of(fault_);
    if (fault_ == Fault::kEnumValue) f.enum_value = static_cast<int64_t>(detail_);
    if (rules_.fault_texts == FaultTexts::kPlaxKinds) {
      f.text = std::string(decode_error_kind_text(f.kind));
      return f;
    }
    for (const auto& e : entries_) {
      f.text += e;
      f.text += ": ";
    }
    f.text += api_text();
    return f;
  }

 private:
  std::string api_text() const {
    switch (fault_) {
      case Fault::kVarintCut:
      case Fault::kVarintOverlong:
        return "invalid varint";
      case Fault::kKeyOverflow:
        return fmt::format("invalid key value: {}", detail_);
      case Fault::kWireTypeValue:
        return fmt::format("invalid wire type value: {}", detail_);
      case Fault::kFieldZero:
        return "invalid tag value: 0";
      case Fault::kPastInput:
        return "buffer underflow";
      case Fault::kPastEnclosing:
      case Fault::kStraddle:
        return "delimited length exceeded";
      case Fault::kWrongWireType:
      case Fault::kMapEntryWireType:
        return fmt::format("invalid wire type: {} (expected {})",
                           wire_type_name(static_cast<WireType>(detail_)),
                           wire_type_name(static_cast<WireType>(want_)));
      case Fault::kDepth:
        return "recursion limit reached";
      case Fault::kUtf8:
        return "invalid string value: data is not UTF-8 encoded";
      case Fault::kEndGroup:
        return "unexpected end group tag";
      case Fault::kEnumValue:
        return fmt::format("invalid enum value: {}", static_cast<int64_t>(detail_));
    }
    return "invalid message";
  }

  bool fail(Fault fault, uint64_t detail = 0, uint64_t want = 0) {
    fault_ = fault;
    detail_ = detail;
    want_ = want;
    return false;
  }

  // Reads a varint; a padded one (longer than its shortest form, so ending
  // in a zero byte) makes the input non-canonical.
  bool read_varint(uint64_t& v) {
    if (pos_ < n_ && p_[pos_] < 0x80) {  // most keys and small values
      v = p_[pos_++];
      return true;
    }
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= n_) return fail(Fault::kVarintCut);
      const uint8_t b = p_[pos_++];
      // The tenth byte holds bit 63 only; anything more overflows 64 bits
      // or does not end within ten bytes, and is refused rather than cut.
      if (i == 9 && b > 1) return fail(Fault::kVarintOverlong);
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        if (b == 0) canonical_ = false;
        return true;
      }
    }
    return fail(Fault::kVarintOverlong);
  }

  bool read_key(uint32_t& number, WireType& wt) {
    uint64_t key;
    if (!read_varint(key)) return false;
    if (key > UINT32_MAX) return fail(Fault::kKeyOverflow, key);
    const uint64_t type = key & 7;
    if (type > 5) return fail(Fault::kWireTypeValue, type);
    number = static_cast<uint32_t>(key >> 3);
    if (number == 0) return fail(Fault::kFieldZero);
    wt = static_cast<WireType>(type);
    return true;
  }

  // A length prefix that fits in what is left of the data (and, under
  // kEnclosing, in what is left of the enclosing message ending at `end`).
  bool read_length(uint64_t& len, size_t end) {
    if (!read_varint(len)) return false;
    if (len > n_ - pos_) return fail(Fault::kPastInput);
    if (rules_.length_limits == LengthLimits::kEnclosing && len > end - std::min(end, pos_)) {
      return fail(Fault::kPastEnclosing);
    }
    return true;
  }

  bool take_fixed(size_t width, std::string_view& raw) {
    if (n_ - pos_ < width) return fail(Fault::kPastInput);
    raw = std::string_view(reinterpret_cast<const char*>(p_ + pos_), width);
    pos_ += width;
    return true;
  }

  bool check_enum(const FieldDescriptor& f, uint64_t v) {
    if (rules_.enums == Enums::kOpen) return true;
    const auto signed_v = static_cast<int64_t>(v);
    if (signed_v < INT32_MIN || signed_v > INT32_MAX ||
        f.enum_type()->FindValueByNumber(static_cast<int>(signed_v)) == nullptr) {
      return fail(Fault::kEnumValue, v);
    }
    return true;
  }

  // One value of a number field, in its own wire type, appended canonically.
  bool number_value(const FieldDescriptor& f, FieldDescriptor::Type ft, WireType wt,
                    std::string& out) {
    if (wt == WireType::kVarint) {
      uint64_t v;
      if (!read_varint(v)) return false;
      if (ft == FieldDescriptor::TYPE_ENUM && !check_enum(f, v)) return false;
      const uint64_t c = canonical_varint(ft, v);
      if (c != v) canonical_ = false;
      if (build_) put_varint(out, c);
      return true;
    }
    std::string_view raw;
    if (!take_fixed(wt == WireType::kSixtyFourBit ? 8 : 4, raw)) return false;
    if (build_) out.append(raw);
    return true;
  }

  bool field(const FieldDescriptor& f, FieldDescriptor::Type ft, WireType wt, size_t end,
             int depth, bool in_map_entry, std::string& out) {
    const WireType want = wire_type_of(ft);
    if (wt == WireType::kLengthDelimited && want != WireType::kLengthDelimited &&
        f.is_repeated()) {
      return packed(f, ft, want, end, out);
    }
    if (wt != want) {
      return fail(in_map_entry ? Fault::kMapEntryWireType : Fault::kWrongWireType,
                  static_cast<uint64_t>(wt), static_cast<uint64_t>(want));
    }
    if (want != WireType::kLengthDelimited) {
      if (build_) put_key(out, f.number(), want);
      return number_value(f, ft, want, out);
    }
    if (ft == FieldDescriptor::TYPE_MESSAGE) {
      if (depth >= kMaxNestingDepth) return fail(Fault::kDepth);
      uint64_t len;
      if (!read_length(len, end)) return false;
      if (!build_) return message(*f.message_type(), pos_ + len, depth + 1, out);
      std::string body;
      if (!message(*f.message_type(), pos_ + len, depth + 1, body)) return false;
      put_delimited(out, f.number(), body);
      return true;
    }
    uint64_t len;
    if (!read_length(len, end)) return false;
    const std::string_view value(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len;
    if (ft == FieldDescriptor::TYPE_STRING && !valid_utf8(value)) {
      return fail(Fault::kUtf8);
    }
    if (build_) put_delimited(out, f.number(), value);
    return true;
  }

  bool packed(const FieldDescriptor& f, FieldDescriptor::Type ft, WireType element, size_t end,
              std::string& out) {
    uint64_t len;
    if (!read_length(len, end)) return false;
    const size_t run_end = pos_ + len;
    std::string body;
    while (pos_ < run_end) {
      if (!number_value(f, ft, element, body)) return false;
    }
    if (pos_ != run_end) return fail(Fault::kStraddle);
    if (build_) put_delimited(out, f.number(), body);
    return true;
  }

  // Skips a field this message does not know, appending it in canonical form
  // to `*keep` when given. A group is skipped up to its matching end marker
  // and never kept; its contents belong to no field, so their faults get no
  // entry of their own.
  bool skip(uint32_t number, WireType wt, size_t end, int depth, std::string* keep) {
    std::string_view raw;
    uint64_t v;
    switch (wt) {
      case WireType::kVarint:
        if (!read_varint(v)) return false;
        if (keep != nullptr) {
          put_key(*keep, static_cast<int>(number), wt);
          put_varint(*keep, v);
        }
        return true;
      case WireType::kSixtyFourBit:
      case WireType::kThirtyTwoBit:
        if (!take_fixed(wt == WireType::kSixtyFourBit ? 8 : 4, raw)) return false;
        if (keep != nullptr) {
          put_key(*keep, static_cast<int>(number), wt);
          keep->append(raw);
        }
        return true;
      case WireType::kLengthDelimited:
        if (!read_length(v, end)) return false;
        if (keep != nullptr) {
          put_delimited(*keep, static_cast<int>(number),
                        std::string_view(reinterpret_cast<const char*>(p_ + pos_), v));
        }
        pos_ += v;
        return true;
      case WireType::kEndGroup:
        return fail(Fault::kEndGroup);
      case WireType::kStartGroup:
        break;
    }
    if (depth >= kMaxNestingDepth) return fail(Fault::kDepth);
    for (;;) {
      uint32_t inner;
      WireType inner_wt;
      if (!read_key(inner, inner_wt)) return false;
      if (inner_wt == WireType::kEndGroup) {
        if (inner != number) return fail(Fault::kEndGroup);
        return true;
      }
      if (!skip(inner, inner_wt, end, depth + 1, nullptr)) return false;
    }
  }

  const uint8_t* p_;
  size_t n_;
  const Rules& rules_;
  const bool build_;
  size_t pos_ = 0;
  bool canonical_ = true;
  std::vector<std::string> entries_;  // innermost first
  Fault fault_ = Fault::kStraddle;
  uint64_t detail_ = 0;
  uint64_t want_ = 0;
};

}  // namespace

base::Result<std::optional<std::string>, DecodeFault> check(std::string_view bytes,
                                                          const Descriptor& type,
                                                          const Rules& rules) {
  std::string unused;
  Walker checker(bytes, rules, /*build=*/false);
  if (!checker.message(type, bytes.size(), 0, unused)) return checker.fault();
  if (checker.canonical()) return std::optional<std::string>();
  Walker builder(bytes, rules, /*build=*/true);
  std::string out;
  out.reserve(bytes.size());
  // The check walk passed, so this one does too.
  if (!builder.message(type, bytes.size(), 0, out)) return builder.fault();
  return std::optional<std::string>(std::move(out));
}

}  // namespace vorn::proto_wire
