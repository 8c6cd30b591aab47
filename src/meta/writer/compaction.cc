/*
 * Reduces a compaction request to a small comparable key, prints it and hashes it. The key is
 * built from the request's content alone, so rebuilding it from a stored copy of the request finds
 * the same map entry.
 */
#include "meta/writer/compaction.h"

#include "vorn_grpc/lib/debug_form.h"
#include "text/debug_str.h"

namespace vorn::meta::writer {

base::Result<CompactionStateKey> CompactionStateKey::from(const vorn::CompactFragRequest& request) {
  // Protobuf returns a default header when none is set, so without this check such requests would
  // all get shard 0.
  if (!request.has_shard()) {
    return base::Error(base::ErrorKind::kInvalidInput,
                       fmt::format("ShardManifestHeader is None. CompactFragRequest={}",
                                   vorn::grpc::debug(request)));
  }
  CompactionStateKey key;
  key.shard_id = request.shard().shard_id();
  key.seq = request.seq();
  // Fragments between the ends do not count: a,b,c and a,x,c give the same key.
  if (request.input_frags_size() > 0) {
    key.first_frag_path = request.input_frags(0).frag_path();
    key.last_frag_path = request.input_frags(request.input_frags_size() - 1).frag_path();
  }
  key.worker = request.worker();
  return key;
}

std::string CompactionStateKey::debug_string() const {
  using vorn::system::text::debug_quote;
  return fmt::format("CK {{ shard_id: {}, seq: {}, frags: {}, worker: {} }}", shard_id, seq,
                     debug_quote(first_frag_path + ".." + last_frag_path), debug_quote(worker));
}

}  // namespace vorn::meta::writer

size_t std::hash<vorn::meta::writer::CompactionStateKey>::operator()(
    const vorn::meta::writer::CompactionStateKey& key) const noexcept {
  // Each field folded in declaration order, so swapped paths hash apart.
  size_t h = std::hash<uint64_t>()(key.shard_id);
  // The shifts make the result depend on the order of folding; a plain XOR would cancel two equal
  // field hashes.
  auto fold = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  fold(std::hash<uint64_t>()(key.seq));
  fold(std::hash<std::string>()(key.first_frag_path));
  fold(std::hash<std::string>()(key.last_frag_path));
  fold(std::hash<std::string>()(key.worker));
  return h;
}
