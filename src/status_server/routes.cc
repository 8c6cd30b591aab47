// The route table: one dispatcher for both protocols.
#include <boost/asio/use_awaitable.hpp>

#include "status_server/server_core.h"

namespace asio = boost::asio;

namespace vorn::status_server::detail {

namespace {

Response not_found(const Request& req) {
  Response r = make_response(404, "path not found, " + render_request(req));
  // The body echoes the request: a browser must never take it for a page.
  r.headers.push_back(Header{"Content-Type", "text/plain; charset=utf-8"});
  r.headers.push_back(Header{"X-Content-Type-Options", "nosniff"});
  return r;
}

}  // namespace

asio::awaitable<std::optional<Response>> dispatch(std::shared_ptr<ServerCore> core, Request req,
                                                  std::shared_ptr<PeerGone> gone) {
  (void)core;
  (void)gone;
  std::string_view path = req.path();
  if (req.method == "GET" && path == "/status") co_return make_response(200, "");
  co_return not_found(req);
}

}  // namespace vorn::status_server::detail
