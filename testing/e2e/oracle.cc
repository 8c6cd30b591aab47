/*
 * Compares the fragments a run left behind with the generator's model of what should be in them.
 * The check goes shard by shard, then through the imports, and collects disagreements as text
 * lines instead of stopping at the first one. For a fragment it needs, it downloads the folder,
 * opens the index, looks up the handles the model knows and decodes the version out of each stored
 * document it finds. Downloads are kept for the oracle's lifetime, while decoded contents are kept
 * per shard, because the handles asked for differ between shards. An oracle has to come from
 * create(), which sets up the client and pool that downloads use.
 */
#include "testing/e2e/oracle.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "fulmex/src/index/index.h"
#include "fulmex/src/query/term_query.h"
#include "fulmex/src/reader/segment_reader.h"
#include "fulmex/src/store/store_reader.h"
#include "testing/runtime/test_runtime.h"
#include "vorn_common/s3/client.h"
#include "vorn_shard/compactor/compact_frags.h"
#include "vorn_shard/reader/frag_reader.h"
#include "vorn_shard/utils/handle.h"
#include "vorn_shard/utils/schema/index_meta.h"
#include "vorn_system/async/blocking_pool.h"

namespace vorn::testing::e2e {

namespace {

// For messages only: lookups and map keys keep the raw key bytes.
std::string hex(std::string_view h) { return shard::utils::handle::Handle(std::string(h)).to_string(); }

std::string join_paths(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The document-store frame walker: VInt with the stop bit on the last byte.
struct FrameCursor {
  // A view, so the record has to outlive the cursor.
  std::string_view bytes;
  // Never passes bytes.size(), so the subtractions below cannot wrap around.
  size_t pos = 0;

  // Seven bits per byte, lowest first. Bytes 0x2c 0x82 give 44 + (2 << 7) = 300, the 0x80 bit on
  // the second ending the number. The shift reaches 63 on the tenth byte, and a number still
  // without a stop bit there is refused.
  base::Result<uint64_t> vint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= bytes.size()) return base::Error("stored document ends inside a VInt");
      const auto b = static_cast<uint8_t>(bytes[pos++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b & 0x80) return v;
    }
    return base::Error("stored document holds an overlong VInt");
  }
  base::Status skip(uint64_t n) {
    // Compares with what is left rather than testing pos + n: n may be a length read from the
    // record, and a huge one would overflow the sum and pass.
    if (bytes.size() - pos < n) return base::Error("stored document ends inside a value");
    pos += n;
    return base::ok_status();
  }
  // Reads an n-byte little-endian number, n being at most 8. Bytes 05 01 00 00 give 5 + 256 = 261.
  base::Result<uint64_t> le(size_t n) {
    if (bytes.size() - pos < n) return base::Error("stored document ends inside a number");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[pos + i])) << (8 * i);
    pos += n;
    return v;
  }
  // Skips one value; `u64_out` receives a U64 value's number.
  base::Status value(std::optional<uint64_t>* u64_out, int depth = 0) {
    // Arrays and objects recurse, so the depth limit keeps a corrupt record from exhausting the
    // stack.
    if (depth > 32) return base::Error("stored document nests too deep");
    if (pos >= bytes.size()) return base::Error("stored document ends before a value code");
    const auto code = static_cast<uint8_t>(bytes[pos++]);
    switch (code) {
      case 0: case 3: case 4: {  // Str, Facet, Bytes
        VORN_ASSIGN_OR_RETURN(uint64_t n, vint());
        return skip(n);
      }
      case 1: {
        VORN_ASSIGN_OR_RETURN(uint64_t v, le(8));
        if (u64_out) *u64_out = v;
        return base::ok_status();
      }
      case 2: case 5: case 6: return skip(8);
      // One extra byte stands before the length-prefixed text here, so this cannot share the
      // string case.
      case 7: {
        VORN_RETURN_IF_ERROR(skip(1));
        VORN_ASSIGN_OR_RETURN(uint64_t n, vint());
        return skip(n);
      }
      case 9: return skip(1);
      case 10: return skip(16);
      // The code is the whole value; no payload follows.
      case 11: return base::ok_status();
      case 12: case 13: {
        VORN_ASSIGN_OR_RETURN(uint64_t n, vint());
        // Nested values get a null output, so a U64 inside an array or object is never taken for
        // the field's own value. A corrupt count cannot loop for long, since each round consumes
        // at least the code byte or fails.
        for (uint64_t i = 0; i < n; ++i) VORN_RETURN_IF_ERROR(value(nullptr, depth + 1));
        return base::ok_status();
      }
      // The length of an unknown value is unknown too, so there is no way to find where the next
      // one starts.
      default: return base::Error(fmt::format("stored document holds unknown value code {}", code));
    }
  }
};

}  // namespace

