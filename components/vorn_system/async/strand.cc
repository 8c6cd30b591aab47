#include "vorn_system/async/strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vorn::system::async {

boost::asio::any_io_executor independent_strand(const boost::asio::any_io_executor& ex) {
  boost::asio::any_io_executor base = ex;
  // The two strand types the runtime makes: over the io_context's own
  // executor, and over a type-erased one (which may hold another strand).
  for (;;) {
    if (const auto* s = base.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
      base = s->get_inner_executor();
    } else if (const auto* s = base.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
      base = s->get_inner_executor();
    } else {
      break;
    }
  }
  return boost::asio::make_strand(base);
}

}  // namespace vorn::system::async
