// How a type travels as JSON, declared once beside the type, and the entry
// points that read and write it. This is what a header declaring a record,
// an enum or a union includes; the reader and writer templates that the
// declarations drive are in base/json/codec.hpp, included only where a codec
// is instantiated.
//
// A record declares its fields once, next to the type (found by ADL):
//
//   struct XlsxExportRequest { std::vector<std::string> worksheet_ids; std::string path; };
//   constexpr auto json_record(json::tag_t<XlsxExportRequest>) {
//     return json::record("XlsxExportRequest",
//         json::field("worksheetIds", &XlsxExportRequest::worksheet_ids, "Sheets to export, in order."),
//         json::field("path", &XlsxExportRequest::path, "Destination file."));
//   }
//
// and gets its writer (an object with every field, in declaration order,
// absent optionals as null) and its reader (object form with keys in any
// order and unknown keys skipped, or array form by position; exact messages)
// from it. A std::optional member is optional: a missing key reads as absent,
// but its array element is still needed. json::defaulted marks a field whose
// key may be missing and whose element may be left off the end of the array
// form; it keeps the member's default.
//
// Enums of plain variants declare their wire names the same way:
//
//   constexpr auto json_enum(json::tag_t<WrapMode>) {
//     return json::enumeration<WrapMode>({{WrapMode::NoWrap, "nowrap"}, {WrapMode::Wrap, "wrap"}});
//   }
//
// The declarations also carry what the typed bindings need: a type's doc and
// site (json::record({"Name", "doc"}, ...)), value docs of enums, the
// optional-key flag (json::optional_key: the key may be missing in the
// bindings; the writer still writes it), fields listed without a type
// (json::untyped: reader, writer and bindings skip them) and union
// declarations (json::tagged_union, below), from which hand-written readers
// and writers of tagged unions take their keys and names.
//
// Entry points: from_text<T> (stored text: strict, positions in messages),
// from_value<T> (a generic value such as a command argument), write<T>,
// to_string<T> and to_value<T>. A type whose writer is built once, in its
// own .cpp file, says so beside its declaration (in namespace qw::base::json)
//   extern template void write(std::string&, const SolveRequest&);
// and that file, which includes codec.hpp, holds the matching
//   template void write(std::string&, const SolveRequest&);
// so a caller of write<T> or to_string<T> needs only this header.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/error.hpp"

namespace qw::base::json {

class Cursor;
class Value;

template <class T>
struct tag_t {
  using type = T;
};
template <class T>
inline constexpr tag_t<T> tag{};

// Where a declaration stands. Kept as plain values: a std::source_location
// inside a constant of a header would tie its data to one object file.
struct DeclSite {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static constexpr DeclSite of(const std::source_location& s) {
    return {s.file_name(), static_cast<std::uint32_t>(s.line()), static_cast<std::uint32_t>(s.column())};
  }
};

// The declared name of a type with its doc and the place of the declaration
// (which keeps two declarations of one name apart in the bindings).
struct TypeName {
  std::string_view name;
  std::string_view doc;
  DeclSite site;

