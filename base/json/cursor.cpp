/*
 * Parses JSON by moving a single pointer, p_, forward over the text: token readers take scalars,
 * the enter and next calls walk containers, and skip_value and read_value take a whole value of
 * either sort. A reader returns false or Next::Fail on failure after recording an error, which
 * take_error later turns into a message. Containers are walked in a fixed order: enter, then
 * next_key, colon and a value, or next_element and a value, until Next::End, which also gives back
 * the level of depth_ that entering took. read_value builds trees on work stacks that nested
 * containers share, each container owning only the part above the sizes it found on entry. Strings
 * come back as views, either into the text or into scratch_, which the next string with escapes
 * overwrites.
 */
#include "base/json/cursor.hpp"
#include "base/json/member_text.hpp"
#include "base/json/parse_cost.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <tuple>
#include <utility>

#include "base/debug_text.hpp"
#include "base/json/write.hpp"
#include "base/unicode.hpp"

namespace qw::base::json {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end the fast scan of a string: the quote, the backslash and the
// control characters.
constexpr std::array<std::uint8_t, 256> kStringStop = [] {
  // Indexed by unsigned byte value. Bytes from 0x80 up stay 0, so UTF-8 sequences count as plain
  // and are validated separately.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

// Advances over plain string bytes (no quote, backslash or control
// character), eight at a time where it can; notes bytes above 0x7F.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `x` that is a quote, a backslash or a control
// character. The lowest flagged byte is exactly the first such byte (borrows
// only carry upwards), so its position comes straight from the mask.
inline std::uint64_t stop_mask(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t q = x ^ (kOnes * '"');
  const std::uint64_t b = x ^ (kOnes * '\\');
  // Subtracting one from a zero byte sets its high bit, and the xor made matching bytes zero: for
  // a quote, 0x00 - 0x01 gives 0xFF. The last term flags bytes below 0x20: 0x1F - 0x20 gives 0xFF,
  // while 0x20 gives 0x00. The `& ~x` drops bytes that already had their high bit set, such as
  // 0xC3, which are not control characters.
  return (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((x - kOnes * 0x20) & ~x)) & kHighBits;
}

#if defined(__SSE2__)
// Sixteen bytes at a time where the vector unit allows: a bit mask of the stop
// bytes (control characters are those whose unsigned maximum with 0x1F is
// 0x1F), and in `high_bits` one of the bytes above 0x7F.
[[gnu::always_inline]] inline std::uint32_t stop_bits16(__m128i x, std::uint32_t& high_bits) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                    _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
  high_bits = static_cast<std::uint32_t>(_mm_movemask_epi8(x));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(stop));
}
#endif

// Returns the first stop byte, or `end` if there is none. `high` is only ever set here, never
// cleared, so a caller can carry it over several runs. Bytes after the stop byte must not
// influence it, since they belong to whatever follows the string.
[[gnu::always_inline]] inline const char* scan_plain(const char* p, const char* end, bool& high) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    std::uint32_t high_bits;
    const std::uint32_t stop_bits = stop_bits16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), high_bits);
    if (stop_bits) {
      const int k = std::countr_zero(stop_bits);
      // Keeps only the flags of bytes before the stop: with k = 3 the mask is 0b111. k is at most
      // 15, so the shift stays in range.
      high |= (high_bits & ((std::uint32_t{1} << k) - 1)) != 0;
      return p + k;
    }
    high |= high_bits != 0;
    p += 16;
  }
#endif
  constexpr std::uint64_t kHigh = kHighBits;
  std::uint64_t hi = 0;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t stop = stop_mask(x);
    if (stop) {
      // The flag sits in bit 7 of its byte, so a stop in the third byte gives 23 >> 3 = 2. This
      // takes the lowest byte of `x` as the first in memory, which is the little-endian layout.
      const int k = std::countr_zero(stop) >> 3;
      // With k = 2 the mask is 0xFFFF, the two bytes before the stop. k = 0 has to be left out
      // because shifting a 64-bit value by 64 is undefined.
      if (k) hi |= x & (~std::uint64_t{0} >> (64 - 8 * k));
      high |= (hi & kHigh) != 0;
      return p + k;
    }
    hi |= x;
    p += 8;
  }
  high |= (hi & kHigh) != 0;
  // Fewer than eight bytes are left, and a wider load would read past `end`.
  while (p != end && !kStringStop[static_cast<unsigned char>(*p)]) {
    high |= static_cast<unsigned char>(*p) >= 0x80;
    ++p;
  }
  return p;
}

// Powers of ten up to 1e22 are exactly representable as doubles; 1e23 is not. parse_number_token
// relies on this for its short path, so the table cannot simply be extended.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Reads a run of decimal digits onto `sig` (exact while it keeps at most 19
// digits, all the caller relies on) and returns the end of the run.
inline const char* add_digits(const char* q, const char* end, std::uint64_t& sig) {
  std::uint64_t v = sig;
  for (; q != end; ++q) {
    // Unsigned subtraction turns characters below '0' into huge values, so the one comparison
    // rejects both sides of the digit range.
    const unsigned d = static_cast<unsigned char>(*q) - unsigned{'0'};
    if (d > 9) break;
    v = v * 10 + d;
  }
  sig = v;
  return q;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte order of keys, inline for the short keys of typical objects.
inline bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned so that bytes above 0x7F sort after ASCII even where char is signed.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  // With a common prefix the shorter key comes first: "ab" before "abc". Equal keys give false
  // both ways, which the sorting in push_object needs.
  return a.size() < b.size();
}

