#include "fulmex/src/postings/postings_writer.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "fulmex/common/panic.h"
#include "fulmex/common/short_bytes.h"
#include "fulmex/common/vint.h"

namespace fulmex::postings {
namespace {

using common::VInt;

// Reused for every term of one serialize call.
struct BufferLender {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> positions;
};

// The next VInt of a list we wrote ourselves (decode_u32 stops the process
// on a list cut short, which only our own bug can cause).
[[gnu::noinline]] uint32_t next_long_vint(std::span<const uint8_t>& list) {
  const auto d = VInt::decode_u32(list);
  list = list.subspan(d.num_bytes);
  return d.value;
}
inline uint32_t next_vint(std::span<const uint8_t>& list) {
  // One byte (the end bit set on the first) is by far the commonest case.
  if (!list.empty() && (list[0] & 0x80) != 0) [[likely]] {
    const uint32_t value = list[0] & 0x7F;
    list = list.subspan(1);
    return value;
  }
  return next_long_vint(list);
}

// Terms are serialized in byte order, which is not the order their recorders
// and lists were written in: each is a cache miss. The recorder a few terms
// ahead, and the first block of the list of a nearer one, are requested early.
constexpr size_t kSerializeAhead = 8;

template <typename R>
void prefetch_term(std::span<const TermEntry> entries, size_t i, const IndexingContext& ctx) {
  const stacker::MemoryArena& table_arena = ctx.term_table.arena();
  if (i + kSerializeAhead < entries.size()) {
    __builtin_prefetch(table_arena.ptr(entries[i + kSerializeAhead].recorder_addr));
  }
  if (i + kSerializeAhead / 2 < entries.size()) {
    const R ahead = table_arena.read<R>(entries[i + kSerializeAhead / 2].recorder_addr);
    if (!ahead.list.head.is_null()) __builtin_prefetch(ctx.postings_arena.ptr(ahead.list.head));
  }
}

// The blocks of a list after its first are chained, each found from the
// link at the end of the one before, so reading a long list waits on one
// cache miss per block in turn. The lists of the terms a few ahead are
// walked here, one block per list for each term serialized, asking for each
// block's first bytes and its link early: the misses of several lists, and
// of the term being written, overlap.
template <typename R>
class ListWalker {
 public:
  ListWalker(std::span<const TermEntry> entries, const IndexingContext& ctx)
      : entries_(entries), table_arena_(ctx.term_table.arena()), arena_(ctx.postings_arena) {}

  // Called before term `i` is serialized.
  void advance(size_t i) {
    // Each walk follows the link asked for one term before.
    size_t kept = 0;
    for (size_t w = 0; w < active_; ++w) {
      Walk walk = walks_[w];
      if (walk.term <= i || !step(walk)) continue;  // reached by the writer, or walked to its end
      walks_[kept++] = walk;
    }
    active_ = kept;
    // The recorder of this term was asked for kSerializeAhead terms before
    // and the first block of its list just now, by prefetch_term.
    const size_t t = i + kSerializeAhead / 2;
    if (t < entries_.size()) {
      const R rec = table_arena_.read<R>(entries_[t].recorder_addr);
      if (rec.list.num_blocks > 3 && active_ < kWalks) {
        walks_[active_++] = Walk{static_cast<uint32_t>(t), 3, rec.list.num_blocks, rec.list.head};
        request(rec.list.head, 3);
      }
    }
  }

 private:
  static constexpr size_t kWalks = 8;
  struct Walk {
    uint32_t term;
    uint32_t k;  // the block at `block`, whose link was asked for
    uint32_t num_blocks;
    stacker::Addr block;
  };

  // Asks for the start of block `k` at `addr` and for its link. Always
  // inlined: the compiler takes a function made only of prefetches for one
  // without effects and drops its calls.
  [[gnu::always_inline]] void request(stacker::Addr addr, uint32_t k) const {
    const uint8_t* p = arena_.ptr(addr);
    __builtin_prefetch(p);
    __builtin_prefetch(p + stacker::expull_block_len(k));
  }
  // Follows one link; false once the last block was asked for.
  bool step(Walk& walk) const {
    walk.block = stacker::expull_next_block(arena_.ptr(walk.block), walk.k);
    ++walk.k;
    if (walk.k == walk.num_blocks) {
      __builtin_prefetch(arena_.ptr(walk.block));  // the last block holds no link yet
      return false;
    }
    request(walk.block, walk.k);
    return true;
  }

