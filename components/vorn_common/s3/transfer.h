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

// Stores the file `local_fname` as `key` in `bucket` with one PutObject;
// gives the number of bytes uploaded. The file is read twice: once for its
// length and SHA-256, which the request's signature needs before its body,
// then one piece (the client's `upload_piece_bytes`) at a time as the body is sent (a file
// of one piece is read once). A file that shrinks in between fails the
// upload before its body is complete, so nothing is stored.
// With the client's `upload_bodies` budget set, each piece buffer is taken
// from it for as long as it lives: the first pass's, and each piece's from
// its read until it has been written to the connection. So an upload holds
// one piece of the budget at a time, whatever its file's size, and a slow
// store holds back no more than the pieces being sent to it. An abort while
// it waits for room throws the aborted-wait error.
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
