// libFuzzer entry: builds a transducer from an arbitrary key set and checks
// that lookups and a full stream give every key back with its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "fulmex/fulmex-fst/raw/builder.h"
#include "fulmex/fulmex-fst/raw/fst.h"
#include "fulmex/fulmex-fst/raw/stream.h"

namespace {

using fulmex::fst::raw::Fst;
using fulmex::fst::raw::StreamWithState;

// Keys separated by 0x0A; each key's value is its length times a factor.
void build_and_check(const uint8_t* data, size_t size) {
  std::map<std::string, uint64_t> keys;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      keys[cur] = cur.size() * 977;
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  fulmex::common::VecWriter w;
  auto b = fulmex::fst::raw::Builder::new_type(w, 0);
  if (!b.ok()) abort();
  for (const auto& [k, v] : keys) {
    if (!b->insert({reinterpret_cast<const uint8_t*>(k.data()), k.size()}, v).ok()) abort();
  }
  if (!b->into_inner().ok()) abort();
  auto fst = Fst::create(fulmex::ownedbytes::OwnedBytes(std::move(w).take()));
  if (!fst.ok()) abort();
  StreamWithState s(*fst);
  auto it = keys.begin();
  while (auto item = s.next()) {
    if (it == keys.end() || std::string(item->key.begin(), item->key.end()) != it->first || item->out != it->second)
      abort();
    if (fst->get(item->key) != it->second) abort();
    ++it;
  }
  if (it != keys.end() || s.corrupted()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  build_and_check(data, size);
  return 0;
}
