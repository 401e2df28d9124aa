// Layers on a real project file behind an application state: the registry
// merged with the names markups carry, the registry commands, and the sweeps
// that rewrite markups and re-derive the live sheets of their drawings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarrow/commands/layers.hpp"
#include "quarrow/commands/markup_tick.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/live_sheet.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/markup_verbs.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::layers_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using db::layers::LayerInfo;
using db::layers::LayersList;
using db::layers::LayerSweepResult;

// The name is spliced in unescaped, so a layer holding a quote or backslash would break the JSON.
// An empty name still writes the key, with an empty string, which the listing counts apart from a
// markup that has no key.
std::string layer_data(std::string_view layer) {
  return R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":72,"y":0},"meta":{"qw_layer":")" + std::string(layer) +
         R"("}})";
}
constexpr const char* kNoLayer = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":36,"y":0}})";
// Has a meta object but no qw_layer in it, where kNoLayer has no meta at all; normalizing must
// handle both forms.
constexpr const char* kNoMeta = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":36,"y":0},"meta":{"x":"1"}})";
// Both objects stay open, so SQLite's JSON functions reject it, yet the text names Walls: a sweep
// or count that matched on text alone would pick it up.
constexpr const char* kMalformed = R"({"type":"line","meta":{"qw_layer":"Walls")";

// The fixture seeds through its own connection and gives the application a second one on the same
// file, so a check through dump sees what the commands have written there.
class Layers : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    document("d1", "Plan");
    version("H1", "d1");
    version("H2", "d1", 1);
    // Only H1 gets a scale and a live sheet here; H2 carries markups alone, so live cells are
    // checked for markups of H1.
    exec("INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 0, 48, 'ft')");
    // Walls: three markups over two versions; Doors: one, the only registered layer.
    markup("w1", "H1", 0, "line", layer_data("Walls"));
    markup("w2", "H1", 0, "line", layer_data("Walls"));
    markup("w3", "H2", 0, "line", layer_data("Walls"));
    markup("d1", "H1", 0, "line", layer_data("Doors"));
    markup("u1", "H1", 0, "line", kNoLayer);
    exec("INSERT INTO layers (name, position, visible, created_at) VALUES ('Doors', 0, 1, 'now')");
    // The markups are already in place, so the refresh further down has rows to derive for this
    // sheet.
    auto live = test_support::written(conn, [&](db::WriteTx& tx) { return db::ensure_live(tx, "H1"); });
    ASSERT_TRUE(live) << live.error().message();
    S = live->id;
    {
      // The refresh needs an engine to work on, but what counts here is what it writes to the
      // file. This one is dropped at the end of the block, and the application's engine is then
      // loaded from the file.
      cascade::engine::Engine scratch;
      ASSERT_TRUE(test_support::written(
          conn, [&](db::WriteTx& tx) { return spreadsheet::refresh_live_for_hash(tx, scratch, "H1"); }));
    }
    app.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    // Without this load the application's engine would not start with the rows of S, and comparing
    // engine_rows with file_rows would say nothing about the command under test.
    ASSERT_TRUE(app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) {
      return spreadsheet::hydrate_sheet(ss.engine, tx.connection(), S);
    }));
  }

  LayersList listing() {
    auto r = commands::layers_list(app);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(LayersList{});
  }
  // Unwraps a sweep's result. A failure is recorded with EXPECT, since gtest's ASSERT macros can't
  // be used in a function that returns a value, and the test goes on with an empty result.
  LayerSweepResult sweep_ok(QwResult<LayerSweepResult> r) {
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(LayerSweepResult{});
  }
  std::string layer_of(std::string_view id) {
    auto d = dump("SELECT json_extract(data, '$.meta.qw_layer') FROM markups WHERE id = '" + std::string(id) + "'");
    return d.empty() ? "<none>" : d[0];
  }
  // Sorting by name as well keeps the result fixed when two layers share a position, as after a
  // partial reorder.
  std::vector<std::string> registry() { return dump("SELECT name, position, visible FROM layers ORDER BY position, name"); }
  // The live sheet's layer cell of a markup, as stored.
  std::string live_layer_cell(std::string_view markup_id) {
    auto d = dump("SELECT c.raw FROM worksheet_cells c JOIN worksheet_columns k ON k.id = c.col_id AND k.worksheet_id = "
                  "c.worksheet_id WHERE k.source LIKE '%qw_layer%' AND c.row_id = '" +
                  db::live_row_id(S, db::LiveRowOwner::markup(std::string(markup_id))) + "'");
    return d.empty() ? "<none>" : d[0];
  }
  // Ids are copied into strings while the spreadsheet is held, so nothing returned points into the
  // engine. Order is kept, and comparing with file_rows therefore checks order too.
  std::vector<std::string> engine_rows() {
    std::vector<std::string> out;
    (void)app.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      for (const auto& id : ss.engine.row_ids(S)) out.emplace_back(id);
      return {};
    });
    return out;
  }
  std::vector<std::string> file_rows() {
    auto ids = db::list_sheet_row_ids(conn, S);
    EXPECT_TRUE(ids);
    return ids.value_or(std::vector<std::string>{});
  }

  // Set by SetUp to the id of H1's live sheet.
  std::string S;
  state::AppState app;
};

