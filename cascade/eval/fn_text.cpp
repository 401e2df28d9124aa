// CONCAT, TEXTJOIN, LEFT, RIGHT, MID, LEN, TRIM, UPPER, LOWER, SUBSTITUTE,
// FIND, TEXT and VALUE. Lengths and positions count Unicode scalar values;
// searches compare bytes exactly. The bodies that join or multiply text
// (CONCAT, TEXTJOIN, SUBSTITUTE, TEXT) work out the result's length first
// and refuse a text beyond kMaxTextLength before building it.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.hpp"
#include "base/unicode.hpp"
#include "cascade/eval/functions.hpp"
#include "cascade/eval/operators.hpp"

namespace qw::cascade::eval {
namespace {

// Joins, cuts, searches and converts text. Arguments are read one after another, and the first
// that fails becomes the result. Strings are held as bytes while formulas count characters, so
// skip_chars turns counts into byte offsets before a cut and text_length turns byte stretches back
// into counts. CONCAT and TEXTJOIN charge each part to a TextBudget before appending it, and
// SUBSTITUTE works out its length from the number of hits. TEXT is done by format_text, which
// reads the pattern, rounds once and assembles the pieces.
CellValue text_value(std::string s) { return CellValue::text(std::move(s)); }

// Byte offset after skipping `chars` characters (the end when fewer).
std::size_t skip_chars(std::string_view s, std::uint64_t chars) {
  std::size_t pos = 0;
  // Stopping at the end of the text keeps a huge count from looping on and makes the offset usable
  // in substr in every case.
  for (std::uint64_t i = 0; i < chars && pos < s.size(); ++i) base::unicode::next_code_point(s, pos);
  return pos;
}

// The text of one value for CONCAT and TEXTJOIN: nothing for Empty, the
// error for an error value.
[[nodiscard]] std::expected<std::optional<std::string>, FormulaError> item_text(const CellValue& v) {
  if (v.is_error()) return std::unexpected(v.as_error());
  // nullopt rather than a temporary std::optional, whose string g++ 12
  // reports as maybe uninitialized when it is destroyed.
  if (v.is_empty()) return std::nullopt;
  return std::optional<std::string>(to_text(v));
}

// The characters a joined text holds so far; `take` counts one more part and
// says whether the text still fits within kMaxTextLength.
class TextBudget {
 public:
  // The part is counted even when the answer is false, so a caller has to give up the text then,
  // as CONCAT and TEXTJOIN do.
  bool take(std::string_view part) {
    chars_ += text_length(part);
    return !over_text_limit(chars_);
  }

