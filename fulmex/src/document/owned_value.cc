/*
 * Turns an owned value into the borrowed form that readers of compact documents also use. The kind
 * is the index of the active variant alternative, so each case must fetch the alternative with the
 * same number as its kind. These numbers differ from the leaf numbers: a Bool is 6 here and 9 in
 * LeafKind.
 */
#include "fulmex/src/document/owned_value.h"

namespace fulmex::document {

ReferenceValue OwnedValue::as_value() const {
  switch (kind()) {
    case Kind::kNull: return ReferenceValueLeaf::null();
    case Kind::kStr: return ReferenceValueLeaf::str(std::get<1>(v_));
    case Kind::kPreTokStr: return ReferenceValueLeaf::pre_tok_str(std::get<2>(v_));
    case Kind::kU64: return ReferenceValueLeaf::u64(std::get<3>(v_));
    case Kind::kI64: return ReferenceValueLeaf::i64(std::get<4>(v_));
    case Kind::kF64: return ReferenceValueLeaf::f64(std::get<5>(v_));
    case Kind::kBool: return ReferenceValueLeaf::boolean(std::get<6>(v_));
    case Kind::kDate: return ReferenceValueLeaf::date(std::get<7>(v_));
    case Kind::kFacet: return ReferenceValueLeaf::facet(std::get<8>(v_).encoded());
    case Kind::kBytes: return ReferenceValueLeaf::bytes(std::get<9>(v_));
    case Kind::kArray: {
      // An empty array gives equal begin and end pointers, so the first next() already returns
      // none.
      const Array& a = std::get<10>(v_);
      return ArrayIter(a.data(), a.data() + a.size());
    }
    case Kind::kObject: {
      const Object& o = std::get<11>(v_);
      return ObjectIter(o.data(), o.data() + o.size());
    }
    case Kind::kIpAddr: return ReferenceValueLeaf::ip_addr(std::get<12>(v_));
  }
  return ReferenceValueLeaf::null();
}

}  // namespace fulmex::document
