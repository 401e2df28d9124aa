// MarkupRow: one markup, one row of `markups`, in the form the markup store
// reads and writes it and in which a markup's pre-image travels inside the
// undo records. As JSON it keeps camelCase keys (also inside the otherwise
// snake_case stored undo records); `data` is the shape JSON carried as a
// string, never as a nested object.
//
// Reading: `id`, `contentHash`, `page`, `type`, `data`, `createdAt` and
// `updatedAt` are required; the four optional values may be missing or null
// in the object form; the array form holds all 11 values, optional ones as
// null. Writing: every key, absent values as null, a non-finite float as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/declare.hpp"

namespace qw::app {

struct MarkupRow {
  std::string id;
  std::string content_hash;  // the document version the markup lies on
  std::int32_t page = 0;
  std::string type;  // the markup kind
  std::string data;  // shape JSON, as text
  std::optional<double> quantity;
  std::optional<std::string> unit;
  std::optional<double> markup_height;          // metres
  std::optional<double> markup_wall_thickness;  // metres
  std::string created_at;
  std::string updated_at;
  bool operator==(const MarkupRow&) const = default;
};

constexpr auto json_record(base::json::tag_t<MarkupRow>) {
  namespace json = base::json;
  using M = MarkupRow;
  return json::record(
      "MarkupRow", json::field("id", &M::id, "The markup's identity, unique in the project."),
      json::field("contentHash", &M::content_hash, "The document version the markup is drawn on."),
      json::field("page", &M::page, "The page within that version, counted from 0."),
      json::field("type", &M::type, "The markup kind; any string is kept as it came."),
      json::field("data", &M::data, "The shape as JSON text, carried as a string and kept byte for byte."),
      json::field("quantity", &M::quantity, "The measured quantity, or null when not measured (yet)."),
      json::field("unit", &M::unit, "The unit symbol of quantity; set together with it."),
      json::field("markupHeight", &M::markup_height, json::optional_key, "Extrusion height in metres; positive or null."),
      json::field("markupWallThickness", &M::markup_wall_thickness, json::optional_key,
                  "Extrusion wall thickness in metres; positive or null, no effect without a height."),
      json::field("createdAt", &M::created_at, "Time of creation, as its producer wrote it."),
      json::field("updatedAt", &M::updated_at, "Time of the last change, as text."));
}

}  // namespace qw::app
