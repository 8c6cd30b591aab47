// A seeded writer of a table's change log for whole-node runs: it puts
// numbered CDC objects into S3 in the form the worker's change-log reader
// reads, and keeps the model of what it wrote: every row change with the
// object it is in, the final state of every handle, and which handles were
// inserted once and never touched again.
//
// One table, one object prefix shared by every shard (each shard's reader
// keeps the rows inside its own handle range), as the database writes it.
// Handles are the shard's start key followed by eight decimal digits; a few
// rows per object fall outside every shard and must land nowhere.
//
// Thread-safe: step() may run on a background thread (start/stop) or on the
// caller's, while other threads take snapshots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::testing::e2e {

struct ShardRange {
  uint64_t shard_id = 0;
  std::string start_key;  // raw bytes, inclusive
  std::string end_key;    // raw bytes, exclusive, never empty
};

struct GeneratorOptions {
  uint64_t seed = 1;
  std::string s3_endpoint;  // "http://127.0.0.1:{port}"
  std::string access_key;
  std::string secret_key;
  std::string bucket = "cdc";
  // Ends with "/": the reader finds the next object's key after "/CDC".
  std::string prefix = "t_1/";
  std::vector<ShardRange> shards;
  uint64_t first_seq = 1;
  uint64_t first_version = 1000;
  // Row changes per object, stray rows excluded.
  size_t rows_per_file = 40;
  // Of a file's rows, the share that changes a handle already written (the
  // rest are new handles).
  double change_share = 0.4;
  // Of the new handles, the share that stays insert-only.
  double insert_only_share = 0.5;
  // Rows per object whose handle lies outside every shard.
  size_t stray_rows_per_file = 1;
  // When set: s3rver's data folder. Objects are then placed there whole
  // (written aside, then renamed in) instead of being PUT. s3rver's PUT is
  // not atomic: a GET that meets it mid-way answers an empty object, which
  // a reader takes for a whole one and moves past, losing its rows; the
  // database's store never shows a half-written object. Leave it empty to
  // go through the server (a stopped server then fails the put).
  std::string s3rver_data_dir;
};

enum class RowOp { kInsert, kUpdate, kDelete };
std::string_view row_op_text(RowOp op);  // "INSERT", "UPDATE", "DELETE"

struct RowChange {
  std::string file;   // the object key
  uint64_t line = 0;  // 0-based line in the object
  std::optional<uint64_t> shard_id;  // none for a stray row
  std::string handle;
  RowOp op = RowOp::kInsert;
  uint64_t version = 0;  // the record's commitTs
  int64_t pk = 0;
  std::string body;
};

struct HandleState {
  uint64_t shard_id = 0;
  bool live = false;  // false: its last change was a delete
  uint64_t version = 0;
  std::string body;
  bool insert_only = false;
  std::string last_file;  // the object of its last change
};

// A copy of the model at one moment; a plain value.
class CdcModel {
 public:
  // Object keys in write order (ascending).
  const std::vector<std::string>& files() const { return files_; }
  const std::vector<RowChange>& changes() const { return changes_; }
  std::string last_file() const { return files_.empty() ? std::string() : files_.back(); }

  // The state per handle of `shard_id` after every object up to and
  // including `up_to_file` (all objects when absent or empty).
  std::map<std::string, HandleState> state(uint64_t shard_id,
                                           const std::optional<std::string>& up_to_file = std::nullopt) const;
  // Handles of `shard_id` inserted once and never changed, ascending.
  std::vector<std::string> insert_only_handles(uint64_t shard_id) const;
  // Every handle the model knows for `shard_id`, ascending.
  std::vector<std::string> handles(uint64_t shard_id) const;
  // Handles changed in object `file` (all shards; strays excluded).
  std::vector<std::string> handles_in_file(const std::string& file) const;
  // Rows that no shard covers.
  std::vector<std::string> stray_handles() const;
  uint64_t change_count(uint64_t shard_id) const;

 private:
  friend class CdcGenerator;
  std::vector<std::string> files_;
  std::vector<RowChange> changes_;
};

// The generator's table: column 1 "id" (bigint, primary key, the table is
// clustered on it), column 2 "body" (varchar), one full-text index on body.
vorn::TableInfo generator_table_info(int64_t table_id);
vorn::IndexInfo generator_index_info(int64_t table_id, int64_t index_id);

// "{prefix}CDC{seq:020}.json".
std::string cdc_object_key(const std::string& prefix, uint64_t seq);

// One CDC record line, as the database writes it.
std::string cdc_line(const RowChange& change, int64_t record_id);

class CdcGenerator {
 public:
  // Checks the options: at least one shard, every range non-empty with an
  // end key, the prefix ending in "/", the generated handles inside their
  // shard's range.
  static base::Result<std::unique_ptr<CdcGenerator>> create(GeneratorOptions options);
  ~CdcGenerator();
  CdcGenerator(const CdcGenerator&) = delete;
  CdcGenerator& operator=(const CdcGenerator&) = delete;

  // Builds the next object (when none is pending) from the seeded stream,
  // puts it and, once the put succeeded, adds it to the model and gives its
  // key. A failed put keeps the object pending: the next call puts the same
  // bytes under the same key, so a store outage never leaves a gap nor a
  // row the model does not know.
  base::Result<std::string> step();
  // step() `n` times, stopping at the first failure.
  base::Status write_files(size_t n);

  // A background thread calling step() every `period` (failures are
  // counted and retried at the next tick) until stop(); at most `max_files`
  // objects when given.
  void start(std::chrono::milliseconds period, std::optional<size_t> max_files = std::nullopt);
  void stop();
  uint64_t failed_puts() const { return failed_puts_.load(); }

  CdcModel snapshot() const;
  const GeneratorOptions& options() const { return options_; }

  // The object the next step() writes, without writing it (deterministic:
  // the same seed gives the same objects). Exposed for tests of the format.
  std::pair<std::string, std::string> peek_next();

 private:
  struct Pending {
    std::string key;
    std::string body;
    std::vector<RowChange> changes;
    // The generator's state once this object is stored.
    std::vector<std::vector<std::string>> pools_after;
    std::map<std::string, bool> live_after;
    uint64_t next_version = 0;
    int64_t next_pk = 0;
  };
  struct Runtime;
  explicit CdcGenerator(GeneratorOptions options);
  Pending build_next();  // under mu_
  base::Status place_object(const std::string& key, const std::string& body) const;

  GeneratorOptions options_;
  std::unique_ptr<Runtime> runtime_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  CdcModel model_;
  std::optional<Pending> pending_;
  uint64_t next_seq_;
  uint64_t next_version_;
  int64_t next_pk_ = 1;
  int64_t next_record_id_ = 1;
  std::optional<std::string> stray_prefix_;
  // Handles that may still change, per shard position, and their liveness.
  std::vector<std::vector<std::string>> mutable_handles_;
  std::map<std::string, bool> live_;

  std::mutex step_mu_;  // one put at a time
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> failed_puts_{0};
};

}  // namespace vorn::testing::e2e
