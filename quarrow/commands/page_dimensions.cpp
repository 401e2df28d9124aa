/*
 * Stores and lists the page sizes of one document version through pairs of overloads. The one
 * taking the application state checks its arguments, borrows the connection and hands over to the
 * one taking a transaction or connection, which checks again because it can be called directly.
 */
#include "quarrow/commands/page_dimensions.hpp"

#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::commands {

namespace sql = base::sql;

QwResult<void> page_dimensions_set(db::WriteTx& tx, std::string_view content_hash, std::int64_t page_count,
                                   std::span<const db::PageDimInput> dims) {
  QW_TRY(db::validate_page_dims(content_hash, page_count, dims));
  // If setting the count fails, the sizes just inserted are undone with it, so the two never
  // disagree after a failed call.
  return db::in_savepoint(tx, [&]() -> QwResult<void> {
    QW_TRY(db::insert_page_dimensions(tx, content_hash, dims));
    return db::set_page_count(tx, content_hash, page_count);
  });
}

QwResult<std::vector<db::PageDim>> page_dimensions_list(sql::Connection& conn, std::string_view content_hash) {
  // Trimming serves this test alone: "  " is refused, but a hash with spaces around it reaches the
  // query as given.
  if (base::unicode::trim(content_hash).empty())
    return std::unexpected(QwError::InvalidArgument("page_dimensions_list: content_hash must not be empty"));
  return db::list_page_dimensions(conn, content_hash);
}

QwResult<void> page_dimensions_set(state::AppState& app, std::string_view content_hash, std::int64_t page_count,
                                   std::span<const db::PageDimInput> dims) {
  QW_TRY(db::validate_page_dims(content_hash, page_count, dims));
  // Passing the WriteTx selects the overload above, not this function again.
  return app.with_db_write([&](db::WriteTx& tx) { return page_dimensions_set(tx, content_hash, page_count, dims); });
}

QwResult<std::vector<db::PageDim>> page_dimensions_list(state::AppState& app, std::string_view content_hash) {
  if (base::unicode::trim(content_hash).empty())
    return std::unexpected(QwError::InvalidArgument("page_dimensions_list: content_hash must not be empty"));
  return app.with_db([&](sql::Connection& conn) { return page_dimensions_list(conn, content_hash); });
}

}  // namespace qw::app::commands
