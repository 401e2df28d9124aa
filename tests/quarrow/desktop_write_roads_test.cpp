// Desktop writes that once ran statement by statement in autocommit: the
// sheet reorder is a desktop write like the other sheet writes (it catches up
// with another program's commits and writes under the file's lock), and the
// other project writes outside the engine (the render endpoint, column
// presets and their import, layers, sources and their ignore rules, property
// schemas, field definitions, media) each write in a transaction of their
// own, so they go through on a connection that refuses changes outside one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/commands/bpx.hpp"
#include "quarrow/commands/ignored_paths.hpp"
#include "quarrow/commands/layers.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/commands/source_bodies.hpp"
#include "quarrow/commands/sources.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/db/coordination.hpp"
#include "quarrow/db/documents/saved_media.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "quarrow/state/ops_project_data.hpp"
#include "quarrow/state/ops_worksheet_reads.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::desktop_write_roads_test {
namespace {

namespace fs = std::filesystem;
using base::sql::Connection;
using test_support::CatchingUpServices;
using test_support::WaitedAnswer;

using Impatient = test_support::ImpatientWriter;

using test_support::StatementWatch;

class DesktopWriteRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.dir = dir_.path();
    auto sheet = test_support::create_project_with_sheet(handle_, state_, services_, file());
    ASSERT_TRUE(sheet) << sheet.error();
    sheet_ = *sheet;
  }
  void TearDown() override { (void)commands::project_close(state_); }

  fs::path file() const { return dir_.path() / "p.qw"; }

  test_support::DispatchAnswer call(std::string_view name, const std::string& args) {
    return test_support::waited_call(handle_, state_, services_, name, args);
  }

  // The file as another program reads it.
  std::optional<std::int64_t> scalar(const std::string& sql) {
    auto conn = db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter);
    EXPECT_TRUE(conn);
    auto n = conn->query_optional<std::int64_t>(
        sql, [](const base::sql::Statement& s) -> base::sql::Result<std::int64_t> { return s.get<std::int64_t>(0); });
    EXPECT_TRUE(n) << sql;
    return n ? *n : std::nullopt;
  }
  std::size_t refreshes() {
    std::size_t n = 0;
    for (const auto& e : services_.events.events()) n += e.name == "external-change-refresh" ? 1 : 0;
    return n;
  }

  test_support::TempDir dir_;
  CatchingUpServices services_;
  state::AppState state_;
  test_support::HarnessAppHandle handle_;  // after the state: its threads stop first
  std::string sheet_;
};

