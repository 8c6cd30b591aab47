// The database's binary JSON: type codes, object and array layout, scalar
// reads, and the JSON text that is indexed for JSON columns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zedo_query_datatype/error.h"
#include "zedo_query_datatype/field_type.h"
#include "zedo_query_datatype/time.h"

namespace zedo_query_datatype {

enum class JsonType : uint8_t {
  Object = 0x01,
  Array = 0x03,
  Literal = 0x04,
  I64 = 0x09,
  U64 = 0x0A,
  Double = 0x0B,
  String = 0x0C,
  Opaque = 0x0D,
  Date = 0x0E,
  Datetime = 0x0F,
  Timestamp = 0x10,
  Time = 0x11,
};

inline constexpr uint8_t kJsonLiteralNull = 0x00;
inline constexpr uint8_t kJsonLiteralTrue = 0x01;
inline constexpr uint8_t kJsonLiteralFalse = 0x02;

// Nested containers deeper than this are refused ("json nesting too deep"):
// offsets may point back into their own container.
inline constexpr size_t kMaxJsonDepth = 512;

// The type of a code; `DataTypeError` "unexpected JSON type" for the rest.
Result<JsonType> json_type_from(uint8_t code);

enum class JsonStyle { kSpaced, kCompact };  // ", " ": " or "," ":"

// A borrowed value: its type and its value bytes (without the type byte).
// Valid while the bytes it views are.
struct JsonRef {
  JsonType type;
  Bytes value;

  // Element count of an Object or Array (the u32 at 0); Unexpected EOF when short.
  Result<uint32_t> element_count() const;
  // The key bytes of object entry `i`, kept inside this value.
  Result<Bytes> object_get_key(uint32_t i) const;
  // The value of object entry `i` / array element `i`.
  Result<JsonRef> object_get_val(uint32_t i) const;
  Result<JsonRef> array_get_elem(uint32_t i) const;
  // The nested value whose 5-byte entry starts at `entry_off` of this value.
  Result<JsonRef> val_entry_get(size_t entry_off) const;

  Result<Bytes> get_str_bytes() const;
  Result<Bytes> get_opaque_bytes() const;
  // A FieldTypeTp code 0..16 or 245..255; located "invalid opaque type code" else.
  Result<uint8_t> get_opaque_type() const;
  Result<Time> get_time() const;
  // Rounded to its stored fsp; fsp >= 128 located "invalid fsp", 7..127 "Invalid fsp {}".
  Result<Duration> get_duration() const;

  // Appends the JSON text; on failure `out` holds a partial text the caller drops.
  Status serialize(std::string& out, JsonStyle style = JsonStyle::kSpaced) const;
  // The spaced JSON text, or an `OtherError` with the serializer's text.
  Result<std::string> to_string_value() const;
};

// An owned value.
struct Json {
  JsonType type = JsonType::Literal;
  std::vector<uint8_t> value;

  JsonRef as_ref() const { return JsonRef{type, Bytes(value)}; }
  // The compact text, for display forms.
  Result<std::string> to_compact_string() const;
};

// Cuts one value (type byte, then its bytes) off the front of `cursor`.
Result<Json> decode_json_value(Bytes& cursor);

// The JSON string of `text`: quotes, backslash escapes for '"', '\\' and the
// control bytes (\b \f \n \r \t, else \u00xx lowercase); the rest as is.
void append_json_string(std::string& out, std::string_view text);

// The JSON number text of a finite double: shortest digits, positional for
// exponents -5 < p <= 16 (with ".0" when integral), else d.ddde±x.
void append_json_double(std::string& out, double v);

}  // namespace zedo_query_datatype
