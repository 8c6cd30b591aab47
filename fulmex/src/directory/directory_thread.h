// Threads the directory layer starts itself (the meta-file watcher and the
// callback threads it spawns), and how to tell that one is running.
#pragma once

#include <string_view>

namespace fulmex::directory {

// Names the calling thread `full_name` for the operating system, cut to the
// 15 bytes Linux allows, and marks it as a thread of the directory layer.
// The full name stays in the log line this writes. Call it first thing on
// the new thread.
void enter_directory_thread(std::string_view full_name);

// True on a thread that called enter_directory_thread. Owners of such threads
// must not join them from one of them: the thread may be the one that is
// waiting for the joiner.
bool on_directory_thread();

}  // namespace fulmex::directory
