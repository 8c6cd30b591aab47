// The placement protocol's encoder, driven by the message's Descriptor rather
// than protobuf's serializer, whose output breaks three of the protocol's
// rules (it writes -0.0 doubles, packs proto3 repeated scalars and orders
// fields by number).
//
// What it writes, per field in declaration order: a singular scalar only when
// it differs from its default (a double or float only when != 0.0, so -0.0 is
// left out and NaN is written; a oneof member whenever it is set); a singular
// message whenever it is set, a set but empty one as length 0; every element
// of a repeated field as its own record (repeated scalars never packed); map
// entries in key order. Then the message's kept unknown fields.
//
// Where protobuf's generated serializer already writes exactly these bytes
// (the type and every type nested in it: fields declared in number order, no
// double or float, no packed list, no map), the passes are protobuf's own:
// its size pass caches the nested sizes in the messages and its write pass
// uses them. Elsewhere the passes walk the Descriptor.
//
// Two passes: compute_size walks the message bottom-up and records the size
// of every nested message in a SizeCache; write_to_with_cached_sizes then
// writes into a buffer of exactly that size using the recorded sizes for the
// length prefixes, so no size is computed twice and no nested message is
// copied. The message must not change between the two passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

namespace vorn::proto_wire {

// The sizes of a message's nested messages in the order the write pass
// meets them. Filled by compute_size, read by write_to_with_cached_sizes
// (the sizes protobuf's own passes use live in the messages instead).
class SizeCache {
 public:
  void clear() { sizes_.clear(); }

 private:
  friend class SizePass;
  friend class WritePass;
  std::vector<size_t> sizes_;
};

// The encoded size of `m` in bytes. Clears `cache` and records in it the size
// of every nested message.
size_t compute_size(const google::protobuf::Message& m, SizeCache& cache);

// Writes `m` at `out`, which must have room for compute_size(m, cache) bytes,
// from the sizes `cache` recorded for this same, unchanged `m`; returns the
// byte after the last one written.
uint8_t* write_to_with_cached_sizes(const google::protobuf::Message& m, const SizeCache& cache,
                                    uint8_t* out);

// Both passes into one buffer of exactly the computed size. Aborts if the
// write pass does not end exactly there (a broken invariant of ours).
std::string encode(const google::protobuf::Message& m);

namespace detail {

// Whether protobuf's generated serializer writes `type` by these rules.
bool serializer_agrees(const google::protobuf::Descriptor& type);

// encode, always through the Descriptor walk (for tests that hold the two
// paths to the same bytes).
std::string encode_by_descriptor(const google::protobuf::Message& m);

}  // namespace detail

}  // namespace vorn::proto_wire
