// MarkupRow: one markup, one row of `markups`, in the form the markup store
// reads and writes it and in which a markup's pre-image travels inside the
// undo records. As JSON it keeps camelCase keys (also inside the otherwise
// snake_case stored undo records); `data` is the shape JSON carried as a
// string, never as a nested object.
//
// Reading: `id`, `contentHash`, `page`, `type`, `data`, `createdAt` and
// `updatedAt` are required; `quantity` and `unit` may be missing or null; in
// the array form `markupHeight` and `markupWallThickness` may be left off as
// well, so a short array fails at `createdAt`. Writing: every key, absent
// values as null, a non-finite float as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/codec.hpp"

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
  return json::record("MarkupRow", json::field("id", &M::id), json::field("contentHash", &M::content_hash),
                      json::field("page", &M::page), json::field("type", &M::type), json::field("data", &M::data),
                      json::field("quantity", &M::quantity), json::field("unit", &M::unit),
                      json::field("markupHeight", &M::markup_height, json::defaulted),
                      json::field("markupWallThickness", &M::markup_wall_thickness, json::defaulted),
                      json::field("createdAt", &M::created_at), json::field("updatedAt", &M::updated_at));
}

}  // namespace qw::app