// Writes one code point at `w` and returns the new end. The caller provides the room and passes no
// surrogates. U+20AC, for example, becomes E2 82 AC: 0x20AC >> 12 is 2, the middle six bits are
// 0x02 and the low six are 0x2C.
char* put_utf8(char* w, std::uint32_t cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// Gives the wording for a number inside an error message, shared by the wrong-type and
// out-of-range errors.
void describe_number(std::string& out, const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64:
      out.append("integer `");
      write_u64(out, n.u);
      out.push_back('`');
      return;
    case Number::Kind::I64:
      out.append("integer `");
      write_i64(out, n.i);
      out.push_back('`');
      return;
    case Number::Kind::F64:
      out.append("floating point `");
      append_f64_for_message(out, n.f);
      out.push_back('`');
      return;
  }
}

}  // namespace

Cursor::~Cursor() = default;

// ------------------------------------------------------------------ errors

bool Cursor::set_error(std::string message, const char* at) {
  // The first error wins. An outer reader may add its own complaint while unwinding, and that must
  // not hide the cause or move the position. The constant false lets callers write `return
  // fail(...)`.
  if (!failed_) {
    failed_ = true;
    message_ = std::move(message);
    error_at_ = at;
  }
  return false;
}

bool Cursor::fail(std::string message) { return set_error(std::move(message), p_); }

// Places the error just past the offending byte, so that the count of bytes before it equals that
// byte's column counted from 1. At the end of the text there is no byte to include, and the
// position stays at end_.
bool Cursor::fail_at_next(std::string_view message) {
  return set_error(std::string(message), p_ == end_ ? p_ : p_ + 1);
}

bool Cursor::eof_value() { return fail_at_next("EOF while parsing a value"); }

// Moves the message out, so it can be taken once; failed_ stays set. Only text mode adds a
// position.
Error Cursor::take_error() {
  Error e{std::move(message_)};
  if (mode_ == Mode::Text && error_at_ != nullptr) {
    const std::string_view before(begin_, static_cast<std::size_t>(error_at_ - begin_));
    const std::size_t nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    const std::size_t column = before.size() - line_start;
    e.message.append(" at line ");
    write_u64(e.message, line);
    e.message.append(" column ");
    write_u64(e.message, column);
  }
  return e;
}

bool Cursor::invalid_type_found(std::string_view found, std::string_view expected) {
  std::string m("invalid type: ");
  m.append(found).append(", expected ").append(expected);
  return fail(std::move(m));
}

// Reports that the next value has the wrong type and always returns false. A scalar is read in
// full so that the message can quote it, which means a malformed one yields its own syntax error
// instead. Containers are only named, and p_ stays on their opening bracket.
bool Cursor::invalid_type(std::string_view expected) {
  skip_ws();
  if (p_ == end_) return eof_value();
  std::string found;
  switch (*p_) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_string_body(s)) return false;
      found = "string ";
      append_debug_quoted(found, s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        Number n;
        if (!parse_number_token(n)) return false;
        describe_number(found, n);
        break;
      }
      return fail_at_next("expected value");
  }
  return invalid_type_found(found, expected);
}

// The number has already been consumed, so the reported position is just after it.
bool Cursor::invalid_integer(const Number& n, std::string_view type) {
  std::string m("invalid value: ");
  describe_number(m, n);
  m.append(", expected ").append(type);
  return fail(std::move(m));
}

bool Cursor::invalid_length(std::size_t n, std::string_view expected) {
  std::string m("invalid length ");
  write_u64(m, n);
  m.append(", expected ").append(expected);
  return fail(std::move(m));
}

bool Cursor::missing_field(std::string_view name) {
  std::string m("missing field `");
  m.append(name).push_back('`');
  return fail(std::move(m));
}

bool Cursor::duplicate_field(std::string_view name) {
  std::string m("duplicate field `");
  m.append(name).push_back('`');
  return fail(std::move(m));
}

bool Cursor::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string m("unknown variant `");
  m.append(name).push_back('`');
  // The wording depends on the count: two names give "expected `a` or `b`", three or more give a
  // list after "expected one of".
  if (expected.empty()) {
    m.append(", there are no variants");
  } else if (expected.size() == 1) {
    m.append(", expected `").append(expected[0]).push_back('`');
  } else if (expected.size() == 2) {
    m.append(", expected `").append(expected[0]).append("` or `").append(expected[1]).push_back('`');
  } else {
    m.append(", expected one of ");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) m.append(", ");
      m.push_back('`');
      m.append(expected[i]).push_back('`');
    }
  }
  return fail(std::move(m));
}

// ------------------------------------------------------------------ tokens

bool Cursor::parse_ident(std::string_view rest) {
  for (const char c : rest) {
    if (p_ == end_) return fail("EOF while parsing a value");
    // Steps past the byte before comparing it, so the error position includes a mismatched byte.
    if (*p_++ != c) return fail("expected ident");
  }
  return true;
}

