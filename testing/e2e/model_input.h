// The oracle's view of the local stack's meta model: per shard its delta
// registrations in order with their watermarks, its compaction outputs with
// the watermark they cover, its current fragments; the imported fragments and
// the repeated frag paths.
#ifndef VORN_TESTING_E2E_MODEL_INPUT_H_
#define VORN_TESTING_E2E_MODEL_INPUT_H_

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/e2e/cdc_generator.h"
#include "testing/e2e/oracle.h"
#include "testing/local_stack/local_stack.h"

namespace vorn::testing::e2e {

inline OracleInput oracle_input_of(const MetaModel& model, const std::vector<ShardRange>& shards) {
  OracleInput in;
  const auto all = model.registrations();
  for (const auto& s : shards) {
    ShardRecord r;
    r.shard_id = s.shard_id;
    std::string last_mark;
    for (const RegisteredFragment& f : all) {
      if (f.shard_id != s.shard_id) continue;
      if (f.source == FragSource::kDelta) {
        r.registrations.push_back({f.meta, f.watermark});
        last_mark = std::max(last_mark, f.watermark);
      } else if (f.source == FragSource::kCompaction) {
        // Its inputs were every fragment registered before it, which
        // covered the objects up to the watermark then.
        r.compacted.emplace_back(f.meta, last_mark);
      }
    }
    for (const RegisteredFragment& f : model.fragments(s.shard_id)) r.current.push_back(f.meta);
    in.shards.push_back(std::move(r));
  }
  for (const RegisteredFragment& f : all) {
    if (f.source == FragSource::kBase) in.import_frags.push_back(f.meta);
  }
  in.repeated_paths = model.repeats();
  return in;
}

// Waits (at most `bound`) until every shard's watermark is the last object
// written: each row change is then in a registered fragment. A tick may cut
// a fragment between an object's last row and its end marker, which leaves
// the marker on an empty fragment until more rows come; one more object then
// moves it on.
inline bool wait_all_registered(const MetaModel& model, CdcGenerator& gen, std::chrono::seconds bound) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    const std::string last = gen.snapshot().last_file();
    const bool done = model.wait_until(
        [&] {
          for (const auto& s : gen.options().shards) {
            if (model.watermark(s.shard_id) != last) return false;
          }
          return true;
        },
        10s);
    if (done) return true;
    if (!gen.step().ok()) std::this_thread::sleep_for(500ms);
  }
  return false;
}

}  // namespace vorn::testing::e2e

#endif  // VORN_TESTING_E2E_MODEL_INPUT_H_