  constexpr TypeName(const char* n, std::source_location s = std::source_location::current())
      : name(n), site(DeclSite::of(s)) {}
  constexpr TypeName(std::string_view n, std::string_view d,
                     std::source_location s = std::source_location::current())
      : name(n), doc(d), site(DeclSite::of(s)) {}
};

// ------------------------------------------------------------------ records

enum class Presence : std::uint8_t {
  Required,   // missing key: "missing field `k`"
  Optional,   // std::optional member: missing key or null reads as absent
  Defaulted,  // missing key or missing trailing array element keeps the default
};

struct defaulted_t {};
inline constexpr defaulted_t defaulted{};
// The key may be missing on the wire as far as the bindings say; the writer
// still writes it.
struct optional_key_t {};
inline constexpr optional_key_t optional_key{};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class C, class M>
struct Field {
  using record_type = C;
  using member_type = M;
  std::string_view name;
  M C::*member;
  Presence presence;
  std::string_view doc;
  bool optional_key = false;
  static constexpr bool typed = true;
};

// A member listed in the declaration without a type: it never travels, so
// the reader skips its key like an unknown one (and takes no array element
// for it), the writer leaves it out and the bindings omit it.
template <class C, class M>
struct UntypedField {
  using record_type = C;
  using member_type = M;
  std::string_view name;
  M C::*member;
  std::string_view doc;
  static constexpr bool typed = false;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, std::string_view doc = {}) {
  return {name, member, is_optional<M>::value ? Presence::Optional : Presence::Required, doc};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, defaulted_t, std::string_view doc = {}) {
  return {name, member, Presence::Defaulted, doc};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, optional_key_t, std::string_view doc = {}) {
  return {name, member, is_optional<M>::value ? Presence::Optional : Presence::Required, doc, true};
}
template <class C, class M>
constexpr UntypedField<C, M> untyped(std::string_view name, M C::*member, std::string_view doc = {}) {
  return {name, member, doc};
}

template <class... Fs>
inline constexpr std::size_t typed_count = (std::size_t{0} + ... + (Fs::typed ? 1 : 0));

// The field declarations of a record, in order: a plain aggregate rather
// than a std::tuple, whose constructor overloads cost every unit that sees a
// declaration a template instantiation per field of every record. Read with
// json::get<I>(fields) and json::apply(f, fields).
namespace detail {
template <std::size_t I, class F>
struct FieldSlot {
  F value;
};
template <class Seq, class... Fs>
struct FieldTuple;
template <std::size_t... I, class... Fs>
struct FieldTuple<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {};
}  // namespace detail
template <class... Fs>
using FieldList = detail::FieldTuple<std::index_sequence_for<Fs...>, Fs...>;

// Field declaration I of a FieldList.
template <std::size_t I, class F>
constexpr const F& get(const detail::FieldSlot<I, F>& slot) {
  return slot.value;
}

// f(field 0, field 1, ...) over a FieldList.
template <class Fn, std::size_t... I, class... Fs>
constexpr decltype(auto) apply(Fn&& f, const detail::FieldTuple<std::index_sequence<I...>, Fs...>& fields) {
  return std::forward<Fn>(f)(static_cast<const detail::FieldSlot<I, Fs>&>(fields).value...);
}

template <class C, class... Fs>
struct RecordDesc {
  using type = C;
  std::string_view name;  // "XlsxExportRequest", "InverseOp::SetRowHeight"
  bool is_variant;        // messages say "struct variant <name>" instead of "struct <name>"
  FieldList<Fs...> fields;
  // The element count that the invalid-length message names: every typed
  // field, unless the record grew defaulted trailing members after its stored
  // form was fixed (counted_as).
  std::size_t counted = typed_count<Fs...>;
  std::string_view doc;
  DeclSite site;
  static constexpr std::size_t size = sizeof...(Fs);
  static constexpr std::size_t typed_size = typed_count<Fs...>;
};

// `d` with its invalid-length message naming `n` elements.
template <class D>
constexpr D counted_as(D d, std::size_t n) {
  d.counted = n;
  return d;
}

namespace detail {
template <class C, class... Fs>
struct record_class {
  using type = C;
};
template <class F, class... Fs>
struct record_class<void, F, Fs...> {
  using type = typename F::record_type;
};
}  // namespace detail

// record<C>(...) names the class when there are no fields to tell it.
template <class C = void, class... Fs>
constexpr auto record(TypeName name, Fs... fs) {
  static_assert(sizeof...(Fs) <= 64, "records hold at most 64 fields");
  using R = typename detail::record_class<C, Fs...>::type;
  static_assert((std::is_same_v<typename Fs::record_type, R> && ...), "fields of another class");
  return RecordDesc<R, Fs...>{name.name, false, {{fs}...}, typed_count<Fs...>, name.doc, name.site};
}
// The record of one variant of a tagged enum.
template <class C = void, class... Fs>
constexpr auto variant_record(TypeName name, Fs... fs) {
  static_assert(sizeof...(Fs) <= 64, "records hold at most 64 fields");
  using R = typename detail::record_class<C, Fs...>::type;
  static_assert((std::is_same_v<typename Fs::record_type, R> && ...), "fields of another class");
  return RecordDesc<R, Fs...>{name.name, true, {{fs}...}, typed_count<Fs...>, name.doc, name.site};
}

// -------------------------------------------------------------------- enums

template <class E>
struct EnumItem {
  E value;
  std::string_view name;  // wire name
  std::string_view doc = {};
};

template <class E, std::size_t N>
struct EnumDesc {
  using type = E;
  std::array<E, N> values;
  std::array<std::string_view, N> names;  // wire names, in variant order
  std::array<std::string_view, N> docs;
  std::string_view type_name;  // empty for an enum the bindings never show
  std::string_view doc;
  DeclSite site;
  static constexpr std::size_t size = N;

