// The generic JSON value: what a command's argument object is parsed into,
// and what payloads of unknown shape are kept as. Objects keep their members
// sorted by key in ascending byte order, with one member per key (a key given
// twice in the text keeps its last value), and are written back in that order.
// Numbers remember whether they were non-negative integers, negative integers
// or floating point, so a value written back reads the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/error.hpp"

namespace qw::base::json {

// A JSON number as the reader classifies it: a non-negative integer that fits
// u64, a negative integer that fits i64, or anything else as a double ("-0",
// fractions, exponents and integers beyond 64 bits).
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  };

  constexpr Number() : u(0) {}
  static constexpr Number from_u64(std::uint64_t v) { Number n; n.kind = Kind::U64; n.u = v; return n; }
  static constexpr Number from_i64(std::int64_t v) {
    Number n;
    if (v >= 0) { n.kind = Kind::U64; n.u = static_cast<std::uint64_t>(v); }
    else { n.kind = Kind::I64; n.i = v; }
    return n;
  }
  static constexpr Number from_f64(double v) { Number n; n.kind = Kind::F64; n.f = v; return n; }

  double as_f64() const {
    switch (kind) {
      case Kind::U64: return static_cast<double>(u);
      case Kind::I64: return static_cast<double>(i);
      case Kind::F64: break;
    }
    return f;
  }
  friend bool operator==(const Number& a, const Number& b);
};

class Value;

// The members of an object, sorted by key (byte order), keys unique.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces; returns the stored value.
  Value& insert_or_assign(std::string key, Value v);
  // The value under `key`, inserted as null when missing.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);

  friend bool operator==(const Object&, const Object&);

 private:
  friend class Cursor;
  std::vector<Member> members_;
};

using Array = std::vector<Value>;

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : data_(v) {}
  Value(Number n) : data_(n) {}
  Value(int v) : data_(Number::from_i64(v)) {}
  Value(long v) : data_(Number::from_i64(v)) {}
  Value(long long v) : data_(Number::from_i64(v)) {}
  Value(unsigned v) : data_(Number::from_u64(v)) {}
  Value(unsigned long v) : data_(Number::from_u64(v)) {}
  Value(unsigned long long v) : data_(Number::from_u64(v)) {}
  Value(double v) : data_(Number::from_f64(v)) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(std::string_view v) : data_(std::string(v)) {}
  Value(const char* v) : data_(std::string(v)) {}
  Value(Array v) : data_(std::move(v)) {}
  Value(Object v) : data_(std::move(v)) {}

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; calling one for another type is a programming error.
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  double as_f64() const { return as_number().as_f64(); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Member lookup on an object; nullptr when this is no object or has no such key.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> data_;
};

// Parses one JSON text (white space around the value allowed). Errors carry
// " at line L column C". Nesting deeper than the reader's limit fails with
// "recursion limit exceeded".
std::expected<Value, Error> parse(std::string_view text);

// Appends the compact form: members in key order, floats by the float rule.
void write_value(std::string& out, const Value& v);
std::string to_string(const Value& v);

}  // namespace qw::base::json
