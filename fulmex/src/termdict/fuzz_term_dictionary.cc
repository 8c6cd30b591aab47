// libFuzzer entry: opens arbitrary bytes as a term-dictionary section and
// reads it every way the system does (lookups, ordinals, a bounded walk).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fulmex/src/termdict/term_dictionary.h"
#include "fulmex/src/termdict/term_streamer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fulmex::termdict::TermDictionary;
  auto dict = TermDictionary::open(fulmex::ownedbytes::FileSlice::from(std::vector<uint8_t>(data, data + size)));
  if (!dict.ok()) return 0;
  const std::span<const uint8_t> probe(data, std::min<size_t>(size, 6));
  (void)dict->get(probe);
  for (uint64_t ord : {uint64_t{0}, uint64_t{255}, uint64_t{256}, dict->num_terms() - 1, dict->num_terms()}) {
    (void)dict->term_info_from_ord(ord);
  }
  fulmex::termdict::TermStreamer s = dict->stream();
  for (size_t i = 0; i < 4096 && s.advance(); ++i) {
  }
  std::vector<fulmex::termdict::TermStreamer> streamers;
  streamers.push_back(dict->stream());
  streamers.push_back(dict->stream());
  fulmex::termdict::TermMerger m(std::move(streamers));
  for (size_t i = 0; i < 4096 && m.advance(); ++i) {
  }
  return 0;
}
