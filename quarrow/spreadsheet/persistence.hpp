// Cell persistence: writes a batch of pending cell raws into
// `worksheet_cells`, formulas with their parsed tree as AST blob.
//
// The database is written first; values are recomputed from the stored raws
// afterwards. Every row of the batch must exist, else the whole batch is
// refused. An empty raw clears the cell, except where the column has a default
// formula: then the empty raw is stored, so that it shadows the default.
// Formulas parse as a solve parses them: with every sheet's name and the
// layout and labels of the home sheet and of each sheet they refer to, each
// read once per drain; a cross-sheet formula therefore keeps its tree. A
// formula that does not parse is stored with a NULL blob (logged without its
// full text). Each sheet written gets one generation bump per drain. The
// statements, the default-formula test and the blob builder are the bracket
// flush's (cascade/record_ops/flush.hpp).
//
// The batch is only read: when a drain fails, the caller still holds every
// staged raw and can retry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/id_hash.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/flush.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/parse_world.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}

namespace qw::app::spreadsheet {

// (sheet id, row id) -> (column id -> raw); the empty raw clears the cell.
using PendingCells = cascade::record_ops::PendingRaws;

// The AST blob a drain stores with the formula `raw` of the cell, or none
// when the formula does not parse (logged, as the drain logs it). Fails only
// when reading a sheet's shape fails.
[[nodiscard]] QwResult<std::optional<std::string>> formula_ast_blob(const std::string& raw, ParseWorld& world,
                                                                    const std::string& sheet, const std::string& row,
                                                                    const std::string& col);

// Whether writing the formula `raw` again over a cell that stores that same
// text beside `stored_tree` changes what the cell computes. The stored tree
// follows the rows and columns the formula was typed over, moved or gone
// (shown as #REF!); the text written again binds to what it names now. A
// text that no longer parses changes it too (its cell loses its tree).
[[nodiscard]] QwResult<bool> binds_afresh(const std::string& raw, std::span<const std::uint8_t> stored_tree,
                                          ParseWorld& world, const std::string& sheet);

// Formula trees a drain stores as given beside the raws of their cells, in
// place of parsing the raw: for a formula written again as the text it shows
// that does not parse back to its tree (formula_text.hpp, `RewrittenFormula`).
using KeptTrees =
    std::unordered_map<cascade::lang::CellKey, std::vector<std::uint8_t>, cascade::lang::CellKeyHash>;

struct DrainReport {
  std::uint64_t rows_written = 0;  // (sheet, row) entries
};

// Writes the batch into the caller's write; never commits or rolls back.
[[nodiscard]] QwResult<DrainReport> drain_pending_in_caller_tx(const PendingCells& batch, db::WriteTx& tx);
// The same, then deletes the stored row of each cell in `no_stored_raw` (a
// restore of a cell that had no stored raw: its default formula shows
// through again). Each sheet written or deleted from gets one generation
// bump. A formula cell that `kept` holds is stored with that tree.
[[nodiscard]] QwResult<DrainReport> drain_pending_in_caller_tx(const PendingCells& batch,
                                                               std::span<const cascade::lang::CellKey> no_stored_raw,
                                                               db::WriteTx& tx, const KeptTrees* kept = nullptr);

}  // namespace qw::app::spreadsheet