 private:
  // A running total spares measuring the whole joined text again for each part.
  std::uint64_t chars_ = 0;
};

// ---------------------------------------------------------------- TEXT format

bool allowed_format_char(char c) {
  switch (c) {
    case ' ':
    case '#':
    case '$':
    case '%':
    case '(':
    case ')':
    case '+':
    case ',':
    case '-':
    case '.':
    case '0':
      return true;
    default:
      return false;
  }
}

// Converted to an unsigned 128-bit integer: negative or NaN as 0, beyond the
// range as its maximum.
unsigned __int128 to_u128(double d) {
  // Written as a negated comparison so that NaN ends here too.
  if (!(d > 0)) return 0;
  constexpr double kTwo128 = 340282366920938463463374607431768211456.0;
  // Converting a double beyond the integer's range is undefined behaviour, so it is caught before
  // the cast.
  if (d >= kTwo128) return ~static_cast<unsigned __int128>(0);
  return static_cast<unsigned __int128>(d);
}

// Writes the decimal digits lowest first and returns them reversed. The largest 128-bit value has
// 39 digits, which fits the buffer, and the do-while makes 0 come out as "0" rather than as
// nothing.
std::string u128_digits(unsigned __int128 v) {
  char buf[48];
  std::size_t len = 0;
  do {
    buf[len++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(std::string_view(buf, len).rbegin(), std::string_view(buf, len).rend());
}

// floor(a * n + 0.5) over the exact product, not the rounded one: halves go
// away from zero, and a value stored just below a half (2.675 is
// 2.67499999999999982...) stays below it even when a * n rounds up to the
// half (2.675 * 100 is 267.5 in doubles). No other correction is made.
double round_half_away_exact(double a, double n) {
  // `a` must not be negative, since adding 0.5 and flooring moves halves away from zero only on
  // the positive side; format_text passes the absolute value.
  const double prod = a * n;
  double c = std::floor(prod + 0.5);
  if (!(prod < 4503599627370496.0)) return c;  // 2^52: integral already; also inf/NaN
  const double err = std::fma(a, n, -prod);      // a * n == prod + err exactly
  // The rounded product may have reached a half that the exact one does not. For 2.675 and 100,
  // prod is 267.5 and c is 268, but err is about -1.8e-14; (268 - 0.5) - 267.5 = 0 exceeds it, so
  // c goes back to 267.
  if ((c - 0.5) - prod > err) {
    c -= 1;
  } else if ((c + 0.5) - prod <= err) {
    // The opposite case: the exact product reaches the next half although the rounded one fell
    // short of it.
    c += 1;
  }
  return c;
}

// Fills up with zeros on the left, "7" at width 3 becoming "007"; digits already longer than the
// width are kept whole.
std::string pad_left(std::string digits, std::size_t width) {
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

CellValue format_text(double number, std::string_view format) {
  for (char c : format) {
    if (!allowed_format_char(c)) return value_error("TEXT format string contains unsupported tokens for v1");
  }
  const bool currency = format.find('$') != std::string_view::npos;
  // The sign is noted now because the digits are worked out from the absolute value; it is put
  // back when the pieces are joined.
  const bool negative = number < 0;
  bool percent = false;
  std::string f(format);
  // A percent sign scales the number only as the last character: 0.256 with "0.0%" is formatted as
  // 25.6 and gets its "%" back at the end.
  if (!f.empty() && f.back() == '%') {
    f.pop_back();
    number *= 100;
    percent = true;
  }
  // Wherever the dollar sign stood in the format, it is written directly before the digits and
  // after a minus: "-$5".
  std::erase(f, '$');
  const std::size_t dot = f.find('.');
  // Both patterns are views into `f`, which must not be changed from here on. Without a dot, `dot`
  // is npos and the whole format is the integer pattern.
  const std::string_view int_pattern = std::string_view(f).substr(0, dot);
  const std::string_view dec_pattern =
      dot == std::string::npos ? std::string_view() : std::string_view(f).substr(dot + 1);

  std::size_t min_int = 0;
  bool grouping = false;
  // Only zeros set a minimum width, and a comma anywhere before the dot turns grouping on: "#,##0"
  // gives a minimum of 1 with grouping.
  for (char c : int_pattern) {
    if (c == '0') ++min_int;
    if (c == ',') grouping = true;
  }
  // `places` is how many decimals are rounded to, `always` how many stay even when they are
  // trailing zeros. "0.0#" has 2 and 1: 3.25 keeps both decimals, while 3 becomes "3.0".
  std::size_t always = 0;
  std::size_t places = 0;
  for (char c : dec_pattern) {
    if (c == '0') ++always, ++places;
    if (c == '#') ++places;
  }

  // Zero padding and decimal places come from the format; a format asking
  // for more than a text can hold is refused before anything is padded.
  if (over_text_limit(std::uint64_t{min_int} + places)) return err(text_too_long());

  // Halves away from zero on the exact value, without ROUND's nudge.
  const double scale = std::pow(10.0, static_cast<double>(places));
  // The whole number is rounded in units of the last place, so a carry reaches the integer part by
  // itself: 9.996 at two places is 1000 units, hence 10 and no fraction, "10.00".
  const double scaled = round_half_away_exact(std::fabs(number), scale);
  const double int_part = std::trunc(scaled / scale);
  // Padding comes before grouping so that added zeros are separated as well: 7 with "0,000"
  // becomes "0007" and then "0,007".
  std::string digits = pad_left(u128_digits(to_u128(int_part)), min_int);
  if (grouping) {
    std::string grouped;
    grouped.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
      const std::size_t right = digits.size() - i;
      // `right` is the number of digits still to write, this one included. For 1234567 it is 6 at
      // index 1 and 3 at index 4, giving "1,234,567"; the test on `i` avoids a leading comma.
      if (i > 0 && right % 3 == 0) grouped += ',';
      grouped += digits[i];
    }
    digits = std::move(grouped);
  }

  std::string decimals;
  if (places > 0) {
    // Taking the integer part off leaves a small binary error, which the rounding removes: 325
    // units at scale 100 give 0.25 and then 25.
    const double frac = std::round(scale * (scaled / scale - int_part));
    // Leading zeros of the fraction are lost in the number and have to be restored: for 1.05 the
    // fraction is 5 and must read "05".
    decimals = pad_left(u128_digits(to_u128(frac)), places);
    while (decimals.size() > always && !decimals.empty() && decimals.back() == '0') decimals.pop_back();
  }

  std::string out;
  if (negative) out += '-';
  if (currency) out += '$';
  out += digits;
  // The dot is written only if decimals remain, so 4 with "0.##" is "4".
  if (!decimals.empty()) {
    out += '.';
    out += decimals;
  }
  if (percent) out += '%';
  // Grouping, sign and symbols were not part of the earlier limit test. All characters written
  // here are ASCII, so the byte size is the character count.
  if (over_text_limit(out.size())) return err(text_too_long());
  return text_value(std::move(out));
}

}  // namespace

namespace fn {

CellValue concat(Args& a, const Context*) {
  std::string out;
  TextBudget budget;
  for (const EvalValue& arg : a) {
    // A single value is viewed as a span of one, which lets ranges and scalars share the loop
    // without copying a cell.
    const std::span<const CellValue> values =
        arg.is_range() ? std::span<const CellValue>(arg.range().values) : std::span<const CellValue>(&arg.scalar(), 1);
    for (const CellValue& v : values) {
      if (v.is_error()) return v;
      if (v.is_empty()) continue;
      const std::string item = to_text(v);
      // Asked before appending, so `out` never grows past the limit.
      if (!budget.take(item)) return err(text_too_long());
      out += item;
    }
  }
  return text_value(std::move(out));
}

CellValue textjoin(Args& a, const Context*) {
  auto delimiter = text_arg(a, 0);
  if (!delimiter) return err(std::move(delimiter.error()));
  CellValue flag_value = scalar_arg(a, 1);
  if (flag_value.is_error()) return flag_value;
  auto ignore_empty = to_bool(flag_value);
  if (!ignore_empty) return err(std::move(ignore_empty.error()));

  std::string out;
  TextBudget budget;
  bool first = true;
  for (std::size_t i = 2; i < a.size(); ++i) {
    const EvalValue& arg = a[i];
    const std::span<const CellValue> values =
        arg.is_range() ? std::span<const CellValue>(arg.range().values) : std::span<const CellValue>(&arg.scalar(), 1);
    for (const CellValue& v : values) {
      auto item = item_text(v);
      if (!item) return err(std::move(item.error()));
      // An Empty cell and a text of length zero are treated alike. Joining "a", blank, "b" with
      // "," gives "a,b" when they are ignored and "a,,b" when they are not.
      if (*ignore_empty && (!*item || (*item)->empty())) continue;
      // A flag is needed because `out` may still be empty after a first blank item, and the next
      // item must have its delimiter all the same.
      if (!first) {
        if (!budget.take(*delimiter)) return err(text_too_long());
        out += *delimiter;
      }
      first = false;
      if (*item) {
        if (!budget.take(**item)) return err(text_too_long());
        out += **item;
      }
    }
  }
  return text_value(std::move(out));
}

namespace {

CellValue left_or_right(Args& a, bool left) {
  auto text = text_arg(a, 0);
  if (!text) return err(std::move(text.error()));
  double count = 1;
  if (a.size() > 1) {
    auto c = number_arg(a, 1);
    if (!c) return err(std::move(c.error()));
    count = *c;
  }
  if (count < 0) return value_error(left ? "LEFT count must be non-negative" : "RIGHT count must be non-negative");
  const std::uint64_t n = to_u64(count);
  const std::string_view s = *text;
  if (left) return text_value(std::string(s.substr(0, skip_chars(s, n))));
  const std::size_t total = text_length(s);
  // Tested before the subtraction below, which would wrap around in unsigned arithmetic for a
  // count above the length. Otherwise RIGHT skips the front: 2 of "abcde" skips 3 and keeps "de".
  if (n >= total) return text_value(std::string(s));
  return text_value(std::string(s.substr(skip_chars(s, total - n))));
}

}  // namespace

CellValue left(Args& a, const Context*) { return left_or_right(a, true); }
CellValue right(Args& a, const Context*) { return left_or_right(a, false); }

CellValue mid(Args& a, const Context*) {
  auto text = text_arg(a, 0);
  if (!text) return err(std::move(text.error()));
  auto start = number_arg(a, 1);
  if (!start) return err(std::move(start.error()));
  auto count = number_arg(a, 2);
  if (!count) return err(std::move(count.error()));
  if (*start < 1) return value_error("MID start_num must be >= 1");
  if (*count < 0) return value_error("MID num_chars must be >= 0");
  const std::string_view s = *text;
  // The start counts from 1, so one character fewer is skipped; the inner test keeps a converted
  // start of 0 from wrapping around. For "abcdef" from 3 with length 2, two characters are skipped
  // and "cd" is cut from "cdef". A start past the end leaves an empty rest and gives an empty
  // text.
  const std::size_t from = skip_chars(s, to_u64(*start) - (to_u64(*start) > 0 ? 1 : 0));
  const std::string_view rest = s.substr(from);
  return text_value(std::string(rest.substr(0, skip_chars(rest, to_u64(*count)))));
}

CellValue len(Args& a, const Context*) {
  auto text = text_arg(a, 0);
  if (!text) return err(std::move(text.error()));
  return CellValue::number(static_cast<double>(text_length(*text)));
}

CellValue trim(Args& a, const Context*) {
  auto text = text_arg(a, 0);
  if (!text) return err(std::move(text.error()));
  const std::string_view s = base::unicode::trim(*text);
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t at = pos;
    const char32_t c = base::unicode::next_code_point(s, pos);
    if (base::unicode::is_white_space(c)) {
      in_space = true;
      continue;
    }
    // A run of white space is remembered and written as one space only when another character
    // follows. As both ends were trimmed first, no space can lead the result.
    if (in_space) out += ' ';
    in_space = false;
    out.append(s.substr(at, pos - at));
  }
  return text_value(std::move(out));
}

CellValue upper(Args& a, const Context*) {
  auto text = text_arg(a, 0);
  if (!text) return err(std::move(text.error()));
  return text_value(base::unicode::to_upper(*text));
}

CellValue lower(Args& a, const Context*) {
  auto text = text_arg(a, 0);
  if (!text) return err(std::move(text.error()));
  return text_value(base::unicode::to_lower(*text));
}

CellValue substitute(Args& a, const Context*) {
  auto text = text_arg(a, 0);
  if (!text) return err(std::move(text.error()));
  auto old_text = text_arg(a, 1);
  if (!old_text) return err(std::move(old_text.error()));
  auto new_text = text_arg(a, 2);
  if (!new_text) return err(std::move(new_text.error()));
  // An empty search text would be found at each position without moving `pos` forward, and the
  // loops below would not end.
  if (old_text->empty()) return text_value(std::move(*text));

  const std::string& s = *text;
  const std::string& from = *old_text;
  if (a.size() <= 3) {
    // Count the occurrences first: the result's size is known before it is
    // built, so a replacement that multiplies text is refused up front.
    std::uint64_t hits = 0;
    // The search resumes behind each hit, so hits do not overlap: "aa" occurs once in "aaa". The
    // building loop below must advance in the same way for the computed length to hold.
    for (std::size_t pos = 0, hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) ++hits;
    // Removed characters are subtracted first, and hits that do not overlap cannot cover more than
    // the text, so the unsigned value stays valid. 10 characters with 3 hits of 2 replaced by 5
    // give 10 - 6 + 15 = 19.
    const std::uint64_t chars = text_length(s) - hits * text_length(from) + hits * text_length(*new_text);
    if (over_text_limit(chars)) return err(text_too_long());
    std::string out;
    out.reserve(s.size() - hits * from.size() + hits * new_text->size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out.append(s, pos, hit - pos);
      out += *new_text;
    }
    // Adds what follows the last hit, or the whole text when there was none.
    out.append(s, pos);
    return text_value(std::move(out));
  }
  auto instance = number_arg(a, 3);
  if (!instance) return err(std::move(instance.error()));
  if (*instance < 1) return value_error("SUBSTITUTE instance_num must be >= 1");
  const double wanted = std::trunc(*instance);  // NaN matches no occurrence
  double seen = 0;
  for (std::size_t pos = 0, hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    seen += 1;
    if (seen == wanted) {
      // Only one occurrence is exchanged, so the length changes by a single difference, and it is
      // checked only once that occurrence exists.
      if (over_text_limit(std::uint64_t{text_length(s)} - text_length(from) + text_length(*new_text))) {
        return err(text_too_long());
      }
      std::string out = s.substr(0, hit);
      out += *new_text;
      out.append(s, hit + from.size());
      return text_value(std::move(out));
    }
  }
  // Fewer occurrences than the one asked for leave the text unchanged.
  return text_value(std::move(*text));
}

CellValue find(Args& a, const Context*) {
  auto needle = text_arg(a, 0);
  if (!needle) return err(std::move(needle.error()));
  auto haystack = text_arg(a, 1);
  if (!haystack) return err(std::move(haystack.error()));
  double start = 1;
  if (a.size() > 2) {
    auto s = number_arg(a, 2);
    if (!s) return err(std::move(s.error()));
    start = *s;
  }
  if (start < 1) return value_error("FIND start_num must be >= 1");
  start = std::trunc(start);
  // An empty needle is found at the start position itself, without comparing that position to the
  // text's length.
  if (needle->empty()) return CellValue::number(start);

  const std::string_view s = *haystack;
  const std::uint64_t skip = to_u64(start) - 1;
  const std::size_t total = text_length(s);
  std::string_view::size_type hit = std::string_view::npos;
  std::size_t from = 0;
  // A start beyond the text, or a NaN, skips the search and ends in the same "not found" error as
  // a failed one.
  if (total > skip && !std::isnan(start)) {
    from = skip_chars(s, skip);
    hit = s.find(*needle, from);
  }
  if (hit == std::string_view::npos) return value_error("FIND: \"" + *needle + "\" not found");
  // The position counts from the beginning of the text, not from the start of the search, and in
  // characters. "b" in "éab" is at byte 3, the two characters before it are counted, and the
  // result is 3.
  return CellValue::number(static_cast<double>(skip + text_length(s.substr(from, hit - from)) + 1));
}

CellValue text(Args& a, const Context*) {
  auto number = number_arg(a, 0);
  if (!number) return err(std::move(number.error()));
  auto format = text_arg(a, 1);
  if (!format) return err(std::move(format.error()));
  return format_text(*number, *format);
}

CellValue value(Args& a, const Context*) {
  CellValue v = scalar_arg(a, 0);
  // Errors and numbers are returned as they are; of the rest only text is converted, so a boolean
  // or an Empty is an error.
  if (v.is_error() || v.is_number()) return v;
  if (!v.is_text()) return value_error("VALUE: not parseable as a number");
  const std::string_view raw = v.as_text();
  std::string_view t = base::unicode::trim(raw);
  if (t.empty()) return value_error("VALUE: empty string");
  bool percent = false;
  if (t.back() == '%') {
    t.remove_suffix(1);
    t = base::unicode::trim(t);
    percent = true;
  }
  // Taken off after the percent sign and only in first place. " $1,250% " becomes "$1,250", then
  // "1,250", then "1250", and the result is 12.5.
  if (!t.empty() && t.front() == '$') t.remove_prefix(1);
  std::string cleaned(t);
  // Commas are dropped wherever they stand; their spacing is not checked, so "1,2,3" reads as 123.
  std::erase(cleaned, ',');
  const auto n = base::parse_decimal(cleaned);
  if (!n) return value_error("VALUE: cannot parse \"" + std::string(raw) + "\"");
  return CellValue::number(percent ? *n / 100 : *n);
}

}  // namespace fn
}  // namespace qw::cascade::eval
