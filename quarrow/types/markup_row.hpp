// MarkupRow: one markup as stored in `markups` and as it crosses the IPC
// bridge. The record declaration below drives its JSON writer and reader
// (camelCase keys in declaration order; optional members write null, and a
// missing key reads as absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/codec.hpp"

namespace qw::app {

struct MarkupRow {
  std::string id;
  std::string content_hash;
  std::int32_t page = 0;  // from 0
  std::string type;       // "line", "polygon", "count" ... (an open set)
  std::string data;       // the shape as JSON text; its `meta` object holds the properties
  std::optional<double> quantity;
  std::optional<std::string> unit;
  std::optional<double> markup_height;          // metres
  std::optional<double> markup_wall_thickness;  // metres
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const MarkupRow&, const MarkupRow&) = default;
};

constexpr auto json_record(base::json::tag_t<MarkupRow>) {
  namespace json = base::json;
  return json::record(
      "MarkupRow", json::field("id", &MarkupRow::id), json::field("contentHash", &MarkupRow::content_hash),
      json::field("page", &MarkupRow::page, "Page number, from 0."), json::field("type", &MarkupRow::type),
      json::field("data", &MarkupRow::data, "The markup's shape as a JSON document in a string."),
      json::field("quantity", &MarkupRow::quantity), json::field("unit", &MarkupRow::unit),
      json::field("markupHeight", &MarkupRow::markup_height, "Extrusion height in metres."),
      json::field("markupWallThickness", &MarkupRow::markup_wall_thickness, "Wall thickness in metres."),
      json::field("createdAt", &MarkupRow::created_at), json::field("updatedAt", &MarkupRow::updated_at));
}

}  // namespace qw::app
