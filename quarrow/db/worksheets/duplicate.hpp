// Sheet duplication: a new worksheet that copies an existing one with its
// columns, rows and cells.
//
// - A custom sheet is copied in kind: same kind, content hash and lookup
//   flag; every column with its own source; every row with its markup link,
//   series key and row source; every stored cell's text.
// - A live sheet becomes a frozen custom copy: user columns, plain user rows
//   in the order the live sheet shows them, and as typed values exactly what
//   the live sheet shows (the engine values of each markup and series row,
//   overlaid by the cells stored for it). Later markup changes do not reach it.
//
// New column ids are drawn one at a time from the project-wide allocator, row
// ids are random UUIDs, row positions are renumbered 0..n-1, cells are copied
// without their formula trees (the engine re-parses `raw`), and each row's
// `cell_format` is re-keyed to the new column ids. A formula is copied as the
// text the source shows for it (the caller's `CopiedText`), which names at
// today's positions the cells its tree computes: the copy's rows and columns
// stand where the source's stand, so it computes the same cells of its own.
// A text that does not parse back (a reference whose row or column is gone
// shows "#REF!") goes with the source's tree, bound to the copy's own rows
// and columns, so the copy computes the #REF! its source shows.
// Everything is written in one savepoint of the write, so a failure leaves no
// part of the copy behind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// What a copy stores for a formula: its text, and the source's tree (null:
// none, the copy parses the text), which the caller keeps alive for the
// whole copy.
struct CopiedFormula {
  std::string text;
  const std::vector<std::uint8_t>* tree = nullptr;
};
// The formula a copy stores for a source cell (row id, column id, stored raw
// beginning "=").
using CopiedText = std::function<QwResult<CopiedFormula>(std::string_view row_id, std::string_view col_id,
                                                         const std::string& raw)>;

// The caller chooses the new id and name. The new sheet as stored.
[[nodiscard]] QwResult<Worksheet> duplicate_worksheet(WriteTx& tx, std::string_view source_id, std::string_view new_id,
                                                      std::string_view new_name, const CopiedText& copied_text);

// The members of a cell_format object whose key (a source column id) is in
// the map, under the mapped id, compact and in key order ("{}" when none is
// mapped). Absent input, text that does not parse and non-objects give none.
std::optional<std::string> remap_cell_format_columns(const std::optional<std::string>& cell_format,
                                                     const std::unordered_map<std::string, std::string>& column_map);

}  // namespace qw::app::db
