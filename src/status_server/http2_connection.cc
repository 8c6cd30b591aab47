#include <boost/asio/use_awaitable.hpp>

#include "status_server/server_core.h"

namespace asio = boost::asio;

namespace vorn::status_server::detail {

asio::awaitable<void> serve_http2(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket sock, std::string initial) {
  (void)core;
  (void)initial;
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return;
}

}  // namespace vorn::status_server::detail
