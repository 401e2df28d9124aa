// Compact JSON writing primitives. Every writer in the system appends to a
// caller-owned std::string and allocates nothing beyond that string's growth.
//
// Numbers: integers as plain decimal; doubles from their shortest round-trip
// digits, positional with at least one fractional digit when the decimal
// exponent of the first digit lies in [-5, 15] ("3.0", "1000000000000000.0",
// "0.00001"), otherwise scientific with an always-written exponent sign
// ("1e+16", "1e-6"); NaN and the infinities as null; "-0.0" for negative zero.
// Strings: `"` and `\` escaped, \b \t \n \f \r, other bytes below 0x20 as
// \u00xx (lower-case hex); "/", U+007F and non-ASCII characters copied
// unchanged. The output is always valid UTF-8: writing cannot fail, so an
// ill-formed sequence in a text is written as U+FFFD. Callers that must not
// lose such bytes (file names) refuse them before they reach the writer.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace qw::base::json {

inline void write_null(std::string& out) { out.append("null", 4); }
inline void write_bool(std::string& out, bool v) { v ? out.append("true", 4) : out.append("false", 5); }

void write_u64(std::string& out, std::uint64_t v);
void write_i64(std::string& out, std::int64_t v);

template <std::integral I>
  requires(!std::same_as<I, bool>)
inline void write_int(std::string& out, I v) {
  if constexpr (std::is_signed_v<I>) {
    write_i64(out, static_cast<std::int64_t>(v));
  } else {
    write_u64(out, static_cast<std::uint64_t>(v));
  }
}

// The float rule above (base/decimal.hpp's JSON layout).
void write_f64(std::string& out, double v);

// A JSON string literal of `text` (the string rule above).
void write_string(std::string& out, std::string_view text);

// `"key":` — a member key followed by its colon.
inline void write_key(std::string& out, std::string_view key) {
  write_string(out, key);
  out.push_back(':');
}

// The float as the reader's messages show it ("floating point `2.5`"): the
// same digits and layout as write_f64 but without the '+' of a positive
// exponent ("1e16") and with "NaN"/"inf"/"-inf" for non-finite values.
void append_f64_for_message(std::string& out, double v);

}  // namespace qw::base::json