TEST_F(Layers, ListMergesTheRegistryWithTheNamesInUse) {
  exec("INSERT INTO layers (name, position, visible, created_at) VALUES ('Empty', 1, 0, 'now')");
  markup("e1", "H1", 0, "line", layer_data(""));
  markup("bad", "H1", 0, "line", kMalformed);
  auto l = listing();
  // Names found only on markups get the largest 32-bit position, so they follow the registered
  // ones and sort by name among themselves: "" before Walls. An empty name is a layer of its own,
  // not unassigned. Walls stays at 3 because the malformed markup is left out.
  EXPECT_THAT(l.layers, ElementsAre(LayerInfo{"Doors", 0, true, 1}, LayerInfo{"Empty", 1, false, 0},
                                    LayerInfo{"", 2147483647, true, 1}, LayerInfo{"Walls", 2147483647, true, 3}));
  EXPECT_EQ(l.unassigned_count, 1u);  // u1; the malformed markup counts nowhere
}

TEST_F(Layers, TheFirstListingCreatesTheLayerSchemaOnce) {
  // Seeds the cache under the current epoch, so its absence after the listing shows that creating
  // the schema dropped it.
  app.caches().extend_known_meta_keys("H1", app.schema_epoch().load(), {"qw_layer"});
  const auto schema = app.schema_epoch().load();
  listing();
  EXPECT_EQ(app.schema_epoch().load(), schema + 1);
  EXPECT_FALSE(app.caches().known_meta_keys_for("H1"));
  EXPECT_EQ(dump("SELECT id, label, type FROM property_schemas WHERE id = 'qw_layer'"),
            (std::vector<std::string>{"qw_layer|Layer|text|"}));
  // Seeded again under the new epoch; the second listing finds the schema row present, so it must
  // leave both the epoch and this entry alone.
  app.caches().extend_known_meta_keys("H1", app.schema_epoch().load(), {"qw_layer"});
  listing();
  EXPECT_EQ(app.schema_epoch().load(), schema + 1);
  EXPECT_TRUE(app.caches().known_meta_keys_for("H1"));
}

