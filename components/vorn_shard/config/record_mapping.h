// Mapping a parsed configuration document onto `WorkerNodeConfig`.
#pragma once

#include <toml++/toml.h>

#include "base/result.h"
#include "vorn_shard/config/secret_mask.h"
#include "vorn_shard/config/source_text.h"
#include "vorn_shard/config/worker_node_config.h"

namespace vorn::shard::config {

// Takes the keys of every table in file order, converts known keys as they
// come (the first failure wins), skips unknown ones, then defaults absent
// keys and refuses absent required ones in declared order. `src` is the text
// `root` was parsed from; errors are positioned reports with `mask` applied.
base::Result<WorkerNodeConfig> map_document(const toml::table& root, const SourceText& src,
                                            const SecretMask& mask);

}  // namespace vorn::shard::config
