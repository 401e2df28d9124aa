// The bindings catalogue's model: how a type, a named type, a command and an
// event are described, and the collection of named types.
//
// A named type is entered once per declaration (name, doc, id, site, shape);
// two declarations of one name stay two entries, told apart by their ids.
// The collection orders entries by name (bytewise), then by id, so a name
// that is a prefix of another sorts first. Sites and ids say where a type is
// declared; the generated bindings never show them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qw::base::bindings {

enum class Primitive : std::uint8_t { Bool, U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, String };

// A type as a field, parameter or payload sees it.
struct TypeDesc {
  enum class Kind : std::uint8_t {
    Primitive,
    Optional,  // items[0] or null
    List,      // items[0][]
    Map,       // string keys, items[0] values
    Tuple,     // items in order; no items is nothing (the unit)
    Named,     // a reference to an entry of the collection
  };
  Kind kind = Kind::Tuple;
  Primitive primitive = Primitive::Bool;
  std::string name;  // Named
  std::string id;    // Named
  std::vector<TypeDesc> items;

  static TypeDesc nothing() { return {}; }
  static TypeDesc of(Primitive p) { return {Kind::Primitive, p, {}, {}, {}}; }
  static TypeDesc optional(TypeDesc t) { return {Kind::Optional, {}, {}, {}, {std::move(t)}}; }
  static TypeDesc list(TypeDesc t) { return {Kind::List, {}, {}, {}, {std::move(t)}}; }
  static TypeDesc map(TypeDesc v) { return {Kind::Map, {}, {}, {}, {std::move(v)}}; }
  static TypeDesc tuple(std::vector<TypeDesc> items) { return {Kind::Tuple, {}, {}, {}, std::move(items)}; }
  static TypeDesc named(std::string name, std::string id) {
    return {Kind::Named, {}, std::move(name), std::move(id), {}};
  }

  friend bool operator==(const TypeDesc&, const TypeDesc&) = default;
};

// A record field or a member beside a union's tag. A field without a type is
// listed in the declaration but never travels.
struct FieldDesc {
  std::string name;
  std::string doc;
  bool optional_key = false;
  std::optional<TypeDesc> type;
};

struct RecordShape {
  std::vector<FieldDesc> fields;
};

// A plain enumeration: travels as one of its names.
struct EnumShape {
  struct Value {
    std::string name;
    std::string doc;
  };
  std::vector<Value> values;
};

struct VariantDesc {
  enum class Payload : std::uint8_t { None, Content, Fields };
  std::string name;
  std::string doc;
  Payload payload = Payload::None;
  TypeDesc content;               // Content: under the union's content key
  std::vector<FieldDesc> fields;  // Fields: beside the tag
};

struct UnionShape {
  std::string tag;
  std::string content;  // empty when payloads sit beside the tag
  std::vector<VariantDesc> variants;
};

using Shape = std::variant<RecordShape, EnumShape, UnionShape>;

struct Site {
  std::string file;  // from the repository root
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct NamedType {
  std::string name;
  std::string doc;
  std::string id;
  Site site;
  Shape shape;
};

// "base/json/codec.hpp:12:3".
std::string site_text(const Site& s);
Site site_of(const char* file, std::uint32_t line, std::uint32_t column);
// The id of a declaration: its name and its site.
std::string type_id(std::string_view name, const Site& site);

class TypeCollection {
 public:
  // True when the declaration is entered or being entered.
  bool contains(const std::string& name, const std::string& id) const;
  // Marks the declaration as being entered, so a reference back to it stops.
  void reserve(const std::string& name, const std::string& id);
  // Stores the finished entry in place of its reservation.
  void complete(NamedType entry);

  // Finished entries in collection order.
  std::vector<const NamedType*> entries() const;
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::pair<std::string, std::string>, std::optional<NamedType>> entries_;
};

struct ParamDesc {
  std::string name;  // declared (snake_case); sent under its camelCase form
  TypeDesc type;
};

struct CommandDesc {
  enum class Result : std::uint8_t { None, Plain, OkOrError };
  std::string name;
  bool is_async = false;
  std::vector<ParamDesc> params;
  Result result = Result::None;
  TypeDesc ok;     // Plain: the value; OkOrError: the ok side
  TypeDesc error;  // OkOrError: the error side
  std::string doc;
};

struct EventDesc {
  std::string name;  // kebab-case, as it travels
  TypeDesc payload;
};

struct Catalogue {
  std::vector<CommandDesc> commands;  // catalogue order
  std::vector<EventDesc> events;      // name order
  TypeCollection types;
};

// "open_external_url" -> "openExternalUrl".
std::string camel_case(std::string_view snake);
// "SolveStreamEvent" -> "solve-stream-event".
std::string kebab_case(std::string_view name);
// "SolveStreamEvent" -> "solveStreamEvent".
std::string lower_first(std::string_view name);

}  // namespace qw::base::bindings
