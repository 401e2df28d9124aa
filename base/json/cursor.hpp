// The pull reader: a forward cursor over one JSON text that typed readers
// drive directly, with no generic tree in between. It reads tokens, checks
// nesting depth, and produces the exact failure messages of the system's JSON
// readers. The first failure sticks: every later call returns false, and the
// caller reads the message with take_error().
//
// Two modes:
// - Mode::Text (stored payloads, blobs): a repeated record key fails
//   ("duplicate field `k`"), surplus elements of a record's array form fail
//   with "trailing characters" (or "trailing comma"), and every message gets
//   " at line L column C" appended. L counts from 1; C is the byte column
//   within the line where reading stopped.
// - Mode::Value (re-reading a generic value, e.g. command arguments): no
//   positions; surplus array elements give "invalid length <n>, expected
//   fewer elements in array"; enums given as objects need exactly one member.
//
// Nesting: arrays and objects may be open 127 deep; opening the 128th fails
// with "recursion limit exceeded".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/limits.hpp"

namespace qw::base::json {

enum class Mode : std::uint8_t { Text, Value };

// What the next token starts (after white space).
enum class Kind : std::uint8_t { End, Null, Bool, Number, String, Array, Object, Invalid };

// Result of stepping through an array or an object.
enum class Next : std::uint8_t { Item, End, Fail };

class Cursor {
 public:
  static constexpr int kMaxDepth = base::limits::kJsonDepth;

  explicit Cursor(std::string_view text, Mode mode = Mode::Text) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), mode_(mode) {}

  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  // Out of line: tearing down the generic-value stacks inlines the recursive
  // Value teardown, tens of kilobytes of code in every reader's unit.
  ~Cursor();

  Mode mode() const { return mode_; }
  bool failed() const { return failed_; }
  // The failure message, with its position in Mode::Text. Only valid once failed().
  Error take_error();
  // Byte offset of the next unread byte.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // A saved place (position and depth) to come back to, e.g. to look ahead for
  // a tag member and then read the object's members from the start.
  struct Mark {
    const char* p;
    int depth;
  };
  Mark mark() const { return {p_, depth_}; }
  void reset(Mark m) { p_ = m.p; depth_ = m.depth; }

  // A typed reader that walks some containers with a work list instead of
  // recursion (a chain of operators) lends their levels back while it reads
  // inside them, so that only what it reads by recursion counts against the
  // limit; it takes them again before it reads on in those containers.
  void lend_depth(int levels) { depth_ -= levels; }
  void take_depth(int levels) { depth_ += levels; }

  // ---------------------------------------------------------------- tokens

  // Skips white space and classifies the next token without consuming it.
  Kind peek() {
    skip_ws();
    if (p_ == end_) return Kind::End;
    return kind_of(static_cast<unsigned char>(*p_));
  }
  // The next byte after white space, or -1 at the end. Does not consume.
  int peek_byte() {
    skip_ws();
    return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
  }

  // Scalars. Each skips white space first; a value of another kind fails with
  // "invalid type: <found>, expected <expected>", the end of text with "EOF
  // while parsing a value".
  bool read_null(std::string_view expected = "unit");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  // The string's text; valid until the next call on this cursor (it may point
  // into the input or into the cursor's scratch buffer).
  bool read_str(std::string_view& out, std::string_view expected = "a string");
  bool read_string(std::string& out, std::string_view expected = "a string");
  // Any JSON number, classified as Number does.
  bool read_number(Number& out, std::string_view expected);
  bool read_f64(double& out, std::string_view expected = "f64");
  // Integers: JSON integers only. Fraction or exponent: "invalid type:
  // floating point `x`, expected <type>"; out of range: "invalid value:
  // integer `n`, expected <type>". `type` is e.g. "u32".
  bool read_u64_in(std::uint64_t& out, std::uint64_t max, std::string_view type);
  bool read_i64_in(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view type);
  // `null` when the next token is null (consumed, returns true and sets
  // is_null); otherwise leaves the value for the caller.
  bool take_null(bool& is_null);

  // Skips one well-formed value of any kind (unknown members).
  bool skip_value();
  // Reads any value into a generic Value (a key given twice keeps the last).
  bool read_value(Value& out);

  // ---------------------------------------------------------------- objects

