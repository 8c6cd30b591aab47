/*
 * Reading and writing take separate routes here. Two `json::Record` tables map JSON keys to struct
 * members and drive both readers, while the writer spells out the same keys by hand. A field added
 * to one side must be added to the other, since every key in the tables is required on reading.
 */
#include "fulmex/tokenizer-api/pre_tokenized_string.h"

#include <cstdint>

#include "base/never_destroyed.h"
#include "json/record.h"
#include "json/value_readers.h"

namespace fulmex::tokenizer_api {

namespace json = vorn::json;

namespace {

// Built on the first call and reused afterwards. The order of the `required` calls is the order of
// the array form: `[6,11,1,"world",1]` fills `offset_from`, `offset_to`, `position`, `text`,
// `position_length`.
const json::Record<Token>& token_record() {
  static const auto& record = vorn::base::never_destroyed(json::Record<Token>("Token")
                                 .required("offset_from", &Token::offset_from, json::as_int<std::uint64_t>)
                                 .required("offset_to", &Token::offset_to, json::as_int<std::uint64_t>)
                                 .required("position", &Token::position, json::as_int<std::uint64_t>)
                                 .required("text", &Token::text, json::as_string)
                                 .required("position_length", &Token::position_length,
                                           json::as_int<std::uint64_t>));
  return record;
}

const json::Record<PreTokenizedString>& pre_tokenized_record() {
  static const auto& record =
      vorn::base::never_destroyed(json::Record<PreTokenizedString>("PreTokenizedString")
          .required("text", &PreTokenizedString::text, json::as_string)
          .required("tokens", &PreTokenizedString::tokens,
                    json::as_list([](json::Reader& r) { return token_record()(r); })));
  return record;
}

}  // namespace

// Reads just the one value, so what follows it is the caller's to read;
// `pre_tokenized_string_from_json` instead fails on trailing characters.
vorn::base::Result<PreTokenizedString> read_pre_tokenized_string(json::Reader& reader) {
  return pre_tokenized_record()(reader);
}

vorn::base::Result<PreTokenizedString> pre_tokenized_string_from_json(std::string_view text) {
  return json::parse_document(text, pre_tokenized_record());
}

void write_pre_tokenized_string(json::Writer& w, const PreTokenizedString& value) {
  w.begin_object().key("text").string(value.text).key("tokens").begin_array();
  // With no tokens the loop writes nothing and `"tokens":[]` remains, which the required key needs
  // when read back.
  for (const Token& t : value.tokens) {
    w.begin_object()
        .key("offset_from")
        .u64(t.offset_from)
        .key("offset_to")
        .u64(t.offset_to)
        .key("position")
        .u64(t.position)
        .key("text")
        .string(t.text)
        .key("position_length")
        .u64(t.position_length)
        .end_object();
  }
  w.end_array().end_object();
}

std::string pre_tokenized_string_to_json(const PreTokenizedString& value) {
  json::Writer w(json::Style::kCompact);
  write_pre_tokenized_string(w, value);
  return std::move(w).take();
}

}  // namespace fulmex::tokenizer_api
