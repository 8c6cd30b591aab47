// One gzip member (header, deflate data, trailer) of a whole text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::status_server {

// Compresses `text` at `level` (0-9) into a standard gzip member.
base::Result<std::string> gzip_compress(std::string_view text, int level = 6);

}  // namespace vorn::status_server
