// Externally tagged unions whose variants all carry fields: a std::variant of
// records, each declared with json::variant_record("<Enum>::<Variant>", ...).
// The declarations drive both directions; the wire name of a variant is the
// part of its record name after the last "::".
//
// Written as an object with one member, the variant's name, whose value is the
// body in object form (write_record_omitting_absent). Read from that object
// with the body in object or array form:
// - a bare string naming a variant: "invalid type: unit variant, expected
//   struct variant" (an unknown name: the unknown-variant message);
// - `{}`, a second member, or anything after the body but `}`: "expected value";
// - a key that is not a string: "invalid type: ..., expected variant identifier";
// - a body that is neither object nor array: "invalid type: ..., expected
//   struct variant <Enum>::<Variant>".
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json/codec.hpp"
#include "base/json/two_level.hpp"

namespace qw::base::json {

namespace detail {

constexpr std::string_view variant_wire_name(std::string_view record_name) {
  const std::size_t at = record_name.rfind("::");
  return at == std::string_view::npos ? record_name : record_name.substr(at + 2);
}

template <class... Ts>
inline constexpr std::array<std::string_view, sizeof...(Ts)> variant_names{
    variant_wire_name(record_of<Ts>.name)...};

template <class V, class T>
bool read_variant_body(Cursor& cur, V& out) {
  T body{};
  if (!read_record(cur, body)) return false;
  out.template emplace<T>(std::move(body));
  return true;
}

}  // namespace detail


template <HasRecord... Ts>
void write_struct_variant(std::string& out, const std::variant<Ts...>& v) {
  out.push_back('{');
  std::visit(
      [&](const auto& body) {
        using T = std::remove_cvref_t<decltype(body)>;
        write_key(out, detail::variant_wire_name(record_of<T>.name));
        write_record_omitting_absent(out, body);
      },
      v);
  out.push_back('}');
}

template <HasRecord... Ts>
bool read_struct_variant(Cursor& cur, std::variant<Ts...>& out) {
  using V = std::variant<Ts...>;
  static constexpr std::array<bool (*)(Cursor&, V&), sizeof...(Ts)> bodies{&detail::read_variant_body<V, Ts>...};
  const std::span<const std::string_view> names(detail::variant_names<Ts...>);
  std::size_t index = 0;
  VariantForm form{};
  if (!read_variant_head(cur, names, index, form)) return false;
  if (form == VariantForm::Bare) return cur.invalid_type_found("unit variant", "struct variant");
  return bodies[index](cur, out) && read_variant_tail(cur);
}

}  // namespace qw::base::json
