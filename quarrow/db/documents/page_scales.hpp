// Page scales: the drawing scale of each page of a document version (a ratio
// such as 1:48 read in a real-world length unit), through which markups are
// measured. A page without a row has no scale; pages count from 0.
//
// Every write validates all of its input before its first statement, so a
// refused write leaves the table as it was. Reads take the connection, writes
// the WriteTx they run in. Functions of several statements stop at the first
// failure and open no unit of their own: the caller's write decides what
// survives. Database failures are `Database` with the database's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

struct PageScale {
  std::string content_hash;
  std::int32_t page = 0;
  double ratio = 0;  // 48 means 1:48
  std::string unit;  // "ft", "m", "in" ...
  friend bool operator==(const PageScale&, const PageScale&) = default;
};

constexpr auto json_record(base::json::tag_t<PageScale>) {
  namespace json = base::json;
  return json::record("PageScale", json::field("contentHash", &PageScale::content_hash, "The document version."),
                      json::field("page", &PageScale::page, "Page number, from 0."),
                      json::field("ratio", &PageScale::ratio, "NARRATIVE: the scale ratio, 48.0 meaning 1:48."),
                      json::field("unit", &PageScale::unit, "Unit label, e.g. \"ft\", \"m\", \"in\"."));
}

struct PageScaleValue {
  double ratio = 0;
  std::string unit;
  friend bool operator==(const PageScaleValue&, const PageScaleValue&) = default;
};

constexpr auto json_record(base::json::tag_t<PageScaleValue>) {
  namespace json = base::json;
  return json::record("PageScaleValue",
                      json::field("ratio", &PageScaleValue::ratio, "Scale ratio, e.g. 48.0 means 1:48."),
                      json::field("unit", &PageScaleValue::unit, "Unit label, e.g. \"ft\", \"m\", \"in\"."));
}

// One page of a patch: a scale to store, or none to remove the page's scale.
struct PageScalePatchEntry {
  std::int32_t page = 0;
  std::optional<PageScaleValue> scale;
  friend bool operator==(const PageScalePatchEntry&, const PageScalePatchEntry&) = default;
};

constexpr auto json_record(base::json::tag_t<PageScalePatchEntry>) {
  namespace json = base::json;
  return json::record(
      "PageScalePatchEntry", json::field("page", &PageScalePatchEntry::page, "Page number."),
      json::field("scale", &PageScalePatchEntry::scale, "null = the page has no scale after the patch."));
}

// The most pages a set-all write covers when the version's page count is unknown.
inline constexpr std::int32_t kMaxScalePages = 100000;

// The version's scales ordered by page.
[[nodiscard]] QwResult<std::vector<PageScale>> list_page_scales(base::sql::Connection& conn,
                                                                std::string_view content_hash);

// Writes one page's scale, over any stored one; nothing is checked.
[[nodiscard]] QwResult<void> upsert_page_scale(WriteTx& tx, std::string_view content_hash, std::int32_t page,
                                               double ratio, std::string_view unit);

// Gives every stored scale the unit `unit`; returns how many changed.
[[nodiscard]] QwResult<std::int64_t> relabel_page_scale_units(WriteTx& tx, std::string_view unit);

// The page's scale, or none.
[[nodiscard]] QwResult<std::optional<PageScale>> get_page_scale(base::sql::Connection& conn,
                                                                std::string_view content_hash, std::int32_t page);

// Gives pages 0 … page_count − 1 the one scale and removes every other scale
// of the version; a count of 0 or less leaves it without scales. Refused with
// InvalidArgument before any write: a ratio that is not a finite number > 0,
// a blank unit, and a count above the version's stored page count (or above
// kMaxScalePages while that count is unknown).
[[nodiscard]] QwResult<void> set_all_page_scales(WriteTx& tx, std::string_view content_hash, std::int32_t page_count,
                                                 double ratio, std::string_view unit);

// Upserts or removes the scale of each entry's page, in order. Every entry is
// checked first (page ≥ 0, ratio a finite number > 0, unit not blank); the
// first failure is InvalidArgument and nothing is written. An empty list does
// nothing. A single-page scale write goes through here with one entry.
[[nodiscard]] QwResult<void> apply_page_scale_patches(WriteTx& tx, std::string_view content_hash,
                                                      const std::vector<PageScalePatchEntry>& entries);

}  // namespace qw::app::db

// The writers are built once, in page_scales.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::PageScale&);
extern template void write(std::string&, const app::db::PageScalePatchEntry&);
extern template void write(std::string&, const app::db::PageScaleValue&);
}  // namespace qw::base::json
