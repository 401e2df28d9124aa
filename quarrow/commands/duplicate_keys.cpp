/*
 * Finds the rows that share a key in a sheet's key column, through a cache. The key column and the
 * lookup-table flag are checked first, so a sheet without either gets an empty list and touches no
 * cache. A miss is solved from the database and stored under the generation read beforehand.
 */
#include "quarrow/commands/duplicate_keys.hpp"

#include <memory>
#include <optional>
#include <string>

#include "base/try.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/key_ledger.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::commands {

namespace sql = base::sql;

QwResult<std::vector<state::DuplicateKeyGroup>> worksheets_get_duplicate_keys(state::AppState& app,
                                                                              std::string_view sheet_id) {
  using Groups = std::vector<state::DuplicateKeyGroup>;
  // The first column marked as key decides; without one the inner optional stays empty.
  auto key_column = app.with_db([&](sql::Connection& conn) -> QwResult<std::optional<std::string>> {
    QW_ASSIGN_OR_RETURN(auto columns, db::list_worksheet_columns(conn, sheet_id));
    for (const auto& c : columns) {
      if (c.is_key) return std::optional<std::string>(c.id);
    }
    return std::optional<std::string>();
  });
  QW_TRY(key_column);
  if (!*key_column) return Groups{};
  auto promoted = app.with_db([&](sql::Connection& conn) -> QwResult<bool> {
    QW_ASSIGN_OR_RETURN(auto flag, cascade::record_ops::sheet_table::is_lookup_table(conn, sheet_id));
    return flag.value_or(false);
  });
  QW_TRY(promoted);
  if (!*promoted) return Groups{};
  const std::string& column_id = **key_column;
  if (auto cached = app.caches().dup_key_cache_for(sheet_id, column_id)) return *cached;
  // Read before the solve: an invalidation that comes while the solve runs moves the generation
  // on, so the store can tell that this result is out of date.
  const std::uint64_t generation = app.caches().dup_key_generation();
  auto groups = app.with_db([&](sql::Connection& conn) {
    return spreadsheet::cold_solve_key_column(conn, sheet_id, column_id);
  });
  QW_TRY(groups);
  (void)app.caches().store_dup_key_cache(sheet_id, column_id, std::make_shared<const Groups>(*groups), generation);
  return std::move(*groups);
}

}  // namespace qw::app::commands
