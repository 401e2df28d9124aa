// One unit of a write to the project file that the formula engine follows:
// a savepoint of the write's transaction together with the documents whose
// live sheets the unit may project into the engine.
//
// It is a savepoint of the write it is begun on, and its `commit()` releases
// the savepoint: only the write's own COMMIT reaches the file, and the write
// commits what the unit released even when its operation fails further on.
// The shape epoch for the rows it changed is raised once the write has
// ended, not at the release: a solve in between would read the file without
// them and keep that shape under the new epoch.
//
// Leaving it without `commit()` (an early return, a failed release) rolls
// the savepoint back and then re-reads the live sheets of the recorded
// documents from the file into the engine, so that the engine never keeps a
// projection the file lost. A failing re-read is logged; the caller reports
// its own failure. An exception leaving through the scope (a fatal failure,
// which poisons the engine lock) rolls back the savepoint only.
//
// It lives inside the caller's engine lock and the write, as the writes it
// covers do.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}

namespace qw::app::spreadsheet {

class EngineTransaction {
 public:
  [[nodiscard]] static QwResult<EngineTransaction> begin(db::WriteTx& write, cascade::engine::Engine& engine);
  EngineTransaction(EngineTransaction&& other) noexcept;
  EngineTransaction& operator=(EngineTransaction&&) = delete;
  EngineTransaction(const EngineTransaction&) = delete;
  ~EngineTransaction();  // file and engine roll back unless committed

  // A document (by content hash) whose live sheet the write may change;
  // recorded once however often it is named.
  void touch(std::string_view content_hash);
  // Any live sheet may change: a rollback re-reads every one the file holds.
  void touch_every_live_sheet() { every_live_ = true; }

  [[nodiscard]] QwResult<void> commit();
  // Ends a write that found nothing to do and projected nothing: the file's
  // transaction rolls back and the engine, which holds nothing to undo, is
  // not re-read.
  void rollback_unwritten();

 private:
  EngineTransaction(base::sql::Connection& conn, cascade::engine::Engine& engine, base::sql::TransactionScope tx)
      : conn_(&conn), engine_(&engine), tx_(std::move(tx)) {}
  void rollback_and_rehydrate();

  base::sql::Connection* conn_;
  cascade::engine::Engine* engine_;
  std::optional<base::sql::TransactionScope> tx_;  // empty once ended
  std::vector<std::string> touched_;
  bool every_live_ = false;
  int exceptions_at_begin_ = std::uncaught_exceptions();
};

}  // namespace qw::app::spreadsheet
