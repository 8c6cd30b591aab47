/*
 * Builds fragment paths by asking the id source for one id per call and formatting it with the
 * base, table id and index id.
 */
#include "vorn_shard/utils/frag_id/frag_path_generator.h"

#include <fmt/format.h>

namespace vorn::shard::utils::frag_id {

std::string format_frag_path(std::string_view base, int64_t table_id, int64_t index_id, uint64_t frag_id) {
  return fmt::format("{}/t_{}/i_{}/f_{}", base, table_id, index_id, frag_id);
}

boost::asio::awaitable<base::Result<std::string>> FragPathGenerator::new_path(int64_t table_id,
                                                                              int64_t index_id) const {
  base::Result<uint64_t> id = co_await ids_->gen_id();
  // Ends before formatting, so a failed request yields no path.
  if (!id.ok()) co_return std::move(id).error();
  co_return format_frag_path(base_, table_id, index_id, *id);
}

}  // namespace vorn::shard::utils::frag_id
