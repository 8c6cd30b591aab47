/*
 * Turns a protobuf message into wire bytes in two passes that share one traversal, each_value,
 * which calls back a visitor for scalars and nested messages. SizePass stores each nested
 * message's size in the SizeCache as it meets it, and WritePass takes those sizes back in the same
 * order as length prefixes. At the root and again at each nested message, serializer_agrees picks
 * between protobuf's own passes and the Descriptor walk. Both passes must make the same choice, or
 * the recorded sizes go to the wrong messages. encode joins the passes and aborts if the written
 * length differs from the computed one.
 */
#include "proto_wire/encode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include "proto_wire/map_order.h"
#include "proto_wire/scalar_value.h"
#include "proto_wire/wire_type.h"

namespace vorn::proto_wire {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

namespace {

// One scalar value as it goes on the wire: varint or fixed bits, or bytes.
struct Scalar {
  // read_scalar sets the wire type only for fixed-width and length-delimited fields; varint fields
  // rely on this initial value.
  WireType wire = WireType::kVarint;
  uint64_t bits = 0;
  std::string_view bytes;
  // Consulted in each_value only for a singular field without presence. List elements and set
  // fields with presence are written even when they hold the default.
  bool is_default = true;
};

uint64_t zigzag32(int32_t v) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(v)) << 1) ^
         static_cast<uint64_t>(static_cast<uint32_t>(v >> 31));
}
// The right shift spreads the sign bit, giving all ones for a negative value and zero otherwise,
// so the xor flips the doubled value only for negatives: -1 becomes 1, 1 becomes 2 and -2 becomes
// 3.
uint64_t zigzag64(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
template <typename T>
uint64_t bits_of(T v) {
  // Zeroed first because a float fills only four of the eight bytes. On a little-endian host these
  // are the low-order ones, which put_fixed emits at width 4.
  uint64_t out = 0;
  std::memcpy(&out, &v, sizeof v);
  return out;
}

// Element `index` of scalar field `f` of `m` (-1: the singular value) as it
// goes on the wire. `scratch` may back the returned bytes.
Scalar read_scalar(const Message& m, const FieldDescriptor& f, int index, std::string& scratch) {
  const ScalarValue v = read_scalar_value(m, f, index, scratch);
  Scalar s;
  s.is_default = v.is_default;
  switch (f.type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_ENUM:
      // A negative 32-bit value goes out sign-extended, as ten bytes.
      s.bits = static_cast<uint64_t>(v.i);
      break;
    case FieldDescriptor::TYPE_SINT32:
      s.bits = zigzag32(static_cast<int32_t>(v.i));
      break;
    case FieldDescriptor::TYPE_SFIXED32:
      s.wire = WireType::kThirtyTwoBit;
      // The cast to 32 bits drops the sign extension, so -1 gives 0xffffffff with the upper half
      // clear.
      s.bits = static_cast<uint32_t>(v.i);
      break;
    case FieldDescriptor::TYPE_INT64:
      s.bits = static_cast<uint64_t>(v.i);
      break;
    case FieldDescriptor::TYPE_SINT64:
      s.bits = zigzag64(v.i);
      break;
    case FieldDescriptor::TYPE_SFIXED64:
      s.wire = WireType::kSixtyFourBit;
      s.bits = static_cast<uint64_t>(v.i);
      break;
    case FieldDescriptor::TYPE_FIXED32:
      s.wire = WireType::kThirtyTwoBit;
      s.bits = v.u;
      break;
    case FieldDescriptor::TYPE_FIXED64:
      s.wire = WireType::kSixtyFourBit;
      s.bits = v.u;
      break;
    case FieldDescriptor::TYPE_DOUBLE:
      s.wire = WireType::kSixtyFourBit;
      s.bits = bits_of(v.d);
      break;
    case FieldDescriptor::TYPE_FLOAT:
      s.wire = WireType::kThirtyTwoBit;
      s.bits = bits_of(v.f);
      break;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
      s.wire = WireType::kLengthDelimited;
      s.bytes = v.s;
      break;
    // Message fields do not arrive here, since each_value hands them to the visitor's message
    // callback before it reads any scalar.
    default:  // UINT32, UINT64, BOOL
      s.bits = v.u;
      break;
  }
  return s;
}

// Must return exactly the number of bytes put_scalar_body writes for the same Scalar; the key is
// counted by the caller. A 300-byte string takes 2 bytes of length plus 300, so 302.
size_t scalar_body_size(const Scalar& s) {
  switch (s.wire) {
    case WireType::kVarint: return varint_size(s.bits);
    case WireType::kSixtyFourBit: return 8;
    case WireType::kThirtyTwoBit: return 4;
    default: return varint_size(s.bytes.size()) + s.bytes.size();
  }
}

// Emits the low-order byte first by shifting, whatever the host's byte order: 0x01020304 at width
// 4 becomes 04 03 02 01. A width above 8 would shift past the 64 bits.
uint8_t* put_fixed(uint8_t* p, uint64_t bits, size_t width) {
  for (size_t i = 0; i < width; ++i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
  return p;
}

uint8_t* put_scalar_body(uint8_t* p, const Scalar& s) {
  switch (s.wire) {
    case WireType::kVarint: return put_varint(p, s.bits);
    case WireType::kSixtyFourBit: return put_fixed(p, s.bits, 8);
    case WireType::kThirtyTwoBit: return put_fixed(p, s.bits, 4);
    default:
      p = put_varint(p, s.bytes.size());
      // An empty string_view may hold a null data pointer, which memcpy need not accept even for a
      // length of zero.
      if (!s.bytes.empty()) std::memcpy(p, s.bytes.data(), s.bytes.size());
      return p + s.bytes.size();
  }
}

// Calls, in write order, v.scalar(f, s) for every scalar to be written and
// v.message(f, sub) for every nested message to be written. Both passes go
// through here, so they meet the same values in the same order.
template <typename Visitor>
void each_value(const Message& m, Visitor& v) {
  const auto* desc = m.GetDescriptor();
  const Reflection& r = *m.GetReflection();
  // One buffer serves all fields of this message, so the bytes of a Scalar may be overwritten by
  // the next read_scalar. A visitor has to use them before it returns and must not keep the view.
  std::string scratch;
  for (int i = 0; i < desc->field_count(); ++i) {
    const FieldDescriptor& f = *desc->field(i);
    // Tested before is_repeated, which is also true of a map field; in the other order the entries
    // would go out unsorted.
    if (f.is_map()) {
      for (const Message* e : sorted_map_entries(m, f)) v.message(f, *e);
    } else if (f.is_repeated()) {
      const int n = r.FieldSize(m, &f);
      for (int j = 0; j < n; ++j) {
        if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          v.message(f, r.GetRepeatedMessage(m, &f, j));
        } else {
          v.scalar(f, read_scalar(m, f, j, scratch));
        }
      }
    } else if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (r.HasField(m, &f)) v.message(f, r.GetMessage(m, &f));
    } else if (f.has_presence()) {
      if (r.HasField(m, &f)) v.scalar(f, read_scalar(m, f, -1, scratch));
    } else {
      // With no presence to ask about, the value has to be read before the walk can tell whether
      // to write it.
      const Scalar s = read_scalar(m, f, -1, scratch);
      if (!s.is_default) v.scalar(f, s);
    }
  }
}

