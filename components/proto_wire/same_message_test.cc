// The fuzz targets' round-trip equality: float and double values in every
// shape a message holds them (singular without presence, oneof member, list,
// map value, inside a nested message), against what the encoder writes.
#include "proto_wire/fuzz/same_message.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "proto_wire/decode.h"
#include "proto_wire/encode.h"
#include "proto_wire/test_bytes.h"

namespace vorn::proto_wire {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// No generated message has every shape, so the type is built here:
//   message Floats {
//     double d = 1;  float f = 2;  oneof pick { double od = 3; }
//     repeated double rd = 4;  repeated float rf = 5;
//     map<string, double> md = 6;  Floats child = 7;
//   }
constexpr const char* kFloatsFile = R"pb(
  name: "same_message_test.proto"
  package: "same_message_test"
  syntax: "proto3"
  message_type {
    name: "Floats"
    field { name: "d" number: 1 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    field { name: "f" number: 2 label: LABEL_OPTIONAL type: TYPE_FLOAT }
    field { name: "od" number: 3 label: LABEL_OPTIONAL type: TYPE_DOUBLE oneof_index: 0 }
    field { name: "rd" number: 4 label: LABEL_REPEATED type: TYPE_DOUBLE }
    field { name: "rf" number: 5 label: LABEL_REPEATED type: TYPE_FLOAT }
    field {
      name: "md"
      number: 6
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".same_message_test.Floats.MdEntry"
    }
    field {
      name: "child"
      number: 7
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".same_message_test.Floats"
    }
    nested_type {
      name: "MdEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
      options { map_entry: true }
    }
    oneof_decl { name: "pick" }
  }
)pb";

// Builds the message type at run time and hands out empty messages of it. Those messages depend on
// the factory and the pool held here, so a Floats object must outlive each message it made.
class Floats {
 public:
  // Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does
  // not allow. After a failed build `type_` stays null instead of the null file being
  // dereferenced.
  Floats() {
    google::protobuf::FileDescriptorProto file;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(kFloatsFile, &file));
    const auto* built = pool_.BuildFile(file);
    EXPECT_NE(built, nullptr);
    type_ = built ? built->FindMessageTypeByName("Floats") : nullptr;
  }

  // The prototype belongs to the factory; `New()` gives the caller a separate message to own.
  std::unique_ptr<Message> make() const {
    return std::unique_ptr<Message>(factory_.GetPrototype(type_)->New());
  }

 private:
  // Declaration order matters: the factory is constructed on the pool and, being declared later,
  // is destroyed before it.
  google::protobuf::DescriptorPool pool_;
  // Mutable because `GetPrototype` builds and caches the prototype on first use, which is not a
  // const operation, while `make` is const.
  mutable google::protobuf::DynamicMessageFactory factory_{&pool_};
  const google::protobuf::Descriptor* type_ = nullptr;
};

// The lookup result is dereferenced unchecked, so `name` must be a field of `m`'s type.
const FieldDescriptor& field_of(const Message& m, const char* name) {
  return *m.GetDescriptor()->FindFieldByName(name);
}
// Also serves "od", where setting the value selects the oneof member even if it is zero, and the
// "value" field of a map entry.
void set_d(Message& m, const char* name, double v) {
  m.GetReflection()->SetDouble(&m, &field_of(m, name), v);
}
void set_f(Message& m, float v) { m.GetReflection()->SetFloat(&m, &field_of(m, "f"), v); }
void add_d(Message& m, double v) { m.GetReflection()->AddDouble(&m, &field_of(m, "rd"), v); }
void add_f(Message& m, float v) { m.GetReflection()->AddFloat(&m, &field_of(m, "rf"), v); }
// Adds the entry through the map's repeated view, without looking for an existing entry with the
// same key. Callers therefore use each key once per message.
void put_md(Message& m, const std::string& key, double v) {
  Message* entry = m.GetReflection()->AddMessage(&m, &field_of(m, "md"));
  entry->GetReflection()->SetString(entry, &field_of(*entry, "key"), key);
  set_d(*entry, "value", v);
}
// Merely calling this makes the child present, which is how the cases below get a nested message
// that is set but empty.
Message& child(Message& m) { return *m.GetReflection()->MutableMessage(&m, &field_of(m, "child")); }

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// All exponent bits set with a nonzero mantissa make a NaN. Its sign and payload differ from
// `kNan`, so a plain comparison of bits would call the two different.
const double kOtherNan =
    std::bit_cast<double>(uint64_t{0xfff0000000000001});  // signalling, negative
// The nonzero double closest to zero: it must not be mistaken for a value the encoder leaves out.
constexpr double kDenormal = std::numeric_limits<double>::denorm_min();

// The fill functions are plain pointers, so the lambdas in the table must not capture anything.
struct PairCase {
  const char* name;
  void (*fill_a)(Message&);
  void (*fill_b)(Message&);
  bool same;
};

