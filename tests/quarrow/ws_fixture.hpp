// Test support for the worksheet operations under the engine lock: a project
// file reached by an application state (its own connection), the worksheet
// writers of WorksheetProject on a second connection, and short views of the
// engine and the undo stack for "nothing changed" checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.hpp"
#include "cascade/engine/fatal.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::test_support {

// The stored source text of a user column.
inline constexpr const char* kUserSource = R"({"kind":"user"})";

class WsApp : public WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    app.set_db(open_connection(dir_.path() / "p.qw"));
    // A write whose COMMIT failed loads the sheets again, as the program's
    // reload does.
    app.set_reload_for_test([this](app::state::Spreadsheet& ss, base::sql::Connection& c) -> app::QwResult<void> {
      ++reloads_;
      for (const std::string& id : hydrated_) QW_TRY(app::spreadsheet::hydrate_sheet(ss.engine, c, id));
      return {};
    });
  }

  void hydrate(std::string_view sheet_id) {
    hydrated_.emplace(sheet_id);
    auto r = app.with_spreadsheet_mut([&](app::state::Spreadsheet& ss, app::db::WriteTx& tx) {
      return app::spreadsheet::hydrate_sheet(ss.engine, tx.connection(), sheet_id);
    });
    ASSERT_TRUE(r) << r.error().message();
  }

  // The k-th statement the application's connection runs from now on fails.
  void arm_fault(std::uint64_t k) {
    ASSERT_TRUE(app.with_db_mut([&](base::sql::Connection& c) -> app::QwResult<void> {
      c.inject_fault_at(k);
      return {};
    }));
  }
  // True when the armed fault has not fired (the operation ran fewer statements).
  bool fault_pending() {
    auto r = app.with_db([](base::sql::Connection& c) -> app::QwResult<bool> {
      const bool pending = c.fault_pending();
      c.clear_fault();
      return pending;
    });
    return r && *r;
  }

  // The outcome of one run with the k-th statement failing.
  struct FaultRun {
    bool fired = false;  // the fault was hit (else the run went through unhurt)
    bool fatal = false;  // a verb's write failed after its checks: the engine's fatal stop
    // The write's COMMIT failed: the engine was loaded again, its undo
    // history dropped.
    bool reloaded = false;
  };
  // Runs `op` with the k-th statement of the application's connection
  // failing. A fatal stop poisons the runners' locks; `reopen_after_fatal`
  // then reloads as the program would.
  template <typename Op>
  FaultRun run_with_fault(std::uint64_t k, Op&& op) {
    FaultRun out;
    const int reloads = reloads_;
    arm_fault(k);
    try {
      op();
    } catch (const cascade::engine::FatalError&) {
      out.fatal = true;
      out.fired = true;
      return out;
    }
    out.fired = !fault_pending();
    out.reloaded = reloads_ != reloads;
    return out;
  }
  void reopen_after_fatal(std::initializer_list<std::string_view> sheets) {
    EXPECT_TRUE(app.project_locks_poisoned());
    app.set_db(open_connection(dir_.path() / "p.qw"));
    app.reset_spreadsheet();
    for (auto id : sheets) hydrate(id);
  }

  // The sheets hydrate() loaded, which a failed COMMIT loads again.
  std::set<std::string> hydrated_;
  int reloads_ = 0;

  // Runs `f` on the Spreadsheet under the read lock.
  template <typename F>
  auto read_ss(F&& f) {
    using T = decltype(f(std::declval<const app::state::Spreadsheet&>()));
    auto r = app.with_spreadsheet([&](const app::state::Spreadsheet& ss) -> app::QwResult<T> { return f(ss); });
    EXPECT_TRUE(r);
    return r ? *r : T{};
  }

  // Names, promoted entries and every non-empty layout of the engine.
  std::string engine_digest() {
    return read_ss([](const app::state::Spreadsheet& ss) {
      const auto& e = ss.engine;
      std::map<std::string, std::string> lines;
      for (const auto& [name, id] : e.sheets_by_name()) lines["name " + name] = id;
      for (const auto& [id, name] : e.sheet_names_by_id()) lines["id " + id] = name;
      for (const auto& [key, p] : e.promoted_sheets()) lines["promoted " + key] = p.sheet_id + "/" + p.key_col;
      for (const auto& [id, layout] : e.layouts()) {
        std::string cols, rows;
        for (const auto& c : e.column_ids(id)) cols += c + ",";
        for (const auto& r : e.row_ids(id)) rows += r + ",";
        if (!cols.empty() || !rows.empty()) lines["layout " + id] = cols + " | " + rows;
        if (const auto* d = e.column_displays(id); d != nullptr && !d->empty()) {
          std::vector<std::string> labels;
          for (const auto& [label, col] : *d) labels.push_back(label + "=" + col);
          std::sort(labels.begin(), labels.end());
          std::string all;
          for (const auto& l : labels) all += l + ",";
          lines["labels " + id] = all;
        }
      }
      std::string out;
      for (const auto& [k, v] : lines) out += k + " -> " + v + "\n";
      return out;
    });
  }

  std::size_t undo_depth() {
    return read_ss([](const app::state::Spreadsheet& ss) { return ss.undo.undo_stack().size(); });
  }
  std::size_t redo_depth() {
    return read_ss([](const app::state::Spreadsheet& ss) { return ss.undo.redo_stack().size(); });
  }
  // The newest undo entry's inverse operations.
  std::vector<cascade::record_ops::InverseOp> newest_entry() {
    return read_ss([](const app::state::Spreadsheet& ss) {
      return ss.undo.undo_stack().empty() ? std::vector<cascade::record_ops::InverseOp>{}
                                          : ss.undo.undo_stack().back().ops;
    });
  }
  std::vector<std::string> engine_columns(std::string_view sheet_id) {
    return read_ss([&](const app::state::Spreadsheet& ss) {
      auto ids = ss.engine.column_ids(sheet_id);
      return std::vector<std::string>(ids.begin(), ids.end());
    });
  }
  std::vector<std::string> engine_rows(std::string_view sheet_id) {
    return read_ss([&](const app::state::Spreadsheet& ss) {
      auto ids = ss.engine.row_ids(sheet_id);
      return std::vector<std::string>(ids.begin(), ids.end());
    });
  }
  // The sheet id the engine resolves a name to ("" when none).
  std::string engine_sheet_named(std::string_view name) {
    return read_ss([&](const app::state::Spreadsheet& ss) {
      auto it = ss.engine.sheets_by_name().find(base::unicode::to_upper(name));
      return it == ss.engine.sheets_by_name().end() ? std::string() : std::string(it->second);
    });
  }

  app::state::AppState app;
};

}  // namespace qw::test_support
