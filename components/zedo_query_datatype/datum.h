// The database's self-describing value: a flag byte naming the encoding,
// then the payload. Row-format-v2 values are re-encoded as datums
// (row_v2.h) and decoded here into typed values and their indexed text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zedo_query_datatype/decimal.h"
#include "zedo_query_datatype/error.h"
#include "zedo_query_datatype/eval_context.h"
#include "zedo_query_datatype/field_type.h"
#include "zedo_query_datatype/json.h"
#include "zedo_query_datatype/time.h"
#include "zedo_query_datatype/values.h"

namespace zedo_query_datatype {

// Datum flags.
inline constexpr uint8_t kNilFlag = 0;
inline constexpr uint8_t kBytesFlag = 1;
inline constexpr uint8_t kCompactBytesFlag = 2;
inline constexpr uint8_t kIntFlag = 3;
inline constexpr uint8_t kUintFlag = 4;
inline constexpr uint8_t kFloatFlag = 5;
inline constexpr uint8_t kDecimalFlag = 6;
inline constexpr uint8_t kDurationFlag = 7;
inline constexpr uint8_t kVarIntFlag = 8;
inline constexpr uint8_t kVarUintFlag = 9;
inline constexpr uint8_t kJsonFlag = 10;
inline constexpr uint8_t kVectorFloat32Flag = 20;

struct VectorFloat32 {
  std::vector<uint8_t> bytes;  // already checked by VectorFloat32Ref::make
};
struct EnumValue {
  std::string name;
  uint64_t value = 0;
};
struct SetValue {
  std::string names;
  std::vector<size_t> offsets;
  uint64_t value = 0;
};

class Datum {
 public:
  enum class Kind { Null, I64, U64, F64, Dur, Bytes, Dec, Time, Json, VectorFloat32, Enum, Set, Min, Max };
  struct MinTag {};
  struct MaxTag {};
  using Value = std::variant<std::monostate, int64_t, uint64_t, double, Duration, std::string, Decimal,
                             Time, Json, VectorFloat32, EnumValue, SetValue, MinTag, MaxTag>;

  Datum() = default;
  static Datum null() { return Datum(); }
  static Datum i64(int64_t v) { return Datum(Value(std::in_place_index<1>, v)); }
  static Datum u64(uint64_t v) { return Datum(Value(std::in_place_index<2>, v)); }
  static Datum f64(double v) { return Datum(Value(std::in_place_index<3>, v)); }
  static Datum dur(Duration v) { return Datum(Value(std::in_place_index<4>, v)); }
  static Datum bytes(std::string v) { return Datum(Value(std::in_place_index<5>, std::move(v))); }
  static Datum dec(Decimal v) { return Datum(Value(std::in_place_index<6>, v)); }
  static Datum time(Time v) { return Datum(Value(std::in_place_index<7>, v)); }
  static Datum json(Json v) { return Datum(Value(std::in_place_index<8>, std::move(v))); }
  static Datum vector(VectorFloat32 v) { return Datum(Value(std::in_place_index<9>, std::move(v))); }
  static Datum enum_value(EnumValue v) { return Datum(Value(std::in_place_index<10>, std::move(v))); }
  static Datum set_value(SetValue v) { return Datum(Value(std::in_place_index<11>, std::move(v))); }
  static Datum min() { return Datum(Value(std::in_place_index<12>)); }
  static Datum max() { return Datum(Value(std::in_place_index<13>)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Value& value() const { return v_; }
  template <typename T>
  const T& as() const { return std::get<T>(v_); }

  // I64 its value, U64 and F64 their bits, Dur its nanoseconds, else 0.
  uint64_t raw_u64() const;
  // The indexed text; Null, vectors, Min and Max have none ("can't convert
  // {display} to string"), Bytes must be UTF-8 ("encoding failed").
  Result<std::string> to_string() const;
  // The form inside messages: "NULL", "I64(42)", "Bytes(\"a\\n\")", ...
  std::string display() const;

 private:
  explicit Datum(Value v) : v_(std::move(v)) {}
  Value v_;
};

struct DatumDecoder {
  // Reads one datum off the front of `cursor` and advances past it.
  static Result<Datum> read_datum(Bytes& cursor);
};

struct DatumPayloadEncoder {
  // Appends the 8-byte int payload: v with its sign bit flipped, big-endian.
  static void write_datum_payload_i64(std::vector<uint8_t>& out, int64_t v);
  // Appends the 8-byte uint payload, big-endian.
  static void write_datum_payload_u64(std::vector<uint8_t>& out, uint64_t v);
};

// The decoded datum as the column's value type: Float columns narrowed to
// binary32 and back, date-and-time columns from their packed form, durations
// rounded to the column's fsp; Bit, Enum and Set columns are refused.
Result<Datum> unflatten(EvalContext& ctx, Datum datum, const zedopb::protos::schema::ColumnInfo& col);

}  // namespace zedo_query_datatype
