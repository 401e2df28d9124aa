/*
 * Works inside a transaction that the caller has opened and will finish. Reads take a bare
 * connection and writes a WriteTx; a failed call returns its error at once. The two detail upserts
 * end in one shared writer and one SQL statement, so regular and series rows differ only in the
 * data text they store.
 */
#include "quarrow/db/worksheets/live_sheet.hpp"

#include <variant>

#include "base/try.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/worksheets/rows.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// The conflict branch leaves out created_at, so ?5 counts only on a first insert: a row inserted
// with created 1 and upserted again with created 5, updated 9 ends with 1 and 9.
constexpr std::string_view kUpsertDetailSql =
    "INSERT INTO markup_detail (row_id, page, markup_type, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6) ON CONFLICT(row_id) DO UPDATE SET page = excluded.page, markup_type = excluded.markup_type, data = "
    "excluded.data, updated_at = excluded.updated_at";

QwResult<void> write_detail(WriteTx& tx, std::string_view row_id, const MarkupRow& head, std::string_view data) {
  QW_TRY(
      tx.connection().execute(kUpsertDetailSql, row_id, head.page, head.type, data, head.created_at, head.updated_at));
  return {};
}

}  // namespace

QwResult<std::string> live_sheet_id_for_hash(sql::Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto id, cascade::record_ops::sheet_table::live_sheet_of(conn, content_hash));
  if (!id) {
    return std::unexpected(QwError::WorksheetNotFound("no Live worksheet for content_hash " + std::string(content_hash)));
  }
  return std::move(*id);
}

QwResult<void> bump_sheet_generation(WriteTx& tx, std::string_view sheet_id) {
  QW_TRY(cascade::record_ops::sheet_table::raise_generation(tx.connection(), sheet_id));
  return {};
}

QwResult<std::vector<WorksheetColumn>> list_engine_columns(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto columns, list_worksheet_columns(conn, sheet_id));
  // Erasing only the user alternative keeps both engine kinds, and erase_if preserves the order of
  // the read.
  std::erase_if(columns, [](const WorksheetColumn& c) { return std::holds_alternative<ColumnSource::User>(c.source.v); });
  return columns;
}

QwResult<void> upsert_markup_detail(WriteTx& tx, std::string_view row_id, const MarkupRow& markup) {
  return write_detail(tx, row_id, markup, markup.data);
}

QwResult<void> upsert_session_detail(WriteTx& tx, std::string_view row_id, const MarkupRow& first,
                                     std::span<const MarkupRow* const> dots) {
  // Only page, type and times come from first; its data is not read here, so it must also be among
  // the dots to be counted.
  return write_detail(tx, row_id, first, markups::count_sidecar_to_json(dots));
}

}  // namespace qw::app::db
