// Thread tags: the part of a thread's name after its last "::", used to name
// the threads and pools that a thread creates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace thread_runtime {

// The tag of `name`: the last piece when splitting left to right at
// non-overlapping "::"; none when the name holds no "::". Empty when the
// name ends with "::".
std::optional<std::string> tag_of_name(std::string_view name);

// The calling thread's tag (its stored name, or "main" on the main thread).
std::optional<std::string> current_thread_tag();

// `role` for a creator without tag, else `role` "::" tag.
std::string name_with_creator_tag(std::string_view role, const std::optional<std::string>& tag);

}  // namespace thread_runtime
