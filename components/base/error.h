// Error values shared by every component of the worker node.
//
// An `Error` carries a kind (what sort of failure, for callers that branch on
// it) and a chain of context messages. The chain is kept outermost first: the
// first message is what the caller that added the last context said, the last
// one is the original complaint. `message()` gives only the outermost text,
// for the top-level log lines that show an error's own message without the
// causes below it; `to_string()` joins the whole chain with ": ".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::base {

enum class ErrorKind {
  kOther,           // no finer classification
  kIo,              // operating-system or file failure
  kInvalidInput,    // bad input from outside: config, request, file
  kDataCorruption,  // bytes that do not follow their format
  kNotFound,        // a named thing does not exist
  kRemote,          // a peer answered with a failure or was unreachable
  kCancelled,       // the operation was stopped on purpose
  kInternal,        // a broken invariant of our own
};

std::string_view error_kind_name(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind) {
    chain_.push_back(std::move(message));
  }
  explicit Error(std::string message) : Error(ErrorKind::kOther, std::move(message)) {}

  // An error built from an errno value: "<strerror> (os error N)".
  static Error from_errno(int err);

  ErrorKind kind() const { return kind_; }
  // Outermost message only.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  // The innermost message: the original complaint.
  const std::string& root_cause() const { return chain_.back(); }
  // The chain joined by ": ", outermost first.
  std::string to_string() const;

  // Wraps the error in one more context message, which becomes the outermost.
  Error& add_context(std::string message) {
    chain_.insert(chain_.begin(), std::move(message));
    return *this;
  }
  Error&& context(std::string message) && {
    add_context(std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& {
    Error copy = *this;
    copy.add_context(std::move(message));
    return copy;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::vector<std::string> chain_;
};

}  // namespace vorn::base
