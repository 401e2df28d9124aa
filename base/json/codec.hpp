// Typed JSON reading and writing: the reader and writer templates that the
// declarations of base/json/declare.hpp drive (how a type declares its wire
// form is told there), the building blocks of hand-written readers and
// writers, and the definitions of the entry points.
//
// Included only where a codec is instantiated: a type's own .cpp file, a
// hand-written reader or writer, or a caller whose type's codec is not
// instantiated elsewhere. Everything else includes declare.hpp.
//
// Any type without a declaration plugs in with two ADL functions beside it:
//   void write_json(std::string& out, const T& v);
//   bool read_json(json::Cursor& cur, T& out);   // false with the cursor failed
// built from the building blocks below (tagged unions: read_variant_head, find_member,
// read_record_members ...), so every reader produces the same message forms.
// A failed read never hands out a partly read value.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/cursor.hpp"
#include "base/json/declare.hpp"
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace qw::base::json {

// `{"<tag>":"<name of variant i>"`: the opening of a tagged union's object.
template <class D>
void write_union_tag(std::string& out, const D& d, std::size_t i) {
  out.push_back('{');
  write_key(out, d.tag);
  write_string(out, d.names[i]);
}

// The type name that integer messages use ("u8", "i32" ...).
template <std::integral I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// --------------------------------------------- building blocks for readers

// "struct <Name>" or "struct variant <Name>".
std::string struct_expecting(std::string_view name, bool is_variant);
// "struct <Name> with <n> elements" / "... with 1 element".
std::string struct_length_expecting(std::string_view name, bool is_variant, std::size_t n);

// Reads a variant name (the tag value of a tagged enum): a JSON string that
// must be one of `names`. Another kind fails with "invalid type: <found>,
// expected variant identifier", an unknown name with the unknown-variant
// message.
bool read_variant_tag(Cursor& cur, std::span<const std::string_view> names, std::size_t& index);

// The head of an externally tagged value: either a bare string naming a
// variant (form Bare; a unit variant) or an object whose single member's key
// names it (form Keyed; the cursor then stands after the ':' before the body,
// and the caller reads the body and calls read_variant_tail). Anything else
// fails ("expected value" in Mode::Text).
enum class VariantForm : std::uint8_t { Bare, Keyed };
bool read_variant_head(Cursor& cur, std::span<const std::string_view> names, std::size_t& index,
                       VariantForm& form);
// The '}' that closes a Keyed variant; a second member fails with "expected value".
bool read_variant_tail(Cursor& cur);

// Looks ahead through the members of the object just entered (after
// enter_object) for the member `key`. Found: the cursor is back where it
// was and `value_at` marks the member's value. Not found: the object has
// been consumed (so a missing-field failure carries the right position). In
// Mode::Text a second `key` fails with "duplicate field `<key>`".
bool find_member(Cursor& cur, std::string_view key, Cursor::Mark& value_at, bool& found);

// The head of an internally tagged value: an object with the tag member
// `tag` among its keys, or an array whose first element is the tag. On
// success `index` names the variant and the cursor stands where the fields
// begin: read them with read_record_members(cur, v, tag) when `object_form`,
// else with read_record_elements(cur, v, first). `expecting` completes the
// messages for an empty array or another kind of value.
bool read_internal_tag_head(Cursor& cur, std::string_view tag, std::span<const std::string_view> names,
                            std::string_view expecting, std::size_t& index, bool& object_form, bool& first);

// Skips the members of the object just entered (after enter_object, or a
// reset to that place) through its closing '}', checking they are well formed.
bool skip_members(Cursor& cur);

namespace detail {


template <std::size_t I, class D>
constexpr bool field_has_key(const D& d, std::string_view key) {
  if constexpr (typed_field<decltype(json::get<I>(d.fields))>) return json::get<I>(d.fields).name == key;
  else return false;
}

template <class D, std::size_t... I>
constexpr int find_field(const D& d, std::string_view key, std::index_sequence<I...>) {
  (void)key;  // unused by a record without fields
  int idx = -1;
  (void)((field_has_key<I>(d, key) ? (idx = static_cast<int>(I), true) : false) || ...);
  return idx;
}

template <std::size_t I, class D, class T>
bool read_field_at(Cursor& cur, const D& d, T& out) {
  if constexpr (typed_field<decltype(json::get<I>(d.fields))>) return read(cur, out.*(json::get<I>(d.fields).member));
  else return false;
}

template <class D, class T, std::size_t... I>
bool read_field(Cursor& cur, const D& d, T& out, int idx, std::index_sequence<I...>) {
  bool ok = false;
  (void)((idx == static_cast<int>(I) ? (ok = read_field_at<I>(cur, d, out), true) : false) || ...);
  return ok;
}

template <std::size_t I, class D>
constexpr bool field_required(const D& d) {
  if constexpr (typed_field<decltype(json::get<I>(d.fields))>) return json::get<I>(d.fields).presence == Presence::Required;
  else return false;
}

template <class D, std::size_t... I>
bool check_required(Cursor& cur, const D& d, std::uint64_t seen, std::index_sequence<I...>) {
  bool ok = true;
  (void)(((field_required<I>(d) && !(seen & (std::uint64_t{1} << I)))
              ? (ok = cur.missing_field(json::get<I>(d.fields).name), true)
              : false) ||
         ...);
  return ok;
}

// The element position of field I: the typed fields in front of it.
template <std::size_t I, class D>
constexpr std::size_t typed_before(const D& d) {
  std::size_t n = 0;
  [&]<std::size_t... J>(std::index_sequence<J...>) {
    ((n += typed_field<decltype(json::get<J>(d.fields))> ? 1 : 0), ...);
  }(std::make_index_sequence<I>{});
  return n;
}

// One positional field: false stops the fold (failure or end of input).
template <std::size_t I, class D, class T>
bool read_element(Cursor& cur, const D& d, T& out, bool& first, bool& ended, bool& ok) {
  const auto& f = json::get<I>(d.fields);
  if constexpr (!typed_field<decltype(f)>) {
    return true;  // takes no element
  } else {
    if (!ended) {
      const Next n = cur.next_element(first);
      if (n == Next::Fail) return ok = false;
      if (n == Next::Item) return ok = read(cur, out.*(f.member));
      ended = true;
    }
    if (f.presence == Presence::Defaulted) return true;
    return ok = cur.invalid_length(typed_before<I>(d), struct_length_expecting(d.name, d.is_variant, d.counted));
  }
}

template <class D, class T, std::size_t... I>
bool read_elements(Cursor& cur, const D& d, T& out, bool& first, std::index_sequence<I...>) {
  bool ended = false;
  bool ok = true;
  (void)(read_element<I>(cur, d, out, first, ended, ok) && ...);
  if (!ok) return false;
  return ended ? true : cur.end_array(D::typed_size);
}

}  // namespace detail

// Reads the members of a record's object form; the cursor stands just after
// the '{' (enter_object). Reads through the closing '}', then names the first
// missing required field. `skip_key` (a tag member) is skipped like an
// unknown key.
template <HasRecord T>
bool read_record_members(Cursor& cur, T& out, std::string_view skip_key = {}) {
  constexpr auto& d = record_of<T>;
  using Seq = std::make_index_sequence<std::remove_cvref_t<decltype(d)>::size>;
  std::uint64_t seen = 0;
  bool first = true;
  std::string_view key;
  for (;;) {
    const Next n = cur.next_key(first, key);
    if (n == Next::End) break;
    if (n == Next::Fail) return false;
    const int idx = detail::find_field(d, key, Seq{});
    if (idx < 0 || (!skip_key.empty() && key == skip_key)) {
      if (!cur.colon() || !cur.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << idx;
    if (seen & bit) return cur.duplicate_field(key);
    seen |= bit;
    if (!cur.colon() || !detail::read_field(cur, d, out, idx, Seq{})) return false;
  }
  return detail::check_required(cur, d, seen, Seq{});
}

// Reads the fields of a record's array form by position; the cursor stands
// inside the array (after enter_array, and after any elements the caller took
// itself, such as a tag; pass that `first` state on). Reads through the
// closing ']'.
template <HasRecord T>
bool read_record_elements(Cursor& cur, T& out, bool& first) {
  constexpr auto& d = record_of<T>;
  using Seq = std::make_index_sequence<std::remove_cvref_t<decltype(d)>::size>;
  return detail::read_elements(cur, d, out, first, Seq{});
}

// The fields of variant V of an internally tagged value whose head
// read_internal_tag_head has read, stored into `out` (a variant that can
// hold a V); `out` is left alone on failure.
template <HasRecord V, class Variant>
bool read_internal_tag_fields(Cursor& cur, std::string_view tag, bool object_form, bool& first, Variant& out) {
  V v{};
  const bool ok = object_form ? read_record_members(cur, v, tag) : read_record_elements(cur, v, first);
  if (!ok) return false;
  out = std::move(v);
  return true;
}

template <HasRecord T>
bool read_record(Cursor& cur, T& out) {
  constexpr auto& d = record_of<T>;
  const int c = cur.peek_byte();
  if (c == '{') return cur.enter_object() && read_record_members(cur, out);
  if (c == '[') {
    bool first = true;
    return cur.enter_array() && read_record_elements(cur, out, first);
  }
  return cur.invalid_type(struct_expecting(d.name, d.is_variant));
}


// Writes a record's members without the braces: `"a":1,"b":2`.
template <HasRecord T>
void write_record_members(std::string& out, const T& v) {
  bool first = true;
  for_each_field<T>([&](const auto& f) {
    if (first) first = false;
    else out.push_back(',');
    write_key(out, f.name);
    write(out, v.*(f.member));
  });
}

template <HasRecord T>
void write_record(std::string& out, const T& v) {
  out.push_back('{');
  write_record_members(out, v);
  out.push_back('}');
}

// Plain enums: a string holding a wire name, or (read only) an object whose
// single member has the wire name as key and null as value.
template <HasEnum E>
bool read_enum(Cursor& cur, E& out) {
  constexpr auto& d = enum_of<E>;
  std::size_t index = 0;
  VariantForm form{};
  if (!read_variant_head(cur, std::span<const std::string_view>(d.names), index, form)) return false;
  if (form == VariantForm::Keyed && !(cur.read_null("unit") && read_variant_tail(cur))) return false;
  out = d.values[index];
  return true;
}

template <HasEnum E>
void write_enum(std::string& out, E v) {
  write_string(out, enum_of<E>.name_of(v));
}

// ---------------------------------------------------------------- dispatch

template <class T>
void write(std::string& out, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    write_bool(out, v);
  } else if constexpr (std::integral<T>) {
    write_int(out, v);
  } else if constexpr (std::floating_point<T>) {
    write_f64(out, static_cast<double>(v));
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    write_string(out, v);
  } else if constexpr (std::same_as<T, Value>) {
    write_value(out, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    write_string(out, std::string_view(v));
  } else if constexpr (is_optional<T>::value) {
    if (v) write(out, *v);
    else write_null(out);
  } else if constexpr (is_unique_ptr<T>::value) {
    if (v) write(out, *v);
    else write_null(out);
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      write(out, e);
    }
    out.push_back(']');
  } else if constexpr (is_string_map<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      write_key(out, k);
      write(out, e);
    }
    out.push_back('}');
  } else if constexpr (is_tuple_like<T>::value) {
    out.push_back('[');
    bool first = true;
    std::apply([&](const auto&... e) { ((first ? (void)(first = false) : out.push_back(','), write(out, e)), ...); },
               v);
    out.push_back(']');
  } else if constexpr (HasRecord<T>) {
    write_record(out, v);
  } else if constexpr (HasEnum<T>) {
    write_enum(out, v);
  } else {
    static_assert(HasWriteHook<T>, "no JSON writer for this type: declare json_record/json_enum or write_json");
    write_json(out, v);
  }
}

template <class T>
bool read(Cursor& cur, T& out) {
  if constexpr (std::same_as<T, bool>) {
    return cur.read_bool(out);
  } else if constexpr (std::integral<T>) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!cur.read_i64_in(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), integer_name<T>()))
        return false;
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!cur.read_u64_in(v, std::numeric_limits<T>::max(), integer_name<T>())) return false;
      out = static_cast<T>(v);
    }
    return true;
  } else if constexpr (std::same_as<T, double>) {
    return cur.read_f64(out);
  } else if constexpr (std::same_as<T, float>) {
    double v = 0;
    if (!cur.read_f64(v, "f32")) return false;
    out = static_cast<float>(v);
    return true;
  } else if constexpr (std::same_as<T, std::string>) {
    return cur.read_string(out);
  } else if constexpr (std::same_as<T, Value>) {
    return cur.read_value(out);
  } else if constexpr (is_optional<T>::value) {
    bool is_null = false;
    if (!cur.take_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    auto& v = out.emplace();
    return read(cur, v);
  } else if constexpr (is_unique_ptr<T>::value) {
    auto p = std::make_unique<typename T::element_type>();
    if (!read(cur, *p)) return false;
    out = std::move(p);
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (cur.peek_byte() != '[') return cur.invalid_type("a sequence");
    if (!cur.enter_array()) return false;
    bool first = true;
    for (;;) {
      const Next n = cur.next_element(first);
      if (n == Next::End) return true;
      if (n == Next::Fail) return false;
      if (!read(cur, out.emplace_back())) return false;
    }
  } else if constexpr (is_string_map<T>::value) {
    if (cur.peek_byte() != '{') return cur.invalid_type("a map");
    if (!cur.enter_object()) return false;
    bool first = true;
    std::string_view key;
    for (;;) {
      const Next n = cur.next_key(first, key);
      if (n == Next::End) return true;
      if (n == Next::Fail) return false;
      std::string k(key);
      typename T::mapped_type v{};
      if (!cur.colon() || !read(cur, v)) return false;
      out.insert_or_assign(std::move(k), std::move(v));
    }
  } else if constexpr (is_tuple_like<T>::value) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    static constexpr std::string_view expecting =
        n == 2 ? "a tuple of size 2" : (n == 3 ? "a tuple of size 3" : "a tuple");
    if (cur.peek_byte() != '[') return cur.invalid_type(expecting);
    if (!cur.enter_array()) return false;
    bool first = true;
    bool ok = true;
    std::size_t i = 0;
    std::apply(
        [&](auto&... e) {
          (void)(([&] {
                   const Next step = cur.next_element(first);
                   if (step == Next::Item) {
                     ok = read(cur, e);
                     ++i;
                     return !ok;
                   }
                   ok = step == Next::End ? cur.invalid_length(i, expecting) : false;
                   return true;
                 }()) ||
                 ...);
        },
        out);
    return ok && cur.end_array(n);
  } else if constexpr (HasRecord<T>) {
    return read_record(cur, out);
  } else if constexpr (HasEnum<T>) {
    return read_enum(cur, out);
  } else {
    static_assert(HasReadHook<T>, "no JSON reader for this type: declare json_record/json_enum or read_json");
    return read_json(cur, out);
  }
}

