// The fault loop over the commands whose writes the engine follows (markup
// changes, extrusion, layer sweeps, page scales, unit reconversion): with
// statement k of the project connection failing, for each k in turn, a
// failed command leaves every table of the file and the engine as they were,
// and the engine agrees with a fresh load of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "quarrow/commands/extrusion.hpp"
#include "quarrow/commands/layers.hpp"
#include "quarrow/commands/markup_tick.hpp"
#include "quarrow/commands/page_scale_commands.hpp"
#include "quarrow/commands/reconvert.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/table_rows.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::engine_write_fault_test {
namespace {

namespace sql = base::sql;
using commands::MarkupChange;

constexpr const char* kWallA =
    R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":72,"y":0},"meta":{"qw_layer":"Walls","Room":"101"}})";
constexpr const char* kUnlayered = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":36,"y":0}})";
constexpr const char* kWallSquare =
    R"({"type":"polygon","points":[{"x":0,"y":0},{"x":72,"y":0},{"x":72,"y":72},{"x":0,"y":72}],)"
    R"("meta":{"qw_layer":"Walls"}})";
constexpr const char* kZone = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0},"meta":{"Zone":"Z1"}})";

// What the engine holds, in a form that compares: names, promoted sheets and
// every layout's columns, rows, row counts, labels and row provenance.
std::vector<std::string> engine_view(const cascade::engine::Engine& e) {
  std::vector<std::string> out;
  for (const auto& [name, id] : e.sheets_by_name()) out.push_back("name " + name + " = " + id);
  for (const auto& [key, p] : e.promoted_sheets()) out.push_back("promoted " + key + " = " + p.sheet_id);
  for (const auto& [sheet, layout] : e.layouts()) {
    std::string line = "sheet " + sheet + " cols";
    for (const auto& c : e.column_ids(sheet)) line += " " + c;
    line += " rows";
    for (const auto& r : e.row_ids(sheet)) {
      line += " " + r;
      if (auto p = e.row_provenance(sheet, r)) line += "<" + p->id + ">";
    }
    const auto counts = e.row_counts(sheet);
    line += " counts " + std::to_string(counts.sql_rows) + "/" + std::to_string(counts.sql_markup_rows);
    if (const auto* displays = e.column_displays(sheet)) {
      std::vector<std::string> labels;
      for (const auto& [label, col] : *displays) labels.push_back(label + ":" + col);
      std::sort(labels.begin(), labels.end());
      for (const auto& l : labels) line += " " + l;
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The project every run starts from, built once: drawing d1 with versions H1
// (a page scale, a live sheet) and H2 (none); on H1 a wall line, a wall
// polygon and a line on no layer, on H2 a wall line; the registered layer
// Doors; a custom sheet with a row.
struct Template {
  test_support::TempDir dir;
  std::string live_sheet;
  std::string failure;

  std::filesystem::path file() const { return dir.path() / "p.qw"; }

  Template() {
    sql::Connection conn = test_support::open_connection(file());
    auto exec = [&](std::string_view q) {
      if (auto r = conn.execute(q); !r && failure.empty()) failure = r.error().message + " in: " + std::string(q);
    };
    if (auto r = test_support::write_schema_and_preset(conn); !r) failure = r.error().message();
    for (std::string_view q : {
             "INSERT INTO documents (id, display_name) VALUES ('d1', 'Plan')",
             "INSERT INTO versions (content_hash, document_id, position, created_at) VALUES"
             " ('H1', 'd1', 0, '2026-01-01 00:00:00'), ('H2', 'd1', 1, '2026-01-01 00:00:00')",
             "INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 0, 48, 'ft')",
             "INSERT INTO layers (name, position, visible, created_at) VALUES ('Doors', 0, 1, 'now')",
             "INSERT INTO worksheets (id, name, kind, created_at, updated_at)"
             " VALUES ('custom', 'Custom', 'custom', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
             "INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES ('cu1', 'custom', 'user', 0)",
         }) {
      exec(q);
    }
    for (const auto& [id, hash, type, data] :
         {std::tuple{"a", "H1", "line", kWallA}, std::tuple{"u", "H1", "line", kUnlayered},
          std::tuple{"p", "H1", "polygon", kWallSquare}, std::tuple{"w", "H2", "line", kWallA}}) {
      auto r = conn.execute(
          "INSERT INTO markups (id, content_hash, page, type, data, created_at, updated_at)"
          " VALUES (?1, ?2, 0, ?3, ?4, '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
          id, hash, type, data);
      if (!r && failure.empty()) failure = r.error().message;
    }
    auto live = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H1"); });
    if (!live) {
      if (failure.empty()) failure = live.error().message();
      return;
    }
    live_sheet = live->id;
    cascade::engine::Engine scratch;
    if (auto r = test_support::written(
            conn, [&](db::WriteTx& tx) { return spreadsheet::refresh_live_for_hash(tx, scratch, "H1"); });
        !r && failure.empty())
      failure = r.error().message();
    // Everything into the file itself, so that a copy of it is the project.
    if (auto r = conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"); !r && failure.empty())
      failure = r.error().message;
  }
};

// A copy of the template behind an application state whose engine holds
// every sheet, as an opened project's does.
class Project {
 public:
  explicit Project(const Template& t) : live_(t.live_sheet) {
    std::filesystem::copy_file(t.file(), file());
    conn_.emplace(test_support::open_connection(file()));
    app_.set_db(test_support::open_connection(file()));
    // A write whose COMMIT failed loads the engine again, as the program does.
    app_.set_reload_for_test([](state::Spreadsheet& ss, sql::Connection& c) -> QwResult<void> {
      return spreadsheet::preload_metadata(ss.engine, c);
    });
    auto loaded = app_.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) {
      return spreadsheet::preload_metadata(ss.engine, tx.connection());
    });
    if (!loaded) failure_ = loaded.error().message();
    // The writes run as an opened project's do: one write transaction whose
    // failed COMMIT reloads the engine from the file.
    app_.set_external_catch_up(
        [](state::AppState&) -> QwResult<void> { return {}; },
        [](state::Spreadsheet& ss, sql::Connection& c) { return spreadsheet::preload_metadata(ss.engine, c); });
  }

  std::filesystem::path file() const { return dir_.path() / "p.qw"; }
  state::AppState& app() { return app_; }
  const std::string& live_sheet() const { return live_; }
  const std::string& failure() const { return failure_; }
  std::vector<std::string> file_now() { return test_support::every_table_rows(*conn_); }

  std::vector<std::string> engine_now() {
    std::vector<std::string> out;
    auto r = app_.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      out = engine_view(ss.engine);
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }

  // The engine a fresh open of the file builds.
  std::vector<std::string> engine_of_a_fresh_load() {
    cascade::engine::Engine e;
    auto r = spreadsheet::preload_metadata(e, *conn_);
    EXPECT_TRUE(r) << r.error().message();
    return engine_view(e);
  }

  // Runs `f` on the state's own connection, under its lock.
  void on_project_connection(const std::function<void(sql::Connection&)>& f) {
    auto r = app_.with_db_mut([&](sql::Connection& c) -> QwResult<void> {
      f(c);
      return {};
    });
    EXPECT_TRUE(r) << r.error().message();
  }

 private:
  test_support::TempDir dir_;
  std::optional<sql::Connection> conn_;  // the test's own: it only reads
  state::AppState app_;
  std::string live_;
  std::string failure_;
};

MarkupRow new_markup(std::string id, std::string data) {
  MarkupRow m;
  m.id = std::move(id);
  m.content_hash = "H1";
  m.type = "line";
  m.data = std::move(data);
  m.created_at = "2026-01-01 00:00:05";
  m.updated_at = m.created_at;
  return m;
}

template <typename T>
bool succeeded(const QwResult<T>& r) {
  return r.has_value();
}

struct Command {
  const char* name;
  std::function<bool(Project&)> run;  // true when the command succeeded
};

const std::vector<Command>& commands_under_test() {
  static const std::vector<Command> kCommands = {
      {"markup_tick saves a markup with a new meta key",
       [](Project& p) {
         return succeeded(commands::markup_tick(p.app(), MarkupChange::save(new_markup("n", kZone)), p.live_sheet()));
       }},
      {"markups_apply_changes saves and deletes",
       [](Project& p) {
         const std::vector<MarkupChange> batch{MarkupChange::save(new_markup("n", kZone)),
                                               MarkupChange::remove("u", "H1")};
         return succeeded(commands::markups_apply_changes(p.app(), batch, p.live_sheet()));
       }},
      {"markup_extrusion_set",
       [](Project& p) {
         return succeeded(commands::markup_extrusion_set(p.app(), "p", 2.5, std::nullopt, p.live_sheet()));
       }},
      {"an extrusion cell edit",
       [](Project& p) {
         const std::string row = db::live_row_id(p.live_sheet(), db::LiveRowOwner::markup("p"));
         auto r = commands::extrusion_cell_edit(p.app(), row, state::ExtrusionField::Height, "1.5");
         return r && *r;
       }},
      {"an extrusion paste",
       [](Project& p) {
         const std::string row = db::live_row_id(p.live_sheet(), db::LiveRowOwner::markup("p"));
         const std::vector<commands::ExtrusionCellEdit> edits{{row, state::ExtrusionField::Height, "2"},
                                                              {row, state::ExtrusionField::WallThickness, "0.3"}};
         auto r = p.app().with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& write) {
           return commands::apply_extrusion_paste(ss, write, edits);
         });
         return r && *r;
       }},
      {"layers_rename",
       [](Project& p) { return succeeded(commands::layers_rename(p.app(), "Walls", "Roof")); }},
      {"layers_delete", [](Project& p) { return succeeded(commands::layers_delete(p.app(), "Walls", std::nullopt)); }},
      {"layers_normalize_default", [](Project& p) { return succeeded(commands::layers_normalize_default(p.app())); }},
      {"page_scale_set",
       [](Project& p) { return succeeded(commands::page_scale_set(p.app(), db::PageScale{"H1", 0, 100, "m"})); }},
      {"page_scale_set_all", [](Project& p) { return succeeded(commands::page_scale_set_all(p.app(), "H1", 3, 50, "m")); }},
      {"page_scales_restore",
       [](Project& p) {
         return succeeded(commands::page_scales_restore(p.app(), "H1", {{0, db::PageScaleValue{24, "in"}}}));
       }},
      {"markups_reconvert_units",
       [](Project& p) { return succeeded(commands::markups_reconvert_units(p.app(), "imperial")); }},
  };
  return kCommands;
}