  // Consumes '{' (the next token must be one) and opens a nesting level.
  bool enter_object();
  // Steps to the next member: reads its key (not the colon) and returns Item,
  // or consumes the closing '}' and returns End. `first` starts true and is
  // managed by the call.
  Next next_key(bool& first, std::string_view& key);
  // The ':' after a key.
  bool colon();

  // ---------------------------------------------------------------- arrays

  bool enter_array();
  // Steps to the next element (consuming the separating comma) and returns
  // Item with the element unread, or consumes ']' and returns End.
  Next next_element(bool& first);
  // After a fixed number of elements (`taken`) have been read: requires the
  // closing ']'. Surplus elements fail by the mode's rule.
  bool end_array(std::size_t taken);
  // Skips the remaining elements, counting them, and consumes ']'.
  bool skip_rest(bool& first, std::size_t& count);

  // ---------------------------------------------------------------- failures
  // All return false so a reader can `return cur.fail...(...)`.

  // A failure raised by a typed reader; the position is where reading stands.
  bool fail(std::string message);
  // A failure located at the next unread byte (syntax errors: "expected value").
  bool fail_at_next(std::string_view message);
  // "invalid type: <found>, expected <expected>"; describes (and for scalars
  // consumes) the next value.
  bool invalid_type(std::string_view expected);
  // The same with the found-part given ("unit variant", "sequence").
  bool invalid_type_found(std::string_view found, std::string_view expected);
  // "invalid value: integer `n`, expected <type>"
  bool invalid_integer(const Number& n, std::string_view type);
  // "invalid length <n>, expected <expected>"
  bool invalid_length(std::size_t n, std::string_view expected);
  bool missing_field(std::string_view name);
  bool duplicate_field(std::string_view name);
  // "unknown variant `<s>`, expected `a` or `b`" / "expected one of `a`, `b`, `c`"
  bool unknown_variant(std::string_view name, std::span<const std::string_view> expected);

  // Looks through the rest of the text, without reading it, for nesting
  // beyond the limit, and fails with "recursion limit exceeded" at the
  // bracket that opens the 128th level. Stored text is judged this way when
  // its typed read fails (stored_text_error), so too deep a text fails for
  // its depth wherever the nesting stands, even where a typed reader would
  // refuse its shape first.
  bool check_depth();

  // Reads one complete text: the value by `read`, then only white space.
  // Fails with "trailing characters" otherwise.
  bool finish();

 private:
  static constexpr Kind kind_of(unsigned char c) {
    switch (c) {
      case 'n': return Kind::Null;
      case 't': case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '[': return Kind::Array;
      case '{': return Kind::Object;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': return Kind::Number;
      default: return Kind::Invalid;
    }
  }
  void skip_ws() {
    // Every white-space byte is at most ' ', so one compare settles the
    // usual case of compact text.
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r'))
      ++p_;
  }
  bool parse_string_body(std::string_view& out);  // after the opening quote
  // Strict UTF-8, or fails with "invalid unicode code point".
  [[gnu::noinline]] bool check_utf8(std::string_view s);
  [[gnu::noinline]] bool parse_string_slow(const char* start, bool high, std::string_view& out);
  bool parse_number_token(Number& out);           // at '-' or a digit
  bool parse_ident(std::string_view rest);        // after the first letter
  bool set_error(std::string message, const char* at);
  bool eof_value();
  // Generic reading: each value read is pushed onto value_stack_; an array or
  // object is built from the top of the stack when it closes.
  bool push_value();
  bool push_array();
  bool push_object();

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  Mode mode_;
  bool failed_ = false;
  const char* error_at_ = nullptr;
  std::string message_;
  std::string scratch_;
  // Work stacks of read_value: the elements and member values of the arrays
  // and objects being read, and the keys of the objects' members, moved into
  // place (sorted, for members) at their end. A key is kept as a span of the
  // input, or, when it had escapes, of key_spill_.
  struct KeySpan {
    std::size_t offset;
    std::size_t size;
    bool spilled;
  };
  std::vector<Value> value_stack_;
  std::vector<KeySpan> key_stack_;
  std::string key_spill_;
  std::vector<std::string_view> keys_;
  std::vector<std::uint32_t> order_;
};

}  // namespace qw::base::json
