// Column verbs: create, delete, move and rename worksheet columns and change
// their metadata, on the engine and the worksheet tables together, inside an
// open bracket.
//
// Every test and read comes before the first write and the first inverse, so
// a refused call changes nothing. Under a bracket driven by the user, no
// column may be created or moved into the leading engine columns, and no
// engine column deleted. A rename also rewrites every stored formula of the
// project that names the column; when that rewrite fails the rename is rolled
// back too. `register_column` and `unregister_column` change the engine
// layout only and record no inverse; a sheet the tables do not hold is
// refused with SheetNotFound and nothing changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cascade/verbs/bracket.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/verbs/default_formula_shift.hpp"
#include "cascade/verbs/verb_common.hpp"

namespace qw::cascade::verbs {

// Row id -> raw: the raws a new column's cells start with.
using ColumnCells = std::unordered_map<std::string, std::string>;

// Each field absent: left alone. Present: set, where an inner none clears it.
struct ColumnMetadataChange {
  std::optional<std::optional<std::string>> default_formula;
  std::optional<bool> is_key;
  std::optional<std::optional<std::string>> format;
  std::optional<std::optional<std::int32_t>> decimals;
};

[[nodiscard]] VerbResult create_column_at(Bracket& b, std::string_view sheet, std::uint32_t position,
                                          std::string col_id, lang::ColumnSource source,
                                          std::optional<std::string> label,
                                          std::optional<std::string> default_formula, ColumnCells cells);
// Lays out the columns of a sheet that holds none yet (one an import has just
// made) at positions 1..n: the same checks, writes and inverses as
// `create_column_at` of each in turn followed, for one with a format or
// decimals, by `update_column_metadata`, in time linear in the columns (the
// labels are checked against each other once, the engine shown the layout
// once). Once `stop` is set (the end of the program) no further column is
// written and it refuses with `Cascade` ("create_columns_of_new_sheet:
// stopped"); the caller rolls back.
[[nodiscard]] VerbResult create_columns_of_new_sheet(Bracket& b, std::string_view sheet,
                                                     std::span<const record_ops::NewColumn> columns,
                                                     const std::atomic<bool>* stop = nullptr);
// With `stop` set (at the end of the program) the delete's reads and its
// removal of the column with its cells, the long part on a large sheet, are
// interrupted: the delete refuses with `Cascade` ("layer A _remove_column:
// stopped"), nothing changed.
[[nodiscard]] VerbResult delete_column_at(Bracket& b, std::string_view sheet, std::uint32_t position,
                                          const std::atomic<bool>* stop = nullptr);
[[nodiscard]] VerbResult move_column(Bracket& b, std::string_view sheet, std::string_view col_id,
                                     std::uint32_t new_position);
// An empty label clears the column's label. `cells`: whether the undo entry
// also keeps the cells the rename rewrites (see RenameCellTexts).
[[nodiscard]] VerbResult rename_column(Bracket& b, std::string_view sheet, std::string_view col_id,
                                       std::string_view new_label,
                                       RenameCellTexts cells = RenameCellTexts::Reprinted);
[[nodiscard]] VerbResult update_column_metadata(Bracket& b, std::string_view col_id,
                                                const ColumnMetadataChange& change);
[[nodiscard]] VerbResult register_column(Bracket& b, std::string_view sheet, std::uint32_t position,
                                         std::string col_id, ColumnCells cells);
[[nodiscard]] VerbResult unregister_column(Bracket& b, std::string_view sheet, std::uint32_t position);

}  // namespace qw::cascade::verbs
