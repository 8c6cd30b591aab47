/*
 * Turns a file or a text into a `WorkerNodeConfig`. The text passes the UTF-8 check first, because
 * `SourceText` requires it, then the nesting check, the parser and finally `map_document`, which
 * gets the parsed table with the source and the mask. Failures before a table exists go through
 * `syntax_error` when they have a position.
 */
#include "vorn_shard/config/worker_node_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include <toml++/toml.h>

#include "vorn_shard/config/error_report.h"
#include "vorn_shard/config/nesting_guard.h"
#include "vorn_shard/config/record_mapping.h"
#include "vorn_shard/config/secret_mask.h"
#include "vorn_shard/config/source_text.h"
#include "text/utf8.h"

namespace vorn::shard::config {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reads until end of file without asking for a size. A read interrupted by a signal is simply
// tried again.
base::Result<std::string> read_whole_file(std::string_view path) {
  const std::string c_path(path);
  // A path with a NUL byte would silently name a different file.
  if (c_path.find('\0') != std::string::npos) return base::Error::from_errno(EINVAL);
  const int fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::from_errno(errno);
  std::string out;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because `close` may overwrite `errno`.
      const int err = errno;
      ::close(fd);
      return base::Error::from_errno(err);
    }
  }
  ::close(fd);
  return out;
}

// No parsed table exists at this point, so the mask has to come from scanning the text.
base::Error syntax_error(const SourceText& src, const toml::source_region& region, std::string_view message) {
  return base::Error(base::ErrorKind::kInvalidInput,
                     positioned_report(src, SecretMask::from_syntax_scan(src), region, message,
                                       ReportedMessage::kReaders));
}

}  // namespace

base::Result<WorkerNodeConfig> WorkerNodeConfig::load(std::string_view path) {
  VORN_ASSIGN_OR_RETURN(const std::string text, read_whole_file(path));
  return load_from_string(text);
}

base::Result<WorkerNodeConfig> WorkerNodeConfig::load_from_string(std::string_view text) {
  if (!system::text::is_valid_utf8(text)) {
    return base::Error(base::ErrorKind::kInvalidInput, "stream did not contain valid UTF-8");
  }
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const SourceText src(text);

  // Has to come before the parse, so that text nested too deeply never reaches the parser. The
  // start and end of the region are the same, which makes it a single position.
  if (const auto at = find_excessive_nesting(text)) {
    const SourceText::Position p = src.position(*at);
    const toml::source_position pos{static_cast<toml::source_index>(p.line),
                                    static_cast<toml::source_index>(p.column)};
    return syntax_error(src, toml::source_region{pos, pos, nullptr},
                        fmt::format("keys and values nest deeper than {} levels", kMaxNesting));
  }

  toml::table root;
  try {
    root = toml::parse(text, std::string_view{});
  } catch (const toml::parse_error& e) {
    return syntax_error(src, e.source(), e.description());
  } catch (const std::exception& e) {
    return base::Error(base::ErrorKind::kInternal, fmt::format("TOML reader failed: {}", e.what()));
  }
  return map_document(root, src, SecretMask::from_document(root, src));
}

}  // namespace vorn::shard::config