// Mirrors put_unknown case by case; a change to one needs the same change in the other. Keys are
// measured rather than taken as one byte, because field numbers from 16 up need at least two.
size_t unknown_size(const UnknownFieldSet& set) {
  size_t size = 0;
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& u = set.field(i);
    const int n = u.number();
    switch (u.type()) {
      case UnknownField::TYPE_VARINT:
        size += varint_size(make_key(n, WireType::kVarint)) + varint_size(u.varint());
        break;
      case UnknownField::TYPE_FIXED32:
        size += varint_size(make_key(n, WireType::kThirtyTwoBit)) + 4;
        break;
      case UnknownField::TYPE_FIXED64:
        size += varint_size(make_key(n, WireType::kSixtyFourBit)) + 8;
        break;
      case UnknownField::TYPE_LENGTH_DELIMITED:
        size += varint_size(make_key(n, WireType::kLengthDelimited)) +
                varint_size(u.length_delimited().size()) + u.length_delimited().size();
        break;
      case UnknownField::TYPE_GROUP:
        // A group has no length prefix. Its end is marked by a second key with the same number, so
        // both keys are counted around the nested set.
        size += varint_size(make_key(n, WireType::kStartGroup)) + unknown_size(u.group()) +
                varint_size(make_key(n, WireType::kEndGroup));
        break;
    }
  }
  return size;
}

