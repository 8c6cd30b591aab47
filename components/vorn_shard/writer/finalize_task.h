// The finalize task the uploader runs on the blocking pool, and the finalize
// a cut starts at once, apart from its fragment.
#pragma once

#include <memory>

#include "base/result.h"
#include "vorn_shard/writer/frag_writer.h"
#include "vorn_system/async/blocking_pool.h"
#include "vorn_system/async/mutex.h"
#include "vorn_system/async/oneshot.h"

namespace vorn::shard::writer {

using SharedFragWriter = std::shared_ptr<system::async::Mutex<FragWriter>>;

// Takes the fragment's mutex with a blocking wait, finalizes, counts
// "flush_success" or "flush_fail", and releases the mutex. Call only from a
// thread that may block (never a runtime thread).
base::Result<FinalizeOutput> finalize_locked(system::async::Mutex<FragWriter>& frag);

// Queues `finalize_locked` on `pool`; the fragment stays alive until it ran.
FinalizeHandle spawn_finalize_task(system::async::BlockingPool& pool, SharedFragWriter frag);

// Starts the finalize of a fragment that was just cut: the engine writer goes
// into a job on `pool` (counted like the finalize task) and the job's handle
// into `frag`, where the uploader's upload task finds it. From here on the
// fragment holds its folder, its counters and its handle set, and no engine
// writer. `done` is sent once the job has ended, the writer and its threads
// gone (also when finalize failed); it is dropped unsent when the job never
// runs, which ends its receiver's wait all the same. Runs on the caller's
// thread up to the hand-over of the pending documents to the engine, which
// may block while the engine's queue is full, as adding a document does.
// The job's time adds to `stages` (kFinalize) when given.
void start_finalize(system::async::BlockingPool& pool, FragWriter& frag, system::async::OneshotSender<bool> done,
                    std::shared_ptr<utils::metrics::StageTimes> stages = nullptr);

}  // namespace vorn::shard::writer