// Expects p_ just after the opening quote and leaves it just after the closing one. Without
// escapes `out` points straight into the text; with them it points into scratch_ and lasts only
// until the next string that has escapes. push_object tells the two apart by the pointer.
bool Cursor::parse_string_body(std::string_view& out) {
  const char* const start = p_;
  bool high = false;
  // Fast path: no escapes. Everything else stays out of line, so this part
  // needs few registers.
  const char* const q = scan_plain(start, end_, high);
  if (q != end_ && *q == '"') [[likely]] {
    out = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
    // Pure ASCII is valid UTF-8 by definition, so the full check runs only when a high byte was
    // seen.
    return !high || check_utf8(out);
  }
  // The slow path expects p_ on the byte that stopped the scan, or at end_, with the plain prefix
  // from `start` not yet copied.
  p_ = q;
  return parse_string_slow(start, high, out);
}

bool Cursor::check_utf8(std::string_view s) {
  return unicode::is_valid_utf8(s) || fail("invalid unicode code point");
}

// Handles whatever the fast path could not finish: end of text, a control character, or a first
// escape at p_. `high` carries over what was seen in the prefix.
bool Cursor::parse_string_slow(const char* start, bool high, std::string_view& out) {
  if (p_ == end_) return fail("EOF while parsing a string");
  if (*p_ != '\\') {
    ++p_;
    return fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
  // Escapes only shrink the text, so the raw length up to the closing quote
  // (or to where reading must stop) bounds the unescaped length.
  const char* q = p_;
  for (bool unused = false;;) {
    q = scan_plain(q, end_, unused);
    if (q == end_ || *q != '\\') break;
    // Steps over the backslash and the byte after it, so an escaped quote does not end the
    // measuring. A lone backslash at the very end advances by one, which keeps `q` from passing
    // end_.
    q += end_ - q >= 2 ? 2 : 1;
  }
  // The 16 extra bytes take the overhang of the block copies below, which store a full block at
  // `w` even if only its first bytes count. Since `w` never gets further into the buffer than p_
  // is into the string, a store stays within the bound.
  const std::size_t bound = static_cast<std::size_t>(q - start) + 16;
  bool ok = true;
  scratch_.resize_and_overwrite(bound, [&](char* buf, std::size_t) -> std::size_t {
    char* w = buf;
    std::memcpy(w, start, static_cast<std::size_t>(p_ - start));
    w += p_ - start;
    // Leaves the callback: records success or failure in `ok` and returns the bytes written so
    // far, which become the size of scratch_.
    const auto done = [&](bool result) {
      ok = result;
      return static_cast<std::size_t>(w - buf);
    };
    // Reads four hex digits at p_. It consumes all four even if one is bad, so the error position
    // falls after the group; with fewer than four bytes left the text counts as ended.
    const auto hex4 = [&](std::uint32_t& v) {
      if (end_ - p_ < 4) {
        p_ = end_;
        return fail("EOF while parsing a string");
      }
      v = 0;
      bool valid = true;
      for (int i = 0; i < 4; ++i) {
        const int h = hex_value(p_[i]);
        if (h < 0) valid = false;
        v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
      }
      p_ += 4;
      return valid ? true : fail("invalid escape");
    };
    for (;;) {
      // p_ at a backslash.
      ++p_;
      if (p_ == end_) return done(fail("EOF while parsing a string"));
      switch (*p_++) {
        case '"': *w++ = '"'; break;
        case '\\': *w++ = '\\'; break;
        case '/': *w++ = '/'; break;
        case 'b': *w++ = '\b'; break;
        case 'f': *w++ = '\f'; break;
        case 'n': *w++ = '\n'; break;
        case 'r': *w++ = '\r'; break;
        case 't': *w++ = '\t'; break;
        case 'u': {
          std::uint32_t n = 0;
          if (!hex4(n)) return done(false);
          // A value in DC00 to DFFF can only be the second half of a pair, so meeting it first is
          // an error. Rejecting unpaired halves also keeps surrogates out of put_utf8, whose
          // output would otherwise not be valid UTF-8.
          if (n >= 0xDC00 && n <= 0xDFFF) return done(fail("lone leading surrogate in hex escape"));
          if (n >= 0xD800 && n <= 0xDBFF) {
            if (p_ == end_) return done(fail("EOF while parsing a string"));
            if (*p_++ != '\\') return done(fail("unexpected end of hex escape"));
            if (p_ == end_) return done(fail("EOF while parsing a string"));
            if (*p_++ != 'u') return done(fail("unexpected end of hex escape"));
            std::uint32_t n2 = 0;
            if (!hex4(n2)) return done(false);
            if (n2 < 0xDC00 || n2 > 0xDFFF) return done(fail("lone leading surrogate in hex escape"));
            n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
          }
          w = put_utf8(w, n);
          break;
        }
        default:
          return done(fail("invalid escape"));
      }
      // Copy the plain run that follows, sixteen or eight bytes at a time; a
      // block is stored whole (the buffer has room past the end) and only its
      // plain part counted.
      bool run_ended = false;
#if defined(__SSE2__)
      while (end_ - p_ >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        // Stored before the stop byte is looked for. Anything past it is overwritten by later
        // output or cut off by the final size.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
        std::uint32_t high_bits;
        const std::uint32_t stop_bits = stop_bits16(x, high_bits);
        if (stop_bits) {
          const int k = std::countr_zero(stop_bits);
          high |= (high_bits & ((std::uint32_t{1} << k) - 1)) != 0;
          p_ += k;
          w += k;
          run_ended = true;
          break;
        }
        high |= high_bits != 0;
        p_ += 16;
        w += 16;
      }
#endif
      // Takes the remainder the sixteen-byte loop left. It is skipped when that loop already found
      // the stop byte, as p_ must then stay there.
      while (!run_ended) {
        if (end_ - p_ < 8) {
          while (p_ != end_ && !kStringStop[static_cast<unsigned char>(*p_)]) {
            high |= static_cast<unsigned char>(*p_) >= 0x80;
            *w++ = *p_++;
          }
          break;
        }
        std::uint64_t x;
        std::memcpy(&x, p_, 8);
        std::memcpy(w, &x, 8);
        const std::uint64_t stop = stop_mask(x);
        if (stop) {
          const int k = std::countr_zero(stop) >> 3;
          if (k) high |= (x & (~std::uint64_t{0} >> (64 - 8 * k)) & kHighBits) != 0;
          p_ += k;
          w += k;
          break;
        }
        high |= (x & kHighBits) != 0;
        p_ += 8;
        w += 8;
      }
      if (p_ == end_) return done(fail("EOF while parsing a string"));
      if (*p_ == '"') {
        ++p_;
        return done(true);
      }
      if (*p_ != '\\') {
        ++p_;
        return done(fail("control character (\\u0000-\\u001F) found while parsing a string"));
      }
    }
  });
  if (!ok) return false;
  out = scratch_;
  // Escapes decode to valid UTF-8 by themselves, so only raw high bytes make the check necessary.
  return !high || check_utf8(out);
}

// Needs p_ on '-' or a digit and not at end_, since the first byte is read unchecked. It checks
// the JSON grammar by hand while gathering the digits in `sig`, then picks the cheapest exact
// conversion: integer, one floating-point operation, or the library parser on the original
// characters.
bool Cursor::parse_number_token(Number& out) {
  // A local pointer keeps the loops in registers.
  const char* q = p_;
  const char* const end = end_;
  const char* const start = q;
  const bool neg = *q == '-';
  if (neg) ++q;
  if (q == end) {
    p_ = q;
    return fail("EOF while parsing a value");
  }
  const char first = *q++;
  std::uint64_t sig = 0;  // all digits, exact while there are at most 19
  int int_digits = 1;
  if (first == '0') {
    // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails here.
    if (q != end && is_digit(*q)) {
      p_ = q;
      return fail_at_next("invalid number");
    }
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    q = add_digits(q, end, sig);
    // For "-123" the pointer has moved four bytes, less one for the sign, giving three digits.
    int_digits = static_cast<int>(q - start) - (neg ? 1 : 0);
  } else {
    p_ = q;
    return fail("invalid number");
  }
  bool is_float = false;
  int frac = 0;
  if (q != end && *q == '.') {
    ++q;
    const char* digits = q;
    // Fraction digits continue the same number, with `frac` remembering the scale: "12.5" gives
    // sig 125 and frac 1.
    q = add_digits(q, end, sig);
    frac = static_cast<int>(q - digits);
    if (frac == 0) {
      p_ = q;
      return fail_at_next(q == end ? "EOF while parsing a value" : "invalid number");
    }
    is_float = true;
  }
  int exp10 = 0;
  if (q != end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool exp_neg = false;
    if (q != end && (*q == '+' || *q == '-')) exp_neg = *q++ == '-';
    if (q == end) {
      p_ = q;
      return fail("EOF while parsing a value");
    }
    if (!is_digit(*q)) {
      p_ = q + 1;
      return fail("invalid number");
    }
    while (q != end && is_digit(*q)) {
      // Stops growing once it reaches 100000, so a very long exponent cannot overflow the int. The
      // clamped value does no harm: it lies far outside the range of the short path below, and the
      // library parser reads the exponent from the text again.
      if (exp10 < 100000) exp10 = exp10 * 10 + (*q - '0');
      ++q;
    }
    if (exp_neg) exp10 = -exp10;
    is_float = true;
  }
  // The token is consumed from here on, so range errors are reported at its end.
  p_ = q;
  if (!is_float) {
    if (int_digits <= 19) {
      if (!neg) {
        // Non-negative integers always become U64, and I64 is used only for negative ones.
        // read_u64_in and read_i64_in depend on that split.
        out = Number::from_u64(sig);
      } else if (sig == 0) {
        out = Number::from_f64(-0.0);  // "-0" reads as floating point
      } else if (sig <= (std::uint64_t{1} << 63)) {
        out.kind = Number::Kind::I64;
        // Negates in unsigned arithmetic, so a magnitude of 2^63 yields the smallest int64 without
        // signed overflow. One more, -9223372036854775809, no longer fits and becomes a double.
        out.i = static_cast<std::int64_t>(0 - sig);
      } else {
        out = Number::from_f64(-static_cast<double>(sig));
      }
      return true;
    }
    if (int_digits == 20 && !neg) {
      // Twenty digits: still an integer when the value fits u64.
      std::uint64_t v = 0;
      // `sig` may have wrapped at twenty digits, so the value is read again with overflow
      // detection. 18446744073709551615 stays an integer; 18446744073709551616 falls through to
      // floating point.
      const auto r = std::from_chars(start, q, v);
      if (r.ec == std::errc() && r.ptr == q) {
        out = Number::from_u64(v);
        return true;
      }
    }
  } else if (int_digits + frac <= 19) {
    // Exact when the digits and the power of ten are both exact doubles.
    const int e = exp10 - frac;
    // Up to 2^53 the digits convert to a double without loss, so only the one multiplication or
    // division below rounds, which gives the correctly rounded result. For "1.25e3", sig is 125
    // and e is 3 - 2 = 1, giving 1250.
    if (sig <= (std::uint64_t{1} << 53) && e >= -22 && e <= 22) {
      double v = static_cast<double>(sig);
      v = e >= 0 ? v * kPow10[e] : v / kPow10[-e];
      out = Number::from_f64(neg ? -v : v);
      return true;
    }
  }
  double v = 0;
  const auto r = std::from_chars(start, q, v);
  if (r.ec == std::errc::result_out_of_range || !std::isfinite(v)) {
    // Overflow or underflow: tell them apart by the C library's answer.
    std::string copy(start, q);
    v = std::strtod(copy.c_str(), nullptr);
    // Only overflow is an error: "1e400" fails, while "1e-400" is accepted as the zero, or the
    // tiny value, that strtod returns.
    if (std::isinf(v)) return fail("number out of range");
  } else if (r.ec != std::errc() || r.ptr != q) {
    return fail("invalid number");
  }
  out = Number::from_f64(v);
  return true;
}

bool Cursor::read_null(std::string_view expected) {
  skip_ws();
  if (p_ == end_) return eof_value();
  if (*p_ != 'n') return invalid_type(expected);
  ++p_;
  return parse_ident("ull");
}

// Tests for an optional value. If the next value is not null it stays unread for the caller's next
// call. The end of the text is not an error here either; that next read reports it.
bool Cursor::take_null(bool& is_null) {
  skip_ws();
  is_null = p_ != end_ && *p_ == 'n';
  if (!is_null) return true;
  ++p_;
  return parse_ident("ull");
}

bool Cursor::read_bool(bool& out, std::string_view expected) {
  skip_ws();
  if (p_ == end_) return eof_value();
  if (*p_ == 't') {
    ++p_;
    // Set before the rest of the word is checked, so `out` means something only when the call
    // returns true.
    out = true;
    return parse_ident("rue");
  }
  if (*p_ == 'f') {
    ++p_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type(expected);
}

// The view has the lifetime described at parse_string_body; read_string copies it for callers who
// need to keep it.
bool Cursor::read_str(std::string_view& out, std::string_view expected) {
  skip_ws();
  if (p_ == end_) return eof_value();
  if (*p_ != '"') return invalid_type(expected);
  ++p_;
  return parse_string_body(out);
}

bool Cursor::read_string(std::string& out, std::string_view expected) {
  std::string_view s;
  if (!read_str(s, expected)) return false;
  out.assign(s);
  return true;
}

bool Cursor::read_number(Number& out, std::string_view expected) {
  skip_ws();
  if (p_ == end_) return eof_value();
  if (*p_ != '-' && !is_digit(*p_)) return invalid_type(expected);
  return parse_number_token(out);
}

bool Cursor::read_f64(double& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  out = n.as_f64();
  return true;
}

namespace {

// JSON -0 reads as floating point, yet names the integer 0. A generic value
// keeps only the number, so in Mode::Value any negative zero passes (the text
// it came from is gone); in text only the token "-0" itself.
bool is_integer_negative_zero(const Number& n, Mode mode, std::string_view token) {
  // -0.0 compares equal to 0, so only the sign bit separates it from plain zero.
  if (n.kind != Number::Kind::F64 || n.f != 0 || !std::signbit(n.f)) return false;
  // In text "-0.0" and "-0e0" are refused as integers, because they were written as floating
  // point.
  return mode == Mode::Value || token == "-0";
}

}  // namespace

// Reads an unsigned integer no greater than `max`, with `type` naming the target in errors. With a
// max of 255, both 256 and -1 are reported as invalid values, while 1.0 is an invalid type
// although its value is whole. `out` is untouched on failure.
bool Cursor::read_u64_in(std::uint64_t& out, std::uint64_t max, std::string_view type) {
  Number n;
  skip_ws();
  // White space is skipped first so that the token starts exactly at the number and can be
  // compared with "-0".
  const char* token = p_;
  if (!read_number(n, type)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u > max) return invalid_integer(n, type);
      out = n.u;
      return true;
    case Number::Kind::I64:
      return invalid_integer(n, type);
    case Number::Kind::F64: {
      if (is_integer_negative_zero(n, mode_, std::string_view(token, static_cast<std::size_t>(p_ - token)))) {
        out = 0;
        return true;
      }
      std::string found("floating point `");
      append_f64_for_message(found, n.f);
      found.push_back('`');
      return invalid_type_found(found, type);
    }
  }
  return false;
}

bool Cursor::read_i64_in(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type) {
  Number n;
  skip_ws();
  const char* token = p_;
  if (!read_number(n, type)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      // The comparison is unsigned, so `max` must not be negative. For a range of -128 to 127, 128
      // arrives as U64 and is stopped here.
      if (n.u > static_cast<std::uint64_t>(max)) return invalid_integer(n, type);
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::I64:
      // I64 numbers are negative here, so only the lower bound needs testing.
      if (n.i < min) return invalid_integer(n, type);
      out = n.i;
      return true;
    case Number::Kind::F64: {
      if (is_integer_negative_zero(n, mode_, std::string_view(token, static_cast<std::size_t>(p_ - token)))) {
        out = 0;
        return true;
      }
      std::string found("floating point `");
      append_f64_for_message(found, n.f);
      found.push_back('`');
      return invalid_type_found(found, type);
    }
  }
  return false;
}

// ------------------------------------------------------------------ objects

bool Cursor::enter_object() {
  skip_ws();
  if (p_ == end_) return eof_value();
  if (*p_ != '{') return invalid_type("a map");
  // The limit also bounds the recursion of skip_value and push_value, which pass through here or
  // enter_array for each nested container.
  if (depth_ >= kMaxDepth) return fail_at_next("recursion limit exceeded");
  ++depth_;
  ++p_;
  return true;
}

// Advances to the next key, dealing with the comma before it, or consumes the closing brace. The
// caller starts with `first` true and must then call colon and read the value before calling
// again. `key` may live in scratch_, so it has to be used or copied before another string is read.
Next Cursor::next_key(bool& first, std::string_view& key) {
  skip_ws();
  if (p_ == end_) return fail_at_next("EOF while parsing an object"), Next::Fail;
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return Next::End;
  }
  // No comma is expected before the first key, so "{,}" fails for want of a key.
  if (!first) {
    if (*p_ != ',') return fail_at_next("expected `,` or `}`"), Next::Fail;
    ++p_;
    skip_ws();
  }
  first = false;
  if (p_ == end_) return eof_value(), Next::Fail;
  if (*p_ == '"') {
    ++p_;
    return parse_string_body(key) ? Next::Item : Next::Fail;
  }
  // Only reached after a comma, since a brace directly after the opening one was handled above.
  if (*p_ == '}') return fail_at_next("trailing comma"), Next::Fail;
  return fail_at_next("key must be a string"), Next::Fail;
}

