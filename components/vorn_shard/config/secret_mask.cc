#include "vorn_shard/config/secret_mask.h"

#include <algorithm>
#include <cstdint>

namespace vorn::shard::config {

namespace {

constexpr std::string_view kSecretKeys[] = {"access_key", "secret_key"};

std::size_t offset_of(const SourceText& src, const toml::source_position& p) {
  return src.offset(p.line, p.column);
}

std::size_t end_of_line(std::string_view text, std::size_t pos) {
  const std::size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl;
}

// End (exclusive) of a value that starts at `pos` and may run over several
// lines: a multi-line string or a bracketed array / inline table. Other
// values end with their line. Quotes inside brackets are skipped so that a
// bracket inside a string does not close the value.
std::size_t end_of_value(std::string_view text, std::size_t pos) {
  const std::size_t line_end = end_of_line(text, pos);
  for (std::string_view delim : {std::string_view(R"(""")"), std::string_view("'''")}) {
    if (text.substr(pos, 3) != delim) continue;
    std::size_t search = pos + 3;
    while (true) {
      const std::size_t close = text.find(delim, search);
      if (close == std::string_view::npos) return text.size();
      if (delim[0] == '"' && close > 0 && text[close - 1] == '\\') {
        search = close + 1;
        continue;
      }
      return std::max(line_end, end_of_line(text, close));
    }
  }
  if (pos >= text.size() || (text[pos] != '[' && text[pos] != '{')) return line_end;
  int depth = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) return text.size();
      i = close;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return std::max(line_end, end_of_line(text, i));
    }
  }
  return text.size();
}

void collect(const toml::node& node, bool secret, const SourceText& src,
             std::vector<std::pair<std::size_t, std::size_t>>& out) {
  // Iterative: the document may nest as deep as the reader allows.
  std::vector<std::pair<const toml::node*, bool>> stack{{&node, secret}};
  while (!stack.empty()) {
    const auto [n, hidden] = stack.back();
    stack.pop_back();
    if (hidden) {
      const toml::source_region& r = n->source();
      out.emplace_back(offset_of(src, r.begin), offset_of(src, r.end));
    }
    if (const auto* t = n->as_table()) {
      for (const auto& [key, child] : *t) stack.emplace_back(&child, hidden || is_secret_key(key.str()));
    } else if (const auto* a = n->as_array()) {
      for (const auto& child : *a) stack.emplace_back(&child, hidden);
    }
  }
}

}  // namespace

bool is_secret_key(std::string_view key) {
  return std::find(std::begin(kSecretKeys), std::end(kSecretKeys), key) != std::end(kSecretKeys);
}

void SecretMask::add(std::size_t begin, std::size_t end) {
  if (end > begin) ranges_.emplace_back(begin, end);
}

SecretMask SecretMask::from_document(const toml::table& root, const SourceText& src) {
  SecretMask mask;
  std::vector<std::pair<std::size_t, std::size_t>> found;
  collect(root, false, src, found);
  for (const auto& [b, e] : found) mask.add(b, e);
  mask.add_mentions(src);
  return mask;
}

SecretMask SecretMask::from_syntax_scan(const SourceText& src) {
  SecretMask mask;
  mask.add_mentions(src);
  return mask;
}

void SecretMask::add_mentions(const SourceText& src) {
  const std::string_view text = src.text();
  // The document's ranges, sorted, with the furthest end so far: whether a
  // value is already hidden is then a binary search, so a crafted file with
  // many credentials stays linear-logarithmic.
  std::vector<std::pair<std::size_t, std::size_t>> known = ranges_;
  std::sort(known.begin(), known.end());
  std::vector<std::size_t> furthest(known.size());
  for (std::size_t i = 0; i < known.size(); ++i) {
    furthest[i] = std::max(known[i].second, i > 0 ? furthest[i - 1] : 0);
  }
  const auto known_covers = [&](std::size_t offset) {
    const auto it = std::upper_bound(known.begin(), known.end(), std::make_pair(offset, SIZE_MAX));
    return it != known.begin() && furthest[static_cast<std::size_t>(it - known.begin()) - 1] > offset;
  };

  for (std::string_view key : kSecretKeys) {
    std::size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string_view::npos) {
      const std::size_t after = pos + key.size();
      const std::size_t line_end = end_of_line(text, after);
      std::size_t hidden_to = line_end;
      // A well-formed `name =` (the name may close a quoted key).
      std::size_t eq = after;
      if (eq < line_end && (text[eq] == '"' || text[eq] == '\'')) ++eq;
      while (eq < line_end && (text[eq] == ' ' || text[eq] == '\t')) ++eq;
      if (eq < line_end && text[eq] == '=') {
        std::size_t value = eq + 1;
        while (value < line_end && (text[value] == ' ' || text[value] == '\t')) ++value;
        // The parsed document already hides exactly this value.
        if (value < line_end && known_covers(value)) {
          pos = after;
          continue;
        }
        hidden_to = end_of_value(text, value);
        add(eq + 1, hidden_to);
      } else {
        // A damaged name or `=` (`secret_key: "..."`): nothing after the
        // name can be trusted to be anything but the value.
        const std::size_t open = text.find_first_of("\"'[{", after);
        if (open < line_end) hidden_to = std::max(line_end, end_of_value(text, open));
        add(after, hidden_to);
      }
      // Mentions inside a value that runs over several lines are hidden
      // with it, and their own brackets were counted in its extent; going
      // on after it keeps nested openers from rescanning the text.
      pos = hidden_to > line_end ? hidden_to : after;
    }
  }
}

bool SecretMask::covers(std::size_t offset) const {
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [&](const auto& r) { return offset >= r.first && offset < r.second; });
}

std::string SecretMask::apply(std::string_view line_text, std::size_t line_offset) const {
  std::string out(line_text);
  for (const auto& [b, e] : ranges_) {
    const std::size_t from = std::max(b, line_offset);
    const std::size_t to = std::min(e, line_offset + line_text.size());
    for (std::size_t i = from; i < to; ++i) out[i - line_offset] = '*';
  }
  return out;
}

}  // namespace vorn::shard::config
