/*
 * Takes the tag out of a thread's name and builds new names from a role and a tag, so that a tag
 * can pass from a creating thread to what it creates.
 */
#include "thread_runtime/thread_tag.h"

#include "thread_runtime/thread_runtime.h"

namespace thread_runtime {

std::optional<std::string> tag_of_name(std::string_view name) {
  size_t last_piece = std::string_view::npos;
  size_t pos = 0;
  while ((pos = name.find("::", pos)) != std::string_view::npos) {
    pos += 2;  // non-overlapping: ":::" splits once, leaving ":" in the next piece
    // May equal the name's size, where substr gives an empty piece.
    last_piece = pos;
  }
  if (last_piece == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(last_piece));
}

std::optional<std::string> current_thread_tag() {
  auto name = current_thread_name_or_main();
  if (!name) return std::nullopt;
  return tag_of_name(*name);
}

std::string name_with_creator_tag(std::string_view role, const std::optional<std::string>& tag) {
  std::string out(role);
  if (tag) {
    out += "::";
    out += *tag;
  }
  return out;
}

}  // namespace thread_runtime
