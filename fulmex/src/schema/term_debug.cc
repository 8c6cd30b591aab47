// Debug forms of term values.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "fulmex/src/error/debug_text.h"
#include "fulmex/src/schema/facet.h"
#include "fulmex/src/schema/term.h"
#include "text/utf8.h"

namespace fulmex::schema {

namespace {

// Shortest digits that read back to the same double, in plain notation with
// ".0" for integral values ("1.0", "-2.5"), and in scientific notation below
// 1e-4 and from 1e16 on ("1e16", "1.5e-7"), as debug forms of floats read.
std::string format_debug_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const double a = std::fabs(v);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // to_chars writes "1e+16" / "1.5e-07": drop the "+" and leading zeros.
    const auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.erase(0, 1);
    }
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

bool valid_utf8(std::span<const std::uint8_t> b) {
  return vorn::system::text::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void append_value(std::string& out, const ValueBytes& v);

void append_json(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t end = 0;
  while (end < bytes.size() && bytes[end] != kJsonEndOfPath) ++end;
  if (end == bytes.size()) return;
  std::string path = lossy_utf8(as_text(bytes.first(end)));
  for (char& c : path) {
    if (c == kJsonPathSegmentSep) c = '.';
  }
  out += "path=" + path + ", ";
  const auto rest = bytes.subspan(end + 1);
  // A JSON term cut right after its path has no typed value to show.
  if (rest.empty()) return;
  append_value(out, ValueBytes(rest));
}

void append_value(std::string& out, const ValueBytes& v) {
  const Type type = v.typ();
  out += "type=";
  out += type_name(type);
  out += ", ";
  const auto b = v.value_bytes();
  switch (type) {
    case Type::kStr:
      if (valid_utf8(b)) out += debug_quoted(as_text(b));
      break;
    case Type::kU64:
      if (auto x = v.as_u64()) out += std::to_string(*x);
      break;
    case Type::kI64:
      if (auto x = v.as_i64()) out += std::to_string(*x);
      break;
    case Type::kF64:
      if (auto x = v.as_f64()) out += format_debug_f64(*x);
      break;
    case Type::kBool:
      if (auto x = v.as_bool()) out += *x ? "true" : "false";
      break;
    case Type::kDate:
      if (auto x = v.as_date()) out += x->debug_string();
      break;
    case Type::kFacet:
      if (valid_utf8(b)) out += "Facet(" + Facet::display_encoded(as_text(b)) + ")";
      break;
    case Type::kBytes:
      out += fmt::format("[{}]", fmt::join(b, ", "));
      break;
    case Type::kJson:
      append_json(out, b);
      break;
    case Type::kIpAddr:
      if (auto x = v.as_ip_addr()) out += x->to_string();
      break;
  }
}

}  // namespace

std::string ValueBytes::debug_string() const {
  std::string out;
  append_value(out, *this);
  return out;
}

}  // namespace fulmex::schema
