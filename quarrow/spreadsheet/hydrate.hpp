// Sheet hydration: loads the shape of worksheets from the project file into
// the engine — names, promoted lookup tables, column order and labels, row
// order with the provenance of live rows, and row counts.
//
// Nothing here opens a transaction or takes a lock; the caller holds the
// engine and the connection. `hydrate_sheet` reads everything before it
// touches the engine, so a failed read never leaves a half-loaded sheet: the
// sheet is then taken out of the engine altogether.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::spreadsheet {

inline constexpr std::string_view kHydrateLogTarget = "quarrow_lib::spreadsheet::hydrate";

// A stored row's id and provenance columns.
struct RowIdentity {
  std::string id;
  std::optional<std::string> markup_id;
  std::optional<std::string> session_id;
  bool is_engine_markup = false;
  friend bool operator==(const RowIdentity&, const RowIdentity&) = default;
};

// Takes every trace of the sheet out of the engine: layout, labels, row state,
// and the name and promoted entry registered for it (other sheets' stay).
void forget_sheet(cascade::engine::Engine& engine, std::string_view sheet_id);

// Registers `name` for the sheet unless another sheet holds it in the engine
// (names compared fully folded); true when registered.
bool register_sheet_name_unless_held(cascade::engine::Engine& engine, std::string_view name,
                                     std::string_view sheet_id);
// The one way a live sheet's name enters the engine. Live sheets are named
// after their drawings and may share a name with another sheet; the sheet
// that holds the name keeps it (a warning is logged), so formulas never
// switch to a newcomer.
void register_live_sheet(cascade::engine::Engine& engine, std::string_view name, std::string_view sheet_id);

// Every worksheet of the project into an engine that holds none. Sheets are
// registered in creation order; a live sheet whose name an earlier sheet
// holds does not take it over.
[[nodiscard]] QwResult<void> preload_metadata(cascade::engine::Engine& engine, base::sql::Connection& conn);
// An engine that matched the file before some sheets changed, in step again:
// `moved` (changed or new) are read afresh, `gone` taken out, every name bound
// again as `preload_metadata` binds them; the other sheets stay as they are.
// Everything is read before the engine changes: a failure leaves it as it was.
[[nodiscard]] QwResult<void> reload_sheets(cascade::engine::Engine& engine, base::sql::Connection& conn,
                                           std::span<const std::string> moved, std::span<const std::string> gone);
// One worksheet, replacing what the engine held for it.
[[nodiscard]] QwResult<void> hydrate_sheet(cascade::engine::Engine& engine, base::sql::Connection& conn,
                                           std::string_view sheet_id);
// The sheet's rows in position order; an unknown row source fails the read.
[[nodiscard]] QwResult<std::vector<RowIdentity>> read_sheet_row_identities(base::sql::Connection& conn,
                                                                           std::string_view sheet_id);

// A live row's provenance: the markup when it has one, else its count
// session; none for user rows and rows with neither.
std::optional<cascade::engine::RowProvenance> row_provenance(const std::optional<std::string>& markup_id,
                                                             const std::optional<std::string>& session_id,
                                                             bool is_engine_markup);
cascade::engine::ProvenanceMap collect_row_provenance(const std::vector<db::WorksheetRow>& rows);

}  // namespace qw::app::spreadsheet
