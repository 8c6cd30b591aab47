// The JSON form of a schema: an array with one object per field, in `Field`
// order, each {"name": ..., "type": tag, "options": {...}} with the members in
// that order. It is the "schema" member of meta.json.
//
// Reading accepts the members of an element in any order ("options" may come
// before "type"), skips unknown members, and fails on a duplicate member, a
// missing "name", "type" or "options" (checked in that order after the
// element's closing brace), an unknown tag (the error lists the ten tags), a
// bad options record, an invalid field name, or a name used twice ("Field
// already exists in schema {name}"). Errors carry " at line L column C".
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "fulmex/src/schema/schema.h"
#include "json/reader.h"
#include "json/writer.h"

namespace fulmex::schema {

// Writes the schema as one JSON array value (in the writer's style).
void write_schema_json(const Schema& schema, vorn::json::Writer& w);
// The schema as a whole JSON document.
std::string schema_to_json(const Schema& schema,
                           vorn::json::Style style = vorn::json::Style::kCompact);

// Reads one JSON value at the reader's position as a schema.
vorn::base::Result<Schema> read_schema_json(vorn::json::Reader& r);
// Reads a whole document (only whitespace may follow the array).
vorn::base::Result<Schema> schema_from_json(std::string_view text);

}  // namespace fulmex::schema
