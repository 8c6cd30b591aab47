// JSON forms of the field options records, as they stand under "options" in
// each element of the schema's JSON array.
//
// Writing emits one fixed member order per record. Reading is lenient in
// content and strict in form: members in any order, unknown members skipped,
// a member given twice fails, missing members take their defaults or fail
// with "missing field `x`" (the first missing required member in declaration
// order), and a record may be an array of its values in declaration order.
// Errors are those of the JSON layer, with " at line L column C".
#pragma once

#include "base/result.h"
#include "fulmex/src/schema/options.h"
#include "json/reader.h"
#include "json/writer.h"

namespace fulmex::schema {

void write_json(const TextFieldIndexing& o, vorn::json::Writer& w);
void write_json(const FastFieldTextOptions& o, vorn::json::Writer& w);
void write_json(const TextOptions& o, vorn::json::Writer& w);
void write_json(const NumericOptions& o, vorn::json::Writer& w);
void write_json(const DateOptions& o, vorn::json::Writer& w);
void write_json(const FacetOptions& o, vorn::json::Writer& w);
void write_json(const BytesOptions& o, vorn::json::Writer& w);
void write_json(const JsonObjectOptions& o, vorn::json::Writer& w);
void write_json(const IpAddrOptions& o, vorn::json::Writer& w);

// Each reads one JSON value at the reader's position.
vorn::base::Result<IndexRecordOption> read_index_record_option(vorn::json::Reader& r);
vorn::base::Result<DateTimePrecision> read_date_time_precision(vorn::json::Reader& r);
vorn::base::Result<TextFieldIndexing> read_text_field_indexing(vorn::json::Reader& r);
// A boolean, or an object with a string "with_tokenizer"; anything else fails
// with "data did not match any variant of untagged enum FastFieldTextOptions".
vorn::base::Result<FastFieldTextOptions> read_fast_field_text_options(vorn::json::Reader& r);
vorn::base::Result<TextOptions> read_text_options(vorn::json::Reader& r);
// A missing or null "fieldnorms" takes the value of "indexed".
vorn::base::Result<NumericOptions> read_numeric_options(vorn::json::Reader& r);
vorn::base::Result<DateOptions> read_date_options(vorn::json::Reader& r);
vorn::base::Result<FacetOptions> read_facet_options(vorn::json::Reader& r);
// A missing or null "fieldnorms" takes the value of "indexed".
vorn::base::Result<BytesOptions> read_bytes_options(vorn::json::Reader& r);
vorn::base::Result<JsonObjectOptions> read_json_object_options(vorn::json::Reader& r);
vorn::base::Result<IpAddrOptions> read_ip_addr_options(vorn::json::Reader& r);

// The JSON names: "basic", "freq", "position"; "seconds", ..., "nanoseconds".
std::string_view index_record_option_name(IndexRecordOption o);
std::string_view date_time_precision_name(DateTimePrecision p);

}  // namespace fulmex::schema