void PrintTo(const Command& c, std::ostream* os) { *os << c.name; }

class EngineWriteFault : public ::testing::TestWithParam<Command> {
 protected:
  static void SetUpTestSuite() { g_template = new Template(); }
  static void TearDownTestSuite() {
    delete g_template;
    g_template = nullptr;
  }
  void SetUp() override { ASSERT_EQ(g_template->failure, "") << "building the project failed"; }

  static Template* g_template;
};

Template* EngineWriteFault::g_template = nullptr;

// Statement k fails, for k = 1, 2 ... until the command gets through without
// reaching the fault. A failure before the commit leaves the file and the
// engine as they were. A failed flush of a bracket's raws throws and poisons
// the engine lock (the engine is reloaded before any use); the file is still
// as it was. Where the command went on past the fault (a read its lower
// layers take for "none") or failed after its commit (reading the answer),
// the engine agrees with the file.
TEST_P(EngineWriteFault, AFailingStatementAnywhereLeavesFileAndEngineAsTheyWere) {
  const Command& command = GetParam();
  int failed_runs = 0;
  for (std::uint64_t k = 1; k < 400; ++k) {
    SCOPED_TRACE(k);
    Project p(*g_template);
    ASSERT_EQ(p.failure(), "") << "opening the project failed";
    const auto file_before = p.file_now();
    const auto engine_before = p.engine_now();
    ASSERT_EQ(p.engine_of_a_fresh_load(), engine_before);

    p.on_project_connection([&](sql::Connection& c) { c.inject_fault_at(k); });
    bool ok = false;
    bool thrown = false;
    try {
      ok = command.run(p);
    } catch (const std::exception& e) {
      thrown = true;
      EXPECT_NE(std::string(e.what()).find("LOCK_POISONED"), std::string::npos) << e.what();
    }
    bool fired = true;  // a thrown failure came from the fault
    if (!thrown) {
      p.on_project_connection([&](sql::Connection& c) {
        fired = !c.fault_pending();
        c.clear_fault();
        EXPECT_FALSE(c.in_transaction()) << "a transaction was left open";
      });
    }

    if (!fired) {
      EXPECT_TRUE(ok) << "the command failed without a fault";
      EXPECT_NE(p.file_now(), file_before) << "the command changed nothing";
      EXPECT_EQ(p.engine_of_a_fresh_load(), p.engine_now()) << "the engine disagrees with the file";
      EXPECT_GE(failed_runs, 3) << "the loop never failed the command's writes";
      return;
    }
    if (ok) {
      // A read whose failure the command's lower layers take for "none":
      // what it wrote is committed, and the engine shows it.
      EXPECT_EQ(p.engine_of_a_fresh_load(), p.engine_now()) << "the engine disagrees with the file";
      if (HasFailure()) return;
      continue;
    }
    ++failed_runs;
    if (!thrown && p.file_now() != file_before) {
      // The change was committed and then reading the answer failed: the
      // change stands, and the engine shows it.
      EXPECT_EQ(p.engine_of_a_fresh_load(), p.engine_now()) << "the engine disagrees with the file";
      if (HasFailure()) return;
      continue;
    }
    EXPECT_EQ(p.file_now(), file_before) << "the file changed";
    if (thrown) {
      EXPECT_TRUE(p.app().project_locks_poisoned());
    } else {
      EXPECT_EQ(p.engine_now(), engine_before) << "the engine changed";
      EXPECT_EQ(p.engine_of_a_fresh_load(), p.engine_now()) << "the engine disagrees with the file";
    }
    if (HasFailure()) return;  // one failing k says enough
  }
  ADD_FAILURE() << "never got through";
}

