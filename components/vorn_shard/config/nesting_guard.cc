/*
 * Estimates nesting depth in one pass over the text, without building a tree. Outside headers,
 * each key part or value token is measured as the last header's depth plus the weight of the open
 * brackets plus its place in a dotted key; the first one over the limit ends the scan with its
 * offset. A key's length is counted in `chain`, kept in `key_chain` at '=', and moves onto the
 * bracket stack if the value opens a bracket. Strings are jumped over whole, so dots and brackets
 * inside them add nothing.
 */
#include "vorn_shard/config/nesting_guard.h"

#include <vector>

namespace vorn::shard::config {

namespace {

// Bare-key characters plus '+', so that a number such as 1e+5 stays one token.
bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+';
}

// Index just past the string that opens at `i` (which holds a quote).
std::size_t skip_string(std::string_view text, std::size_t i) {
  const char q = text[i];
  const bool basic = q == '"';
  // Tested before the one-line form, which would take the first two quotes for an empty string.
  if (text.substr(i, 3) == std::string_view(basic ? R"(""")" : "'''")) {
    for (std::size_t j = i + 3; j < text.size(); ++j) {
      if (basic && text[j] == '\\') {
        ++j;
      } else if (text.substr(j, 3) == text.substr(i, 3)) {
        return j + 3;
      }
    }
    return text.size();
  }
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    if (basic && text[j] == '\\') {
      ++j;
    } else if (text[j] == q || text[j] == '\n') {
      // A line break also ends the string, so an unclosed quote does not swallow the rest of the
      // text.
      return j + 1;
    }
  }
  return text.size();
}

}  // namespace

std::optional<std::size_t> find_excessive_nesting(std::string_view text, std::size_t limit) {
  std::vector<std::size_t> open;  // depth each open bracket adds
  std::size_t open_depth = 0;     // sum of `open`
  std::size_t header_depth = 0;   // depth of the table the last header opened
  std::size_t chain = 0;          // parts of the dotted key being read
  std::size_t key_chain = 0;      // parts of the key of the current key/value pair
  bool after_dot = false;
  bool line_has_content = false;
  bool in_header = false;
  bool array_header = false;

  const auto reset_chain = [&] {
    chain = 0;
    after_dot = false;
  };
  const auto push = [&](std::size_t add) {
    open.push_back(add);
    open_depth += add;
  };

  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const std::size_t at = i;
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '\n') {
      if (in_header) {  // a header that never closed: count it as it stands
        // `[a.b` counts 3, the larger of what `[a.b]` (2) and `[[a.b]]` (3) give.
        header_depth = chain + 1;
        in_header = false;
      }
      reset_chain();
      line_has_content = false;
      // Inside brackets the count survives a line break, since the value may still open on the
      // next line.
      if (open.empty()) key_chain = 0;
      ++i;
      continue;
    }
    const bool first_on_line = !line_has_content;
    line_has_content = true;
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'' || is_bare(c)) {
      if (c == '"' || c == '\'') {
        i = skip_string(text, i);
      } else {
        while (i < text.size() && is_bare(text[i])) ++i;
      }
      // Blanks leave `chain` alone, so `a . b` is two parts; without a dot the token starts a new
      // key.
      chain = after_dot ? chain + 1 : 1;
      after_dot = false;
      const std::size_t depth = in_header ? chain + 1 : header_depth + open_depth + chain;
      if (depth > limit) return at;
      continue;
    }
    ++i;
    switch (c) {
      case '.':
        if (chain > 0) {
          after_dot = true;
        } else {
          reset_chain();
        }
        break;
      case '=':
        key_chain = chain;
        reset_chain();
        break;
      case '[':
        if (open.empty() && first_on_line && !in_header) {
          in_header = true;
          array_header = i < text.size() && text[i] == '[';
          if (array_header) ++i;
        } else {
          // The key's parts plus the bracket itself: `x.y = [` adds 3, and a second `[` right
          // after it only 1.
          push(key_chain + 1);
          key_chain = 0;
        }
        reset_chain();
        break;
      case '{':
        push(key_chain + 1);
        key_chain = 0;
        reset_chain();
        break;
      case ']':
        if (in_header) {
          // An array of tables has one more level, the element that holds the keys.
          header_depth = chain + (array_header ? 1 : 0);
          in_header = false;
          if (array_header && i < text.size() && text[i] == ']') ++i;
        } else if (!open.empty()) {
          open_depth -= open.back();
          open.pop_back();
        }
        key_chain = 0;
        reset_chain();
        break;
      case '}':
        if (!open.empty()) {
          open_depth -= open.back();
          open.pop_back();
        }
        key_chain = 0;
        reset_chain();
        break;
      default:  // ',' and anything else ends a dotted key
        if (c == ',') key_chain = 0;
        reset_chain();
        break;
    }
  }
  return std::nullopt;
}

}  // namespace vorn::shard::config
