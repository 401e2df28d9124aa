#include "quarrow/commands/page_dimensions.hpp"

#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::commands {

namespace sql = base::sql;

QwResult<void> page_dimensions_set(sql::Connection& conn, std::string_view content_hash, std::int64_t page_count,
                                   std::span<const db::PageDimInput> dims) {
  if (auto v = db::validate_page_dims(content_hash, page_count, dims); !v) return v;
  auto tx = sql::TransactionScope::begin(conn, sql::Behavior::Deferred);
  if (!tx) return std::unexpected(QwError(tx.error()));
  if (auto r = db::insert_page_dimensions(conn, content_hash, dims); !r) return r;  // tx rolls back
  if (auto r = conn.execute("UPDATE versions SET page_count = ?1 WHERE content_hash = ?2", page_count, content_hash);
      !r)
    return std::unexpected(QwError(r.error()));
  if (auto c = tx->commit(); !c) return std::unexpected(QwError(c.error()));
  return {};
}

QwResult<std::vector<db::PageDim>> page_dimensions_list(sql::Connection& conn, std::string_view content_hash) {
  if (base::unicode::trim(content_hash).empty())
    return std::unexpected(QwError::InvalidArgument("page_dimensions_list: content_hash must not be empty"));
  return db::list_page_dimensions(conn, content_hash);
}

QwResult<void> page_dimensions_set(state::AppState& app, std::string_view content_hash, std::int64_t page_count,
                                   std::span<const db::PageDimInput> dims) {
  if (auto v = db::validate_page_dims(content_hash, page_count, dims); !v) return v;
  return app.with_db_mut(
      [&](sql::Connection& conn) { return page_dimensions_set(conn, content_hash, page_count, dims); });
}

QwResult<std::vector<db::PageDim>> page_dimensions_list(state::AppState& app, std::string_view content_hash) {
  if (base::unicode::trim(content_hash).empty())
    return std::unexpected(QwError::InvalidArgument("page_dimensions_list: content_hash must not be empty"));
  return app.with_db([&](sql::Connection& conn) { return page_dimensions_list(conn, content_hash); });
}

}  // namespace qw::app::commands
