#include "base/json/value.hpp"

#include <algorithm>

#include "base/json/cursor.hpp"
#include "base/json/write.hpp"

namespace qw::base::json {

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

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

std::expected<Value, Error> parse(std::string_view text) {
  Cursor cur(text, Mode::Text);
  Value v;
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
