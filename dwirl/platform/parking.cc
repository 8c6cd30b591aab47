#include "dwirl/platform/parking.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace dwirl::platform {
namespace {

struct Waiter {
  const void* key = nullptr;
  size_t token = 0;
  std::atomic<uint32_t> woken{0};
  Waiter* next = nullptr;
  Waiter* prev = nullptr;
};

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

// Takes only the address: the waiter may already have seen the flag and left,
// and a wake on an address nobody waits on is a no-op for the kernel (a
// stray wake of a later wait on reused memory is absorbed by its loop).
void futex_wake(const void* word) {
  syscall(SYS_futex, const_cast<void*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Marks a waiter woken; the kernel wake follows outside the bucket lock, so
// the woken thread does not run straight into the still-held lock.
const void* mark_woken(Waiter* w) {
  const void* addr = &w->woken;
  w->woken.store(1, std::memory_order_release);
  return addr;
}

// Keys hash onto a fixed set of buckets; waiters of different keys may share
// a bucket, so every walk compares the key.
struct Bucket {
  std::mutex mu;
  Waiter* head = nullptr;
  Waiter* tail = nullptr;

  void push(Waiter* w) {
    w->prev = tail;
    w->next = nullptr;
    if (tail) tail->next = w; else head = w;
    tail = w;
  }
  void remove(Waiter* w) {
    if (w->prev) w->prev->next = w->next; else head = w->next;
    if (w->next) w->next->prev = w->prev; else tail = w->prev;
    w->next = w->prev = nullptr;
  }
};

constexpr size_t kBuckets = 64;

Bucket& bucket_of(const void* key) {
  static std::array<Bucket, kBuckets> buckets;
  auto h = reinterpret_cast<uintptr_t>(key);
  h ^= h >> 17;
  h *= 0x9E3779B97F4A7C15ull;
  return buckets[(h >> 32) % kBuckets];
}

}  // namespace

bool park(const void* key, size_t token, const std::function<bool()>& validate) {
  Bucket& b = bucket_of(key);
  std::unique_lock lock(b.mu);
  if (!validate()) return false;
  Waiter w;
  w.key = key;
  w.token = token;
  b.push(&w);
  lock.unlock();
  while (w.woken.load(std::memory_order_acquire) == 0) futex_wait(&w.woken, 0);
  return true;
}

bool unpark_one_filtered(const void* key, const std::function<bool(size_t)>& filter) {
  Bucket& b = bucket_of(key);
  const void* addr = nullptr;
  {
    std::lock_guard lock(b.mu);
    for (Waiter* w = b.head; w != nullptr; w = w->next) {
      if (w->key != key || !filter(w->token)) continue;
      b.remove(w);
      addr = mark_woken(w);
      break;
    }
  }
  if (addr == nullptr) return false;
  futex_wake(addr);
  return true;
}

size_t unpark_all(const void* key) {
  Bucket& b = bucket_of(key);
  std::vector<const void*> addrs;
  {
    std::lock_guard lock(b.mu);
    for (Waiter* w = b.head; w != nullptr;) {
      Waiter* next = w->next;
      if (w->key == key) {
        b.remove(w);
        addrs.push_back(mark_woken(w));
      }
      w = next;
    }
  }
  for (const void* a : addrs) futex_wake(a);
  return addrs.size();
}

size_t parked_count(const void* key) {
  Bucket& b = bucket_of(key);
  std::lock_guard lock(b.mu);
  size_t n = 0;
  for (Waiter* w = b.head; w != nullptr; w = w->next) n += (w->key == key);
  return n;
}

}  // namespace dwirl::platform
