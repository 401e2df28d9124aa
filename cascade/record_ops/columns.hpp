// Record operations on worksheet columns: write `worksheet_columns` and mirror
// each change into the sheet's layout, the engine's upper-cased display labels
// and, for a promoted sheet, its lookup-label map. Conventions as in rows.hpp.
//
// Label maps are rebuilt from one position-ordered read of the sheet's
// labelled columns. The display map follows the one label rule of
// record_ops/sheet_shape.hpp (trimmed, upper-cased, blanks left out, the first
// column in position order wins), so an edit leaves the same map as reloading
// the sheet; in a promoted sheet's label map (canonical name -> column id) the
// first column in position order wins too, as the promote operations build it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/record_op_error.hpp"

namespace qw::cascade::record_ops {

using base::sql::Connection;
using engine::Engine;

// (column id, label) of the sheet's labelled columns in position order.
using LabelRows = std::vector<std::pair<std::string, std::string>>;
engine::ColumnDisplays display_map(const LabelRows& labels);
engine::IdMap<std::string> promoted_label_map(const LabelRows& labels);
[[nodiscard]] RecordOpResult<LabelRows> ordered_labels(Connection& conn, std::string_view sheet);

// The sheet's column ids ordered by position.
[[nodiscard]] RecordOpResult<std::vector<std::string>> column_ids(Connection& conn, std::string_view sheet);

[[nodiscard]] RecordOpResult<void> record_column_with_id(Connection& conn, Engine& engine, std::string_view sheet,
                                                        std::uint32_t position, std::string col_id,
                                                        const lang::ColumnSource& source);
// One column of a sheet laid out whole (`insert_new_sheet_column`).
struct NewColumn {
  std::string id;
  lang::ColumnSource source;
  std::optional<std::string> label;
  std::optional<std::string> default_formula;
  std::optional<std::string> format;
  std::optional<std::int32_t> decimals;
};
// Writes one column of a sheet laid out whole at its 0-based `position`, with
// its label and metadata, and nothing in the engine: the caller shows the
// whole layout once (`show_new_sheet_columns`). No column may stand at or
// after `position`.
[[nodiscard]] RecordOpResult<void> insert_new_sheet_column(Connection& conn, std::string_view sheet,
                                                           std::int32_t position, const NewColumn& column);
// The engine's layout and display labels of a sheet whose columns
// `insert_new_sheet_column` wrote after `before` (its columns until then),
// as recording and labelling each in turn would leave them.
void show_new_sheet_columns(Engine& engine, std::string_view sheet, const std::vector<std::string>& before,
                            std::span<const NewColumn> columns);
[[nodiscard]] RecordOpResult<void> remove_column(Connection& conn, Engine& engine, std::string_view sheet,
                                                std::uint32_t position);
// Returns the column's former 1-based position.
[[nodiscard]] RecordOpResult<std::uint32_t> move_column(Connection& conn, Engine& engine, std::string_view sheet,
                                                       std::string_view col_id, std::uint32_t position);
[[nodiscard]] RecordOpResult<void> update_column_name(Connection& conn, Engine& engine, std::string_view sheet,
                                                     std::string_view col_id, std::optional<std::string> label);
// Each argument absent: left alone; present without a value: stored as NULL.
[[nodiscard]] RecordOpResult<void> update_column_metadata(Connection& conn, std::string_view col_id,
                                                         std::optional<std::optional<std::string>> default_formula,
                                                         std::optional<bool> is_key,
                                                         std::optional<std::optional<std::string>> format,
                                                         std::optional<std::optional<std::int32_t>> decimals);

[[nodiscard]] RecordOpResult<void> register_column_in_layout(Connection& conn, Engine& engine, std::string_view sheet,
                                                            std::uint32_t position, std::string col_id);
[[nodiscard]] RecordOpResult<std::string> unregister_column_in_layout(Connection& conn, Engine& engine,
                                                                     std::string_view sheet, std::uint32_t position);

[[nodiscard]] RecordOpResult<void> set_column_width(Connection& conn, std::string_view col_id,
                                                   std::optional<std::uint32_t> width);
[[nodiscard]] RecordOpResult<std::optional<std::uint32_t>> column_width(Connection& conn, std::string_view col_id);
[[nodiscard]] RecordOpResult<void> set_column_wrap(Connection& conn, std::string_view col_id, lang::WrapMode mode);
[[nodiscard]] RecordOpResult<lang::WrapMode> column_wrap(Connection& conn, std::string_view col_id);

}  // namespace qw::cascade::record_ops
