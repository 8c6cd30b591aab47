// The change log's common record shape, read without the general JSON
// reader: the object form with the known keys only, each once, integers in
// plain form, strings without \u escapes, base64 handles that decode.
//
// It either answers exactly what the strict reader (json/record.h) answers
// for the same line, or declines; it never fails. A declined line goes to
// the strict reader, which is what decides every error and its text, so the
// two readers together behave as the strict one alone.
#pragma once

#include <optional>
#include <string_view>

#include "vorn_shard/cdc/cdc_log.h"

namespace vorn::shard::cdc {

// The record of `line` when it has the common shape, else nullopt. Any
// bytes are allowed (UTF-8 is checked, not assumed), unless `bytes` says
// they were checked (LineBytes, cdc_log.h): kValidUtf8 on a line that is
// not UTF-8 may answer where the strict reader would refuse.
std::optional<CDCEvent> decode_common_cdc_event(std::string_view line, LineBytes bytes = LineBytes::kUnchecked);

// The same into `out`, which must be a default-constructed CDCEvent: a
// record parsed where it is kept, rather than moved there string by string.
// False when the line does not have the common shape; `out` is then
// partly filled and must be reset or dropped.
bool decode_common_cdc_event_into(std::string_view line, CDCEvent& out, LineBytes bytes = LineBytes::kUnchecked);

}  // namespace vorn::shard::cdc