uint8_t* put_unknown(uint8_t* p, const UnknownFieldSet& set) {
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& u = set.field(i);
    const int n = u.number();
    switch (u.type()) {
      case UnknownField::TYPE_VARINT:
        p = put_varint(p, make_key(n, WireType::kVarint));
        p = put_varint(p, u.varint());
        break;
      case UnknownField::TYPE_FIXED32:
        p = put_varint(p, make_key(n, WireType::kThirtyTwoBit));
        p = put_fixed(p, u.fixed32(), 4);
        break;
      case UnknownField::TYPE_FIXED64:
        p = put_varint(p, make_key(n, WireType::kSixtyFourBit));
        p = put_fixed(p, u.fixed64(), 8);
        break;
      case UnknownField::TYPE_LENGTH_DELIMITED: {
        const std::string& b = u.length_delimited();
        p = put_varint(p, make_key(n, WireType::kLengthDelimited));
        p = put_varint(p, b.size());
        if (!b.empty()) std::memcpy(p, b.data(), b.size());
        p += b.size();
        break;
      }
      case UnknownField::TYPE_GROUP:
        p = put_varint(p, make_key(n, WireType::kStartGroup));
        p = put_unknown(p, u.group());
        p = put_varint(p, make_key(n, WireType::kEndGroup));
        break;
    }
  }
  return p;
}

// Goes depth first through the field types and stops at the first field that fails. The memo is
// keyed by Descriptor address, so a type already in it is answered without another walk.
bool agrees(const google::protobuf::Descriptor& d,
            std::unordered_map<const google::protobuf::Descriptor*, bool>& memo) {
  if (auto it = memo.find(&d); it != memo.end()) return it->second;
  memo[&d] = true;  // a type that nests itself is judged by its other fields
  bool ok = true;
  int last_number = 0;
  for (int i = 0; i < d.field_count() && ok; ++i) {
    const FieldDescriptor& f = *d.field(i);
    // Starting from 0, last_number lets any first field pass; fields declared as 3, 1, 2 fail at
    // the second, since 1 < 3. The map test has to come before the TYPE_MESSAGE branch, because a
    // map field is itself of that type and would otherwise be judged by its entry type.
    if (f.number() < last_number || f.is_map() || f.is_packed() ||
        f.type() == FieldDescriptor::TYPE_DOUBLE || f.type() == FieldDescriptor::TYPE_FLOAT ||
        f.type() == FieldDescriptor::TYPE_GROUP) {
      ok = false;
    } else if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
      ok = agrees(*f.message_type(), memo);
    }
    last_number = f.number();
  }
  memo[&d] = ok;
  return ok;
}

}  // namespace

namespace detail {

// The memo keeps bare Descriptor addresses and is never emptied, so a type passed in must outlive
// the thread's use of it.
bool serializer_agrees(const google::protobuf::Descriptor& type) {
  // Per thread, so that no lock is taken on the encoding path.
  thread_local std::unordered_map<const google::protobuf::Descriptor*, bool> memo;
  return agrees(type, memo);
}

}  // namespace detail

// The visitor of the first pass. It appends to the caller's SizeCache without clearing it, so each
// pass needs an empty cache to start from.
class SizePass {
 public:
  explicit SizePass(SizeCache& cache) : sizes_(cache.sizes_) {}

  // Re-entered through message for nested messages. The running total is put aside and restored
  // around the walk, so the result covers this message alone and the parent adds it once, in
  // message.
  size_t run(const Message& m) {
    const size_t before = total_;
    total_ = 0;
    each_value(m, *this);
    total_ += unknown_size(m.GetReflection()->GetUnknownFields(m));
    const size_t mine = total_;
    total_ = before;
    return mine;
  }

  void scalar(const FieldDescriptor& f, const Scalar& s) {
    total_ += varint_size(make_key(f.number(), s.wire)) + scalar_body_size(s);
  }

