// Builds a transducer from keys given in strictly increasing byte order,
// streaming each node to the writer as soon as no later key can change it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fulmex/common/write.h"
#include "fulmex/fulmex-fst/raw/error.h"
#include "fulmex/fulmex-fst/raw/node.h"
#include "fulmex/fulmex-fst/raw/registry.h"

namespace fulmex::fst::raw {

// The stack of nodes on the path of the last key, root at the bottom; each
// may hold a pending transition whose target is not compiled yet.
class UnfinishedNodes {
 public:
  struct LastTransition {
    uint8_t input;
    Output out;
  };
  struct Unfinished {
    BuilderNode node;
    std::optional<LastTransition> last;
  };

  UnfinishedNodes();
  size_t len() const { return len_; }
  // Walks `key` along the pending transitions, moving outputs towards the
  // root; gives the length of the common prefix and what is left of `out`.
  std::pair<size_t, Output> find_common_prefix_and_set_output(std::span<const uint8_t> key,
                                                              Output out);
  // Pushes one node per byte of `bytes`, the last one final.
  void add_suffix(std::span<const uint8_t> bytes, Output out);
  void set_root_output(Output out);
  Unfinished& top() { return stack_[len_ - 1]; }
  // Removes the top node; its storage is kept for reuse by later pushes.
  void pop() { --len_; }
  void top_last_freeze(CompiledAddr addr);

 private:
  void push_empty(bool is_final);
  // Entries beyond len_ keep their vectors' capacity so pushes don't allocate.
  std::vector<Unfinished> stack_;
  size_t len_ = 0;
};

// Not copyable; borrows its writer, which must outlive it. After an error
// the builder must not be used again.
class Builder {
 public:
  // Writes the header (version 2, `type`) through `writer`.
  static FstResult<Builder> new_type(common::Write& writer, uint64_t type);

  Builder(Builder&&) = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Adds `key` with `value`. DuplicateKey/OutOfOrder leave the builder as it
  // was; an I/O error of the writer abandons it.
  FstResult<void> insert(std::span<const uint8_t> key, Output value);
  // Writes the remaining nodes, the key count and the root address, flushes
  // the writer, and gives the transducer's total length in bytes.
  FstResult<uint64_t> into_inner();

  // Bytes handed to the writer or pending in the builder's buffer.
  uint64_t bytes_written() const { return flushed_ + buf_.size(); }

 private:
  explicit Builder(common::Write& writer);
  FstResult<void> compile_from(size_t istate);
  CompiledAddr compile(const BuilderNode& node);
  FstResult<void> flush_buffer();

  common::Write* writer_;
  // Nodes are gathered here and handed to the writer in large pieces.
  std::vector<uint8_t> buf_;
  uint64_t flushed_ = 0;
  UnfinishedNodes unfinished_;
  Registry registry_;
  std::vector<uint8_t> last_key_;
  bool has_last_key_ = false;
  CompiledAddr last_addr_ = NONE_ADDRESS;
  uint64_t len_ = 0;
};

}  // namespace fulmex::fst::raw
