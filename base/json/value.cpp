/*
 * Implements the generic JSON value: lookup and editing of objects held as sorted member vectors,
 * copying and destruction of the tagged union, comparison, parsing and compact writing. Every key
 * operation on an object starts with a binary search, so all of them depend on the members staying
 * sorted and unique. In a Value, the type tag decides which union member is alive, and copying,
 * destroying, comparing and writing each switch on it. Arrays and objects hold further Values, so
 * these operations recurse through the tree.
 */
#include "base/json/value.hpp"

#include <algorithm>
#include <stdexcept>

#include "base/json/cursor.hpp"
#include "base/json/write.hpp"

namespace qw::base::json {

// Kinds must match before the payloads are compared, since only the union member named by the kind
// is set. An integer 1 and a floating 1.0 are therefore unequal, and a NaN is unequal even to
// itself.
bool operator==(const Number& a, const Number& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Number::Kind::U64: return a.u == b.u;
    case Number::Kind::I64: return a.i == b.i;
    case Number::Kind::F64: break;
  }
  return a.f == b.f;
}

namespace {

struct KeyLess {
  bool operator()(const Object::Member& m, std::string_view k) const { return std::string_view(m.first) < k; }
};

}  // namespace

Object::Object(std::initializer_list<Member> members) {
  // Goes through insert_or_assign so the list may come in any order; for a repeated key the last
  // value stays.
  for (const auto& m : members) insert_or_assign(m.first, m.second);
}

const Value* Object::find(std::string_view key) const {
  const auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  const auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value& Object::insert_or_assign(std::string key, Value v) {
  const auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->first == key) {
    it->second = std::move(v);
    return it->second;
  }
  // The search stopped at the first key not less than the new one, so inserting there keeps the
  // order: "b" into "a", "c" lands before "c". The insertion may move other members, which
  // invalidates references and pointers obtained earlier.
  return members_.emplace(it, std::move(key), std::move(v))->second;
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = find(key)) return *v;
  return insert_or_assign(std::string(key), Value());
}

bool Object::erase(std::string_view key) {
  const auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

void Value::bad_access() { throw std::logic_error("json::Value accessed as the wrong type"); }

// Ends the lifetime of the string, array or object but leaves the tag as it was; destroy() resets
// it to Null afterwards, which prevents a second destruction.
void Value::destroy_owned() noexcept {
  switch (type_) {
    case Type::String: u_.s.~basic_string(); break;
    case Type::Array: u_.a.~Array(); break;
    case Type::Object: u_.o.~Object(); break;
    default: break;
  }
}

Value::Value(const Value& other) : type_(other.type_) {
  switch (type_) {
    case Type::Null: break;
    case Type::Bool: u_.b = other.u_.b; break;
    case Type::Number: u_.n = other.u_.n; break;
    // The union storage is raw at this point, so the string is constructed in place; assigning
    // would use an object that does not exist yet.
    case Type::String: new (&u_.s) std::string(other.u_.s); break;
    case Type::Array: new (&u_.a) Array(other.u_.a); break;
    case Type::Object: new (&u_.o) Object(other.u_.o); break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first leaves this value unchanged if an allocation throws, and keeps `other`
    // readable when it is an element inside this very value.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::Null: return true;
    case Value::Type::Bool: return a.u_.b == b.u_.b;
    case Value::Type::Number: return a.u_.n == b.u_.n;
    case Value::Type::String: return a.u_.s == b.u_.s;
    case Value::Type::Array: return a.u_.a == b.u_.a;
    case Value::Type::Object: return a.u_.o == b.u_.o;
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

std::expected<Value, Error> parse(std::string_view text) {
  Cursor cur(text, Mode::Text);
  Value v;
  // finish() runs only after a value was read; failure of either step returns the cursor's error
  // and discards the value.
  if (cur.read_value(v) && cur.finish()) return v;
  return std::unexpected(cur.take_error());
}

void write_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: write_null(out); return;
    case Value::Type::Bool: write_bool(out, v.as_bool()); return;
    case Value::Type::Number: {
      const Number& n = v.as_number();
      switch (n.kind) {
        case Number::Kind::U64: write_u64(out, n.u); return;
        case Number::Kind::I64: write_i64(out, n.i); return;
        case Number::Kind::F64: write_f64(out, n.f); return;
      }
      return;
    }
    case Value::Type::String: write_string(out, v.as_string()); return;
    case Value::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_value(out, e);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_string(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace qw::base::json