// A reorder after another program's commit catches up with it first, and
// holds the file's lock from its first statement to its write: another
// program that tries to commit at any of them cannot. Both the place in the
// tree and its clearing land.
TEST_F(DesktopWriteRoads, AReorderIsADesktopWriteThatCatchesUpAndHoldsTheLock) {
  Impatient other(file());
  struct Case {
    const char* tree_order;
    std::int64_t stored;  // -1: none
  };
  for (const Case& c : {Case{"3", 3}, Case{"null", -1}}) {
    SCOPED_TRACE(c.tree_order);
    ASSERT_TRUE(other.commit_now());
    const std::size_t refreshed = refreshes();
    int reads = 0;
    int committed_during = 0;
    bool committed = false;
    test_support::DispatchAnswer done;
    {
      const StatementWatch watch(state_, [&](sqlite3_stmt* stmt) {
        // Up to the write's COMMIT; what follows (the caches reloaded after
        // the catch-up) runs with the lock let go. A BEGIN IMMEDIATE counts
        // as a change and takes the lock as it runs.
        if (committed || std::string_view(::sqlite3_sql(stmt)).starts_with("COMMIT")) {
          committed = true;
          return;
        }
        if (::sqlite3_stmt_readonly(stmt) == 0) return;
        ++reads;
        if (other.commit_now()) ++committed_during;
      });
      done = call("worksheets_reorder",
                  std::string(R"({"worksheetId":")") + sheet_ + R"(","treeOrder":)" + c.tree_order + "}");
    }
    ASSERT_TRUE(done.resolved) << done.json;
    EXPECT_GT(reads, 0);
    EXPECT_EQ(committed_during, 0) << "another program committed inside the reorder";
    EXPECT_EQ(refreshes(), refreshed + 1) << "the reorder did not catch up with the other program's commit";
    EXPECT_EQ(scalar("SELECT COALESCE(tree_order, -1) FROM worksheets WHERE id = '" + sheet_ + "'"), c.stored);
  }
}

// On a project connection that refuses every change outside a transaction,
// the roads that write outside the engine still write, each in a
// transaction of its own, as another program reads the file; the same
// change left in autocommit is refused there.
TEST_F(DesktopWriteRoads, RoadsOutsideTheEngineWriteInATransactionOfTheirOwn) {
  const fs::path folder = dir_.path() / "drawings";
  fs::create_directories(folder / "old");
  const fs::path bpx = dir_.path() / "columns.bpx";
  std::ofstream(bpx) << "<x/>";
  std::string source;  // the added source's id
  std::int32_t ignored = 0;  // the ignore rule's id
  std::string schema;        // the property schema's id
  const std::vector<std::string> no_options;
  const std::vector<std::uint8_t> pixels{1, 2, 3};
  const std::vector<std::string> layer_order{"Roof", "Doors", "Walls"};
  struct Case {
    const char* road;
    std::function<QwResult<void>()> write;
    std::string seen;  // counted by another program after the write
    std::int64_t count;
    // Whether what it reads belongs to the transaction it writes in: every
    // statement of the road runs in one transaction.
    bool reads_in_its_transaction = false;
  };
  const Case cases[] = {
      {"publish the endpoint", [&] { return state::publish_app_endpoint(state_, 4321, "tok"); },
       "SELECT COUNT(*) FROM app_endpoint WHERE port = 4321 AND token = 'tok'", 1},
      {"clear the endpoint", [&] { return state::clear_app_endpoint(state_); }, "SELECT COUNT(*) FROM app_endpoint", 0},
      {"save a preset",
       [&]() -> QwResult<void> {
         QW_TRY(state::column_presets_save(state_, "p1", "Mine", "[]"));
         return {};
       },
       "SELECT COUNT(*) FROM column_presets WHERE id = 'p1'", 1},
      {"delete a preset", [&] { return state::column_presets_delete(state_, "p1"); },
       "SELECT COUNT(*) FROM column_presets WHERE id = 'p1'", 0},
      {"import a preset from a bpx file",
       [&]() -> QwResult<void> {
         QW_TRY(commands::bpx_import_columns_as_preset(
             state_, bpx.string(), commands::BpxImportOptions{"From bpx", {commands::BpxImportColumn{"Qty"}}}));
         return {};
       },
       "SELECT COUNT(*) FROM column_presets WHERE name = 'From bpx'", 1},
      {"create a layer", [&] { return commands::layers_create(state_, "Walls"); },
       "SELECT COUNT(*) FROM layers WHERE name = 'Walls'", 1},
      // Registers the layer, then hides it.
      {"hide a new layer", [&] { return commands::layers_set_visible(state_, "Doors", false); },
       "SELECT COUNT(*) FROM layers WHERE name = 'Doors' AND visible = 0", 1},
      // Registers the new layer, then places each.
      {"reorder the layers", [&] { return commands::layers_reorder(state_, layer_order); },
       "SELECT COUNT(*) FROM layers WHERE (name, position) IN (VALUES ('Roof', 0), ('Doors', 1), ('Walls', 2))", 3},
      {"add a source",
       [&]() -> QwResult<void> {
         QW_ASSIGN_OR_RETURN(auto added,
                             commands::sources_add(state_, services_.events, folder.string(), "folder", std::nullopt));
         source = added.id;
         return {};
       },
       "SELECT COUNT(*) FROM sources", 1},
      {"pause a source", [&] { return commands::sources_pause(state_, source); },
       "SELECT COUNT(*) FROM sources WHERE watch_state = 'paused'", 1, true},
      {"resume a source", [&] { return commands::sources_resume(state_, source); },
       "SELECT COUNT(*) FROM sources WHERE watch_state = 'watching'", 1},
      {"ignore a path",
       [&]() -> QwResult<void> {
         QW_ASSIGN_OR_RETURN(auto rule, commands::sources_ignore_add(state_, services_.events, source, "old", "folder"));
         ignored = rule.id;
         return {};
       },
       "SELECT COUNT(*) FROM ignored_paths WHERE relative_path = 'old'", 1},
      {"hide a folder",
       [&]() -> QwResult<void> {
         QW_TRY(commands::hidden_folders_add(state_, source, "old"));
         return {};
       },
       "SELECT COUNT(*) FROM hidden_folders WHERE relative_path = 'old'", 1},
      {"unignore a path", [&] { return commands::sources_ignore_remove(state_, ignored); },
       "SELECT COUNT(*) FROM ignored_paths", 0, true},
      {"unhide a folder", [&] { return commands::hidden_folders_remove(state_, source, "old"); },
       "SELECT COUNT(*) FROM hidden_folders", 0},
      {"remove a source", [&] { return commands::sources_remove(state_, source); }, "SELECT COUNT(*) FROM sources", 0},
      {"create a property schema",
       [&]() -> QwResult<void> {
         QW_ASSIGN_OR_RETURN(auto made, state::property_schemas_create(state_, "Room", "text", no_options));
         schema = made.id;
         return {};
       },
       "SELECT COUNT(*) FROM property_schemas WHERE label = 'Room'", 1},
      {"update a property schema",
       [&]() -> QwResult<void> {
         QW_TRY(state::property_schemas_update(state_, schema, "Space", "text", no_options));
         return {};
       },
       "SELECT COUNT(*) FROM property_schemas WHERE label = 'Space'", 1, true},
      {"delete a property schema", [&] { return state::property_schemas_delete(state_, schema); },
       "SELECT COUNT(*) FROM property_schemas WHERE label = 'Space'", 0, true},
      // The list makes the built-in layer schema once.
      {"list the layers",
       [&]() -> QwResult<void> {
         QW_TRY(commands::layers_list(state_));
         return {};
       },
       "SELECT COUNT(*) FROM property_schemas WHERE id = 'qw_layer'", 1},
      {"create a field definition",
       [&]() -> QwResult<void> {
         QW_TRY(state::field_defs_create(state_, "trade", "Trade", "text", no_options, "document"));
         return {};
       },
       "SELECT COUNT(*) FROM field_definitions WHERE key = 'trade'", 1},
      {"update a field definition",
       [&]() -> QwResult<void> {
         QW_TRY(state::field_defs_update(state_, "trade", "Craft", "text", no_options));
         return {};
       },
       "SELECT COUNT(*) FROM field_definitions WHERE label = 'Craft'", 1, true},
      {"set a project setting", [&] { return state::project_setting_set(state_, "k", "v"); },
       "SELECT COUNT(*) FROM project WHERE key = 'k' AND value = 'v'", 1},
      {"rename the project",
       [&]() -> QwResult<void> {
         QW_ASSIGN_OR_RETURN(auto meta, state::project_rename(state_, "Renamed", file().string()));
         if (meta.name != "Renamed") return std::unexpected(QwError::Database("answered " + meta.name));
         return {};
       },
       "SELECT COUNT(*) FROM project WHERE key = 'name' AND value = 'Renamed'", 1, true},
      {"store a media blob", [&] { return state::media_import_bytes(state_, "h1", db::MediaKind::Png, pixels, 1, 1); },
       "SELECT COUNT(*) FROM media_blobs WHERE content_hash = 'h1'", 1},
      {"save a stamp",
       [&] {
         return state::stamps_save(state_, db::SavedStamp{"st1", "h1", "S", "{}", "t"});
       },
       "SELECT COUNT(*) FROM saved_stamps", 1},
      {"delete a stamp", [&] { return state::stamps_delete(state_, "st1"); }, "SELECT COUNT(*) FROM saved_stamps", 0},
      {"save a signature",
       [&] {
         return state::signatures_save(state_, db::SavedSignature{"sg1", "h1", "S", "t"});
       },
       "SELECT COUNT(*) FROM saved_signatures", 1},
      {"delete a signature", [&] { return state::signatures_delete(state_, "sg1"); },
       "SELECT COUNT(*) FROM saved_signatures", 0},
      // The agent's change set moves the counter to 1; the revert moves it
      // again in its own transaction, and the refresh after its commit only
      // reads.
      {"revert an agent's change set",
       [&]() -> QwResult<void> {
         QW_ASSIGN_OR_RETURN(auto agent,
                             db::open_project_connection(file().string(), db::ConnectionProfile::ProjectWriter));
         auto applied = mcp::apply_changeset(
             agent,
             test_support::changeset_commands_of(R"([{"kind":"worksheets.insertRows","sheetId":")" + sheet_ +
                                                 R"(","position":1,"rowHandles":["n"]}])"),
             "agent", std::nullopt);
         if (!applied) return std::unexpected(QwError::Database(applied.error().display()));
         const std::string seq = std::to_string(applied->changeset_seq);
         auto reverted = call("mcp_changeset_revert", "{\"seq\":" + seq + "}");
         if (!reverted.resolved) return std::unexpected(QwError::Database(reverted.json));
         if (scalar("SELECT reverted FROM mcp_changeset_log WHERE seq = " + seq) != 1) {
           return std::unexpected(QwError::Database("the change set is not marked reverted"));
         }
         return {};
       },
       "SELECT seq FROM mcp_external_change_seq WHERE id = 0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    int begins = 0;
    std::vector<std::string> outside;  // statements run with no transaction open, BEGIN aside
    std::optional<QwResult<void>> done;
    // A change refused after a road's COMMIT that the road only logs.
    base::log::ScopedTestSink sink(base::log::Level::Warn);
    {
      const StatementWatch watch(state_, [&](sqlite3_stmt* stmt) {
        const std::string_view text = ::sqlite3_sql(stmt);
        if (text.starts_with("BEGIN")) {
          ++begins;
        } else if (::sqlite3_get_autocommit(::sqlite3_db_handle(stmt)) != 0) {
          outside.emplace_back(text);
        }
      });
      done.emplace(c.write());
    }
    const QwResult<void>& r = *done;
    EXPECT_TRUE(r) << r.error().message();
    for (const std::string& line : sink.lines()) {
      EXPECT_EQ(line.find("outside a transaction"), std::string::npos) << line;
    }
    if (!r) continue;
    if (c.reads_in_its_transaction) {
      EXPECT_EQ(begins, 1);
      EXPECT_EQ(outside, std::vector<std::string>{});
    }
    EXPECT_EQ(scalar(c.seen), c.count);
  }
  auto stray = state_.with_db([](Connection& c) -> QwResult<void> {
    QW_TRY(c.execute("DELETE FROM column_presets"));
    return {};
  });
  ASSERT_FALSE(stray);
  EXPECT_NE(stray.error().message().find("outside a transaction"), std::string::npos) << stray.error().message();
}

