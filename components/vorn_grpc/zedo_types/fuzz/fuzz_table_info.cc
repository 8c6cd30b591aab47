// Arbitrary bytes as JSON: as a value tree, written back and read again,
// the text must not change any more (the writer's text is a fixed point of
// read-then-write); a document without repeated keys reads the same with and
// without their refusal. And as a table-schema document: reading it and
// converting every index must give values or errors, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/value.h"
#include "json/writer.h"
#include "vorn_grpc/zedo_types/debug.h"
#include "vorn_grpc/zedo_types/table_info.h"

namespace {

namespace json = vorn::json;
using vorn::grpc::zedo_types::TableInfo;

void check_json(std::string_view text) {
  auto tree = json::parse(text);
  auto strict = json::parse(text, json::ParseOptions{.reject_duplicate_keys = true});
  if (strict.ok() && (!tree.ok() || *strict != *tree)) abort();
  if (!tree.ok()) return;
  for (json::Style style : {json::Style::kCompact, json::Style::kPretty}) {
    const std::string once = json::to_json(*tree, style);
    auto again = json::parse(once);
    if (!again.ok()) abort();
    if (json::to_json(*again, style) != once) abort();
  }
}

void check_table_info(std::string_view text) {
  auto table = TableInfo::from_json(text);
  if (!table.ok()) return;
  (void)debug_string(*table);
  (void)table->get_grpc_table_info();
  (void)table->get_grpc_pk_index_info();
  for (const auto& index : table->indexes) {
    (void)table->get_grpc_index_info(index.id);
    (void)table->trans_to_grpc_index_info(index);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_json(text);
  check_table_info(text);
  return 0;
}