  std::span<const TermEntry> entries_;
  const stacker::MemoryArena& table_arena_;
  const stacker::MemoryArena& arena_;
  std::array<Walk, kWalks> walks_{};
  size_t active_ = 0;
};

template <typename R>
common::IoResult<void> serialize_term(std::span<const uint8_t> key, const R& rec,
                                      const IndexingContext& ctx, FieldSerializer& serializer,
                                      BufferLender& buffers) {
  VORN_RETURN_IF_ERROR(serializer.new_term(key, rec.doc_count(), R::kHasFreqs));
  std::span<const uint8_t> list = rec.list.bytes(ctx.postings_arena, buffers.bytes);
  uint32_t doc = 0;
  if constexpr (R::kHasPositions) {
    // Positions go straight from the list into the encoder's block, without
    // a per-document buffer.
    if (PositionSerializer* positions = serializer.streamed_positions()) {
      while (!list.empty()) {
        doc += next_vint(list);
        uint32_t prev = 1;
        uint32_t count = 0;
        while (!list.empty()) {
          const uint32_t p = next_vint(list);
          if (p == 0) break;
          positions->push(p - prev);
          prev = p;
          ++count;
        }
        serializer.write_doc_streamed(doc, count);
      }
      return serializer.close_term();
    }
  }
  while (!list.empty()) {
    doc += next_vint(list);
    if constexpr (R::kHasPositions) {
      buffers.positions.clear();
      uint32_t prev = 1;
      while (!list.empty()) {
        const uint32_t p = next_vint(list);
        if (p == 0) break;
        buffers.positions.push_back(p - prev);
        prev = p;
      }
      serializer.write_doc(doc, static_cast<uint32_t>(buffers.positions.size()), buffers.positions);
    } else if constexpr (R::kHasFreqs) {
      const uint32_t tf = list.empty() ? rec.current_tf : next_vint(list);
      serializer.write_doc(doc, tf, {});
    } else {
      serializer.write_doc(doc, 0, {});
    }
  }
  return serializer.close_term();
}

spdlog::logger& writer_log() {
  static spdlog::logger& log = vorn::base::log::target("fulmex::postings::postings_writer");
  return log;
}

Result<void> unstorable_position(uint64_t position) {
  return FulmexError::invalid_argument(
      fmt::format("The token position {} is too large to be stored (the largest is {})", position,
                  kUnstorablePosition - 1));
}

template <typename R>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  Result<void> subscribe(uint32_t doc, uint32_t position, std::span<const uint8_t> term_key,
                         IndexingContext& ctx) override {
    if constexpr (R::kHasPositions) {
      if (position == kUnstorablePosition) return unstorable_position(position);
    }
    ++total_num_tokens_;
    stacker::MemoryArena& arena = ctx.postings_arena;
    ctx.term_table.create_or_update_hashed<R>(
        term_key, stacker::ArenaHashMap::hash_of(term_key),
        [&] { return R::record(std::nullopt, doc, position, arena); },
        [&](std::uint8_t* stored) { R::record_at(stored, doc, position, arena); });
    return {};
  }

