// Live-sheet statements shared by the markup projection and the worksheet
// stores: finding a version's live sheet, raising a sheet's generation, the
// engine columns a projection writes, and the per-row `markup_detail` side
// table that holds each projected row's geometry.
//
// Plain statements inside the caller's transaction: reads on its
// connection, writes in its write; none opens a unit of its own. Database
// failures are `Database` with the database's own text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"
#include "quarrow/types/markup_row.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// The id of the version's live sheet; WorksheetNotFound "no Live worksheet
// for content_hash <hash>" when it has none.
[[nodiscard]] QwResult<std::string> live_sheet_id_for_hash(base::sql::Connection& conn, std::string_view content_hash);

// The one statement that raises a sheet's change counter. An id that names no
// sheet changes nothing and is no error.
[[nodiscard]] QwResult<void> bump_sheet_generation(WriteTx& tx, std::string_view sheet_id);

// The sheet's columns whose source is engine or engine_tag, in position order.
[[nodiscard]] QwResult<std::vector<WorksheetColumn>> list_engine_columns(base::sql::Connection& conn,
                                                                         std::string_view sheet_id);

// Writes the row's detail from a regular markup. An existing detail row keeps
// its created_at; page, type, data and updated_at are replaced.
[[nodiscard]] QwResult<void> upsert_markup_detail(WriteTx& tx, std::string_view row_id, const MarkupRow& markup);
// The same for a series row: the first dot's page, type and times, and as
// data the sidecar of every dot in the order given.
[[nodiscard]] QwResult<void> upsert_session_detail(WriteTx& tx, std::string_view row_id, const MarkupRow& first,
                                                   std::span<const MarkupRow* const> dots);

}  // namespace qw::app::db
