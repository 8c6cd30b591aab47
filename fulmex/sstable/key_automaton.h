// Key automata over table streams: a stream can yield only the keys an
// automaton accepts, walking it byte by byte along each key.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace fulmex::sstable {

// A deterministic automaton over key bytes. `can_match` is false only for a
// state from which no continuation is accepted; the walk stops feeding a key
// at such a state, so a dead prefix costs nothing for the keys that share it.
template <typename A>
concept KeyAutomaton = std::copy_constructible<typename A::State> &&
    requires(const A& a, const typename A::State& s, uint8_t b) {
      { a.start() } -> std::convertible_to<typename A::State>;
      { a.is_match(s) } -> std::convertible_to<bool>;
      { a.can_match(s) } -> std::convertible_to<bool>;
      { a.accept(s, b) } -> std::convertible_to<typename A::State>;
    };

// Accepts every key; a stream with it applies the bounds only.
struct AlwaysMatch {
  struct State {};
  State start() const { return {}; }
  bool is_match(State) const { return true; }
  bool can_match(State) const { return true; }
  State accept(State, uint8_t) const { return {}; }
};

// The automaton's states along the last key offered. Keys come in
// increasing order and neighbours share long prefixes, so the states of the
// shared prefix are kept and only the new bytes are fed.
template <KeyAutomaton A>
class AutomatonWalk {
 public:
  using State = typename A::State;

  explicit AutomatonWalk(A automaton) : automaton_(std::move(automaton)) {
    states_.push_back(automaton_.start());
  }

  // Whether the automaton accepts `key`.
  bool matches(std::span<const uint8_t> key) {
    const size_t shared =
        static_cast<size_t>(std::mismatch(fed_.begin(), fed_.end(), key.begin(), key.end()).first -
                            fed_.begin());
    fed_.resize(shared);
    states_.erase(states_.begin() + static_cast<std::ptrdiff_t>(shared) + 1, states_.end());
    while (fed_.size() < key.size() && automaton_.can_match(states_.back())) {
      const uint8_t b = key[fed_.size()];
      states_.push_back(automaton_.accept(states_.back(), b));
      fed_.push_back(b);
    }
    return fed_.size() == key.size() && automaton_.is_match(states_.back());
  }

  // The state after the last key offered to `matches` when it matched.
  const State& state() const { return states_.back(); }
  const A& automaton() const { return automaton_; }

 private:
  A automaton_;
  std::vector<State> states_;  // states_[i]: the state after fed_[0, i)
  std::vector<uint8_t> fed_;   // the bytes fed, a prefix of the last key
};

}  // namespace fulmex::sstable