  void message(const FieldDescriptor& f, const Message& sub) {
    // The slot is taken before descending, so a parent's size stands ahead of its children's, as
    // the write pass needs its length prefix first. It is kept as an index because nested
    // push_backs may reallocate the vector.
    const size_t slot = sizes_.size();
    sizes_.push_back(0);
    // protobuf's size pass caches the nested sizes inside the messages.
    const size_t size = detail::serializer_agrees(*sub.GetDescriptor()) ? sub.ByteSizeLong()
                                                                         : run(sub);
    sizes_[slot] = size;
    total_ += varint_size(make_key(f.number(), WireType::kLengthDelimited)) + varint_size(size) +
              size;
  }

 private:
  std::vector<size_t>& sizes_;
  size_t total_ = 0;
};

// The visitor of the second pass. One cursor into the sizes and one output pointer run through all
// nesting levels, so nothing is restored after a nested run.
class WritePass {
 public:
  WritePass(const SizeCache& cache, uint8_t* out) : sizes_(cache.sizes_), p_(out) {}

  uint8_t* run(const Message& m) {
    each_value(m, *this);
    p_ = put_unknown(p_, m.GetReflection()->GetUnknownFields(m));
    return p_;
  }

  void scalar(const FieldDescriptor& f, const Scalar& s) {
    p_ = put_varint(p_, make_key(f.number(), s.wire));
    p_ = put_scalar_body(p_, s);
  }

  void message(const FieldDescriptor& f, const Message& sub) {
    p_ = put_varint(p_, make_key(f.number(), WireType::kLengthDelimited));
    // Consumes one slot per nested message met by the walk. Messages below one that protobuf
    // writes itself have no slots, as SizePass did not descend there either.
    p_ = put_varint(p_, sizes_[next_++]);
    if (detail::serializer_agrees(*sub.GetDescriptor())) {
      // Relies on the sizes that ByteSizeLong left inside sub during the size pass, so that pass
      // must have run on this same object.
      p_ = sub.SerializeWithCachedSizesToArray(p_);
    } else {
      run(sub);
    }
  }

 private:
  const std::vector<size_t>& sizes_;
  uint8_t* p_;
  size_t next_ = 0;
};

size_t compute_size(const Message& m, SizeCache& cache) {
  // Cleared before the branch, so the cache is left empty when protobuf sizes the whole message.
  // The root's own size is only returned, never recorded, because no length prefix precedes it.
  cache.clear();
  if (detail::serializer_agrees(*m.GetDescriptor())) return m.ByteSizeLong();
  SizePass pass(cache);
  return pass.run(m);
}

uint8_t* write_to_with_cached_sizes(const Message& m, const SizeCache& cache, uint8_t* out) {
  if (detail::serializer_agrees(*m.GetDescriptor())) {
    return m.SerializeWithCachedSizesToArray(out);
  }
  WritePass pass(cache, out);
  return pass.run(m);
}

namespace {

// The writer is passed as a plain function pointer, so encode and encode_by_descriptor share the
// allocation and the length check.
std::string encode_exact(const Message& m, size_t size, uint8_t* (*write)(const Message&, const SizeCache&, uint8_t*),
                         const SizeCache& cache) {
  std::string out(size, '\0');
  auto* begin = reinterpret_cast<uint8_t*>(out.data());
  const uint8_t* end = write(m, cache, begin);
  if (end != begin + size) {
    std::fprintf(stderr, "proto_wire::encode: %s wrote %zu bytes, sized %zu\n",
                 m.GetDescriptor()->full_name().c_str(), static_cast<size_t>(end - begin), size);
    std::abort();
  }
  return out;
}

}  // namespace

std::string encode(const Message& m) {
  SizeCache cache;
  const size_t size = compute_size(m, cache);
  return encode_exact(m, size, write_to_with_cached_sizes, cache);
}

namespace detail {

std::string encode_by_descriptor(const Message& m) {
  SizeCache cache;
  // Starting the passes directly skips the check on the root type, which is therefore always
  // walked. Nested messages still choose their path in SizePass::message and WritePass::message.
  SizePass sizer(cache);
  const size_t size = sizer.run(m);
  return encode_exact(m, size,
                      [](const Message& msg, const SizeCache& c, uint8_t* out) {
                        WritePass writer(c, out);
                        return writer.run(msg);
                      },
                      cache);
}

}  // namespace detail

}  // namespace vorn::proto_wire
