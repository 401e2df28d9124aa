// A sheet's shape: its rows and columns in position order, each column's
// label, source, default formula and key flag, and the label index built from
// them. One reader fills it from the project file, and every label index in
// the code base is built here under `lang::label_key` (cascade/lang/names.hpp):
// a blank label has no key, and when two columns share a key the first in
// position order keeps it.
//
// Formulas name a column whose label is blank by its id (the name letters
// over it give): the indexes references resolve through add the id's key
// for it (`index_unlabelled`) unless a label holds that key.
//
// A shape is immutable once built. The application's shape cache shares one
// per sheet between every solve that holds it; a `ShapeProvider` hands them
// to a solve. Reading a shape writes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/types.hpp"

namespace qw::cascade::engine {

// ------------------------------------------------------------- label rules

// Adds one column's label under its label key; call in position order.
void index_label(lang::NameMap& index, std::string_view label, std::string_view col_id);
// Adds the id of a column whose label is blank or absent; call in position
// order once every label is indexed, so that labels win.
void index_unlabelled(lang::NameMap& index, const std::optional<std::string>& label, std::string_view col_id);

// ------------------------------------------------------------------ shapes

struct ShapeColumn {
  std::string id;
  std::optional<std::string> label;            // as stored
  std::optional<lang::ColumnSource> source;    // none: the stored text is not a column source
  std::optional<std::string> default_formula;  // as stored
  bool is_key = false;

  bool operator==(const ShapeColumn&) const = default;
};

struct SheetShape {
  LayoutHandle layout;             // rows (when read) and columns, position order
  std::vector<ShapeColumn> columns;  // position order
  // (column id, text as stored) of the columns whose default formula is
  // present and not empty, in position order.
  std::vector<std::pair<std::string, std::string>> default_formulas;
  lang::NameMap column_by_label;  // lang::label_key(label) -> column id
  lang::NameMap display_labels;   // column id -> trimmed label, non-blank labels only
};

// What a read takes beyond the columns' ids, labels, sources and defaults.
struct ShapeParts {
  bool rows = true;        // false: the layout holds no rows
  bool key_flags = false;  // false: every `is_key` reads false (files from
                           // before lookup tables have no such column)
  // The rows read first in the sheet index's order, kept when their positions
  // already rise there (the usual case, sparing SQLite's sort), read again in
  // position order otherwise.
  bool rows_unsorted_first = false;
  static ShapeParts all() { return {}; }
  static ShapeParts columns_only() { return {false, false}; }
  static ShapeParts lookup_columns() { return {false, true}; }
};

// The sheet's shape as stored. A sheet id that names no sheet gives an empty
// shape. A NULL id or source, or any failed statement, fails the read.
[[nodiscard]] base::sql::Result<SheetShape> read_sheet_shape(base::sql::Connection& conn, std::string_view sheet_id,
                                                             ShapeParts parts = ShapeParts::all());

// How a reader of ids takes the stored texts: as stored (any bytes: a layout
// orders and finds rows and columns by their bytes alone) or by the one
// checked text rule (base/sql_text.hpp).
enum class IdText { AsStored, Checked };

// The sheet's row ids, and its column ids, in position order: the one home of
// both statements, for every layer that reads a sheet's order.
[[nodiscard]] base::sql::Result<std::vector<std::string>> row_ids_in_order(base::sql::Connection& conn,
                                                                           std::string_view sheet_id, IdText read);
[[nodiscard]] base::sql::Result<std::vector<std::string>> column_ids_in_order(base::sql::Connection& conn,
                                                                              std::string_view sheet_id, IdText read);

// Every stored row of the sheet (id, position), in the sheet index's order:
// sheet ?1. The record layer's positions reader runs the same text.
inline constexpr std::string_view kRowIdsAndPositionsSql =
    "SELECT id, position FROM worksheet_rows WHERE worksheet_id = ?1";

// row_ids_in_order as stored, read first in the sheet index's order without a
// sort: when the positions rise strictly there, that is the position order.
// Otherwise (or when that read fails) the sorted read answers. Same ids in the
// same order, or the sorted read's error.
[[nodiscard]] base::sql::Result<std::vector<std::string>> row_ids_in_order_unsorted_first(
    base::sql::Connection& conn, std::string_view sheet_id);

// A promoted sheet's lookup entry from its columns: the key column is the
// first with the key flag, else the first column; labels by `lang::dot_key`,
// the first column keeping a clash. None for a sheet without columns.
std::optional<PromotedSheet> promoted_entry(std::string_view sheet_id, const std::vector<ShapeColumn>& columns);

// Every sheet's `lang::sheet_key` -> its id.
[[nodiscard]] base::sql::Result<lang::NameMap> read_sheet_ids(base::sql::Connection& conn);

// Hands shapes to a solve from memory; none for a sheet it cannot give, and
// the solve then reads the sheet itself. Called only from the solve's own
// thread.
class ShapeProvider {
 public:
  virtual std::shared_ptr<const SheetShape> shape(std::string_view sheet_id) const = 0;

 protected:
  ~ShapeProvider() = default;
};

}  // namespace qw::cascade::engine
