// One record of an import file, a record key and a row value as the database
// stores them, and its decoding into the row event the document builder
// takes (`RawDoc`): the handle, the text of every index column and of the
// primary-key columns, the file's version, operation Insert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "vorn_shard/writer/fulmex_doc.h"
#include "zedo_query_datatype/eval_context.h"
#include "zedo_query_datatype/field_type.h"

namespace vorn::importing {

struct KVPair {
  std::string key;
  std::string value;

  // Decodes the record. The row value is read in row format v2; every index
  // column becomes (id, text), empty text for a null or absent column. The
  // key is examined only when `pk_index_info` is given: it must be
  // "t" + 8-byte table id + "_r" + the primary-key datums, and a primary-key
  // column that the row does not store takes its text from the key. The
  // handle is the whole key either way. Errors are the row codec's (as data
  // corruption with the codec's message) or "Key={} is too short"; nothing is
  // logged. `ctx` collects the codec's warnings and is never read here.
  base::Result<shard::writer::RawDoc> to_doc(zedo_query_datatype::EvalContext& ctx, uint64_t doc_version,
                                             const zedopb::protos::schema::IndexInfo& index_info,
                                             const std::optional<zedopb::protos::schema::IndexInfo>& pk_index_info) const;
};

}  // namespace vorn::importing
