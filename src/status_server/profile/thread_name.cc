#include "status_server/profile/thread_name.h"

#include <re2/re2.h>

namespace vorn::status_server::profile {
namespace {

// The class lists "-" between "a-z" and "_": RE2 reads it as a literal there,
// as the pattern's authors meant. The group is lazy and the tail anchored, so
// "merge_thread_3" keeps its last "_" in the group.
const RE2& thread_name_re() {
  static const RE2* re = new RE2(R"(^(?P<thread_name>[a-z-_ :]+?)(-?\d)*$)");
  return *re;
}

const RE2& thread_name_replace_separator_re() {
  static const RE2* re = new RE2("[_ ]");
  return *re;
}

}  // namespace

std::string extract_thread_name(std::string_view thread_name) {
  re2::StringPiece group;
  if (!RE2::FullMatch(re2::StringPiece(thread_name.data(), thread_name.size()), thread_name_re(), &group)) {
    return std::string(thread_name);
  }
  std::string out(group.data(), group.size());
  RE2::GlobalReplace(&out, thread_name_replace_separator_re(), "-");
  return out;
}

}  // namespace vorn::status_server::profile
