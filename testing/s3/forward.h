// A front for a real peer: a FakeHttpServer whose handler answers some
// requests itself (refusals a peer cannot be made to give) and passes the
// rest on with `forward`.
#pragma once

#include "testing/s3/fake_http_server.h"

namespace vorn::testing {

// Sends `req` as it came (method, target, headers, body) to the HTTP server
// on 127.0.0.1:`port`, over a connection of its own, and gives that
// server's answer: status, headers and body. A peer that cannot be reached
// or answers nothing readable gives a 502 whose body says why. Blocks the
// calling handler until the answer is in.
FakeReply forward(const RecordedRequest& req, int port);

}  // namespace vorn::testing