  constexpr std::string_view name_of(E e) const {
    for (std::size_t i = 0; i < N; ++i)
      if (values[i] == e) return names[i];
    return {};
  }
};

template <class E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(TypeName name, const EnumItem<E> (&items)[N]) {
  EnumDesc<E, N> d{};
  for (std::size_t i = 0; i < N; ++i) {
    d.values[i] = items[i].value;
    d.names[i] = items[i].name;
    d.docs[i] = items[i].doc;
  }
  d.type_name = name.name;
  d.doc = name.doc;
  d.site = name.site;
  return d;
}
template <class E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(const EnumItem<E> (&items)[N]) {
  return enumeration<E, N>(TypeName(""), items);
}

// ------------------------------------------------------------------- unions

// A tagged union whose reader and writer are written by hand declares its
// wire form here once: the tag key, the content key if the payloads sit
// under one, and the variants in wire order, each with its doc and payload:
//   unit_variant     nothing beside the tag
//   content_variant  a P under the union's content key
//   fields_variant   the fields of record R beside the tag
//   member_variant   one P under a key of the variant's own
struct NoPayload {};
template <class P>
struct ContentPayload {
  using type = P;
};
template <class R>
struct FieldsPayload {
  using type = R;
};
template <class P>
struct MemberPayload {
  using type = P;
  std::string_view key;
  std::string_view doc;
};

template <class Payload>
struct UnionVariant {
  std::string_view name;
  std::string_view doc;
  Payload payload;
};

constexpr UnionVariant<NoPayload> unit_variant(std::string_view name, std::string_view doc = {}) {
  return {name, doc, {}};
}
template <class P>
constexpr UnionVariant<ContentPayload<P>> content_variant(std::string_view name, std::string_view doc = {}) {
  return {name, doc, {}};
}
template <class R>
constexpr UnionVariant<FieldsPayload<R>> fields_variant(std::string_view name, std::string_view doc = {}) {
  return {name, doc, {}};
}
template <class P>
constexpr UnionVariant<MemberPayload<P>> member_variant(std::string_view name, std::string_view key,
                                                        std::string_view doc = {}, std::string_view key_doc = {}) {
  return {name, doc, {key, key_doc}};
}

template <class U, class... Vs>
struct UnionDesc {
  using type = U;
  std::string_view name;
  std::string_view doc;
  DeclSite site;
  std::string_view tag;      // "kind", "status"
  std::string_view content;  // empty when payloads sit beside the tag
  std::tuple<Vs...> variants;
  std::array<std::string_view, sizeof...(Vs)> names;  // variant names, wire order
  static constexpr std::size_t size = sizeof...(Vs);

  // The key of the member variant I.
  template <std::size_t I>
  constexpr std::string_view key() const {
    return std::get<I>(variants).payload.key;
  }
};


template <class U, class... Vs>
constexpr UnionDesc<U, Vs...> tagged_union(TypeName name, std::string_view tag, std::string_view content,
                                           Vs... vs) {
  return {name.name, name.doc, name.site, tag, content, {vs...}, {vs.name...}};
}

// ------------------------------------------------------------- type traits

template <class T>
concept HasRecord = requires { json_record(tag<T>); };
template <class T>
concept HasEnum = requires { json_enum(tag<T>); };
template <class T>
concept HasUnion = requires { json_union(tag<T>); };
template <class T>
concept HasWriteHook = requires(std::string& out, const T& v) { write_json(out, v); };
template <class T>
concept HasReadHook = requires(Cursor& cur, T& v) {
  { read_json(cur, v) } -> std::same_as<bool>;
};

template <HasRecord T>
inline constexpr auto record_of = json_record(tag<T>);
template <HasEnum T>
inline constexpr auto enum_of = json_enum(tag<T>);
template <HasUnion T>
inline constexpr auto union_of = json_union(tag<T>);

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <class T>
struct is_unique_ptr : std::false_type {};
template <class T>
struct is_unique_ptr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};

namespace detail {
template <class F>
inline constexpr bool typed_field = std::remove_cvref_t<F>::typed;
}  // namespace detail

// Calls `f` with each typed field declaration of a record, in order (name,
// presence, doc).
template <HasRecord T, class F>
constexpr void for_each_field(F&& f) {
  json::apply(
      [&](const auto&... fs) {
        (
            [&](const auto& one) {
              if constexpr (detail::typed_field<decltype(one)>) f(one);
            }(fs),
            ...);
      },
      record_of<T>.fields);
}

