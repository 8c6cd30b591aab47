/*
 * Supplies a waker whose table operations do nothing and whose data word is null, so cloning it
 * shares no state.
 */
#include "dwirl/future/waker.h"

namespace dwirl::future {
namespace {

RawWaker noop_clone(const void*);
void noop_op(const void*) {}

constexpr RawWakerVTable kNoopVTable{noop_clone, noop_op, noop_op, noop_op};

RawWaker noop_clone(const void*) { return RawWaker{nullptr, &kNoopVTable}; }

}  // namespace

// The table is not null, so empty() is false here, unlike for a default-constructed Waker.
Waker Waker::noop() { return Waker(RawWaker{nullptr, &kNoopVTable}); }

}  // namespace dwirl::future
