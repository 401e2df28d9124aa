// Worksheet edit requests: the records the user interface sends to resize,
// rewrap and edit a worksheet. Read only, each as an object (keys in any
// order, unknown keys skipped) or as an array of exactly its fields; the
// readers check presence and kinds, the commands decide what the values mean.
// A list of them is read whole or not at all.
//
// Widths and heights are read as u32 (0 to 4294967295) although the sizing
// records that list them carry i32: the sizing commands refuse a pin above
// 2147483647.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/declare.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/lang/types.hpp"

namespace qw::app {

// One entry of a `worksheet_column_set_widths` batch.
struct ColumnWidthUpdate {
  std::string column_id;
  std::optional<std::uint32_t> width_px;  // absent: back to automatic width
  friend bool operator==(const ColumnWidthUpdate&, const ColumnWidthUpdate&) = default;
};

// One entry of a `worksheet_column_set_wraps` batch.
struct ColumnWrapUpdate {
  std::string column_id;
  cascade::lang::WrapMode wrap_mode = cascade::lang::WrapMode::NoWrap;
  friend bool operator==(const ColumnWrapUpdate&, const ColumnWrapUpdate&) = default;
};

// One entry of a `worksheet_row_set_heights` batch.
struct RowHeightUpdate {
  std::string row_id;
  std::optional<std::uint32_t> height_px;  // absent: back to automatic height
  friend bool operator==(const RowHeightUpdate&, const RowHeightUpdate&) = default;
};

// One cell edit of a paste or fill batch.
struct RangeEdit {
  std::string row_id;
  std::uint32_t col = 0;  // 0-based, in the sheet's current layout, already shifted
  std::string raw;
  friend bool operator==(const RangeEdit&, const RangeEdit&) = default;
};

namespace json = base::json;

constexpr auto json_record(json::tag_t<ColumnWidthUpdate>) {
  using U = ColumnWidthUpdate;
  return json::record(
      {"ColumnWidthUpdate",
       "NARRATIVE: One entry of a `worksheet_column_set_widths` batch. A named record rather than a bare\n"
       "pair, so the call site documents itself (objects with `columnId` and `widthPx` instead of\n"
       "two-element arrays); a null `widthPx` clears the pin and the column goes back to automatic width.\n"
       "The verb behind the command still works on pairs of column id and optional width: the record shape\n"
       "concerns only the bridge, not the formula engine."},
      json::field("columnId", &U::column_id, "The column whose width is set."),
      json::field("widthPx", &U::width_px,
                  "The width in pixels to pin. Absent (null or missing) clears the pin, and the "
                  "column returns to automatic width."));
}

constexpr auto json_record(json::tag_t<ColumnWrapUpdate>) {
  using U = ColumnWrapUpdate;
  return json::record({"ColumnWrapUpdate",
                       "NARRATIVE: One entry of a `worksheet_column_set_wraps` batch, named for the same reason as\n"
                       "`ColumnWidthUpdate`."},
                      json::field("columnId", &U::column_id, "The column whose wrap mode is set."),
                      json::field("wrapMode", &U::wrap_mode,
                                  "\"wrap\" lets a row's automatic height grow to fit the wrapped text. \"nowrap\" "
                                  "keeps each cell on one line and clips it."));
}

constexpr auto json_record(json::tag_t<RowHeightUpdate>) {
  using U = RowHeightUpdate;
  return json::record({"RowHeightUpdate",
                       "NARRATIVE: One entry of a `worksheet_row_set_heights` batch, named for the same reason as\n"
                       "`ColumnWidthUpdate`; a null `heightPx` clears the pin."},
                      json::field("rowId", &U::row_id, "The row whose height is set."),
                      json::field("heightPx", &U::height_px,
                                  "The height in pixels to pin. Absent (null or missing) clears the pin, and the "
                                  "row returns to automatic height."));
}

constexpr auto json_record(json::tag_t<RangeEdit>) {
  return json::record(
      {"RangeEdit",
       "One edit of a paste batch: `rowId` is the stable row identity (the row's id in `worksheet_rows`) and\n"
       "`col` the 0-based absolute column coordinate after any reference shifting that the caller has done."},
      json::field("rowId", &RangeEdit::row_id,
                  "The row's stable id (the id column of worksheet_rows). It stays valid while rows move."),
      json::field("col", &RangeEdit::col,
                  "The 0-based column index in the sheet's current layout. It is absolute: the caller has already "
                  "done any reference shifting."),
      json::field("raw", &RangeEdit::raw, "The cell's new raw text, a formula beginning with \"=\" or a literal."));
}

}  // namespace qw::app

// The formula engine's own item of `formula_shift_refs`; its wire form is
// declared here, with the other edit requests.
namespace qw::cascade::lang {

constexpr auto json_record(base::json::tag_t<ShiftRefItem>) {
  namespace json = base::json;
  return json::record(
      {"ShiftRefItem",
       "One reference-shift request of `formula_shift_refs` (drag-fill or paste): `raw` is the source\n"
       "formula text, and `dr` and `dc` are the signed row and column deltas applied to every positional\n"
       "reference in it. A literal that does not begin with \"=\", or a malformed raw, comes back verbatim."},
      json::field("raw", &ShiftRefItem::raw, "The source formula text."),
      json::field("dr", &ShiftRefItem::dr, "The signed row delta applied to every positional reference in raw."),
      json::field("dc", &ShiftRefItem::dc, "The signed column delta applied to every positional reference in raw."));
}

}  // namespace qw::cascade::lang