bool Cursor::colon() {
  skip_ws();
  if (p_ != end_ && *p_ == ':') {
    ++p_;
    return true;
  }
  return fail_at_next(p_ == end_ ? "EOF while parsing an object" : "expected `:`");
}

// ------------------------------------------------------------------ arrays

bool Cursor::enter_array() {
  skip_ws();
  if (p_ == end_) return eof_value();
  if (*p_ != '[') return invalid_type("a sequence");
  if (depth_ >= kMaxDepth) return fail_at_next("recursion limit exceeded");
  ++depth_;
  ++p_;
  return true;
}

// On Next::Item p_ is at the element, which the caller must consume in full before the next call;
// otherwise its remains are taken for a missing comma.
Next Cursor::next_element(bool& first) {
  skip_ws();
  if (p_ == end_) return fail_at_next("EOF while parsing a list"), Next::Fail;
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return Next::End;
  }
  if (!first) {
    if (*p_ != ',') return fail_at_next("expected `,` or `]`"), Next::Fail;
    ++p_;
    skip_ws();
  }
  first = false;
  if (p_ == end_) return eof_value(), Next::Fail;
  if (*p_ == ']') return fail_at_next("trailing comma"), Next::Fail;
  return Next::Item;
}

// Closes an array from which the caller has already read `taken` elements and wants no more.
// Surplus elements are an error whose form depends on the mode.
bool Cursor::end_array(std::size_t taken) {
  skip_ws();
  if (p_ == end_) return fail_at_next("EOF while parsing a list");
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return true;
  }
  if (mode_ == Mode::Value) {
    bool first = false;
    std::size_t rest = 0;
    if (!skip_rest(first, rest)) return false;
    // Reports the true length: [1,2,3] with two elements taken leaves one in `rest`, giving
    // "invalid length 3". In text mode the same input stops at the surplus element with "trailing
    // characters".
    return invalid_length(taken + rest, "fewer elements in array");
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') return fail_at_next("trailing comma");
  }
  return fail_at_next("trailing characters");
}

