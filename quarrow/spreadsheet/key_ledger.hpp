// Key values of a promoted sheet's key column, computed from the project
// database (never from the engine's display values):
//
// - the duplicate listing: key values held by two or more rows, compared as
//   lookups compare them (ASCII letter case ignored, numbers and booleans by
//   value, the number 1 and the text "1" different; empty, error and
//   empty-text cells left out);
// - the key ledger: a "select" property schema "dbkey:{sheet}:{column}"
//   labelled "{sheet name}.{trimmed column label}" whose options are the
//   distinct key texts in the order first seen. Options are only appended.
//
// Key text: a whole number below 10^15 in magnitude as an integer, any other
// number in its shortest round-trip form without exponent, booleans as TRUE
// and FALSE, text unchanged. The ledger takes a text literal's raw exactly as
// stored (untrimmed) without solving it.
//
// Reads run on the caller's connection and writes in the caller's WriteTx;
// none opens a unit of its own, so its writes commit or roll back with the
// caller's.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/error.hpp"
#include "quarrow/state/cached_values.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}

namespace qw::app::spreadsheet {

using state::DuplicateKeyGroup;

// None for an empty value, an error value and the empty text.
std::optional<std::string> key_text(const cascade::lang::CellValue& value);

// Groups of two or more rows sharing a key, in the order their first row
// appears; each group's key text is its first row's.
[[nodiscard]] QwResult<std::vector<DuplicateKeyGroup>> cold_solve_key_column(base::sql::Connection& conn,
                                                                             std::string_view sheet_id,
                                                                             std::string_view key_column_id);

// The ledger schema's id, created or relabelled as needed; none when the
// column is not on the sheet or has no label after trimming. WorksheetNotFound
// for a sheet that does not exist.
[[nodiscard]] QwResult<std::optional<std::string>> ensure_key_schema(db::WriteTx& tx, std::string_view sheet_id,
                                                                     std::string_view column_id);

// The distinct key texts of the given rows, in row order (exact comparison).
[[nodiscard]] QwResult<std::vector<std::string>> key_column_option_values(base::sql::Connection& conn,
                                                                          std::string_view sheet_id,
                                                                          std::string_view column_id,
                                                                          std::span<const std::string> row_ids);

// Brings the ledger of the column up to date with every row of the sheet.
[[nodiscard]] QwResult<void> sync_key_column_options(db::WriteTx& tx, std::string_view sheet_id,
                                                     std::string_view column_id);

// The same for the given rows only; true when options were written. No rows:
// false, nothing read.
[[nodiscard]] QwResult<bool> sync_key_column_options_in_order(db::WriteTx& tx, std::string_view sheet_id,
                                                              std::string_view column_id,
                                                              std::span<const std::string> row_ids);

}  // namespace qw::app::spreadsheet
