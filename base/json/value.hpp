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
#include <new>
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

  // Defined below, once Value is complete: the vector's members need its size.
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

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

  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}
  Value(bool v) noexcept : type_(Type::Bool) { u_.b = v; }
  Value(Number n) noexcept : type_(Type::Number) { u_.n = n; }
  Value(int v) noexcept : Value(Number::from_i64(v)) {}
  Value(long v) noexcept : Value(Number::from_i64(v)) {}
  Value(long long v) noexcept : Value(Number::from_i64(v)) {}
  Value(unsigned v) noexcept : Value(Number::from_u64(v)) {}
  Value(unsigned long v) noexcept : Value(Number::from_u64(v)) {}
  Value(unsigned long long v) noexcept : Value(Number::from_u64(v)) {}
  Value(double v) noexcept : Value(Number::from_f64(v)) {}
  Value(std::string v) noexcept : type_(Type::String) { new (&u_.s) std::string(std::move(v)); }
  Value(std::string_view v) : type_(Type::String) { new (&u_.s) std::string(v); }
  Value(const char* v) : Value(std::string(v)) {}
  Value(Array v) noexcept : type_(Type::Array) { new (&u_.a) Array(std::move(v)); }
  Value(Object v) noexcept : type_(Type::Object) { new (&u_.o) Object(std::move(v)); }

  Value(const Value& other);
  Value(Value&& other) noexcept { move_from(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      destroy();
      move_from(other);
    }
    return *this;
  }
  ~Value() { destroy(); }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  // Accessors; calling one for another type is a programming error (throws
  // std::logic_error).
  bool as_bool() const { return check(Type::Bool).u_.b; }
  const Number& as_number() const { return check(Type::Number).u_.n; }
  double as_f64() const { return as_number().as_f64(); }
  const std::string& as_string() const { return check(Type::String).u_.s; }
  std::string& as_string() { return check(Type::String), u_.s; }
  const Array& as_array() const { return check(Type::Array).u_.a; }
  Array& as_array() { return check(Type::Array), u_.a; }
  const Object& as_object() const { return check(Type::Object).u_.o; }
  Object& as_object() { return check(Type::Object), u_.o; }

  // Member lookup on an object; nullptr when this is no object or has no such key.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  union Storage {
    Storage() noexcept {}
    ~Storage() {}
    bool b;
    Number n;
    std::string s;
    Array a;
    Object o;
  };

  const Value& check(Type t) const {
    if (type_ != t) bad_access();
    return *this;
  }
  [[noreturn]] static void bad_access();
  void destroy() noexcept {
    if (type_ >= Type::String) destroy_owned();
    type_ = Type::Null;
  }
  // Out of line: inlined, the recursion through arrays and objects put
  // kilobytes of teardown code wherever a Value goes out of scope.
  void destroy_owned() noexcept;
  // Leaves `other` null. A moved-from string or vector owns nothing, so
  // its storage is simply reused later without running its destructor.
  void move_from(Value& other) noexcept {
    type_ = other.type_;
    switch (type_) {
      case Type::Null: return;
      case Type::Bool: u_.b = other.u_.b; break;
      case Type::Number: u_.n = other.u_.n; break;
      case Type::String: new (&u_.s) std::string(std::move(other.u_.s)); break;
      case Type::Array: new (&u_.a) Array(std::move(other.u_.a)); break;
      case Type::Object: new (&u_.o) Object(std::move(other.u_.o)); break;
    }
    other.type_ = Type::Null;
  }

  Type type_ = Type::Null;
  Storage u_;
};

// Parses one JSON text (white space around the value allowed). Errors carry
// " at line L column C". Nesting deeper than the reader's limit fails with
// "recursion limit exceeded".
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

// Appends the compact form: members in key order, floats by the float rule.
void write_value(std::string& out, const Value& v);
std::string to_string(const Value& v);

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }

}  // namespace qw::base::json