// Adds to `count` without resetting it, so the caller sets its starting value.
bool Cursor::skip_rest(bool& first, std::size_t& count) {
  for (;;) {
    const Next n = next_element(first);
    if (n == Next::End) return true;
    if (n == Next::Fail || !skip_value()) return false;
    ++count;
  }
}

// ------------------------------------------------------------------ values

bool Cursor::skip_value() {
  skip_ws();
  if (p_ == end_) return eof_value();
  switch (*p_) {
    case 'n': ++p_; return parse_ident("ull");
    case 't': ++p_; return parse_ident("rue");
    case 'f': ++p_; return parse_ident("alse");
    case '"': {
      ++p_;
      std::string_view s;
      return parse_string_body(s);
    }
    case '[': {
      if (!enter_array()) return false;
      bool first = true;
      for (;;) {
        const Next n = next_element(first);
        if (n == Next::End) return true;
        if (n == Next::Fail || !skip_value()) return false;
      }
    }
    case '{': {
      if (!enter_object()) return false;
      bool first = true;
      std::string_view key;
      for (;;) {
        const Next n = next_key(first, key);
        if (n == Next::End) return true;
        if (n == Next::Fail || !colon() || !skip_value()) return false;
      }
    }
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        Number n;
        return parse_number_token(n);
      }
      return fail_at_next("expected value");
  }
}