// Everything the encoder leaves out counts as absent, nothing else does.
TEST(SameMessage, FloatValuesInEveryShape) {
  auto none = [](Message&) {};
  // Unset `d` reads as 0.0, so -0.0 against `none` is zero on both sides and is ignored. The same
  // pair in `rd` or `od` is not ignored, because lists and fields with presence are exempt, and
  // the differing sign bit then makes the messages differ. A NaN against `none` fails the zero
  // test on one side, so it goes on to the comparison by bits and differs.
  const PairCase cases[] = {
      {"negative zero double, singular", [](Message& m) { set_d(m, "d", -0.0); }, none, true},
      {"negative zero float, singular", [](Message& m) { set_f(m, -0.0f); }, none, true},
      {"negative zero, nested", [](Message& m) { set_d(child(m), "d", -0.0); },
       [](Message& m) { child(m); }, true},
      {"negative zero as a map value", [](Message& m) { put_md(m, "k", -0.0); },
       [](Message& m) { put_md(m, "k", 0.0); }, true},
      {"NaNs of other bits", [](Message& m) { set_d(m, "d", kNan); },
       [](Message& m) { set_d(m, "d", kOtherNan); }, true},
      {"NaNs in lists", [](Message& m) { add_d(m, kNan); }, [](Message& m) { add_d(m, kOtherNan); },
       true},
      {"zero and the smallest denormal", [](Message& m) { set_d(m, "d", kDenormal); }, none, false},
      {"one and the next double", [](Message& m) { set_d(m, "d", 1.0); },
       [](Message& m) { set_d(m, "d", std::nextafter(1.0, 2.0)); }, false},
      {"NaN and zero", [](Message& m) { set_d(m, "d", kNan); }, none, false},
      {"negative zero in a double list", [](Message& m) { add_d(m, -0.0); },
       [](Message& m) { add_d(m, 0.0); }, false},
      {"negative zero in a float list", [](Message& m) { add_f(m, -0.0f); },
       [](Message& m) { add_f(m, 0.0f); }, false},
      {"negative zero in a oneof", [](Message& m) { set_d(m, "od", -0.0); },
       [](Message& m) { set_d(m, "od", 0.0); }, false},
      {"zero in a oneof and no member", [](Message& m) { set_d(m, "od", 0.0); }, none, false},
      {"map values differ", [](Message& m) { put_md(m, "k", 1.0); },
       [](Message& m) { put_md(m, "k", 2.0); }, false},
      {"nested message set but empty", [](Message& m) { child(m); }, none, false},
      {"unknown field",
       [](Message& m) { m.GetReflection()->MutableUnknownFields(&m)->AddVarint(9, 1); }, none,
       false},
  };
  // Declared outside the loop so that the type outlives all the messages made from it.
  const Floats floats;
  for (const auto& c : cases) {
    auto a = floats.make();
    auto b = floats.make();
    c.fill_a(*a);
    c.fill_b(*b);
    EXPECT_EQ(fuzz::same_message(*a, *b), c.same) << c.name;
    // Equality has to be symmetric. Swapping the arguments would expose a zero or NaN rule that
    // looked at one side alone.
    EXPECT_EQ(fuzz::same_message(*b, *a), c.same) << c.name;
  }
}

// The fuzz targets' check itself: whatever the values, a decoded message and
// its re-decoded copy are the same message.
TEST(SameMessage, HoldsAcrossTheEncoderRoundTrip) {
  const Floats floats;
  auto first = floats.make();
  // These two are not written: `d` and `f` have no presence and hold zeros. The list elements that
  // follow are written whatever their value.
  set_d(*first, "d", -0.0);
  set_f(*first, -0.0f);
  add_d(*first, -0.0);
  add_d(*first, kOtherNan);
  add_d(*first, kDenormal);
  add_f(*first, -0.0f);
  // "zero" is added before "nan", so insertion order differs from key order.
  put_md(*first, "zero", -0.0);
  put_md(*first, "nan", kNan);
  // The reference points into `*first`, so what is set through it becomes part of the message
  // encoded below.
  Message& nested = child(*first);
  // The oneof gives `od` presence, so this -0.0 is written, while the one in `d` a level deeper is
  // dropped and leaves an empty nested message behind.
  set_d(nested, "od", -0.0);
  set_d(child(nested), "d", -0.0);

  const std::string encoded = encode(*first);
  auto second = floats.make();
  // Stops the test on failure, since comparing a partly decoded copy would say nothing.
  ASSERT_TRUE(decode_into(encoded, *second, kPlaxRules).ok()) << testing::hex(encoded);
  EXPECT_TRUE(fuzz::same_message(*first, *second)) << second->ShortDebugString();
  // The dropped zeros must not reappear, and the map entries must come out in the same order from
  // a message that was filled differently.
  EXPECT_EQ(encode(*second), encoded);

  // Where -0.0 is written, the copy keeps its sign.
  const auto& r = *second->GetReflection();
  // Checked with `signbit` because -0.0 == 0.0 is true, so an ordinary comparison would miss a
  // lost sign. Element 0 is the -0.0 added first.
  EXPECT_TRUE(std::signbit(r.GetRepeatedDouble(*second, &field_of(*second, "rd"), 0)));
  const Message& nested_copy = r.GetMessage(*second, &field_of(*second, "child"));
  EXPECT_TRUE(
      std::signbit(nested_copy.GetReflection()->GetDouble(nested_copy, &field_of(nested_copy, "od"))));
}

}  // namespace
}  // namespace vorn::proto_wire