// A record is a VInt count followed by that many pairs of a 4-byte field id and a value. Returns
// an empty optional when the field has no top-level U64 value, which is not an error here; read()
// turns it into one.
base::Result<std::optional<uint64_t>> stored_u64(std::string_view record, uint32_t field) {
  FrameCursor c{record};
  VORN_ASSIGN_OR_RETURN(uint64_t count, c.vint());
  std::optional<uint64_t> found;
  for (uint64_t i = 0; i < count; ++i) {
    VORN_ASSIGN_OR_RETURN(uint64_t id, c.le(4));
    std::optional<uint64_t> v;
    VORN_RETURN_IF_ERROR(c.value(&v));
    // The first match wins, but the walk goes on to the end so that the check for leftover bytes
    // below means something.
    if (id == field && v && !found) found = v;
  }
  if (c.pos != record.size()) return base::Error("stored document has bytes after its last value");
  return found;
}

// With 12 failures and max_lines 10 it prints ten and then "... and 2 more". Duplicates are just
// counted, because some of them are allowed.
std::string OracleReport::summary(size_t max_lines) const {
  std::string out = fmt::format("oracle: {} fragments read, {} handles checked, {} duplicates, {} failures",
                                fragments_read, handles_checked, duplicates.size(), failures.size());
  for (size_t i = 0; i < failures.size() && i < max_lines; ++i) out += "\n  " + failures[i];
  if (failures.size() > max_lines) out += fmt::format("\n  ... and {} more", failures.size() - max_lines);
  return out;
}

struct Oracle::Impl {
  OracleOptions options;
  TestRuntime rt{2};
  std::shared_ptr<system::async::BlockingPool> pool;
  std::shared_ptr<const common::s3::S3Client> client;
  // Holds successful downloads only, so a failed one is tried again at the next request.
  std::map<std::string, std::string> local_of;  // frag path -> downloaded folder
  // Numbers the download folders. It moves on even when a download fails, so a second try never
  // lands in a half-filled folder.
  uint64_t downloads = 0;

  base::Result<std::string> download(const vorn::FragMeta& frag) {
    auto it = local_of.find(frag.frag_path());
    if (it != local_of.end()) return it->second;
    VORN_RETURN_IF_ERROR(shard::compactor::check_frag_path(frag.frag_path()));
    const std::string work = fmt::format("{}/dl_{}", options.work_dir, downloads++);
    // The coroutine takes its arguments by value and captures nothing, so its frame owns what it
    // uses across suspensions.
    auto task = [](std::shared_ptr<const common::s3::S3Client> c, std::string bucket, std::string dir,
                   vorn::FragMeta f, std::shared_ptr<system::async::BlockingPool> p)
        -> boost::asio::awaitable<std::optional<base::Result<std::string>>> {
      auto r = co_await shard::compactor::download_frag(std::move(c), std::move(bucket), std::move(dir),
                                                        std::move(f), std::move(p));
      co_return std::optional<base::Result<std::string>>(std::move(r));
    };
    auto got = rt.run(task(client, options.bucket, work, frag, pool), std::chrono::seconds(60));
    // The result has three layers: an empty `got` is a timeout, an empty `*got` a task without a
    // result, and `**got` the download's own success or error. Hence the folder is `***got`.
    if (!got) return base::Error(fmt::format("download of {} did not end within 60 s", frag.frag_path()));
    if (!*got || !(*got)->ok()) {
      if (!*got) return base::Error(fmt::format("download of {} gave no result", frag.frag_path()));
      return (*got)->error().context(fmt::format("Failed to download fragment {}", frag.frag_path()));
    }
    local_of.emplace(frag.frag_path(), ***got);
    return ***got;
  }
};

