/*
 * Turns the command table's argument types into sample requests. request_seeds asks each key for
 * its type description and hands it to sample_value, which starts sample_at at depth 0. From there
 * sample_at, sample_named and add_fields call each other, and the depth they pass down decides
 * when values turn bare. One type collection is given to the keys and then used to look names up,
 * so a key's type has to be fetched before its sample is made.
 */
#include "fuzz/request_seeds.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "base/json/write.hpp"
#include "quarrow/dispatch/table.hpp"

namespace qw::fuzz {

namespace json = base::json;
namespace bindings = base::bindings;

namespace {

// Past this depth optionals are null, lists and maps empty and unions take a
// variant without payload where they have one, so recursive types end.
constexpr int kFullDepth = 4;

// Name and id must both match; a miss ends up as JSON null in sample_at.
const bindings::NamedType* find_named(const bindings::TypeCollection& types, const bindings::TypeDesc& ref) {
  for (const bindings::NamedType* entry : types.entries()) {
    if (entry->name == ref.name && entry->id == ref.id) return entry;
  }
  return nullptr;
}

json::Value sample_at(const bindings::TypeDesc& type, const bindings::TypeCollection& types, int depth);

// Writes into the caller's object, so a union's fields land beside its tag. Values sit one level
// below their owner: a record at depth 4 still writes its optional keys, sampled at depth 5, while
// a record at depth 5 leaves them out. Required fields are followed at any depth, so a recursive
// type ends only if its cycle passes an optional key, an optional, a list, a map or a union with a
// payload-free variant.
void add_fields(json::Object& out, const std::vector<bindings::FieldDesc>& fields,
                const bindings::TypeCollection& types, int depth) {
  for (const bindings::FieldDesc& f : fields) {
    if (!f.type || (f.optional_key && depth > kFullDepth)) continue;
    out.insert_or_assign(f.name, sample_at(*f.type, types, depth + 1));
  }
}

json::Value sample_named(const bindings::NamedType& named, const bindings::TypeCollection& types, int depth) {
  if (const auto* record = std::get_if<bindings::RecordShape>(&named.shape)) {
    json::Object out;
    add_fields(out, record->fields, types, depth);
    return out;
  }
  if (const auto* e = std::get_if<bindings::EnumShape>(&named.shape)) {
    return e->values.empty() ? json::Value() : json::Value(e->values.front().name);
  }
  // std::get throws on any other shape, so a new kind of shape needs its own branch above.
  const auto& u = std::get<bindings::UnionShape>(named.shape);
  if (u.variants.empty()) return json::Value();
  const bindings::VariantDesc* v = &u.variants.front();
  if (depth > kFullDepth) {
    for (const bindings::VariantDesc& bare : u.variants) {
      if (bare.payload == bindings::VariantDesc::Payload::None) {
        v = &bare;
        break;
      }
    }
  }
  json::Object out;
  out.insert_or_assign(u.tag, json::Value(v->name));
  if (v->payload == bindings::VariantDesc::Payload::Content) {
    out.insert_or_assign(u.content, sample_at(v->content, types, depth + 1));
  } else if (v->payload == bindings::VariantDesc::Payload::Fields) {
    add_fields(out, v->fields, types, depth);
  }
  return out;
}

json::Value sample_primitive(bindings::Primitive p) {
  using P = bindings::Primitive;
  // 1 fits every integer width, signed or unsigned, and 1.5 is exact in both float widths.
  switch (p) {
    case P::Bool: return true;
    case P::U8:
    case P::U16:
    case P::U32:
    case P::U64: return 1u;
    case P::I8:
    case P::I16:
    case P::I32:
    case P::I64: return 1;
    case P::F32:
    case P::F64: return 1.5;
    case P::String: return "s1";
  }
  return json::Value();
}

json::Value sample_at(const bindings::TypeDesc& type, const bindings::TypeCollection& types, int depth) {
  using K = bindings::TypeDesc::Kind;
  const bool deep = depth > kFullDepth;
  switch (type.kind) {
    case K::Primitive: return sample_primitive(type.primitive);
    // The inner type is items.front(), so an optional, list or map above the depth limit must have
    // an item.
    case K::Optional: return deep ? json::Value() : sample_at(type.items.front(), types, depth + 1);
    case K::List: {
      json::Array out;
      if (!deep) out.push_back(sample_at(type.items.front(), types, depth + 1));
      return out;
    }
    case K::Map: {
      json::Object out;
      if (!deep) out.insert_or_assign("k", sample_at(type.items.front(), types, depth + 1));
      return out;
    }
    case K::Tuple: {
      // A tuple without items is null, not an empty array.
      if (type.items.empty()) return json::Value();
      json::Array out;
      for (const bindings::TypeDesc& item : type.items) out.push_back(sample_at(item, types, depth + 1));
      return out;
    }
    case K::Named: {
      const bindings::NamedType* named = find_named(types, type);
      return named != nullptr ? sample_named(*named, types, depth) : json::Value();
    }
  }
  return json::Value();
}

// Every other byte becomes an underscore, so "a.b c" gives "cmd-a_b_c"; a multi-byte character
// gives one underscore per byte.
std::string seed_file_name(std::string_view command) {
  std::string out = "cmd-";
  for (const char c : command) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += plain ? c : '_';
  }
  return out;
}

}  // namespace

json::Value sample_value(const bindings::TypeDesc& type, const bindings::TypeCollection& types) {
  return sample_at(type, types, 0);
}

std::vector<RequestSeed> request_seeds() {
  std::vector<RequestSeed> out;
  bindings::TypeCollection types;
  // Ids count from 1 in table order, so inserting a command shifts the ids of those after it.
  std::size_t id = 1;
  for (const app::dispatch::CommandEntry& entry : app::dispatch::command_table()) {
    json::Object args;
    for (const app::dispatch::ArgKey& key : entry.keys) {
      const bindings::TypeDesc type = key.type(types);
      args.insert_or_assign(std::string(key.key), sample_value(type, types));
    }
    json::Object request;
    request.insert_or_assign("id", json::Value(id++));
    request.insert_or_assign("cmd", json::Value(entry.name));
    request.insert_or_assign("args", json::Value(std::move(args)));
    out.push_back({std::string(entry.name), seed_file_name(entry.name), json::to_string(json::Value(std::move(request)))});
  }
  return out;
}

}  // namespace qw::fuzz