  // Tokens are hashed a few ahead of their insertion and their first table
  // slot is prefetched, so the table's cache misses overlap with the
  // tokenizing of the next tokens. Insertions still happen one at a time in
  // token order, so the table, and every byte written from it, is the same.
  Result<void> index_text(uint32_t doc, tokenizer_api::TokenStream& tokens,
                          const schema::Term& term_buffer, IndexingContext& ctx,
                          PositionState& state) override {
    // Tokens are inserted kAhead tokens after their slot is asked for, their
    // entry is asked for kEntryAhead tokens before insertion, the end of
    // their list kTailAhead tokens before.
    constexpr size_t kAhead = 8;
    constexpr size_t kEntryAhead = 4;
    constexpr size_t kTailAhead = 2;
    const std::span<const uint8_t> prefix = term_buffer.serialized_term();
    const size_t prefix_len = prefix.size();
    size_t keys_used = 0;
    pending_.clear();
    size_t next = 0;  // the oldest pending token not yet inserted
    stacker::MemoryArena& arena = ctx.postings_arena;
    auto insert = [&](const PendingToken& t) {
      ++total_num_tokens_;
      const std::span<const uint8_t> key(keys_.data() + t.key_offset, t.key_len);
      ctx.term_table.create_or_update_hinted<R>(
          t.entry, key, t.hash, [&] { return R::record(std::nullopt, doc, t.position, arena); },
          [&](std::uint8_t* stored) { R::record_at(stored, doc, t.position, arena); });
    };
    uint64_t end = state.position_base;
    uint32_t accepted = 0;
    Result<void> status;
    while (true) {
      // The stream writes the token's text into the key buffer after room
      // for the prefix; the keys of one text sit one after the other in it,
      // and the buffer only grows.
      const size_t text_len = tokens.advance_into(keys_, keys_used + prefix_len, MAX_TOKEN_LEN);
      if (text_len == tokenizer_api::TokenStream::kNoToken) break;
      if (text_len > MAX_TOKEN_LEN) {
        writer_log().warn(
            "A token exceeding MAX_TOKEN_LEN ({}>{}) was dropped. Search for MAX_TOKEN_LEN in the "
            "documentation for more information.",
            text_len, MAX_TOKEN_LEN);
        continue;
      }
      const tokenizer_api::Token& token = tokens.token();
      const uint64_t position = uint64_t{state.position_base} + token.position;
      end = std::max(end, position + token.position_length);
      if constexpr (R::kHasPositions) {
        // A position past 32 bits would wrap onto other positions (and
        // 2^32 - 1 onto the end marker): refuse the rest of the text.
        if (position >= kUnstorablePosition) {
          status = unstorable_position(position);
          break;
        }
      }
      const size_t key_len = prefix_len + text_len;
      uint8_t* key = keys_.data() + keys_used;
      common::copy_short(key, prefix.data(), prefix_len);
      const uint32_t hash = stacker::ArenaHashMap::hash_of(std::span<const uint8_t>(key, key_len));
      ctx.term_table.prefetch(hash);
      pending_.push_back(PendingToken{static_cast<uint32_t>(position), static_cast<uint32_t>(keys_used),
                                      static_cast<uint32_t>(key_len), hash, nullptr});
      keys_used += key_len;
      ++accepted;
      // Three steps ahead of its insertion, each waiting on the one before:
      // a token's slot (above), then the entry that slot points at, then the
      // end of the byte list its recorder appends to.
      if (pending_.size() - next >= kAhead + 1 - kEntryAhead) {
        PendingToken& half = pending_[pending_.size() + kEntryAhead - kAhead - 1];
        half.entry = ctx.term_table.prefetch_entry(half.hash, 2 + half.key_len + sizeof(R));
      }
      if (pending_.size() - next >= kAhead + 1 - kTailAhead) {
        const PendingToken& near = pending_[pending_.size() + kTailAhead - kAhead - 1];
        if (near.entry != nullptr) {
          if (const uint8_t* value = stacker::SharedArenaHashMap::value_if_key_len(near.entry, near.key_len)) {
            R rec;
            std::memcpy(&rec, value, sizeof(R));
            if (rec.list.remaining_cap != 0) __builtin_prefetch(arena.ptr(rec.list.tail), 1);
          }
        }
      }
      if (pending_.size() - next > kAhead) insert(pending_[next++]);
      // Inserted tokens and their keys are dropped from the front every
      // kWindowTokens tokens: a text of millions of tokens would otherwise
      // keep them all until its end, tens of MiB per worker for one 4 MiB
      // text, and the buffers, reused from text to text, would keep that
      // size for as long as the writer lives.
      if (next == kWindowTokens) {
        const uint32_t from = pending_[next].key_offset;
        std::memmove(keys_.data(), keys_.data() + from, keys_used - from);
        keys_used -= from;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(next));
        for (PendingToken& t : pending_) t.key_offset -= from;
        next = 0;
      }
    }
    for (; next < pending_.size(); ++next) insert(pending_[next]);
    state.position_base = static_cast<uint32_t>(end + 1);
    state.token_count += accepted;
    return status;
  }

  common::IoResult<void> serialize(std::span<const TermEntry> entries, std::span<const std::string>,
                                   const IndexingContext& ctx, FieldSerializer& serializer) override {
    BufferLender buffers;
    ListWalker<R> walker(entries, ctx);
    for (size_t i = 0; i < entries.size(); ++i) {
      prefetch_term<R>(entries, i, ctx);
      walker.advance(i);
      const TermEntry& e = entries[i];
      const R rec = ctx.term_table.arena().read<R>(e.recorder_addr);
      VORN_RETURN_IF_ERROR(serialize_term(e.bytes, rec, ctx, serializer, buffers));
    }
    return {};
  }

  uint64_t total_num_tokens() const override { return total_num_tokens_; }

 private:
  struct PendingToken {
    uint32_t position;
    uint32_t key_offset;  // in keys_
    uint32_t key_len;
    uint32_t hash;
    const uint8_t* entry = nullptr;  // the table entry asked for early (and updated there), if any
  };