Oracle::Oracle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Oracle::~Oracle() = default;

base::Result<std::unique_ptr<Oracle>> Oracle::create(OracleOptions options) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  std::filesystem::create_directories(options.work_dir, ec);
  if (ec) return base::Error(fmt::format("Failed to create {}: {}", options.work_dir, ec.message()));
  VORN_ASSIGN_OR_RETURN(auto pool, system::async::BlockingPool::start(2, "oracle"));
  impl->pool = std::shared_ptr<system::async::BlockingPool>(std::move(pool));
  common::s3::S3ClientOptions o;
  o.endpoint = options.s3_endpoint;
  o.region = "us-east-1";
  o.access_key = options.access_key;
  o.secret_key = options.secret_key;
  impl->client = std::make_shared<const common::s3::S3Client>(std::move(o));
  // Moved last, since the lines above still read from `options`.
  impl->options = std::move(options);
  return std::unique_ptr<Oracle>(new Oracle(std::move(impl)));
}

// Looks the handles up in each segment and gathers the versions of their alive documents. A handle
// that is not found gets no entry in `docs`, so an entry there always has at least one version.
// One unreadable part fails the whole read, and no partial contents are returned.
base::Result<FragContents> Oracle::read(const vorn::FragMeta& frag, const std::vector<std::string>& handles) {
  VORN_ASSIGN_OR_RETURN(std::string local, impl_->download(frag));
  VORN_ASSIGN_OR_RETURN(auto view, shard::reader::FragReaderMeta::from_local_path(frag, local));
  VORN_ASSIGN_OR_RETURN(fulmex::index::Index index, view.load_index());
  const auto context = [&](std::string_view what) { return fmt::format("{} in fragment {}", what, frag.frag_path()); };
  auto handle_field = index.schema().get_field(shard::utils::schema::kHandleField);
  auto version_field = index.schema().get_field(shard::utils::schema::kVersionField);
  if (!handle_field.ok() || !version_field.ok()) return base::Error(context("no handle or version field"));
  auto segments = index.searchable_segments();
  if (!segments.ok()) return fulmex::to_base_error(segments.error()).context(context("segments unreadable"));

  FragContents out;
  std::vector<fulmex::reader::SegmentReader> readers;
  std::vector<fulmex::store::StoreReader> stores;
  for (const auto& segment : *segments) {
    auto r = fulmex::reader::SegmentReader::open(segment);
    if (!r.ok()) return fulmex::to_base_error(r.error()).context(context("segment unreadable"));
    auto store = fulmex::store::StoreReader::open(r->store_file(), 4);
    if (!store.ok()) return base::Error(context("document store unreadable: " + store.error().to_string()));
    // Counts alive documents of every handle, asked for or not; check() compares this with what
    // the lookups found.
    out.alive_docs += r->num_docs();
    // `readers` and `stores` stay parallel: a document id means something only within its segment,
    // so the reader and store at one index must belong together.
    readers.push_back(std::move(*r));
    stores.push_back(std::move(*store));
  }
  const auto scoring = fulmex::query::scoring_disabled(index.schema());
  for (const std::string& h : handles) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(h.data());
    fulmex::query::TermQuery q(fulmex::schema::Term::from_field_bytes(*handle_field, {bytes, h.size()}),
                               fulmex::schema::IndexRecordOption::kBasic);
    auto weight = q.specialized_weight(scoring);
    if (!weight.ok()) return fulmex::to_base_error(weight.error()).context(context("handle query refused"));
    for (size_t i = 0; i < readers.size(); ++i) {
      std::vector<uint32_t> alive;
      auto walked = weight->for_each_no_score(readers[i], [&](std::span<const fulmex::query::DocId> docs) {
        for (auto d : docs) {
          // Postings still list documents deleted within the segment. Ids are gathered first and
          // the stored documents fetched after the walk, where an error can be returned.
          if (!readers[i].is_deleted(d)) alive.push_back(d);
        }
      });
      if (!walked.ok()) return fulmex::to_base_error(walked.error()).context(context("handle lookup failed"));
      for (uint32_t d : alive) {
        auto record = stores[i].get(d);
        if (!record.ok()) return fulmex::to_base_error(record.error()).context(context("stored document unreadable"));
        const auto span = record->as_span();
        auto version = stored_u64({reinterpret_cast<const char*>(span.data()), span.size()}, version_field->field_id());
        if (!version.ok()) return version.error().context(context("stored document of " + hex(h)));
        if (!*version) return base::Error(context("no version stored for " + hex(h)));
        out.docs[h].push_back(**version);
      }
    }
  }
  // Handles this fragment marks as deleted, which check() applies to older fragments. Without such
  // a set, `deleted` stays empty.
  VORN_ASSIGN_OR_RETURN(auto deleted, view.load_deleted_set());
  if (deleted) out.deleted.insert(deleted->begin(), deleted->end());
  return out;
}