// From a project's open or create through its close, the desktop's
// connection takes no change outside a transaction, between its writes too;
// the close still works and leaves no log.
TEST_F(DesktopWriteRoads, TheProjectConnectionRefusesAChangeInAutocommitWhileTheProjectIsOpen) {
  const auto stray = [&] {
    return state_.with_db([](Connection& c) -> QwResult<void> {
      QW_TRY(c.execute("INSERT INTO project (key, value) VALUES ('stray', 'x')"));
      return {};
    });
  };
  const auto refused = [](const QwResult<void>& r) {
    return !r && r.error().message().find("outside a transaction") != std::string::npos;
  };
  EXPECT_TRUE(refused(stray()));  // after a desktop write of the set-up
  auto closed = commands::project_close(state_);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_FALSE(fs::exists(file().string() + "-wal"));
  auto opened = commands::project_open(state_, services_, file().string());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(refused(stray()));  // before any desktop write
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM project WHERE key = 'stray'"), 0);
  // A write of its own transaction goes in.
  ASSERT_TRUE(call("project_setting_set", R"({"key":"k","value":"v"})").resolved);
}

// The close's journal pragmas cannot run inside a transaction: on a project
// connection that refuses changes outside one, the close still folds the
// log into the file and leaves no -wal beside it.
TEST_F(DesktopWriteRoads, TheCloseLeavesNoLogOnAConnectionThatRefusesChangesOutsideATransaction) {
  ASSERT_TRUE(state::checkpoint_wal(state_));
  auto closed = commands::project_close(state_);
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_FALSE(fs::exists(file().string() + "-wal"));
}

// A journal pragma lifts the refusal for itself alone and leaves the
// connection as it found it: a connection that took changes in autocommit
// (under a lift of the caller's) still takes them, one that refused them
// still refuses them.
TEST_F(DesktopWriteRoads, AJournalPragmaLeavesTheRefusalAsItFoundIt) {
  for (const bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "refusing" : "taking");
    std::optional<Connection::AutocommitWriteLift> taking;
    if (!refusing) {
      (void)state_.with_db([&](Connection& c) -> QwResult<void> {
        taking.emplace(c);
        return {};
      });
    }
    ASSERT_TRUE(state::checkpoint_wal(state_));
    auto stray = state_.with_db([](Connection& c) -> QwResult<void> {
      QW_TRY(c.execute("INSERT OR REPLACE INTO project (key, value) VALUES ('stray', 'x')"));
      return {};
    });
    EXPECT_EQ(stray.has_value(), !refusing);
  }
}

}  // namespace
}  // namespace qw::app::desktop_write_roads_test
