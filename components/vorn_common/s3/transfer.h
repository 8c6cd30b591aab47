// Whole-file object transfers: one local file up as one PutObject, one object
// down into a local file through one fixed copy buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "vorn_common/s3/client.h"

namespace vorn::common::s3 {

// The download's copy buffer: its whole memory besides the connection's own.
inline constexpr std::size_t kDownloadCopyBufferSize = 256 * 1024;

// Reads `local_fname` whole and stores it as `key` in `bucket`; gives the
// number of bytes uploaded. The file is held in memory until the request ends.
// With the client's `upload_bodies` budget set, the file is read only once
// the budget has room for it (or, larger than the whole budget, once nothing
// else is held), and its bytes count there until the request ends. An abort
// while it waits throws the aborted-wait error and reads nothing.
boost::asio::awaitable<base::Result<std::uint64_t>> s3_upload_object(
    std::shared_ptr<const S3Client> client, std::string bucket, std::string key,
    std::string local_fname);

// Writes object `key` of `bucket` into `local_file`, created (or truncated)
// only once the answer's status and headers have arrived; no folders are
// made. A failure part-way leaves the bytes written so far.
boost::asio::awaitable<base::Status> download_object(std::shared_ptr<const S3Client> client,
                                                     std::string bucket, std::string key,
                                                     std::string local_file);

}  // namespace vorn::common::s3
