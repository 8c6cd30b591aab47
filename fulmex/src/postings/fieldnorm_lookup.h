// What postings writing and block-max scoring read of a field's norms: the
// field-norm id of each document and the token count each id stands for.
// The field-norm reader of a segment implements it.
#pragma once

#include <cstdint>

namespace fulmex::postings {

class FieldNormLookup {
 public:
  virtual ~FieldNormLookup() = default;
  // Documents the reader covers.
  virtual uint32_t num_docs() const = 0;
  // The field-norm id of `doc` (doc < num_docs()).
  virtual uint8_t fieldnorm_id(uint32_t doc) const = 0;
  // The token count that field-norm id `id` stands for.
  virtual uint32_t id_to_fieldnorm(uint8_t id) const = 0;
};

}  // namespace fulmex::postings
