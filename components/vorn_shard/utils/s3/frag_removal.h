// The removal of the objects of a fragment that will never be registered
// (an upload that failed or was stopped and will not be tried again, or one
// that completed and that no registration request ever named), bounded in
// time, and the log line that says what it removed or left.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include "fulmex/src/index/segment_id.h"
#include "vorn_common/s3/client.h"
#include "vorn_grpc/generated/vorn.pb.h"
#include "vorn_system/async/clock.h"

namespace vorn::shard::utils::s3 {

// How long one removal may take, on the process's steady clock, before it is
// cut off: a stop, a shutdown, an import or a compaction's turn waits for
// it, and the client's own limits (connect 10 s, idle 60 s) would let a store
// that takes connections and never answers hold each delete for a minute.
// A healthy store deletes a fragment's few dozen keys in well under a second.
inline constexpr std::chrono::seconds kUnregisteredRemovalLimit{10};

// The fragment whose objects go, as `upload_frag` stored them: the same
// client, bucket, key prefix, local root and folder, and segment ids.
struct UnregisteredFrag {
  std::shared_ptr<const common::s3::S3Client> client;
  std::string bucket;
  std::string key_prefix;
  std::string local_root;
  std::string local_frag_path;
  std::vector<fulmex::index::SegmentId> seg_ids;
};

// Where the outcome is logged: "{tracing_id} removed the stored objects of
// {what}, s3_frag_path=..., keys=N" on success, an error line naming what
// is left otherwise.
struct RemovalNote {
  spdlog::logger& log;
  std::string_view tracing_id;
  std::string_view what;  // "a fragment refused for good", ...
};

// Deletes the objects `upload_frag` stores for `frag` (remove_frag_objects:
// kRemovalTries per key, pauses on `clock`) and logs the outcome. The removal
// runs as a task of its own on the caller's executor and is aborted once it
// has run for `limit` (real time, whatever `clock` is: the limit bounds
// waits on the store, not the pauses). It has ended when this returns, also
// when the caller is aborted meanwhile (the removal is then aborted at once).
// Needs the fragment's local folder, which says which keys are its own; the
// caller removes the folder afterwards. `clock` must outlive the call.
// Precondition: the fragment is not registered and never will be, and no
// upload of it runs any more.
boost::asio::awaitable<void> remove_unregistered_frag(UnregisteredFrag frag, system::async::Clock& clock,
                                                      std::chrono::nanoseconds limit, RemovalNote note);

// A fragment whose upload completed and that will never be registered: the
// client and bucket of that upload, and the FragMeta it gave, which lists
// every key it stored.
struct StoredFrag {
  std::shared_ptr<const common::s3::S3Client> client;
  std::string bucket;
  ::vorn::FragMeta meta;
};

// As remove_unregistered_frag, for a fragment stored whole: deletes the keys
// `frag.meta` lists (remove_stored_frag_objects), needing no local folder,
// within `limit`, and logs the outcome the same way. Precondition: no
// registration request naming the fragment was ever sent, and none will be.
boost::asio::awaitable<void> remove_stored_frag(StoredFrag frag, system::async::Clock& clock,
                                                std::chrono::nanoseconds limit, RemovalNote note);

}  // namespace vorn::shard::utils::s3