TEST_F(Layers, NameChecks) {
  struct Case {
    const char* name;
    const char* message;
  };
  // Blank text is reported as empty rather than as badly spaced, and the no-break space counts as
  // whitespace like an ASCII blank.
  const Case cases[] = {
      {"", "Invalid argument: layer name must not be empty"},
      {" \t", "Invalid argument: layer name must not be empty"},
      {" Walls", "Invalid argument: layer name must not carry leading/trailing whitespace"},
      {"Walls\u00a0", "Invalid argument: layer name must not carry leading/trailing whitespace"},
      {"Doors", "Invalid argument: layer \"Doors\" already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = commands::layers_create(app, c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // No refused name left a row behind, so Roof takes position 1, right after Doors at 0.
  EXPECT_EQ(registry(), (std::vector<std::string>{"Doors|0|1|"}));
  ASSERT_TRUE(commands::layers_create(app, "Roof"));
  EXPECT_EQ(registry(), (std::vector<std::string>{"Doors|0|1|", "Roof|1|1|"}));
}

TEST_F(Layers, VisibilityAndOrderRegisterMissingNames) {
  ASSERT_TRUE(commands::layers_create(app, "B"));
  // Walls is used by markups but has no row yet; hiding it adds one at the end, already hidden.
  ASSERT_TRUE(commands::layers_set_visible(app, "Walls", false));
  EXPECT_EQ(registry(), (std::vector<std::string>{"Doors|0|1|", "B|1|1|", "Walls|2|0|"}));
  const std::vector<std::string> order{"C", "Doors"};
  ASSERT_TRUE(commands::layers_reorder(app, order));
  // Only the listed names are placed: C is registered at 0 and Doors moves to 1. B and Walls keep
  // their positions, so B and Doors now tie at 1.
  EXPECT_EQ(registry(), (std::vector<std::string>{"C|0|1|", "B|1|1|", "Doors|1|1|", "Walls|2|0|"}));
  // Walls comes first in the list and would move to 0 if names were applied one by one; its
  // position staying 2 shows that one bad name rejects the whole order.
  const std::vector<std::string> bad{"Walls", " x"};
  ASSERT_FALSE(commands::layers_reorder(app, bad));
  EXPECT_EQ(dump("SELECT position FROM layers WHERE name = 'Walls'"), (std::vector<std::string>{"2|"}));
}

TEST_F(Layers, RenameIntoARegisteredLayerMerges) {
  ASSERT_TRUE(commands::layers_create(app, "Walls"));  // position 1
  ASSERT_TRUE(commands::layers_create(app, "Partitions"));
  const auto world = app.world_epoch();
  // Both names have rows, so the source row goes and Doors keeps its position 0. Partitions stays
  // at 2: the gap is not closed. The count of 3 is w1, w2 and w3; d1 was on Doors already.
  auto r = sweep_ok(commands::layers_rename(app, "Walls", "Doors"));
  EXPECT_EQ(r.rows_changed, 3u);
  EXPECT_THAT(r.affected_hashes, ElementsAre("H1", "H2"));
  EXPECT_EQ(layer_of("w3"), "Doors|");
  EXPECT_EQ(registry(), (std::vector<std::string>{"Doors|0|1|", "Partitions|2|1|"}));
  // One sweep advances the epoch once, though it touched two versions.
  EXPECT_EQ(app.world_epoch(), world + 1);
  // The live sheet of H1 follows, in the file and the engine.
  EXPECT_EQ(live_layer_cell("w1"), "Doors|");
  EXPECT_EQ(engine_rows(), file_rows());
}

TEST_F(Layers, RenameKeepsTheRowOrRegistersAnUnregisteredLayer) {
  // Hidden first, so that a row carried over by the rename can be told from a newly made one,
  // which would be visible.
  ASSERT_TRUE(commands::layers_set_visible(app, "Doors", false));
  sweep_ok(commands::layers_rename(app, "Doors", "Openings"));
  EXPECT_EQ(registry(), (std::vector<std::string>{"Openings|0|0|"}));
  // Walls has no row to keep, so the new name is registered at the end and visible.
  sweep_ok(commands::layers_rename(app, "Walls", "Shell"));
  EXPECT_EQ(registry(), (std::vector<std::string>{"Openings|0|0|", "Shell|1|1|"}));

  const auto world = app.world_epoch();
  // With neither a row nor a markup under the old name, nothing changes: the target isn't
  // registered and the epoch stands still.
  auto none = sweep_ok(commands::layers_rename(app, "Ghost", "Phantom"));
  EXPECT_EQ(none, LayerSweepResult{});
  EXPECT_EQ(registry(), (std::vector<std::string>{"Openings|0|0|", "Shell|1|1|"}));
  EXPECT_EQ(app.world_epoch(), world);

  auto same = commands::layers_rename(app, "Shell", "Shell");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "Invalid argument: rename target equals the current name");
}

TEST_F(Layers, DeleteMovesMarkupsToUnassignedOrToTheTarget) {
  app.caches().extend_known_meta_keys("H1", 0, {"qw_layer"});
  // Without a target the markup itself survives and only loses its layer, joining u1 to make two
  // unassigned.
  auto r = sweep_ok(commands::layers_delete(app, "Doors", std::nullopt));
  EXPECT_EQ(r.rows_changed, 1u);
  EXPECT_EQ(layer_of("d1"), "NULL|");
  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE id = 'd1'"), 1);
  EXPECT_THAT(registry(), IsEmpty());
  EXPECT_EQ(listing().unassigned_count, 2u);
  EXPECT_FALSE(app.caches().known_meta_keys_for("H1"));

  auto self = commands::layers_delete(app, "Walls", "Walls");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "Invalid argument: cannot reassign a deleted layer's markups to itself");
  EXPECT_EQ(layer_of("w1"), "Walls|");

  sweep_ok(commands::layers_delete(app, "Walls", "Shell"));
  // The target keeps the unregistered position, so a delete moves markups to a new name without
  // registering it, unlike a rename.
  EXPECT_THAT(listing().layers, ElementsAre(LayerInfo{"Shell", 2147483647, true, 3}));
}