// Without any fault: deleting one markup of the drawing with a live sheet
// leaves the engine as a fresh load of the file builds it, row counts too.
TEST_F(EngineWriteFault, DeletingAMarkupLeavesTheEngineAsAFreshLoadBuildsIt) {
  const std::vector<Command> deletes = {
      {"markup_tick",
       [](Project& p) {
         return succeeded(commands::markup_tick(p.app(), MarkupChange::remove("u", "H1"), p.live_sheet()));
       }},
      {"markups_apply_changes",
       [](Project& p) {
         const std::vector<MarkupChange> batch{MarkupChange::remove("u", "H1")};
         return succeeded(commands::markups_apply_changes(p.app(), batch, p.live_sheet()));
       }},
  };
  for (const Command& command : deletes) {
    SCOPED_TRACE(command.name);
    Project p(*g_template);
    ASSERT_EQ(p.failure(), "") << "opening the project failed";
    const auto engine_before = p.engine_now();
    ASSERT_EQ(p.engine_of_a_fresh_load(), engine_before);
    ASSERT_TRUE(command.run(p));
    EXPECT_NE(p.engine_now(), engine_before) << "the delete left the engine as it was";
    EXPECT_EQ(p.engine_of_a_fresh_load(), p.engine_now()) << "the engine disagrees with the file";
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, EngineWriteFault, ::testing::ValuesIn(commands_under_test()),
                         [](const ::testing::TestParamInfo<Command>& info) {
                           std::string name;
                           for (char c : std::string_view(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qw::app::engine_write_fault_test