// Every field declaration, untyped ones included (for the bindings).
template <HasRecord T, class F>
constexpr void for_each_declared_field(F&& f) {
  json::apply([&](const auto&... fs) { (f(fs), ...); }, record_of<T>.fields);
}

// ------------------------------------------------------------- entry points
// (defined in base/json/codec.hpp, but for to_string)

template <class T>
void write(std::string& out, const T& v);
template <class T>
bool read(Cursor& cur, T& out);

// Reads stored text straight into a T: strict (duplicate fields fail, only
// white space after the value), messages end in " at line L column C".
template <class T>
[[nodiscard]] std::expected<T, Error> from_text(std::string_view text);

// Reads a generic value (a command argument) into a T; messages carry no
// position.
template <class T>
[[nodiscard]] std::expected<T, Error> from_value(const Value& value);

// The JSON text of a typed value. Defined here: it needs no more than the
// writer of T, wherever that is built.
template <class T>
std::string to_string(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

// The generic value of a typed value (its JSON, parsed back).
template <class T>
Value to_value(const T& v);

// The readers and writers of the plain members most records hold, built once
// in codec.cpp rather than again in every unit that reads or writes a record.
// (The list matches the definitions there.)
extern template void write(std::string&, const bool&);
extern template bool read(Cursor&, bool&);
extern template void write(std::string&, const std::int32_t&);
extern template bool read(Cursor&, std::int32_t&);
extern template void write(std::string&, const std::uint32_t&);
extern template bool read(Cursor&, std::uint32_t&);
extern template void write(std::string&, const std::int64_t&);
extern template bool read(Cursor&, std::int64_t&);
extern template void write(std::string&, const std::uint64_t&);
extern template bool read(Cursor&, std::uint64_t&);
extern template void write(std::string&, const double&);
extern template bool read(Cursor&, double&);
extern template void write(std::string&, const std::string&);
extern template bool read(Cursor&, std::string&);
extern template void write(std::string&, const std::optional<bool>&);
extern template bool read(Cursor&, std::optional<bool>&);
extern template void write(std::string&, const std::optional<std::int32_t>&);
extern template bool read(Cursor&, std::optional<std::int32_t>&);
extern template void write(std::string&, const std::optional<std::uint32_t>&);
extern template bool read(Cursor&, std::optional<std::uint32_t>&);
extern template void write(std::string&, const std::optional<std::int64_t>&);
extern template bool read(Cursor&, std::optional<std::int64_t>&);
extern template void write(std::string&, const std::optional<double>&);
extern template bool read(Cursor&, std::optional<double>&);
extern template void write(std::string&, const std::optional<std::string>&);
extern template bool read(Cursor&, std::optional<std::string>&);
extern template void write(std::string&, const std::vector<std::string>&);
extern template bool read(Cursor&, std::vector<std::string>&);
extern template void write(std::string&, const std::vector<std::uint8_t>&);
extern template bool read(Cursor&, std::vector<std::uint8_t>&);
extern template void write(std::string&, const std::vector<std::uint32_t>&);
extern template bool read(Cursor&, std::vector<std::uint32_t>&);
// Generic values, and the whole reads of plain values that commands and
// stored lists take most (built in codec.cpp as well).
extern template void write(std::string&, const Value&);
extern template bool read(Cursor&, Value&);
extern template std::expected<std::vector<std::string>, Error> from_text<std::vector<std::string>>(std::string_view);
extern template std::expected<std::string, Error> from_value<std::string>(const Value&);
extern template std::expected<bool, Error> from_value<bool>(const Value&);
extern template std::expected<std::int32_t, Error> from_value<std::int32_t>(const Value&);
extern template std::expected<std::uint32_t, Error> from_value<std::uint32_t>(const Value&);
extern template std::expected<std::int64_t, Error> from_value<std::int64_t>(const Value&);
extern template std::expected<std::uint64_t, Error> from_value<std::uint64_t>(const Value&);
extern template std::expected<double, Error> from_value<double>(const Value&);
extern template std::expected<std::vector<std::string>, Error> from_value<std::vector<std::string>>(const Value&);
extern template std::expected<std::vector<std::uint8_t>, Error> from_value<std::vector<std::uint8_t>>(const Value&);

}  // namespace qw::base::json
