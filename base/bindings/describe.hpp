// Describing C++ types for the bindings, from the declarations that drive
// the JSON layer (json_record, json_enum, json_union): no second list.
//
// describe<T>(c) gives T's type description: primitives by width, optional
// and unique_ptr as nullable, vectors as lists (bytes are u8[]), maps with
// string keys, pairs and tuples, std::tuple<> and std::monostate as nothing,
// and a declared type as a reference to its entry, entering it on first use.
//
// register_type<T>(c) enters a declared type once: it reserves the entry,
// describes the shape (entering every type the shape refers to; a reference
// back to T finds the reservation and stops), then stores the entry. A type
// whose declarations sit in a .cpp file declares one hook beside it,
//   bindings::TypeDesc bindings_type(json::tag_t<T>, bindings::TypeCollection&);
// defined in that .cpp as `return bindings::register_declared<T>(c);`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bindings/model.hpp"
#include "base/json/declare.hpp"

namespace qw::base::bindings {

template <class T>
concept HasBindingsHook = requires(TypeCollection& c) {
  { bindings_type(json::tag<T>, c) } -> std::same_as<TypeDesc>;
};

template <class T>
TypeDesc describe(TypeCollection& c);
template <class T>
TypeDesc register_declared(TypeCollection& c);

template <class T>
TypeDesc register_type(TypeCollection& c) {
  if constexpr (HasBindingsHook<T>) return bindings_type(json::tag<T>, c);
  else return register_declared<T>(c);
}

namespace detail {

template <class T>
struct is_tuple : std::false_type {};
template <class... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};
template <class A, class B>
struct is_tuple<std::pair<A, B>> : std::true_type {};

template <std::integral I>
constexpr Primitive integer_primitive() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? Primitive::I8 : Primitive::U8;
    case 2: return s ? Primitive::I16 : Primitive::U16;
    case 4: return s ? Primitive::I32 : Primitive::U32;
    default: return s ? Primitive::I64 : Primitive::U64;
  }
}

template <class F>
FieldDesc field_desc(const F& f, TypeCollection& c) {
  FieldDesc out{std::string(f.name), std::string(f.doc), false, std::nullopt};
  if constexpr (std::remove_cvref_t<F>::typed) {
    out.optional_key = f.optional_key;
    out.type = describe<typename std::remove_cvref_t<F>::member_type>(c);
  }
  return out;
}

template <class R>
std::vector<FieldDesc> record_fields(TypeCollection& c) {
  std::vector<FieldDesc> out;
  json::for_each_declared_field<R>([&](const auto& f) { out.push_back(field_desc(f, c)); });
  return out;
}

template <class V>
VariantDesc variant_desc(const V& v, TypeCollection& c) {
  VariantDesc out{std::string(v.name), std::string(v.doc), VariantDesc::Payload::None, {}, {}};
  using P = std::remove_cvref_t<decltype(v.payload)>;
  if constexpr (std::is_same_v<P, json::NoPayload>) {
  } else if constexpr (std::is_same_v<P, json::ContentPayload<typename P::type>>) {
    out.payload = VariantDesc::Payload::Content;
    out.content = describe<typename P::type>(c);
  } else if constexpr (std::is_same_v<P, json::FieldsPayload<typename P::type>>) {
    out.payload = VariantDesc::Payload::Fields;
    out.fields = record_fields<typename P::type>(c);
  } else {
    out.payload = VariantDesc::Payload::Fields;
    out.fields.push_back({std::string(v.payload.key), std::string(v.payload.doc), false,
                          describe<typename P::type>(c)});
  }
  return out;
}

}  // namespace detail

template <class T>
TypeDesc register_declared(TypeCollection& c) {
  std::string name;
  std::string doc;
  json::DeclSite loc;
  if constexpr (json::HasUnion<T>) {
    constexpr auto& d = json::union_of<T>;
    name = d.name, doc = d.doc, loc = d.site;
  } else if constexpr (json::HasRecord<T>) {
    constexpr auto& d = json::record_of<T>;
    name = d.name, doc = d.doc, loc = d.site;
  } else {
    static_assert(json::HasEnum<T>, "no declaration to describe this type from");
    constexpr auto& d = json::enum_of<T>;
    static_assert(!d.type_name.empty(), "a plain enum in the bindings declares its type name");
    name = d.type_name, doc = d.doc, loc = d.site;
  }
  const Site site = site_of(loc.file, loc.line, loc.column);
  std::string id = type_id(name, site);
  TypeDesc ref = TypeDesc::named(name, id);
  if (c.contains(name, id)) return ref;
  c.reserve(name, id);
  NamedType entry{name, std::move(doc), std::move(id), site, RecordShape{}};
  if constexpr (json::HasUnion<T>) {
    constexpr auto& d = json::union_of<T>;
    UnionShape u{std::string(d.tag), std::string(d.content), {}};
    std::apply([&](const auto&... v) { (u.variants.push_back(detail::variant_desc(v, c)), ...); }, d.variants);
    entry.shape = std::move(u);
  } else if constexpr (json::HasRecord<T>) {
    entry.shape = RecordShape{detail::record_fields<T>(c)};
  } else {
    constexpr auto& d = json::enum_of<T>;
    EnumShape e;
    for (std::size_t i = 0; i < d.size; ++i) e.values.push_back({std::string(d.names[i]), std::string(d.docs[i])});
    entry.shape = std::move(e);
  }
  c.complete(std::move(entry));
  return ref;
}

template <class T>
TypeDesc describe(TypeCollection& c) {
  if constexpr (std::is_same_v<T, bool>) {
    return TypeDesc::of(Primitive::Bool);
  } else if constexpr (std::integral<T>) {
    return TypeDesc::of(detail::integer_primitive<T>());
  } else if constexpr (std::is_same_v<T, float>) {
    return TypeDesc::of(Primitive::F32);
  } else if constexpr (std::is_same_v<T, double>) {
    return TypeDesc::of(Primitive::F64);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return TypeDesc::of(Primitive::String);
  } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::tuple<>>) {
    return TypeDesc::nothing();
  } else if constexpr (json::is_optional<T>::value) {
    return TypeDesc::optional(describe<typename T::value_type>(c));
  } else if constexpr (json::is_unique_ptr<T>::value) {
    return TypeDesc::optional(describe<typename T::element_type>(c));
  } else if constexpr (json::is_vector<T>::value) {
    return TypeDesc::list(describe<typename T::value_type>(c));
  } else if constexpr (json::is_string_map<T>::value) {
    return TypeDesc::map(describe<typename T::mapped_type>(c));
  } else if constexpr (detail::is_tuple<T>::value) {
    std::vector<TypeDesc> items;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (items.push_back(describe<std::tuple_element_t<I, T>>(c)), ...);
    }(std::make_index_sequence<std::tuple_size_v<T>>{});
    return TypeDesc::tuple(std::move(items));
  } else {
    return register_type<T>(c);
  }
}

}  // namespace qw::base::bindings