// Expects registrations and current fragments ordered oldest first: the watermark check and the
// search for the newest fragment both rely on it.
OracleReport Oracle::check(const OracleInput& input, const CdcModel& model, const OracleRules& rules) {
  OracleReport report;
  auto fail = [&](std::string line) { report.failures.push_back(std::move(line)); };

  // Frag paths: once across every shard, compaction and import.
  std::map<std::string, int> seen;
  for (const ShardRecord& s : input.shards) {
    for (const Registration& r : s.registrations) ++seen[r.frag.frag_path()];
    for (const auto& [frag, as_of] : s.compacted) ++seen[frag.frag_path()];
  }
  for (const vorn::FragMeta& f : input.import_frags) ++seen[f.frag_path()];
  for (const auto& [path, n] : seen) {
    if (n > 1) fail(fmt::format("frag path {} registered {} times", path, n));
  }
  // `repeat_allowed` excuses only these repeated registrations; a path counted twice in the lists
  // above fails regardless.
  for (const auto& [path, n] : input.repeated_paths) {
    if (n > 0 && !rules.repeat_allowed.count(path)) {
      fail(fmt::format("frag path {} was registered again {} times without a fault that cut off its answer", path, n));
    }
  }

  const std::vector<std::string> strays = model.stray_handles();
  const std::set<std::string> files(model.files().begin(), model.files().end());
  for (const ShardRecord& s : input.shards) {
    const auto state = model.state(s.shard_id);
    std::vector<std::string> asked = model.handles(s.shard_id);
    // Strays belong to no shard, so they are asked for in each one; a leaked row is then reported
    // by its handle and not just as a surplus in the count.
    asked.insert(asked.end(), strays.begin(), strays.end());
    // The pointers handed out below stay valid while later fragments are added, because std::map
    // does not move its elements. A fragment that is registered and also current is read and
    // checked once.
    std::map<std::string, FragContents> contents;  // by frag path
    auto contents_of = [&](const vorn::FragMeta& f) -> const FragContents* {
      auto it = contents.find(f.frag_path());
      if (it != contents.end()) return &it->second;
      auto got = read(f, asked);
      if (!got.ok()) {
        fail(fmt::format("shard {}: {}", s.shard_id, got.error().to_string()));
        return nullptr;
      }
      ++report.fragments_read;
      const FragContents& c = contents.emplace(f.frag_path(), std::move(*got)).first->second;
      uint64_t known = 0;
      for (const auto& [h, versions] : c.docs) {
        known += versions.size();
        if (versions.size() > 1) {
          fail(fmt::format("shard {}: handle {} has {} alive documents in {}", s.shard_id, hex(h), versions.size(),
                           f.frag_path()));
        }
        // `state` covers this shard's handles only, so a handle found but missing there is one of
        // the strays.
        if (!state.count(h)) fail(fmt::format("shard {}: {} holds handle {} of no shard", s.shard_id, f.frag_path(), hex(h)));
      }
      // Ten alive documents with nine found by lookup means one has a handle that was never asked
      // for.
      if (known != c.alive_docs) {
        fail(fmt::format("shard {}: {} holds {} alive documents but only {} of handles the model knows", s.shard_id,
                         f.frag_path(), c.alive_docs, known));
      }
      return &c;
    };

    // Watermarks never go back and name objects that were written.
    std::string prev;
    for (const Registration& r : s.registrations) {
      const std::string& mark = r.last_cdc_file;
      // Names compare as text, so this relies on object names sorting in the order they were
      // written.
      if (mark < prev) {
        fail(fmt::format("shard {}: watermark went back from {} to {} at {}", s.shard_id, prev, mark, r.frag.frag_path()));
      }
      // An empty watermark names no object and is accepted, though one that follows a non-empty
      // mark has already failed above.
      if (!mark.empty() && !files.count(mark)) {
        fail(fmt::format("shard {}: watermark {} of {} names no written object", s.shard_id, mark, r.frag.frag_path()));
      }
      // Keeps the highest mark so far: after marks 5, 3, 4 both 3 and 4 are reported, not just the
      // first step back.
      prev = std::max(prev, mark);
    }

    // Each insert-only handle in exactly one registered fragment.
    std::vector<const FragContents*> regs;
    // An unreadable fragment leaves a null here, which keeps the indexes in step with
    // s.registrations.
    for (const Registration& r : s.registrations) regs.push_back(contents_of(r.frag));
    for (const auto& [h, st] : state) {
      if (!st.insert_only) continue;
      ++report.handles_checked;
      std::vector<std::string> where;
      for (size_t i = 0; i < regs.size(); ++i) {
        if (regs[i] && regs[i]->docs.count(h)) where.push_back(s.registrations[i].frag.frag_path());
      }
      report.fragment_count[h] = where.size();
      if (where.empty()) {
        fail(fmt::format("shard {}: insert-only handle {} (from {}) is in no registered fragment", s.shard_id, hex(h),
                         st.last_file));
      } else if (where.size() > 1) {
        // Recorded even when the rules allow it, so the report still shows it.
        report.duplicates.push_back(fmt::format("shard {} handle {} in {} fragments: {}", s.shard_id, hex(h),
                                                where.size(), join_paths(where)));
        // A split object explains two fragments, one for each side of the cut; a third is a
        // failure even then.
        if (!rules.split_files.count(st.last_file) || where.size() > 2) {
          fail(fmt::format("shard {}: insert-only handle {} (from {}) is in {} registered fragments: {}", s.shard_id,
                           hex(h), st.last_file, where.size(), join_paths(where)));
        }
      }
    }

    // Final state: the newest fragment holding the handle decides.
    std::vector<vorn::FragMeta> list = s.current;
    // With no current fragments given, the registrations stand in for them.
    if (list.empty()) {
      for (const Registration& r : s.registrations) list.push_back(r.frag);
    }
    std::vector<const FragContents*> current;
    for (const auto& f : list) current.push_back(contents_of(f));
    for (const auto& [h, st] : state) {
      std::optional<std::string> decided_by;
      std::optional<uint64_t> alive_version;
      // Counts down without going below zero: size 3 visits 2, 1, 0, and an empty list visits
      // nothing.
      for (size_t i = current.size(); i-- > 0;) {
        if (!current[i]) continue;
        auto d = current[i]->docs.find(h);
        // Documents are looked at before deletions, so a fragment with both for one handle counts
        // as holding it alive: its deletion is meant for older fragments.
        if (d != current[i]->docs.end()) {
          decided_by = list[i].frag_path();
          alive_version = d->second.front();
          break;
        }
        if (current[i]->deleted.count(h)) {
          decided_by = list[i].frag_path();
          break;
        }
      }
      // A deleted handle passes whether a deletion decided it or no fragment mentions it. The last
      // branch may read `*alive_version`, because a live handle without one was caught by the
      // first.
      if (st.live && !alive_version) {
        fail(fmt::format("shard {}: handle {} should be alive at version {} but is {}", s.shard_id, hex(h), st.version,
                         decided_by ? "deleted by " + *decided_by : std::string("in no fragment")));
      } else if (!st.live && alive_version) {
        fail(fmt::format("shard {}: handle {} should be deleted (version {}) but {} holds version {}", s.shard_id,
                         hex(h), st.version, *decided_by, *alive_version));
      } else if (st.live && *alive_version != st.version) {
        fail(fmt::format("shard {}: handle {} should be at version {} but {} holds version {}", s.shard_id, hex(h),
                         st.version, *decided_by, *alive_version));
      }
    }

    // A compacted fragment: each handle once, in its latest version.
    for (const auto& [frag, as_of] : s.compacted) {
      const FragContents* c = contents_of(frag);
      if (!c) continue;
      // The model as it stood at the compaction's watermark, so changes written later are not held
      // against this fragment.
      const auto expected = model.state(s.shard_id, as_of);
      uint64_t live = 0;
      for (const auto& [h, st] : expected) {
        auto d = c->docs.find(h);
        if (st.live) {
          ++live;
          if (d == c->docs.end()) {
            fail(fmt::format("shard {}: compacted {} lacks handle {} (version {})", s.shard_id, frag.frag_path(),
                             hex(h), st.version));
          } else if (d->second.size() != 1 || d->second.front() != st.version) {
            fail(fmt::format("shard {}: compacted {} holds handle {} as versions [{}], want once at {}", s.shard_id,
                             frag.frag_path(), hex(h), fmt::join(d->second, ", "), st.version));
          }
        } else if (d != c->docs.end()) {
          // A deleted handle's document has to be gone from the compacted fragment itself; a
          // deletion in some other fragment does not excuse it.
          fail(fmt::format("shard {}: compacted {} still holds deleted handle {}", s.shard_id, frag.frag_path(), hex(h)));
        }
      }
      // Catches what the loop cannot see, such as a document whose handle is not in the expected
      // state at all.
      if (c->alive_docs != live) {
        fail(fmt::format("shard {}: compacted {} holds {} alive documents, want {}", s.shard_id, frag.frag_path(),
                         c->alive_docs, live));
      }
    }
  }

  // Imported rows: found by handle, once, at the import's version.
  if (!input.imported_rows.empty()) {
    std::vector<std::string> handles;
    for (const ImportedRow& r : input.imported_rows) handles.push_back(r.handle);
    // Merged over the import fragments, so a row present in two of them shows up with two versions
    // and fails.
    std::map<std::string, std::vector<uint64_t>> found;
    for (const vorn::FragMeta& f : input.import_frags) {
      auto got = read(f, handles);
      if (!got.ok()) {
        fail("import: " + got.error().to_string());
        // The rows of an unreadable fragment are then also reported below as not found.
        continue;
      }
      ++report.fragments_read;
      for (auto& [h, versions] : got->docs) found[h].insert(found[h].end(), versions.begin(), versions.end());
    }
    for (const ImportedRow& r : input.imported_rows) {
      ++report.handles_checked;
      // A handle that was never found gets an empty list here and fails with "[]" in its message.
      const auto& versions = found[r.handle];
      if (versions.size() != 1 || versions.front() != r.version) {
        fail(fmt::format("import: handle {} found as versions [{}], want once at {}", hex(r.handle),
                         fmt::join(versions, ", "), r.version));
      }
    }
  }
  return report;
}

}  // namespace vorn::testing::e2e
