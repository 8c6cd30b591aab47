// One binary JSON value: decoded, serialized in both styles and walked
// through its accessors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zedo_query_datatype/json.h"

using namespace zedo_query_datatype;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes cur(data, size);
  auto j = decode_json_value(cur);
  if (!j.ok()) return 0;
  JsonRef ref = j->as_ref();
  auto spaced = ref.to_string_value();
  auto compact = j->to_compact_string();
  // Both styles fail or succeed together: they differ only in blanks.
  if (spaced.ok() != compact.ok()) std::abort();
  if (spaced.ok() && compact->size() > spaced->size()) std::abort();
  if (ref.type == JsonType::Object || ref.type == JsonType::Array) {
    auto n = ref.element_count();
    for (uint32_t i = 0; n.ok() && i < *n && i < 64; ++i) {
      if (ref.type == JsonType::Object) (void)ref.object_get_key(i);
      auto v = ref.type == JsonType::Object ? ref.object_get_val(i) : ref.array_get_elem(i);
      if (v.ok() && (v->value.data() < ref.value.data() ||
                     v->value.data() + v->value.size() > ref.value.data() + ref.value.size())) {
        std::abort();  // a nested value outside its container
      }
    }
  }
  return 0;
}
