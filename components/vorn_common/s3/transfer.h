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
// gives the number of bytes uploaded. The file is read twice through one
// buffer: once for its length and SHA-256, which the request's signature
// needs before its body, then one piece (the client's `upload_piece_bytes`)
// at a time as the body is sent. A file no longer than a piece is read once,
// into a buffer of its own size.
//
// With the client's `upload_bodies` budget set, the upload first takes one
// credit of `Payload::footprint` of a piece, whatever the file's size, and
// asks for no other credit while it holds it. Only then is the file opened
// and read, the request signed and its connection opened, so an upload that
// waits for room holds no descriptor and no connection, and its date is
// never stale; one that sends never waits for room, so a slow store is
// never left with a body idle half-way. Its buffer (a piece, or the file's
// size if smaller) is freed once the last piece has been written, the
// credit when the request has ended (answered or failed), after its
// connection has closed. So the budget bounds the buffers' bytes and the
// uploads under way at once, whatever their sizes, to the budget over a
// piece's footprint. An abort while it waits for room throws the
// aborted-wait error.
//
// A file that changes under the upload:
//  - before the hash pass has read it (after its open): it is uploaded as
//    that pass read it, to its end, whatever size it had when opened;
//  - shrinks or grows after its hash: the upload fails ("... shrank from A to B bytes while
//    it was uploaded", "... grew ...") before its body is complete, so the
//    store keeps nothing; its size is checked once the last piece has been
//    read, before that piece is sent (for a file of one piece, before its
//    only piece is sent);
//  - is changed in place (same size) and has several pieces: the body no
//    longer matches the hash it was signed with, and the store refuses it;
//  - is changed in place and fits in one piece: it was read once, and the
//    store keeps it as it was read then (a consistent earlier state).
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
