#include "json/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vorn::json {

namespace {

// Shortest round-trip digits of a finite value as "d[.ddd]e±XX", split apart.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros, at least one digit
  int exponent = 0;    // value = 0.d1d2... * 10^(exponent + 1), i.e. d1.d2... * 10^exponent
};

Decimal decompose(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  // Past 'e': a sign and at least two digits.
  std::string_view exp = text.substr(i + 1);
  bool exp_negative = exp.front() == '-';
  exp.remove_prefix(1);
  int e = 0;
  std::from_chars(exp.data(), exp.data() + exp.size(), e);
  d.exponent = exp_negative ? -e : e;
  // to_chars keeps no trailing zeros in shortest form except for the value 0.
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Plain decimal notation of the digits: integral values end in ".0".
void append_plain(std::string& out, const Decimal& d) {
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += d.digits;
  } else if (n <= e + 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(e + 1));
  }
}

}  // namespace

std::string format_json_f64(double value) {
  if (!std::isfinite(value)) return "null";
  Decimal d = decompose(value);
  std::string out;
  if (d.exponent >= -5 && d.exponent < 21) {
    append_plain(out, d);
    return out;
  }
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out += std::to_string(d.exponent);
  return out;
}

std::string format_plain_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits padded with zeros: 2^64 shows as 18446744073709552000.0,
  // not with the 20 exact digits of its binary value.
  std::string out;
  append_plain(out, decompose(value));
  return out;
}

}  // namespace vorn::json
