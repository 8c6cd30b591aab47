/*
 * Turns a CpuReport into the bytes of a pprof Profile message. Mappings are written before the
 * locations that refer to them, functions are added as frames call for them, and the samples come
 * last. Text goes through one StringTable and is stored as an index, while mappings, functions and
 * locations carry ids from 1 up, because pprof reads id 0 as none.
 */
#include "status_server/profile/pprof.h"

#include <map>
#include <fmt/format.h>
#include <unordered_map>

#include "status_server/profile/pprof_profile.pb.h"

namespace vorn::status_server::profile {
namespace {

// Gives each distinct string one slot in the profile's string table. The constructor enters ""
// first because the pprof format requires entry 0 to be empty.
class StringTable {
 public:
  explicit StringTable(pprof::Profile* p) : p_(p) { index(""); }
  int64_t index(const std::string& s) {
    // The size is taken before the insertion, so a new string gets the next free slot, and ids_
    // and the profile's table must grow together.
    auto [it, added] = ids_.try_emplace(s, static_cast<int64_t>(ids_.size()));
    if (added) p_->add_string_table(s);
    return it->second;
  }

 private:
  pprof::Profile* p_;
  std::unordered_map<std::string, int64_t> ids_;
};

}  // namespace

base::Result<std::string> encode_pprof(const CpuReport& report) {
  if (report.frequency < 1) {
    return base::Error("generate pprof from report fail, err=the report has no sampling frequency");
  }
  pprof::Profile p;
  StringTable strings(&p);
  // Nanoseconds per sample, rounded down: a frequency of 100 gives 10000000.
  const int64_t period = 1000000000LL / report.frequency;

  auto* samples = p.add_sample_type();
  samples->set_type(strings.index("samples"));
  samples->set_unit(strings.index("count"));
  auto* cpu = p.add_sample_type();
  cpu->set_type(strings.index("cpu"));
  cpu->set_unit(strings.index("nanoseconds"));
  p.mutable_period_type()->set_type(strings.index("cpu"));
  p.mutable_period_type()->set_unit(strings.index("nanoseconds"));
  p.set_period(period);
  p.set_time_nanos(report.start_time_ns);
  p.set_duration_nanos(report.duration_ns);
  p.set_default_sample_type(strings.index("cpu"));

  // Only the files that some location lies in.
  std::map<size_t, uint64_t> mapping_id;
  for (const ReportLocation& l : report.locations) {
    if (l.module) mapping_id.try_emplace(*l.module, 0);
  }
  // Ids follow the order of the module index, without gaps: if locations lie only in modules 0 and
  // 3, these get ids 1 and 2.
  for (auto& [index, id] : mapping_id) {
    const LoadedModule& m = report.modules[index];
    auto* mp = p.add_mapping();
    id = static_cast<uint64_t>(p.mapping_size());
    mp->set_id(id);
    mp->set_memory_start(m.start);
    mp->set_memory_limit(m.end);
    mp->set_filename(strings.index(m.path));
    mp->set_build_id(strings.index(m.build_id));
    mp->set_has_functions(true);
    mp->set_has_filenames(true);
    mp->set_has_line_numbers(true);
    mp->set_has_inline_frames(true);
  }

  std::map<std::pair<std::string, std::string>, uint64_t> function_id;
  auto function_of = [&](const SymbolFrame& f) {
    // Name and file together identify a function, so equal names in two files stay separate
    // entries.
    auto [it, added] = function_id.try_emplace({f.function, f.file}, 0);
    if (added) {
      auto* fn = p.add_function();
      it->second = static_cast<uint64_t>(p.function_size());
      fn->set_id(it->second);
      fn->set_name(strings.index(f.function));
      fn->set_system_name(strings.index(f.function));
      fn->set_filename(strings.index(f.file));
    }
    return it->second;
  };

  for (size_t i = 0; i < report.locations.size(); ++i) {
    const ReportLocation& l = report.locations[i];
    auto* loc = p.add_location();
    loc->set_id(i + 1);
    if (l.module) loc->set_mapping_id(mapping_id[*l.module]);
    loc->set_address(l.address);
    for (const SymbolFrame& f : l.frames) {
      auto* line = loc->add_line();
      line->set_function_id(function_of(f));
      line->set_line(f.line);
    }
    if (l.frames.empty()) {
      // An address no file names keeps a hexadecimal name, so the sample
      // still shows where it was.
      auto* line = loc->add_line();
      line->set_function_id(function_of(SymbolFrame{fmt::format("{:#x}", l.address), "", 0}));
    }
  }

  const int64_t thread_key = strings.index("thread");
  for (const ReportGroup& g : report.groups) {
    auto* s = p.add_sample();
    // Location ids are the report's indices plus one, matching set_id(i + 1) above. The stack
    // stays leaf first, as pprof expects.
    for (size_t loc : g.stack) s->add_location_id(loc + 1);
    // Values must follow the order of the sample types, count and then CPU time: 3 samples at 100
    // Hz give 3 and 30000000.
    s->add_value(g.count);
    s->add_value(g.count * period);
    auto* label = s->add_label();
    label->set_key(thread_key);
    label->set_str(strings.index(g.thread_name));
  }

  std::string out;
  if (!p.SerializeToString(&out)) {
    return base::Error("encode pprof into bytes fail, err=the profile message does not serialize");
  }
  return out;
}

}  // namespace vorn::status_server::profile
