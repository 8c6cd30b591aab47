#include "fulmex/fulmex-fst/raw/stream.h"

#include <algorithm>

namespace fulmex::fst::raw {

StreamWithState::StreamWithState(const Fst& fst, Bound min, Bound max)
    : fst_(fst), max_(std::move(max)) {
  key_.reserve(128);
  const bool min_allows_empty =
      min.kind == Bound::Kind::kUnbounded || (min.kind == Bound::Kind::kIncluded && min.key.empty());
  const bool max_allows_empty = max_.kind != Bound::Kind::kExcluded || !max_.key.empty();
  if (min_allows_empty && max_allows_empty) empty_output_ = fst_.empty_final_output();
  seek_min(min);
}

void StreamWithState::seek_min(const Bound& min) {
  Node node;
  if (!fst_.root(node)) return fail();
  if (min.kind == Bound::Kind::kUnbounded || min.key.empty()) {
    stack_.push_back(State{node, first_of(node), 0});
    return;
  }
  Output out = 0;
  Transition t;
  bool walked_all = true;
  for (uint8_t b : min.key) {
    const int i = node.find_input(b);
    if (i < 0) {
      // Resume at the first transition above b: every key below it is < min.
      int32_t next = -1;
      for (size_t k = 0; k < node.len(); ++k) {
        if (node.input(k) > b) {
          next = static_cast<int32_t>(k);
          break;
        }
      }
      stack_.push_back(State{node, next, out});
      walked_all = false;
      break;
    }
    if (!node.transition(static_cast<size_t>(i), t)) return fail();
    key_.push_back(b);
    const int32_t next = static_cast<size_t>(i) + 1 < node.len() ? i + 1 : -1;
    stack_.push_back(State{node, next, out});
    out += t.out;
    if (!fst_.node(t.addr, node)) return fail();
  }
  if (!walked_all || stack_.empty()) return;
  State& top = stack_.back();
  const int32_t taken = top.next < 0 ? static_cast<int32_t>(top.node.len()) - 1 : top.next - 1;
  if (min.kind == Bound::Kind::kIncluded) {
    top.next = taken;
    key_.pop_back();
  } else {
    stack_.push_back(State{node, first_of(node), out});
  }
}

bool StreamWithState::past_end() const {
  if (max_.kind == Bound::Kind::kUnbounded) return false;
  const auto cmp = std::lexicographical_compare_three_way(key_.begin(), key_.end(),
                                                          max_.key.begin(), max_.key.end());
  return max_.kind == Bound::Kind::kIncluded ? cmp > 0 : cmp >= 0;
}

std::optional<StreamItem> StreamWithState::next() {
  if (empty_output_) {
    const Output out = *empty_output_;
    empty_output_.reset();
    return StreamItem{std::span<const uint8_t>(), out};
  }
  Transition t;
  Node target;
  // In a sound transducer every node leads to a final node, so between two
  // items the walk pops and pushes at most twice the depth, and the depth is
  // below the byte length (targets lie strictly below their node). A
  // damaged graph may hold exponentially many paths without a final node;
  // the budget turns that into corruption instead of an endless walk.
  uint64_t budget = 2 * fst_.as_bytes().size() + 4;
  while (!stack_.empty()) {
    if (budget-- == 0) {
      fail();
      return std::nullopt;
    }
    State& s = stack_.back();
    if (s.next < 0) {
      if (stack_.size() > 1 && !key_.empty()) key_.pop_back();
      stack_.pop_back();
      continue;
    }
    const auto i = static_cast<size_t>(s.next);
    if (!s.node.transition(i, t)) {
      fail();
      return std::nullopt;
    }
    s.next = i + 1 < s.node.len() ? static_cast<int32_t>(i + 1) : -1;
    const Output out = s.out + t.out;
    if (!fst_.node(t.addr, target)) {
      fail();
      return std::nullopt;
    }
    key_.push_back(t.input);
    stack_.push_back(State{target, first_of(target), out});
    if (past_end()) {
      stack_.clear();
      return std::nullopt;
    }
    if (target.is_final()) return StreamItem{key_, out + target.final_output()};
  }
  return std::nullopt;
}

}  // namespace fulmex::fst::raw
