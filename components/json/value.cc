/*
 * Builds a Value tree from JSON text. parse runs a Reader over the whole text, and read_value
 * peeks at the kind of the next value and either reads a scalar or calls read_array or
 * read_object, which call read_value again for what they contain. All of them share the one
 * reader, so each must consume exactly its own value. An error at any depth is passed straight up
 * and the partial tree is dropped.
 */
#include "json/value.h"

#include <unordered_map>

namespace vorn::json {

using base::Result;

namespace {

// Objects this small are searched for repeated keys by a plain scan; larger
// ones get a hash index so a big object does not cost quadratic time.
constexpr std::size_t kScanLimit = 16;

Result<Value> read_object(Reader& reader, const ParseOptions& options) {
  VORN_RETURN_IF_ERROR(reader.begin_object());
  Value::Object members;
  // Maps a name to its position in members. It stays empty until a key arrives with 17 members
  // already held; from then on it covers every member.
  std::unordered_map<std::string, std::size_t> index;
  while (true) {
    VORN_ASSIGN_OR_RETURN(auto key, reader.next_key());
    if (!key) break;
    // The member count stands for "not found", as no member has that position.
    std::size_t found = members.size();
    if (members.size() <= kScanLimit && index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == *key) {
          found = i;
          break;
        }
      }
    } else {
      if (index.empty()) {
        for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
      }
      if (auto it = index.find(std::string(*key)); it != index.end()) found = it->second;
    }
    if (found < members.size()) {
      // Checked before the value is read, while the key view is still valid and the reader's last
      // position is the key.
      if (options.reject_duplicate_keys) return reader.error_at_last(duplicate_field_message(*key));
      VORN_ASSIGN_OR_RETURN(members[found].second, read_value(reader, options));
      continue;
    }
    std::string name(*key);  // the key view dies with the next read
    VORN_ASSIGN_OR_RETURN(Value v, read_value(reader, options));
    // Must come before the emplace_back: the current size is the new member's position, and name
    // is moved from afterwards.
    if (!index.empty()) index.emplace(name, members.size());
    members.emplace_back(std::move(name), std::move(v));
  }
  return Value(std::move(members));
}

Result<Value> read_array(Reader& reader, const ParseOptions& options) {
  VORN_RETURN_IF_ERROR(reader.begin_array());
  Value::Array elements;
  while (true) {
    VORN_ASSIGN_OR_RETURN(bool more, reader.next_element());
    if (!more) break;
    VORN_ASSIGN_OR_RETURN(Value v, read_value(reader, options));
    elements.push_back(std::move(v));
  }
  return Value(std::move(elements));
}

}  // namespace

// A linear scan that returns the first match. The pointer refers into this value's own members, so
// changing them may invalidate it.
const Value* Value::find(std::string_view key) const {
  const Object* members = as_object();
  if (members == nullptr) return nullptr;
  for (const auto& [name, value] : *members) {
    if (name == key) return &value;
  }
  return nullptr;
}

Result<Value> read_value(Reader& reader, const ParseOptions& options) {
  // Peeking leaves the value in place, so the branch chosen below still reads it from its start.
  VORN_ASSIGN_OR_RETURN(ValueKind kind, reader.peek_kind());
  switch (kind) {
    case ValueKind::kNull:
      VORN_RETURN_IF_ERROR(reader.read_null());
      return Value();
    case ValueKind::kBool: {
      VORN_ASSIGN_OR_RETURN(bool b, reader.read_bool());
      return Value(b);
    }
    case ValueKind::kString: {
      VORN_ASSIGN_OR_RETURN(std::string s, reader.read_string());
      return Value(std::move(s));
    }
    case ValueKind::kNumber: {
      VORN_ASSIGN_OR_RETURN(Number n, reader.read_number());
      switch (n.kind) {
        case Number::Kind::kU64: return Value(n.u);
        case Number::Kind::kI64: return Value(n.i);
        case Number::Kind::kF64: return Value(n.f);
      }
      return Value(n.f);
    }
    case ValueKind::kArray: return read_array(reader, options);
    case ValueKind::kObject: return read_object(reader, options);
  }
  return Value();
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  Reader reader(text);
  VORN_ASSIGN_OR_RETURN(Value v, read_value(reader, options));
  // Without this, text after a complete first value, as in "1 2", would go unnoticed.
  VORN_RETURN_IF_ERROR(reader.finish());
  return v;
}

}  // namespace vorn::json