TEST_F(Layers, NormalizeFoldsMissingAndEmptyLayersOnce) {
  markup("e1", "H2", 0, "line", layer_data(""));
  markup("n1", "H2", 0, "line", kNoMeta);
  markup("bad", "H2", 0, "line", kMalformed);
  const auto world = app.world_epoch();
  auto first = sweep_ok(commands::layers_normalize_default(app));
  // One of each form: u1 has no meta, n1 a meta without the key, e1 an empty name. The first is on
  // H1, the others on H2.
  EXPECT_EQ(first.rows_changed, 3u);
  EXPECT_THAT(first.affected_hashes, ElementsAre("H1", "H2"));
  for (const char* id : {"u1", "e1", "n1"}) EXPECT_EQ(layer_of(id), "Default|") << id;
  EXPECT_EQ(dump("SELECT data FROM markups WHERE id = 'bad'"), (std::vector<std::string>{std::string(kMalformed) + "|"}));
  EXPECT_EQ(registry(), (std::vector<std::string>{"Doors|0|1|", "Default|1|1|"}));
  EXPECT_EQ(app.world_epoch(), world + 1);
  EXPECT_EQ(live_layer_cell("u1"), "Default|");

  // Running again finds nothing to fold, so it reports no rows and leaves the epoch as it was.
  auto second = sweep_ok(commands::layers_normalize_default(app));
  EXPECT_EQ(second, LayerSweepResult{});
  EXPECT_EQ(app.world_epoch(), world + 1);
}

TEST_F(Layers, AMalformedMarkupFailsNoSweep) {
  markup("bad", "H1", 0, "line", kMalformed);
  auto r = sweep_ok(commands::layers_rename(app, "Walls", "Shell"));
  // Still 3 and not 4, although the malformed text names Walls.
  EXPECT_EQ(r.rows_changed, 3u);
  EXPECT_EQ(dump("SELECT data FROM markups WHERE id = 'bad'"), (std::vector<std::string>{std::string(kMalformed) + "|"}));
  sweep_ok(commands::layers_delete(app, "Shell", std::nullopt));
}

// A markup tick and a sweep racing on two threads: whichever goes first, the
// engine ends as the file says.
TEST_F(Layers, ATickAndASweepOnTwoThreadsLeaveEngineAndFileAgreeing) {
  for (int round = 0; round < 4; ++round) {
    MarkupRow m;
    m.id = "t" + std::to_string(round);
    m.content_hash = "H1";
    m.type = "line";
    m.data = layer_data("Walls");
    m.created_at = m.updated_at = "2026-01-01 00:00:09";
    QwResult<commands::MarkupTickResponse> tick = std::unexpected(QwError::InvalidArgument("not run"));
    QwResult<LayerSweepResult> sweep = std::unexpected(QwError::InvalidArgument("not run"));
    // The direction alternates so that each round has markups to rename: w1 and w2 go to Shell in
    // even rounds and back to Walls in odd ones. The tick saves its new markup on Walls each time.
    const std::string from = round % 2 == 0 ? "Walls" : "Shell";
    const std::string to = round % 2 == 0 ? "Shell" : "Walls";
    std::thread a([&] { tick = commands::markup_tick(app, commands::MarkupChange::save(m), S); });
    std::thread b([&] { sweep = commands::layers_rename(app, from, to); });
    // Both threads write to locals captured by reference, so they must end before the results are
    // read.
    a.join();
    b.join();
    ASSERT_TRUE(tick) << tick.error().message();
    ASSERT_TRUE(sweep) << sweep.error().message();
    EXPECT_EQ(engine_rows(), file_rows());
    // Each markup's live cell shows the layer its row carries.
    for (const char* id : {"w1", "w2"}) EXPECT_EQ(live_layer_cell(id), layer_of(id)) << id;
    // In an even round the new markup ends on Shell if the tick ran first and on Walls if the
    // sweep did. Either is right, so the cell is compared with the stored row and not with a fixed
    // name.
    EXPECT_EQ(live_layer_cell(m.id), layer_of(m.id));
  }
}

}  // namespace
}  // namespace qw::app::layers_test
