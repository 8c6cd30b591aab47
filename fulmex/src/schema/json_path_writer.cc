/*
 * Grows one path string with push and cuts it back with pop, last in, first out.
 */
#include "fulmex/src/schema/json_path_writer.h"

#include <algorithm>

#include "fulmex/src/schema/term.h"

namespace fulmex::schema {

void JsonPathWriter::push(std::string_view segment) {
  const std::size_t start = path_.size();
  stack_.push_back(start);
  // Counts pushes instead of testing for an empty path, so an empty first key still gets a
  // separator after it.
  if (stack_.size() > 1) path_ += kJsonPathSegmentSep;
  path_ += segment;
  if (expand_dots_) {
    std::replace(path_.begin() + static_cast<std::ptrdiff_t>(start), path_.end(), '.',
                 kJsonPathSegmentSep);
  }
}

void JsonPathWriter::pop() {
  if (stack_.empty()) return;
  path_.resize(stack_.back());
  stack_.pop_back();
}

void JsonPathWriter::clear() {
  path_.clear();
  stack_.clear();
  expand_dots_ = false;
}

}  // namespace fulmex::schema
