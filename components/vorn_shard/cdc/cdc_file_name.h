// Keys of CDC log objects: "...CDC" + a 20-digit zero-padded sequence number
// + ".json". Zero padding makes key order sequence order within a prefix.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::shard::cdc {

// True when the key ends with "CDC", 20 digits and ".json" (anchored at the
// end only, so "x/yCDC…json" counts too).
bool is_cdc_file_name(std::string_view key);

// The key of the next object: the part up to and including "/CDC", the
// sequence number plus one in 20 digits, ".json". Fails with "Failed to
// capture groups from {key}" when there is no "/" right before "CDC", and
// with "Failed to parse sequence number={digits}" when the number does not
// fit in 64 bits or is the largest one (its successor would not).
base::Result<std::string> next_seq_file(std::string_view key);

}  // namespace vorn::shard::cdc