bool Cursor::read_value(Value& out) {
  const std::size_t base = value_stack_.size();
  if (!push_value()) {
    // A failed parse may leave finished elements of unfinished containers behind; dropping them
    // restores what the stack held before the call.
    value_stack_.resize(base);
    return false;
  }
  out = std::move(value_stack_.back());
  value_stack_.pop_back();
  return true;
}

// On success adds exactly one value to value_stack_, however deep the input nests. push_array and
// push_object count on this to match elements and keys with stack slots.
bool Cursor::push_value() {
  skip_ws();
  if (p_ == end_) return eof_value();
  switch (*p_) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      value_stack_.emplace_back();
      return true;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      value_stack_.emplace_back(true);
      return true;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      value_stack_.emplace_back(false);
      return true;
    case '"': {
      ++p_;
      std::string_view s;
      if (!parse_string_body(s)) return false;
      value_stack_.emplace_back(s);
      return true;
    }
    case '[': return push_array();
    case '{': return push_object();
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        Number n;
        if (!parse_number_token(n)) return false;
        value_stack_.emplace_back(n);
        return true;
      }
      return fail_at_next("expected value");
  }
}

bool Cursor::push_array() {
  if (!enter_array()) return false;
  const std::size_t base = value_stack_.size();
  bool first = true;
  for (;;) {
    const Next n = next_element(first);
    if (n == Next::End) break;
    if (n == Next::Fail || !push_value()) return false;
  }
  // The iterator is formed only after the loop, because pushing elements may have moved the
  // stack's storage.
  const auto from = value_stack_.begin() + static_cast<std::ptrdiff_t>(base);
  Array arr(std::make_move_iterator(from), std::make_move_iterator(value_stack_.end()));
  value_stack_.resize(base);
  value_stack_.emplace_back(std::move(arr));
  return true;
}

