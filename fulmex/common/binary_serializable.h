// `BinarySerializable`: the fixed binary forms every engine file is built
// from. Fixed-width numbers are little-endian at their natural width with no
// padding; a list is its element count as a VInt followed by the elements; a
// pair is its first value followed by its second. Layout:
// docs/formats/engine-binary-encodings.md.
//
//   VORN_RETURN_IF_ERROR(serialize(uint32_t{7}, writer));
//   VORN_ASSIGN_OR_RETURN(auto v, deserialize<std::vector<uint64_t>>(reader));
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "fulmex/common/counting_writer.h"
#include "fulmex/common/io_error.h"
#include "fulmex/common/read.h"
#include "fulmex/common/vint.h"
#include "fulmex/common/vint_u128.h"
#include "fulmex/common/write.h"

namespace fulmex::common {

// Specialise for a type T with
//   static IoResult<void> serialize(const T&, Write&);  // writer errors unchanged
//   static IoResult<T> deserialize(Read&);              // reader errors unchanged
template <typename T>
struct BinarySerializable;

template <typename T>
concept Serializable = requires(const T& v, Write& w, Read& r) {
  { BinarySerializable<T>::serialize(v, w) } -> std::same_as<IoResult<void>>;
  { BinarySerializable<T>::deserialize(r) } -> std::same_as<IoResult<T>>;
};

template <Serializable T>
IoResult<void> serialize(const T& value, Write& writer) {
  return BinarySerializable<T>::serialize(value, writer);
}

// Reads a T from the front of `reader`. Fixed-width values cut short fail
// with kUnexpectedEof "failed to fill whole buffer".
template <Serializable T>
IoResult<T> deserialize(Read& reader) {
  return BinarySerializable<T>::deserialize(reader);
}

// The number of bytes `serialize(value, ...)` writes: the value is written
// into a discarding sink that counts, so no type needs its own formula.
template <Serializable T>
uint64_t num_bytes(const T& value) {
  NullWriter sink;
  CountingWriter counter = CountingWriter::borrowing(sink);
  // A discarding sink never fails.
  (void)BinarySerializable<T>::serialize(value, counter);
  return counter.bytes_written();
}

namespace detail {

// The little-endian fixed-width form of the numbers formats store as raw
// bits: unsigned and signed integers, and floating point by bit pattern.
template <typename T>
struct FixedWidth {
  using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
               std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
  static_assert(sizeof(T) == sizeof(Bits));

  static IoResult<void> serialize(const T& value, Write& writer) {
    Bits bits = std::bit_cast<Bits>(value);
    if constexpr (std::endian::native == std::endian::big && sizeof(Bits) > 1) {
      bits = byteswap(bits);
    }
    uint8_t buf[sizeof(Bits)];
    std::memcpy(buf, &bits, sizeof buf);
    return writer.write_all(buf);
  }

  static IoResult<T> deserialize(Read& reader) {
    uint8_t buf[sizeof(Bits)];
    VORN_RETURN_IF_ERROR(reader.read_exact(buf));
    Bits bits;
    std::memcpy(&bits, buf, sizeof bits);
    if constexpr (std::endian::native == std::endian::big && sizeof(Bits) > 1) {
      bits = byteswap(bits);
    }
    return std::bit_cast<T>(bits);
  }

  static Bits byteswap(Bits b) {
    if constexpr (sizeof(Bits) == 4) return __builtin_bswap32(b);
    else return __builtin_bswap64(b);
  }
};

}  // namespace detail

template <> struct BinarySerializable<uint8_t> : detail::FixedWidth<uint8_t> {};
template <> struct BinarySerializable<uint32_t> : detail::FixedWidth<uint32_t> {};
template <> struct BinarySerializable<uint64_t> : detail::FixedWidth<uint64_t> {};
template <> struct BinarySerializable<int64_t> : detail::FixedWidth<int64_t> {};
template <> struct BinarySerializable<double> : detail::FixedWidth<double> {};

template <>
struct BinarySerializable<VInt> {
  static IoResult<void> serialize(const VInt& v, Write& writer) { return v.serialize(writer); }
  static IoResult<VInt> deserialize(Read& reader) { return VInt::deserialize(reader); }
};

template <>
struct BinarySerializable<VIntU128> {
  static IoResult<void> serialize(const VIntU128& v, Write& writer) {
    return VIntU128::serialize(v.value, writer);
  }
  static IoResult<VIntU128> deserialize(Read& reader) { return VIntU128::deserialize(reader); }
};

template <Serializable A, Serializable B>
struct BinarySerializable<std::pair<A, B>> {
  static IoResult<void> serialize(const std::pair<A, B>& p, Write& writer) {
    VORN_RETURN_IF_ERROR(BinarySerializable<A>::serialize(p.first, writer));
    return BinarySerializable<B>::serialize(p.second, writer);
  }
  static IoResult<std::pair<A, B>> deserialize(Read& reader) {
    VORN_ASSIGN_OR_RETURN(A first, BinarySerializable<A>::deserialize(reader));
    VORN_ASSIGN_OR_RETURN(B second, BinarySerializable<B>::deserialize(reader));
    return std::pair<A, B>(std::move(first), std::move(second));
  }
};

template <Serializable T>
struct BinarySerializable<std::vector<T>> {
  static IoResult<void> serialize(const std::vector<T>& items, Write& writer) {
    VORN_RETURN_IF_ERROR(VInt{items.size()}.serialize(writer));
    for (const T& item : items) VORN_RETURN_IF_ERROR(BinarySerializable<T>::serialize(item, writer));
    return {};
  }
  static IoResult<std::vector<T>> deserialize(Read& reader) {
    VORN_ASSIGN_OR_RETURN(VInt count, VInt::deserialize(reader));
    std::vector<T> items;
    // The count comes from the file: a corrupt one must not allocate
    // terabytes before the elements run out.
    items.reserve(static_cast<size_t>(std::min<uint64_t>(count.value, 4096)));
    for (uint64_t i = 0; i < count.value; ++i) {
      VORN_ASSIGN_OR_RETURN(T item, BinarySerializable<T>::deserialize(reader));
      items.push_back(std::move(item));
    }
    return items;
  }
};

}  // namespace fulmex::common
