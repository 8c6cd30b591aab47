// Fragment ids from the placement service's timestamp oracle: one timestamp
// per id, used unchanged.
//
// The oracle's answers are taken even when their header carries an error,
// so a faulty answer can repeat an old timestamp. A repeated id would make
// two fragments share a path, and the later upload would silently overwrite
// the earlier fragment's objects. The generator therefore refuses any
// timestamp that is not greater than every id handed out before the request
// was made, and any id handed out while the request was under way; it asks
// again a bounded number of times, then fails with a clear error.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "plax_client/client.h"
#include "plax_client/config.h"
#include "vorn_shard/utils/frag_id/frag_id_generator.h"

namespace vorn::shard::utils::frag_id {

class TSOGenerator final : public FragIDGenerator {
 public:
  // Asks beyond the first answer when a timestamp repeats an id.
  static constexpr int kMaxReasks = 3;

  // Builds the placement client for `addr` (one leading "http://" removed;
  // the client's fixed settings), waiting until the service has answered.
  // Errors: "Failed to create SecurityManager", "Failed to create plax
  // client, addr={}" with `addr` as given; each over its cause.
  static boost::asio::awaitable<base::Result<std::unique_ptr<TSOGenerator>>> create(std::string addr);
  // The same with other client settings (tests: bounded attempts); the
  // endpoint list is replaced by the one from `addr`.
  static boost::asio::awaitable<base::Result<std::unique_ptr<TSOGenerator>>> create(std::string addr,
                                                                                   plax_client::Config config);

  // Wraps a client built elsewhere. Precondition: `client` is not null.
  explicit TSOGenerator(std::unique_ptr<plax_client::PlaxClient> client) : client_(std::move(client)) {}

  // One fresh timestamp. The client's errors pass on with their text; it
  // retries on its own, so none is retried here. A repeated timestamp is
  // asked again up to kMaxReasks times, then fails (kRemote).
  boost::asio::awaitable<base::Result<uint64_t>> gen_id() const override;

 private:
  // Accepts `ts` for a request made when the largest id was `floor`.
  bool accept(uint64_t ts, uint64_t floor) const;

  std::unique_ptr<plax_client::PlaxClient> client_;
  mutable std::mutex mu_;
  mutable uint64_t last_ = 0;     // the largest id handed out
  mutable uint64_t in_flight_ = 0;
  // Ids handed out while some request was under way; emptied when none is.
  // A request only has to be checked against ids given out since it began,
  // as everything older is at most its floor.
  mutable std::set<uint64_t> recent_;
};

}  // namespace vorn::shard::utils::frag_id