// Collects keys and values on parallel stacks, then builds the members in ascending key order
// without duplicates. Input already in that order skips the sort.
bool Cursor::push_object() {
  if (!enter_object()) return false;
  const std::size_t value_base = value_stack_.size();
  const std::size_t key_base = key_stack_.size();
  const std::size_t spill_base = key_spill_.size();
  // Keys are held as offsets rather than pointers, because key_spill_ may move when it grows. A
  // key lies either there or directly in the text.
  const auto key_view = [this](const KeySpan& k) {
    return std::string_view((k.spilled ? key_spill_.data() : begin_) + k.offset, k.size);
  };
  bool first = true;
  bool sorted = true;
  std::string_view key;
  for (;;) {
    const Next n = next_key(first, key);
    if (n == Next::End) break;
    if (n == Next::Fail) return false;
    // The top of key_stack_ is this object's previous key, as nested objects have removed theirs
    // by now. A key equal to its predecessor also clears `sorted`, so duplicates always go through
    // the path that resolves them.
    if (sorted && key_stack_.size() > key_base && !key_less(key_view(key_stack_.back()), key)) sorted = false;
    if (key.data() == scratch_.data()) {
      // Unescaped into the scratch buffer, which the next string reuses.
      key_stack_.push_back({key_spill_.size(), key.size(), true});
      key_spill_.append(key);
    } else {
      key_stack_.push_back({static_cast<std::size_t>(key.data() - begin_), key.size(), false});
    }
    if (p_ != end_ && *p_ == ':') {
      ++p_;  // compact text: no white space before the colon
    } else if (!colon()) {
      return false;
    }
    if (!push_value()) return false;
  }
  const std::size_t count = key_stack_.size() - key_base;
  // Direct pointers are fine from here on: neither stack changes size until the members have been
  // built.
  const KeySpan* const keys = key_stack_.data() + key_base;
  Value* const values = value_stack_.data() + value_base;
  Object obj;
  auto& members = obj.members_;
  members.reserve(count);
  // Moves the value out of its slot, so an index may be added only once.
  const auto add = [&](std::size_t i) {
    const std::string_view k = key_view(keys[i]);
    members.emplace_back(std::piecewise_construct, std::forward_as_tuple(k.data(), k.size()),
                         std::forward_as_tuple(std::move(values[i])));
  };
  if (sorted) {
    for (std::size_t i = 0; i < count; ++i) add(i);
  } else {
    // Stable order by key; of equal keys the last given wins.
    keys_.resize(count);
    order_.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      keys_[i] = key_view(keys[i]);
      order_[i] = i;
    }
    const auto less = [&](std::uint32_t a, std::uint32_t b) { return key_less(keys_[a], keys_[b]); };
    if (count <= 32) {
      for (std::size_t i = 1; i < count; ++i) {
        const std::uint32_t x = order_[i];
        std::size_t j = i;
        // The strict comparison stops at an equal key, which keeps duplicates in the order they
        // were given.
        for (; j > 0 && less(x, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = x;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
    for (std::size_t i = 0; i < count; ++i) {
      // Passes over an entry whose successor has the same key. Keys b, a, b sort to indices 1, 0,
      // 2; index 0 is skipped, leaving a and the second b.
      if (i + 1 < count && keys_[order_[i + 1]] == keys_[order_[i]]) continue;
      add(order_[i]);
    }
  }
  // Cuts the stacks back to their sizes on entry, which also drops the values of overridden
  // duplicates, and then pushes the object as the single result.
  key_stack_.resize(key_base);
  key_spill_.resize(spill_base);
  value_stack_.resize(value_base);
  value_stack_.emplace_back(std::move(obj));
  return true;
}

// Estimates the bytes read_value needs for `text` in one pass, without parsing or allocating. The
// text is not validated, so unbalanced brackets and unfinished strings must not upset the
// counters.
std::size_t parse_cost_bound(std::string_view text) {
  // What read_value builds, node by node: a value's slot in its array, a
  // member's slot in its object, a heap block per container and per string
  // too long to sit inside its object.
  constexpr std::size_t kBlock = 32;  // the allocator's own share of a block
  constexpr std::size_t kInline = 15;  // the longest string kept inside its object
  // Its work stacks hold the elements, member values and keys of the
  // containers still open; each grows by doubling, so while it moves both
  // the old buffer and one of twice its size are held.
  constexpr std::size_t kKeySpanBytes = 3 * sizeof(std::size_t);
  constexpr std::size_t kSortBytes = 2 * (sizeof(std::string_view) + sizeof(std::uint32_t));
  constexpr std::size_t kTracked = Cursor::kMaxDepth + 2;  // deeper text fails to parse

  struct Open {
    bool object = false;
    std::size_t items = 0;
  };
  // Slot 0 stands for the top level, outside any container, so a stray comma there still has an
  // entry to count in.
  std::array<Open, kTracked + 1> open{};
  std::size_t depth = 0;
  std::size_t tree = sizeof(Value);
  std::size_t live_values = 1, peak_values = 1, live_keys = 0, peak_keys = 0;
  std::size_t widest_object = 0, longest_string = 0, spilled_keys = 0;
  bool key_next = false;
  // Runs once at an opening bracket and once per comma, so "[1,2]" counts two items. An empty
  // container is counted as having one, which errs on the high side.
  const auto add_item = [&](Open& o) {
    ++o.items;
    ++live_values;
    peak_values = std::max(peak_values, live_values);
    if (o.object) {
      ++live_keys;
      peak_keys = std::max(peak_keys, live_keys);
      tree += sizeof(Object::Member);
    } else {
      tree += sizeof(Value);
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"': {
        const std::size_t start = i + 1;
        bool escaped = false;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') {
            escaped = true;
            ++i;
          }
        }
        // A trailing backslash can carry `i` one past the end, hence the minimum. The raw length
        // is used, which is never less than the unescaped one.
        const std::size_t len = std::min(i, text.size()) - start;
        if (len > kInline) tree += len + 1 + kBlock;
        longest_string = std::max(longest_string, len);
        // key_next holds only from a brace or comma in an object to the next string, so string
        // values are not counted as keys. Only keys with escapes are copied to key_spill_.
        if (key_next && escaped) spilled_keys += len;
        key_next = false;
        break;
      }
      case '[':
      case '{':
        // Depth is clamped, so deeper text reuses the last slot instead of running past the array.
        depth = std::min(depth + 1, kTracked);
        open[depth] = Open{text[i] == '{', 0};
        tree += kBlock;
        add_item(open[depth]);  // its first element, if any
        key_next = open[depth].object;
        break;
      case ',':
        add_item(open[depth]);
        key_next = open[depth].object;
        break;
      case ']':
      case '}': {
        const Open& o = open[depth];
        // The subtraction is capped so that surplus closing brackets cannot wrap the counter below
        // zero.
        live_values -= std::min(live_values, o.items);
        if (o.object) {
          live_keys -= std::min(live_keys, o.items);
          widest_object = std::max(widest_object, o.items);
        }
        depth = depth == 0 ? 0 : depth - 1;
        key_next = false;
        break;
      }
      default: break;
    }
  }
  // The factor 3 is the old buffer plus a new one of twice its size. For "[1,2]" the tree is three
  // values and one block, and peak_values is 3 with the root, so the result is 12 * sizeof(Value)
  // + 32.
  return tree + 3 * sizeof(Value) * peak_values + 3 * kKeySpanBytes * peak_keys + kSortBytes * widest_object +
         2 * longest_string + 2 * spilled_keys;
}

