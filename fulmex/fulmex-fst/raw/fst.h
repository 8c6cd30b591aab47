// The transducer reader: opens complete transducer bytes in place and
// answers point lookups. Range streams and unions live in stream.h and
// union.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "fulmex/fulmex-fst/raw/error.h"
#include "fulmex/fulmex-fst/raw/node.h"
#include "fulmex/ownedbytes/owned_bytes.h"

namespace fulmex::fst::raw {

struct FstMeta {
  uint64_t version = VERSION;
  CompiledAddr root_addr = EMPTY_ADDRESS;
  uint64_t type = 0;
  uint64_t len = 0;  // number of keys
};

// Immutable and cheap to copy (the bytes are shared); any number of threads
// may read one at a time.
class Fst {
 public:
  // Checks and reads the header and footer; the nodes are checked lazily,
  // as lookups and streams reach them. Errors: Format, Version.
  static FstResult<Fst> create(ownedbytes::OwnedBytes bytes);

  // The value of `key`, or nothing. A corrupt node on the key's path also
  // gives nothing; the bytes are never read outside their bounds.
  std::optional<Output> get(std::span<const uint8_t> key) const;
  // The value of the empty key, if the map holds it.
  std::optional<Output> empty_final_output() const;

  const FstMeta& meta() const { return meta_; }
  uint64_t len() const { return meta_.len; }
  // The whole transducer; valid while this Fst (or a copy) lives.
  std::span<const uint8_t> as_bytes() const { return bytes_.as_span(); }
  const ownedbytes::OwnedBytes& owned_bytes() const { return bytes_; }

  // Decodes the node at `addr`; false when the node is corrupt.
  bool node(CompiledAddr addr, Node& out) const {
    return Node::decode(bytes_.as_span(), meta_.version, addr, out);
  }
  bool root(Node& out) const { return node(meta_.root_addr, out); }

 private:
  Fst(ownedbytes::OwnedBytes bytes, FstMeta meta) : bytes_(std::move(bytes)), meta_(meta) {}
  ownedbytes::OwnedBytes bytes_;
  FstMeta meta_;
};

}  // namespace fulmex::fst::raw
