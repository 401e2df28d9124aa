// Record operations on worksheet columns: write `worksheet_columns` and mirror
// each change into the sheet's layout, the engine's upper-cased display labels
// and, for a promoted sheet, its lookup-label map. Conventions as in rows.hpp.
//
// Label maps are rebuilt from one position-ordered read of the sheet's
// labelled columns. The display map follows the one label rule of
// engine/sheet_shape.hpp (trimmed, upper-cased, blanks left out, the first
// column in position order wins), so an edit leaves the same map as reloading
// the sheet; in a promoted sheet's label map (canonical name -> column id) the
// first column in position order wins too, as the promote operations build it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/layer_a_error.hpp"

namespace qw::cascade::record_ops {

using base::sql::Connection;
using engine::Engine;

// (column id, label) of the sheet's labelled columns in position order.
using LabelRows = std::vector<std::pair<std::string, std::string>>;
engine::ColumnDisplays display_map(const LabelRows& labels);
engine::IdMap<std::string> promoted_label_map(const LabelRows& labels);
[[nodiscard]] LayerAResult<LabelRows> ordered_labels(Connection& conn, std::string_view sheet);

// The sheet's column ids ordered by position.
[[nodiscard]] LayerAResult<std::vector<std::string>> _column_ids(Connection& conn, std::string_view sheet);

[[nodiscard]] LayerAResult<void> _record_column_with_id(Connection& conn, Engine& engine, std::string_view sheet,
                                                        std::uint32_t position, std::string col_id,
                                                        const lang::ColumnSource& source);
[[nodiscard]] LayerAResult<void> _remove_column(Connection& conn, Engine& engine, std::string_view sheet,
                                                std::uint32_t position);
// Returns the column's former 1-based position.
[[nodiscard]] LayerAResult<std::uint32_t> _move_column(Connection& conn, Engine& engine, std::string_view sheet,
                                                       std::string_view col_id, std::uint32_t position);
[[nodiscard]] LayerAResult<void> _update_column_name(Connection& conn, Engine& engine, std::string_view sheet,
                                                     std::string_view col_id, std::optional<std::string> label);
// Each argument absent: left alone; present without a value: stored as NULL.
[[nodiscard]] LayerAResult<void> _update_column_metadata(Connection& conn, std::string_view col_id,
                                                         std::optional<std::optional<std::string>> default_formula,
                                                         std::optional<bool> is_key,
                                                         std::optional<std::optional<std::string>> format,
                                                         std::optional<std::optional<std::int32_t>> decimals);

[[nodiscard]] LayerAResult<void> _register_column_in_layout(Connection& conn, Engine& engine, std::string_view sheet,
                                                            std::uint32_t position, std::string col_id);
[[nodiscard]] LayerAResult<std::string> _unregister_column_in_layout(Connection& conn, Engine& engine,
                                                                     std::string_view sheet, std::uint32_t position);

[[nodiscard]] LayerAResult<void> _set_column_width(Connection& conn, std::string_view col_id,
                                                   std::optional<std::uint32_t> width);
[[nodiscard]] LayerAResult<std::optional<std::uint32_t>> _column_width(Connection& conn, std::string_view col_id);
[[nodiscard]] LayerAResult<void> _set_column_wrap(Connection& conn, std::string_view col_id, lang::WrapMode mode);
[[nodiscard]] LayerAResult<lang::WrapMode> _column_wrap(Connection& conn, std::string_view col_id);

}  // namespace qw::cascade::record_ops