  // Tokens inserted before the pending ones are dropped from the front of
  // the buffers below; the moves that costs (kAhead tokens and their keys)
  // come once per this many tokens.
  static constexpr size_t kWindowTokens = 4096;

  uint64_t total_num_tokens_ = 0;
  // Reused from text to text: the keys of the tokens of the text being
  // indexed that are pending or were inserted since the last drop, and
  // those tokens, hashed.
  std::vector<uint8_t> keys_;
  std::vector<PendingToken> pending_;
};

bool is_json_value_type_code(uint8_t code) {
  switch (code) {
    case 's':
    case 'u':
    case 'i':
    case 'f':
    case 'o':
    case 'd':
    case 'b':
    case 'h':
    case 'p':
    case 'j':
      return true;
    default:
      return false;
  }
}

template <typename R>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  Result<void> subscribe(uint32_t doc, uint32_t position, std::span<const uint8_t> term_key,
                         IndexingContext& ctx) override {
    return non_text_.subscribe(doc, position, term_key, ctx);
  }

  Result<void> index_text(uint32_t doc, tokenizer_api::TokenStream& tokens,
                          const schema::Term& term_buffer, IndexingContext& ctx,
                          PositionState& state) override {
    return text_.index_text(doc, tokens, term_buffer, ctx, state);
  }

  common::IoResult<void> serialize(std::span<const TermEntry> entries,
                                   std::span<const std::string> json_paths, const IndexingContext& ctx,
                                   FieldSerializer& serializer) override {
    BufferLender buffers;
    std::vector<uint8_t> key;
    size_t prefix_len = 0;
    bool first = true;
    uint32_t path_id = 0;
    for (const TermEntry& e : entries) {
      if (first || e.path_id != path_id) {
        first = false;
        path_id = e.path_id;
        if (path_id >= json_paths.size()) common::panic("A JSON term names a path id without a path.");
        const std::string& path = json_paths[path_id];
        if (path.find('\0') != std::string::npos) {
          common::panic("A JSON path holds the end-of-path byte 0x00.");
        }
        key.assign(path.begin(), path.end());
        key.push_back(0);
        prefix_len = key.size();
      }
      key.resize(prefix_len);
      key.insert(key.end(), e.bytes.begin(), e.bytes.end());
      if (e.bytes.empty() || !is_json_value_type_code(e.bytes[0])) {
        common::panic("The term has an invalid type code");
      }
      if (e.bytes[0] == 's') {
        const R rec = ctx.term_table.arena().read<R>(e.recorder_addr);
        VORN_RETURN_IF_ERROR(serialize_term(key, rec, ctx, serializer, buffers));
      } else {
        const DocRecorder rec = ctx.term_table.arena().read<DocRecorder>(e.recorder_addr);
        VORN_RETURN_IF_ERROR(serialize_term(key, rec, ctx, serializer, buffers));
      }
    }
    return {};
  }

  uint64_t total_num_tokens() const override {
    return text_.total_num_tokens() + non_text_.total_num_tokens();
  }

 private:
  SpecializedPostingsWriter<R> text_;
  SpecializedPostingsWriter<DocRecorder> non_text_;
};

}  // namespace

std::unique_ptr<PostingsWriter> make_specialized_postings_writer(RecorderKind kind) {
  switch (kind) {
    case RecorderKind::kDoc:
      return std::make_unique<SpecializedPostingsWriter<DocRecorder>>();
    case RecorderKind::kTf:
      return std::make_unique<SpecializedPostingsWriter<TfRecorder>>();
    case RecorderKind::kTfAndPosition:
      return std::make_unique<SpecializedPostingsWriter<TfAndPositionRecorder>>();
  }
  return nullptr;
}

std::unique_ptr<PostingsWriter> make_json_postings_writer(RecorderKind text_kind) {
  switch (text_kind) {
    case RecorderKind::kDoc:
      return std::make_unique<JsonPostingsWriter<DocRecorder>>();
    case RecorderKind::kTf:
      return std::make_unique<JsonPostingsWriter<TfRecorder>>();
    case RecorderKind::kTfAndPosition:
      return std::make_unique<JsonPostingsWriter<TfAndPositionRecorder>>();
  }
  return nullptr;
}

RecorderKind recorder_kind_for(IndexRecordOption option) {
  switch (option) {
    case IndexRecordOption::kBasic:
      return RecorderKind::kDoc;
    case IndexRecordOption::kWithFreqs:
      return RecorderKind::kTf;
    case IndexRecordOption::kWithFreqsAndPositions:
      return RecorderKind::kTfAndPosition;
  }
  return RecorderKind::kDoc;
}

}  // namespace fulmex::postings
