// Address-keyed thread parking: a thread sleeps under a key (any address) and
// is woken by another thread naming the same key. The check that decides
// whether to sleep runs under the key's queue lock, which every wake of that
// key also takes; that shared lock is what rules out a lost wake-up between
// "nothing to do" and "asleep".
#pragma once

#include <cstddef>
#include <functional>

namespace dwirl::platform {

// Runs `validate` under the lock of `key`'s wait queue. When it returns true
// the caller is queued with `token` and sleeps until a wake picks it; when it
// returns false the caller does not sleep. Returns whether it slept. There is
// no timeout and no spurious return. `validate` must not park or wake.
bool park(const void* key, size_t token, const std::function<bool()>& validate);

// Wakes the first waiter of `key`, in the order they went to sleep, whose token
// passes `filter`. Returns whether one was woken. `filter` runs under the lock.
bool unpark_one_filtered(const void* key, const std::function<bool(size_t)>& filter);

// Wakes every waiter of `key`; returns how many.
size_t unpark_all(const void* key);

// Number of threads asleep on `key` now (for tests and diagnostics).
size_t parked_count(const void* key);

}  // namespace dwirl::platform
