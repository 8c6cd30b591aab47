// Strands that run beside their caller's strand, not inside it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace vorn::system::async {

// A new strand on the executor beneath every strand `ex` is made of.
//
// Asio's make_strand over an executor that is itself a strand (a task's
// `this_coro::executor`) nests the new strand in the old one: each step on
// the new strand then also waits its turn on the caller's. Work meant to go
// on beside its caller, such as an S3 request's connection while the task
// that started it handles the previous answer, would take turns with it.
boost::asio::any_io_executor independent_strand(const boost::asio::any_io_executor& ex);

}  // namespace vorn::system::async
