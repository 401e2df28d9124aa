// Typed JSON reading and writing: records, enums and the standard shapes,
// driven by one declaration per type.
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
// Any other type plugs in with two ADL functions beside it:
//   void write_json(std::string& out, const T& v);
//   bool read_json(json::Cursor& cur, T& out);   // false with the cursor failed
// built from the building blocks below (tagged unions: read_variant_head, find_member,
// read_record_members ...), so every reader produces the same message forms.
//
// Entry points: from_text<T> (stored text: strict, positions in messages),
// from_value<T> (a generic value such as a command argument), write<T> and
// to_string<T>. A failed read never hands out a partly read value.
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
#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace qw::base::json {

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

template <class C, class... Fs>
struct RecordDesc {
  using type = C;
  std::string_view name;  // "XlsxExportRequest", "InverseOp::SetRowHeight"
  bool is_variant;        // messages say "struct variant <name>" instead of "struct <name>"
  std::tuple<Fs...> fields;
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
  return RecordDesc<R, Fs...>{name.name, false, {fs...}, typed_count<Fs...>, name.doc, name.site};
}
// The record of one variant of a tagged enum.
template <class C = void, class... Fs>
constexpr auto variant_record(TypeName name, Fs... fs) {
  static_assert(sizeof...(Fs) <= 64, "records hold at most 64 fields");
  using R = typename detail::record_class<C, Fs...>::type;
  static_assert((std::is_same_v<typename Fs::record_type, R> && ...), "fields of another class");
  return RecordDesc<R, Fs...>{name.name, true, {fs...}, typed_count<Fs...>, name.doc, name.site};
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

// `{"<tag>":"<name of variant i>"`: the opening of a tagged union's object.
template <class D>
void write_union_tag(std::string& out, const D& d, std::size_t i) {
  out.push_back('{');
  write_key(out, d.tag);
  write_string(out, d.names[i]);
}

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

// ------------------------------------------------------------ declarations

template <class T>
void write(std::string& out, const T& v);
template <class T>
bool read(Cursor& cur, T& out);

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

template <class F>
inline constexpr bool typed_field = std::remove_cvref_t<F>::typed;

template <std::size_t I, class D>
constexpr bool field_has_key(const D& d, std::string_view key) {
  if constexpr (typed_field<decltype(std::get<I>(d.fields))>) return std::get<I>(d.fields).name == key;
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
  if constexpr (typed_field<decltype(std::get<I>(d.fields))>) return read(cur, out.*(std::get<I>(d.fields).member));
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
  if constexpr (typed_field<decltype(std::get<I>(d.fields))>) return std::get<I>(d.fields).presence == Presence::Required;
  else return false;
}

template <class D, std::size_t... I>
bool check_required(Cursor& cur, const D& d, std::uint64_t seen, std::index_sequence<I...>) {
  bool ok = true;
  (void)(((field_required<I>(d) && !(seen & (std::uint64_t{1} << I)))
              ? (ok = cur.missing_field(std::get<I>(d.fields).name), true)
              : false) ||
         ...);
  return ok;
}

// The element position of field I: the typed fields in front of it.
template <std::size_t I, class D>
constexpr std::size_t typed_before(const D& d) {
  std::size_t n = 0;
  [&]<std::size_t... J>(std::index_sequence<J...>) {
    ((n += typed_field<decltype(std::get<J>(d.fields))> ? 1 : 0), ...);
  }(std::make_index_sequence<I>{});
  return n;
}

// One positional field: false stops the fold (failure or end of input).
template <std::size_t I, class D, class T>
bool read_element(Cursor& cur, const D& d, T& out, bool& first, bool& ended, bool& ok) {
  const auto& f = std::get<I>(d.fields);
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

// Calls `f` with each typed field declaration of a record, in order (name,
// presence, doc).
template <HasRecord T, class F>
constexpr void for_each_field(F&& f) {
  std::apply(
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
  std::apply([&](const auto&... fs) { (f(fs), ...); }, record_of<T>.fields);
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

template <class T>
std::string to_string(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

// The generic value of a typed value (its JSON, parsed back).
template <class T>
Value to_value(const T& v) {
  return parse(to_string(v)).value();
}

}  // namespace qw::base::json