// Looks ahead from p_ without moving it and applies the same limit as enter_object and
// enter_array, so text nested too deeply can be refused before anything is built. True says
// nothing about whether the text is otherwise well formed.
bool Cursor::check_depth() {
  int depth = depth_;
  bool in_string = false;
  for (const char* q = p_; q != end_; ++q) {
    const char c = *q;
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so that \" does not end the string and brackets inside it stay
        // uncounted.
        if (++q == end_) break;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[': case '{':
        if (depth >= kMaxDepth) return set_error("recursion limit exceeded", q + 1);
        ++depth;
        break;
      case ']': case '}':
        // Unmatched closing brackets are left for the real parse to report.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

// To be called after the top-level value: only white space may follow it. It also returns false
// for an earlier failure, even one whose result the caller ignored.
bool Cursor::finish() {
  if (failed_) return false;
  skip_ws();
  if (p_ != end_) return fail_at_next("trailing characters");
  return true;
}

// Returns the raw text of a member's value, not decoded. It reads through to the closing brace
// even after a match, so a later duplicate wins, as in push_object: for key a, {"a":1,"a":[2]}
// gives [2]. A missing key, a non-object or malformed content gives nullopt; text after the
// closing brace is not examined.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  Cursor cur(text, Mode::Value);
  if (cur.peek() != Kind::Object || !cur.enter_object()) return std::nullopt;
  std::optional<std::string_view> found;
  bool first = true;
  std::string_view name;
  for (;;) {
    const Next n = cur.next_key(first, name);
    if (n == Next::End) return found;
    // The key may live in the cursor's scratch buffer: compare it now.
    const bool wanted = n == Next::Item && name == key;
    if (n == Next::Fail || !cur.colon() || cur.peek() == Kind::End) return std::nullopt;
    const std::size_t start = cur.offset();
    if (!cur.skip_value()) return std::nullopt;
    if (wanted) found = text.substr(start, cur.offset() - start);
  }
}

}  // namespace qw::base::json
