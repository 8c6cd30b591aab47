// Text forms of double values.
#pragma once

#include <string>

namespace vorn::json {

// The JSON number text the writer emits: shortest digits that read back to the
// same double; plain decimal notation when the decimal exponent is in
// [-5, 21) (integral values end in ".0": 1.0, 1e20 as 100000000000000000000.0),
// otherwise scientific without "+" or leading exponent zeros (1e21, 1.5e-7).
// NaN and infinities have no JSON number form: "null".
std::string format_json_f64(double value);

// The plain form used in error texts: shortest round-trip digits, never an
// exponent, ".0" appended to integral values (1000.0, 0.0000001, -0.0).
// NaN and infinities read "NaN", "inf", "-inf".
std::string format_plain_f64(double value);

}  // namespace vorn::json
