// `PreTokenizedString`: a text with its ready-made tokens, and its JSON form.
//
// Written form (compact, keys in this order):
//   {"text":"...","tokens":[{"offset_from":0,"offset_to":5,"position":0,
//    "text":"hello","position_length":1},...]}
// Reading is lenient in order and strict in form: keys in any order, unknown
// keys skipped, a key given twice fails, every key is required; a record may
// also be given as the array of its values in declaration order (text,
// tokens; offset_from, offset_to, position, text, position_length). The four
// numbers are JSON integers from 0 to 2^64 - 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "fulmex/tokenizer-api/token.h"
#include "json/reader.h"
#include "json/writer.h"

namespace fulmex::tokenizer_api {

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;

  friend bool operator==(const PreTokenizedString&, const PreTokenizedString&) = default;
};

// Reads one `PreTokenizedString` value at the reader's position. Errors are
// the JSON reader's, with their position ("missing field `text` at line 1
// column 15", "invalid length 4, expected struct Token with 5 elements ...").
vorn::base::Result<PreTokenizedString> read_pre_tokenized_string(vorn::json::Reader& reader);
// Reads a whole document holding one `PreTokenizedString`.
vorn::base::Result<PreTokenizedString> pre_tokenized_string_from_json(std::string_view json);

// Writes the value at the writer's position.
void write_pre_tokenized_string(vorn::json::Writer& writer, const PreTokenizedString& value);
// The compact JSON text.
std::string pre_tokenized_string_to_json(const PreTokenizedString& value);

}  // namespace fulmex::tokenizer_api
