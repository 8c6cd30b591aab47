/*
 * Turns a sorted run of inserts into the transducer's bytes: header, nodes, key count, root
 * address. Each insert keeps the nodes shared with the last key, compiles those below them from
 * the bottom up, and pushes the new suffix. Compiling asks the registry first, so equal nodes can
 * share one address. Node bytes gather in a buffer that goes to the writer in pieces, and
 * into_inner must be the last call because it compiles the root.
 */
#include "fulmex/fulmex-fst/raw/builder.h"

#include <algorithm>

#include "fulmex/common/panic.h"

namespace fulmex::fst::raw {
namespace {
// Nodes are passed to the writer in pieces of about this size.
constexpr size_t kFlushThreshold = 64 * 1024;
// At most 10,000 x 2 = 20,000 nodes are remembered. A node whose earlier copy was evicted is
// written again, which costs bytes but changes no lookup.
constexpr size_t kRegistryBuckets = 10'000;
constexpr size_t kRegistryCellsPerBucket = 2;

// The builder's internal conditions hold for every sequence of inserts; a
// failure here is a bug in the builder, not bad input.
inline void check(bool cond, const char* rule) {
  if (!cond) common::panic(rule);
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

UnfinishedNodes::UnfinishedNodes() {
  stack_.reserve(64);
  push_empty(false);
}

void UnfinishedNodes::push_empty(bool is_final) {
  if (len_ == stack_.size()) stack_.emplace_back();
  // A reused slot still holds an earlier node, so every field has to be reset here.
  Unfinished& u = stack_[len_++];
  u.node.is_final = is_final;
  u.node.final_output = 0;
  u.node.trans.clear();
  u.last.reset();
}

// Each shared transition keeps the smaller of its output and the rest of the new value; the excess
// moves to everything leaving the child, so older keys keep their sums. With ab=3 stored, ac=1
// cuts a's output from 3 to 1, adds 2 to the pending b and returns {1, 0}.
std::pair<size_t, Output> UnfinishedNodes::find_common_prefix_and_set_output(
    std::span<const uint8_t> key, Output out) {
  size_t i = 0;
  while (i < key.size() && i < len_) {
    Unfinished& u = stack_[i];
    if (!u.last || u.last->input != key[i]) break;
    const Output common = std::min(u.last->out, out);
    const Output add = u.last->out - common;
    out -= common;
    u.last->out = common;
    ++i;
    if (add != 0) {
      Unfinished& child = stack_[i];
      if (child.node.is_final) child.node.final_output += add;
      for (Transition& t : child.node.trans) t.out += add;
      if (child.last) child.last->out += add;
    }
  }
  return {i, out};
}

void UnfinishedNodes::add_suffix(std::span<const uint8_t> bytes, Output out) {
  if (bytes.empty()) return;
  check(!top().last, "a pending transition before a suffix is added");
  top().last = LastTransition{bytes[0], out};
  for (size_t i = 1; i < bytes.size(); ++i) {
    push_empty(false);
    top().last = LastTransition{bytes[i], 0};
  }
  push_empty(true);
}

void UnfinishedNodes::set_root_output(Output out) {
  stack_[0].node.is_final = true;
  stack_[0].node.final_output = out;
}

void UnfinishedNodes::top_last_freeze(CompiledAddr addr) {
  Unfinished& u = top();
  if (u.last) {
    u.node.trans.push_back(Transition{u.last->input, u.last->out, addr});
    u.last.reset();
  }
}

Builder::Builder(common::Write& writer)
    : writer_(&writer), registry_(kRegistryBuckets, kRegistryCellsPerBucket) {
  buf_.reserve(kFlushThreshold + 4096);
}

FstResult<Builder> Builder::new_type(common::Write& writer, uint64_t type) {
  Builder b(writer);
  put_u64(b.buf_, VERSION);
  put_u64(b.buf_, type);
  auto flushed = b.flush_buffer();
  if (!flushed.ok()) return std::move(flushed).error();
  return b;
}

FstResult<void> Builder::flush_buffer() {
  if (buf_.empty()) return {};
  auto r = writer_->write_all(buf_);
  if (!r.ok()) return FstError(std::move(r).error());
  flushed_ += buf_.size();
  buf_.clear();
  return {};
}

FstResult<void> Builder::insert(std::span<const uint8_t> key, Output value) {
  if (has_last_key_) {
    const auto cmp = std::lexicographical_compare_three_way(key.begin(), key.end(),
                                                            last_key_.begin(), last_key_.end());
    if (cmp == 0) return FstError(Error::duplicate_key(key));
    if (cmp < 0) return FstError(Error::out_of_order(last_key_, key));
  }
  last_key_.assign(key.begin(), key.end());
  has_last_key_ = true;
  // The empty key sorts before all others, so it can only be the first one; only the root carries
  // its value.
  if (key.empty()) {
    len_ = 1;
    unfinished_.set_root_output(value);
    return {};
  }
  auto [prefix_len, out] = unfinished_.find_common_prefix_and_set_output(key, value);
  if (prefix_len == key.size()) return {};
  ++len_;
  auto compiled = compile_from(prefix_len);
  if (!compiled.ok()) return compiled;
  unfinished_.add_suffix(key.subspan(prefix_len), out);
  if (buf_.size() >= kFlushThreshold) return flush_buffer();
  return {};
}

FstResult<void> Builder::compile_from(size_t istate) {
  CompiledAddr addr = NONE_ADDRESS;
  while (unfinished_.len() > istate + 1) {
    if (addr == NONE_ADDRESS) {
      check(!unfinished_.top().last, "the last key's final node has no pending transition");
    } else {
      unfinished_.top_last_freeze(addr);
    }
    addr = compile(unfinished_.top().node);
    unfinished_.pop();
  }
  // When the new key extends the last one, the loop did not run and the top has nothing pending,
  // so NONE_ADDRESS is never stored.
  unfinished_.top_last_freeze(addr);
  return {};
}

CompiledAddr Builder::compile(const BuilderNode& node) {
  if (node.is_final && node.trans.empty() && node.final_output == 0) return EMPTY_ADDRESS;
  Registry::Entry entry = registry_.entry(node);
  if (entry.found) return entry.addr;
  compile_node(buf_, bytes_written(), node, last_addr_);
  // An address names a node's last byte. A registry hit leaves last_addr_ alone, so it still names
  // the node that ends the output, as compile_node needs.
  last_addr_ = bytes_written() - 1;
  if (entry.cell != nullptr) entry.cell->addr = last_addr_;
  return last_addr_;
}

FstResult<uint64_t> Builder::into_inner() {
  auto compiled = compile_from(0);
  if (!compiled.ok()) return std::move(compiled).error();
  check(unfinished_.len() == 1, "exactly one unfinished node left at the end");
  check(!unfinished_.top().last, "the root has no pending transition at the end");
  const CompiledAddr root = compile(unfinished_.top().node);
  unfinished_.pop();
  // Fst::create finds these two numbers by counting back from the end, so their order is fixed.
  put_u64(buf_, len_);
  put_u64(buf_, root);
  auto flushed = flush_buffer();
  if (!flushed.ok()) return std::move(flushed).error();
  auto r = writer_->flush();
  if (!r.ok()) return FstError(std::move(r).error());
  return flushed_;
}

}  // namespace fulmex::fst::raw