// ------------------------------------------------------------- entry points

// The failure of a typed read of stored text (`cur` has failed): nesting
// beyond the limit anywhere in the text takes precedence over what the typed
// reader found, so too deep a text always fails for its depth. (A read that
// succeeds has checked every level itself, so this costs nothing then.)
Error stored_text_error(std::string_view text, Cursor& cur);

// Reads stored text straight into a T: strict (duplicate fields fail, only
// white space after the value), messages end in " at line L column C".
template <class T>
[[nodiscard]] std::expected<T, Error> from_text(std::string_view text) {
  Cursor cur(text, Mode::Text);
  T v{};
  if (read(cur, v) && cur.finish()) return v;
  return std::unexpected(stored_text_error(text, cur));
}

// Reads a generic value (a command argument) into a T; messages carry no
// position.
template <class T>
[[nodiscard]] std::expected<T, Error> from_value(const Value& value) {
  std::string text;
  write_value(text, value);
  Cursor cur(text, Mode::Value);
  T v{};
  if (read(cur, v) && cur.finish()) return v;
  return std::unexpected(cur.take_error());
}

// The generic value of a typed value (its JSON, parsed back).
template <class T>
Value to_value(const T& v) {
  return parse(to_string(v)).value();
}

}  // namespace qw::base::json
