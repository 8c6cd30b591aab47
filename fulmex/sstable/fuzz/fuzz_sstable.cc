// libFuzzer entry: opens arbitrary bytes as a table of byte-range values
// and as a keys-only table, and walks them (full and bounded streams, key
// and ordinal lookups). Any crash or out-of-bounds read is a finding.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fulmex/sstable/dictionary.h"

namespace {

using fulmex::ownedbytes::FileSlice;

// A damaged table can claim any number of keys; walks stop here.
constexpr size_t kMaxItems = 1 << 16;

template <typename Dict>
void walk(const Dict& d, std::span<const uint8_t> probe) {
  if (auto s = d.stream(); s.ok()) {
    for (size_t i = 0; i < kMaxItems && s->advance(); ++i) {
    }
  }
  const size_t half = probe.size() / 2;
  if (auto s = d.range().ge(probe.first(half)).lt(probe.subspan(half)).limit(3).into_stream();
      s.ok()) {
    for (size_t i = 0; i < kMaxItems && s->advance(); ++i) {
    }
  }
  (void)d.get(probe);
  (void)d.term_ord(probe.first(half));
  std::vector<uint8_t> term;
  for (uint64_t ord : {uint64_t{0}, uint64_t{1}, d.num_terms() / 2, d.num_terms() - 1}) {
    (void)d.ord_to_term(ord, term);
    (void)d.value_from_ord(ord);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const std::span<const uint8_t> probe(data, std::min<size_t>(size, 8));
  if (auto d = fulmex::sstable::RangeSSTable::open(FileSlice::from(bytes)); d.ok()) walk(*d, probe);
  if (auto d = fulmex::sstable::VoidSSTable::open(FileSlice::from(bytes)); d.ok()) walk(*d, probe);
  return 0;
}
