// The finalize task the uploader runs on the blocking pool.
#pragma once

#include <memory>

#include "base/result.h"
#include "vorn_shard/writer/frag_writer.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/mutex.h"

namespace vorn::shard::writer {

using SharedFragWriter = std::shared_ptr<system::async::Mutex<FragWriter>>;

// Takes the fragment's mutex with a blocking wait, finalizes, counts
// "flush_success" or "flush_fail", and releases the mutex. Call only from a
// thread that may block (never a runtime thread).
base::Result<FinalizeOutput> finalize_locked(system::async::Mutex<FragWriter>& frag);

// Queues `finalize_locked` on `pool`; the fragment stays alive until it ran.
system::async::JoinHandle<base::Result<FinalizeOutput>> spawn_finalize_task(system::async::BlockingPool& pool,
                                                                           SharedFragWriter frag);

}  // namespace vorn::shard::writer
