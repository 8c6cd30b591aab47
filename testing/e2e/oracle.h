// The judge of a whole-node run: downloads every registered fragment from
// S3, opens it through the fragment reader view, looks each handle up by its
// term on "handle" and reads the row version ("column_-1024") from the
// stored document, then compares what the fragments hold with the CDC
// model:
//   - each insert-only handle is in exactly one registered fragment (rows of
//     the objects named in `OracleRules::split_files` may be in two: the one
//     object a cut split before a worker stop is read again after it);
//   - the final state per handle equals the model: the newest fragment of
//     the shard's list holding the handle, as a document or in its deleted
//     set, decides;
//   - frag paths are registered once (a repeat only where the rules allow
//     it), and a shard's watermarks never go back;
//   - a compacted fragment holds each handle once, in its latest version;
//   - imported rows are found by handle, once, with the import's version;
//   - no fragment holds a document whose handle the model does not know.
// Every finding is a line of the report; nothing here asserts, so the
// caller decides what fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/e2e/cdc_generator.h"
#include "vorn_grpc/generated/vorn.pb.h"

namespace vorn::testing::e2e {

// What one fragment holds for the handles asked about.
struct FragContents {
  // Handle -> versions of its alive documents (more than one is a fault).
  std::map<std::string, std::vector<uint64_t>> docs;
  // The fragment's deleted set, whole.
  std::set<std::string> deleted;
  // Alive documents in the fragment, whatever their handle.
  uint64_t alive_docs = 0;
};

// One registration the meta service applied.
struct Registration {
  vorn::FragMeta frag;
  std::string last_cdc_file;  // empty for a base fragment
};

// One shard as the meta service sees it.
struct ShardRecord {
  uint64_t shard_id = 0;
  // Every delta registration applied, in order (compaction outputs are not
  // registrations).
  std::vector<Registration> registrations;
  // The shard's fragment list now, oldest first: a compaction's output in
  // place of its inputs. Empty: the registrations' fragments.
  std::vector<vorn::FragMeta> current;
  // Outputs of finished compactions, each with the last object its inputs
  // cover (empty: every object of the model).
  std::vector<std::pair<vorn::FragMeta, std::string>> compacted;
};

// One imported row: the raw handle and the import file's document version.
struct ImportedRow {
  std::string handle;
  uint64_t version = 0;
};

struct OracleInput {
  std::vector<ShardRecord> shards;
  std::vector<vorn::FragMeta> import_frags;
  std::vector<ImportedRow> imported_rows;
  // How often each frag path was registered again after its first
  // registration (the model applies it once); missing means never.
  std::map<std::string, uint64_t> repeated_paths;
};

struct OracleRules {
  // CDC object keys whose rows may sit in two registered fragments.
  std::set<std::string> split_files;
  // Frag paths whose registration may repeat (a fault cut off its answer).
  std::set<std::string> repeat_allowed;
};

struct OracleReport {
  std::vector<std::string> failures;
  // Every handle found in more than one registered fragment: "shard {id}
  // handle {hex} in {n} fragments: {paths}", allowed ones included.
  std::vector<std::string> duplicates;
  // Per insert-only handle: the registered fragments holding it.
  std::map<std::string, uint64_t> fragment_count;
  uint64_t fragments_read = 0;
  uint64_t handles_checked = 0;

  bool ok() const { return failures.empty(); }
  // The counts, then the first `max_lines` failures.
  std::string summary(size_t max_lines = 40) const;
};

struct OracleOptions {
  std::string s3_endpoint;
  std::string access_key;
  std::string secret_key;
  std::string bucket;    // where the fragments are
  std::string work_dir;  // downloads go below it
};

class Oracle {
 public:
  static base::Result<std::unique_ptr<Oracle>> create(OracleOptions options);
  ~Oracle();
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // Downloads `frag` (once per path; the files' footers are checked) and
  // reads what it holds for `handles`.
  base::Result<FragContents> read(const vorn::FragMeta& frag, const std::vector<std::string>& handles);

  // Runs every check against `model`.
  OracleReport check(const OracleInput& input, const CdcModel& model, const OracleRules& rules = {});

 private:
  struct Impl;
  explicit Oracle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The version of the stored document `record` (the document-store frame)
// in field `field`; nullopt when it holds no u64 there. Fails on a frame it
// cannot walk.
base::Result<std::optional<uint64_t>> stored_u64(std::string_view record, uint32_t field);

}  // namespace vorn::testing::e2e
