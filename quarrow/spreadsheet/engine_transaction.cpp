/*
 * Pairs a savepoint of the file with the engine state projected from it, so both go back together.
 * While the unit is open, callers record which documents they may change; that record is used only
 * if the unit is rolled back. An engaged `tx_` means the unit is still open, and commit, rollback
 * and a move each empty it, which is how the destructor knows whether anything is left to undo.
 */
#include "quarrow/spreadsheet/engine_transaction.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"

namespace qw::app::spreadsheet {

namespace sql = base::sql;

namespace {

void add_unique(std::vector<std::string>& list, std::string v) {
  if (std::ranges::find(list, v) == list.end()) list.push_back(std::move(v));
}

// The live sheets to re-read, as the file holds them after the rollback: a
// lookup that fails names no sheet.
std::vector<std::string> sheets_to_reread(sql::Connection& conn, const std::vector<std::string>& hashes,
                                          bool every_live) {
  std::vector<std::string> sheets;
  // The two sources add up: a listing that fails contributes nothing, yet the recorded hashes are
  // still looked up below, and a sheet found both ways is re-read once.
  if (every_live) {
    auto all = cascade::record_ops::sheet_table::live_sheet_ids(conn);
    for (std::string& id : all.value_or(std::vector<std::string>{})) add_unique(sheets, std::move(id));
  }
  for (const std::string& h : hashes) {
    if (auto id = db::live_sheet_id_for_hash(conn, h)) add_unique(sheets, std::move(*id));
  }
  return sheets;
}

}  // namespace

QwResult<EngineTransaction> EngineTransaction::begin(db::WriteTx& write, cascade::engine::Engine& engine) {
  QW_ASSIGN_OR_RETURN(auto unit, write.savepoint());
  return EngineTransaction(write.connection(), engine, std::move(unit));
}

// A moved-from optional stays engaged, so the exchange empties it explicitly; otherwise the
// source's destructor would roll back the unit its new owner still holds.
EngineTransaction::EngineTransaction(EngineTransaction&& o) noexcept
    : conn_(o.conn_),
      engine_(o.engine_),
      tx_(std::exchange(o.tx_, std::nullopt)),
      touched_(std::move(o.touched_)),
      every_live_(o.every_live_),
      exceptions_at_begin_(o.exceptions_at_begin_) {}

EngineTransaction::~EngineTransaction() {
  if (!tx_) return;
  // Compared with the count at begin, not with zero: a unit begun while one exception is already
  // unwinding starts at 1, and leaving it at 1 is an ordinary exit that still re-reads the engine.
  if (std::uncaught_exceptions() > exceptions_at_begin_) {
    // A fatal failure is unwinding: it poisons the engine lock on its way out
    // and the engine is reloaded before any use, so only the file rolls back.
    rollback_unwritten();
    return;
  }
  rollback_and_rehydrate();
}

void EngineTransaction::touch(std::string_view content_hash) { add_unique(touched_, std::string(content_hash)); }

QwResult<void> EngineTransaction::commit() {
  if (!tx_) return std::unexpected(QwError::Database("transaction already finished"));
  // A failed release returns here with `tx_` still engaged, which leaves the rollback and the
  // re-read to the destructor.
  QW_TRY(tx_->commit());
  tx_.reset();
  return {};
}

void EngineTransaction::rollback_unwritten() {
  if (!tx_) return;
  (void)tx_->rollback();
  tx_.reset();
}

void EngineTransaction::rollback_and_rehydrate() {
  (void)tx_->rollback();
  tx_.reset();
  // Must follow the rollback: both the lookup of the sheets and their re-read have to see the file
  // without this unit's changes.
  const auto sheets = sheets_to_reread(*conn_, touched_, every_live_);
  if (auto r = rehydrate_sheets(*engine_, *conn_, sheets); !r)
    base::log::warn(kHydrateLogTarget, "re-reading sheets after rollback failed: {}", r.error().message());
}

}  // namespace qw::app::spreadsheet
