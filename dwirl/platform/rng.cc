/*
 * Gives each thread its own generator, so draws need no lock. The first call on a thread builds a
 * 64-bit seed, which the constructor spreads over four state words; each draw then advances that
 * state.
 */
#include "dwirl/platform/rng.h"

#include <functional>
#include <random>
#include <thread>

namespace dwirl::platform {
namespace {

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// k must lie in 1 to 63, since shifting by 64 is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

ThreadRng::ThreadRng(uint64_t seed) {
  // splitmix advances seed on each pass, so the four words differ and the state cannot be all
  // zero, from which it would never leave.
  for (auto& s : s_) s = splitmix(seed);
}

uint64_t ThreadRng::next_u64() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

double ThreadRng::next_f64() {
  // The shift leaves 53 bits, which a double holds exactly, so the largest result stays below 1.
  return static_cast<double>(next_u64() >> 11) * (1.0 / 9007199254740992.0);
}

// Takes the high half of the 128-bit product: a draw of 2^63 with bound 10 gives 5.
uint64_t ThreadRng::below(uint64_t bound) {
  // Multiply-shift keeps the bias below 2^-64 * bound, far under anything a
  // shuffle of a few workers could notice.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(next_u64()) * bound) >> 64);
}

ThreadRng& thread_rng() {
  thread_local ThreadRng rng([] {
    std::random_device rd;
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return seed ^ std::hash<std::thread::id>{}(std::this_thread::get_id());
  }());
  return rng;
}

}  // namespace dwirl::platform
