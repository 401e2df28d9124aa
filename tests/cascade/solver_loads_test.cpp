// Sheet loads of a solve: layouts and labels, column kinds and default
// formulas, promoted sheets, column fetches, the preload's warnings, the
// context's construction and scope answers, and the shape provider road.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "cascade/solver/loads.hpp"
#include "cascade/solver/request.hpp"
#include "tests/cascade/support/sheet_file.hpp"

namespace qw::cascade::solver {
namespace {

using test_support::SheetFile;

// EXPECT records a missing column as a failure but lets the test run on, since ASSERT macros
// cannot be used in a function that returns a value. The fallback 0 may be the slot of another
// column, so once this has failed, later checks that use the result mean nothing.
std::uint32_t slot_of(const SolveContext& ctx, std::string_view sheet, std::string_view col) {
  auto s = ctx.binder.column_slot(sheet, col);
  EXPECT_TRUE(s.has_value()) << sheet << "/" << col;
  return s.value_or(0);
}

// Seven columns fold to four index names: c1, c4 and c5 all become QTY, c2 and c3 have no usable
// label and fall back to their ids, c6 becomes STRASSE, and c7 trims to C3, which pushes out the
// fallback of c3.
TEST(SolverLoads, LabelsAreTrimmedUpperCasedAndTheFirstColumnKeepsADuplicate) {
  SheetFile f;
  f.sheet("s", "S");
  f.column("c1", "s", "  Qty ", 0);
  f.column("c2", "s", "   ", 1);
  f.column("c3", "s", std::nullopt, 2);
  f.column("c4", "s", "qty", 3);
  f.column("c5", "s", "QTY", 4);
  // Upper-casing has to be the full Unicode kind, where one letter may grow into two: ß becomes
  // SS, so a byte-wise or ASCII-only fold would miss the name looked up below.
  f.column("c6", "s", "straße", 5);
  f.column("c7", "s", "c3 ", 6);
  // The rows go in back to front, so the layout check below passes only if rows are ordered by
  // position and not by insertion.
  f.row("r2", "s", 1);
  f.row("r1", "s", 0);
  SolveContext ctx(1, f.conn());
  ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
  const auto& index = ctx.label_index.at("s");
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.at("QTY"), "c1");
  EXPECT_EQ(index.at("STRASSE"), "c6");
  // A column without a label goes by its id, unless a label (even of a
  // later column) takes that name.
  EXPECT_EQ(index.at("C2"), "c2");
  EXPECT_EQ(index.at("C3"), "c7");
  // Display labels are trimmed but keep their case, and they are held per column id, so the
  // duplicates c4 and c5 keep theirs although they lost the index name. Blank and null labels
  // leave no entry at all.
  const auto& displays = ctx.display_labels.at("s");
  EXPECT_EQ(displays.at("c1"), "Qty");
  EXPECT_FALSE(displays.contains("c2"));
  EXPECT_FALSE(displays.contains("c3"));
  EXPECT_EQ(displays.at("c4"), "qty");
  EXPECT_EQ(displays.at("c5"), "QTY");
  const auto& layout = *ctx.layouts.at("s");
  EXPECT_EQ(layout.rows(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(layout.cols(), (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5", "c6", "c7"}));
  EXPECT_TRUE(ctx.binder.sheet_index("s").has_value());
}

TEST(SolverLoads, AnUnknownSheetGetsAnEmptyLayoutAndLoadedKinds) {
  SheetFile f;
  SolveContext ctx(1, f.conn());
  // No ensure_layout comes first: loading the kinds also leaves a layout behind. A sheet without
  // rows or columns in the database counts as a success and is marked as loaded, not reported as
  // an error.
  ASSERT_TRUE(load_column_kinds(ctx, "nowhere").has_value());
  EXPECT_EQ(ctx.layouts.at("nowhere")->row_count(), 0u);
  EXPECT_TRUE(ctx.kinds_loaded.contains(*ctx.binder.sheet_index("nowhere")));
}

TEST(SolverLoads, ColumnKindsReadStrictlyElseUnknown) {
  SheetFile f;
  f.sheet("s", "S");
  struct Case {
    const char* source;
    ColumnKind want;
  };
  // Strict means the whole text must be one valid source. Blanks after the closing brace are
  // accepted, but a stray x there turns the same object into unknown, as do broken JSON and a kind
  // that is not recognised. The tagged array form is read as well as the object form. A bad source
  // never fails the load itself.
  const std::vector<Case> cases = {
      {R"({"kind":"user"})", ColumnKind::of(lang::ColumnSource::user())},
      {R"({"kind":"engine","var":"Length"}   )", ColumnKind::of(lang::ColumnSource::engine("Length"))},
      {R"(["engine_tag","Wall"])", ColumnKind::of(lang::ColumnSource::engine_tag("Wall"))},
      {R"({"kind":"user"} x)", ColumnKind::unknown()},
      {"not json", ColumnKind::unknown()},
      {R"({"kind":"robot"})", ColumnKind::unknown()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Every column gets the same label on purpose: kinds are kept by column slot, so columns that
    // collide in the label index still each have their own kind.
    f.column("c" + std::to_string(i), "s", "L", static_cast<int>(i), std::nullopt, cases[i].source);
  }
  SolveContext ctx(1, f.conn());
  ASSERT_TRUE(load_column_kinds(ctx, "s").has_value());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ctx.column_kinds.at(slot_of(ctx, "s", "c" + std::to_string(i))), cases[i].want) << cases[i].source;
  }
}

TEST(SolverLoads, OnlyNonEmptyDefaultFormulasOfLayoutColumnsAreRecorded) {
  SheetFile f;
  f.sheet("s", "S");
  f.column("c1", "s", "A", 0, "=1+1");
  f.column("c2", "s", "B", 1, "");
  f.column("c3", "s", "C", 2);
  SolveContext ctx(1, f.conn());
  // The layout must be loaded before c4 is inserted. The later kinds load works against this
  // layout, so it sees a database row for a column that the layout does not list and has to pass
  // over it.
  ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
  // Added after the layout froze: neither kind nor default.
  f.column("c4", "s", "D", 3, "=2");
  ASSERT_TRUE(load_column_kinds(ctx, "s").has_value());
  EXPECT_EQ(ctx.default_formulas.size(), 1u);
  EXPECT_EQ(ctx.default_formulas.at(slot_of(ctx, "s", "c1")), "=1+1");
  // The three kinds belong to c1, c2 and c3. An empty or null default formula suppresses only the
  // formula entry, while the column still gets its kind.
  EXPECT_EQ(ctx.column_kinds.size(), 3u);
  EXPECT_FALSE(ctx.binder.column_slot("s", "c4").has_value());
}

TEST(SolverLoads, KindsAreReadOnceAndAgainAfterAFailedRead) {
  SheetFile f;
  f.sheet("s", "S");
  f.column("c1", "s", "A", 0);
  {
    SolveContext ctx(1, f.conn());
    ASSERT_TRUE(load_column_kinds(ctx, "s").has_value());
    // With the table renamed, any query on it would fail, so a successful second load can only
    // have come from what the context already holds.
    f.exec("ALTER TABLE worksheet_columns RENAME TO moved_columns");
    EXPECT_TRUE(load_column_kinds(ctx, "s").has_value());  // no second read
    // The name is restored because the next context has to read its layout from this table.
    f.exec("ALTER TABLE moved_columns RENAME TO worksheet_columns");
  }
  SolveContext ctx(1, f.conn());
  // The layout is loaded while the table still exists, so the failure below belongs to the kinds
  // read alone.
  ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
  f.exec("ALTER TABLE worksheet_columns RENAME TO moved_columns");
  EXPECT_FALSE(load_column_kinds(ctx, "s").has_value());
  // A failed read must leave the sheet unmarked. If it were marked, the retry below would return
  // at once with no kinds loaded.
  EXPECT_TRUE(ctx.kinds_loaded.empty());
  f.exec("ALTER TABLE moved_columns RENAME TO worksheet_columns");
  EXPECT_TRUE(load_column_kinds(ctx, "s").has_value());
  EXPECT_EQ(ctx.kinds_loaded.size(), 1u);
}

// Only rates and plain come back: empty has no columns to serve as a key, and other is not flagged
// as promoted. The key of rates is k1 because it carries the key flag, although k0 stands before
// it; plain has no flagged column and so uses its first, p0.
TEST(SolverLoads, PromotedSheetsTakeTheKeyColumnOrTheFirstAndSkipEmptySheets) {
  SheetFile f;
  f.sheet("rates", "Rates", true);
  f.column("k0", "rates", "Code", 0);
  // The double space matters. A run of blanks becomes one underscore, so this label and that of k2
  // both give UNIT_PRICE and the earlier column keeps it. With one underscore per blank there
  // would be three labels instead of two.
  f.column("k1", "rates", "Unit  price", 1, std::nullopt, R"({"kind":"user"})", true);
  f.column("k2", "rates", "unit price", 2);
  f.column("k3", "rates", std::nullopt, 3);
  f.sheet("plain", "Größe", true);
  f.column("p0", "plain", "Name", 0);
  f.sheet("empty", "Empty", true);
  f.sheet("other", "Other", false);
  f.column("o0", "other", "X", 0);
  auto promoted = load_promoted_sheets(f.conn());
  ASSERT_TRUE(promoted.has_value());
  EXPECT_EQ(promoted->size(), 2u);
  const auto& rates = promoted->at("RATES");
  EXPECT_EQ(rates.sheet_id, "rates");
  EXPECT_EQ(rates.key_col, "k1");
  // Unlike the label index of a layout, this map has no fallback to the column id, so the
  // unlabelled k3 is absent.
  EXPECT_EQ(rates.labels.size(), 2u);
  EXPECT_EQ(rates.labels.at("CODE"), "k0");
  EXPECT_EQ(rates.labels.at("UNIT_PRICE"), "k1");
  EXPECT_EQ(promoted->at("GRÖSSE").key_col, "p0");
}

TEST(SolverLoads, FilesWithoutLookupColumnsHaveNoPromotedSheets) {
  SheetFile f;
  f.sheet("rates", "Rates", true);
  f.column("k0", "rates", "Code", 0);
  // Without this column the load must still succeed with an empty map, so that such a file can be
  // solved; an error here would be treated like a failed read.
  f.exec("ALTER TABLE worksheet_columns DROP COLUMN is_key");
  auto promoted = load_promoted_sheets(f.conn());
  ASSERT_TRUE(promoted.has_value());
  EXPECT_TRUE(promoted->empty());
}

// Three entries result for c1: the held r1, an empty cell for r2, which is in the row list but has
// nothing stored, and r3, which is stored but not in the list. So the list decides which missing
// cells are filled in, and does not limit which stored cells are added. The r2 cell of c2 must not
// leak into the result.
TEST(SolverLoads, FetchColumnCellsAddsStoredAndMissingCellsAndKeepsHeldOnes) {
  SheetFile f;
  f.sheet("s", "S");
  f.column("c1", "s", "A", 0);
  f.column("c2", "s", "B", 1);
  for (int r = 1; r <= 3; ++r) f.row("r" + std::to_string(r), "s", r - 1);
  f.cell("s", "r1", "c1", "=1", base::sql::Blob{1, 2});
  f.cell("s", "r3", "c1", "x");
  f.cell("s", "r2", "c2", "other column");
  SolveContext ctx(1, f.conn());
  ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
  const std::vector<std::string> rows = {"r1", "r2"};
  // r1 is held already: the map's entry stays, whatever is stored.
  PrefetchMap cells;
  cells.emplace(ctx.binder.cell_id("s", "r1", "c1"), StoredCell{"held", std::nullopt});
  ASSERT_TRUE(fetch_column_cells_into(ctx.binder, f.conn(), "s", "c1", rows, cells).has_value());
  EXPECT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells.at(ctx.binder.cell_id("s", "r1", "c1")), (StoredCell{"held", std::nullopt}));
  // An empty StoredCell records that nothing is stored there, which a reader of the map can tell
  // apart from a cell that was never fetched.
  EXPECT_EQ(cells.at(ctx.binder.cell_id("s", "r2", "c1")), StoredCell{});
  EXPECT_EQ(cells.at(ctx.binder.cell_id("s", "r3", "c1")), (StoredCell{"x", std::nullopt}));
  // Unheld, r1 is read with its tree.
  PrefetchMap fresh;
  ASSERT_TRUE(fetch_column_cells_into(ctx.binder, f.conn(), "s", "c1", rows, fresh).has_value());
  EXPECT_EQ(fresh.at(ctx.binder.cell_id("s", "r1", "c1")), (StoredCell{"=1", base::sql::Blob{1, 2}}));
}

// The preload hands back no error, so the log and the state left in the context are the only signs
// of a failure.
TEST(SolverLoads, PreloadWarnsAndGoesOnWhenTheDatabaseFails) {
  SheetFile f;
  f.sheet("s", "S");
  // Each read fails on its own: no rows table, no source column, no name column.
  f.exec("DROP TABLE worksheet_cells");
  f.exec("DROP TABLE worksheet_rows");
  f.exec("ALTER TABLE worksheet_columns DROP COLUMN source");
  // A column cannot be dropped while an index or trigger still refers to it, so these go before
  // the name column.
  f.exec("DROP INDEX idx_worksheets_name_canon");
  f.exec("DROP INDEX idx_worksheets_name_not_custom");
  f.exec("DROP TRIGGER trg_worksheets_custom_name_global_unique");
  f.exec("ALTER TABLE worksheets DROP COLUMN name");
  // The sink is in place before the context is built, so the count of three also shows that
  // construction adds no warning of its own, even though the name column is gone.
  base::log::ScopedTestSink logs;
  SolveContext ctx(1, f.conn());
  const std::vector<CellTarget> targets = {{CellTarget::Sheet{"s"}}};
  preload_sheets(ctx, targets);
  std::vector<std::string> warnings;
  for (const auto& l : logs.lines()) {
    if (l.starts_with("WARN")) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 3u);
  // Only the two ends of a line are compared; the database's own error text stands between them
  // and is left free to vary.
  auto has = [&](const std::string& prefix, const std::string& suffix) {
    for (const auto& w : warnings) {
      if (w.starts_with(prefix) && w.ends_with(suffix)) return true;
    }
    return false;
  };
  const std::string p = "WARN rezidiruriz_orovivu::solver: solver: Phase-1.5 ";
  EXPECT_TRUE(has(p + "layout load failed at sheet=s: ", "; eval may regress to per-cell SQL"));
  EXPECT_TRUE(has(p + "column-kinds load failed at sheet=s: ", "; default-formula deps may regress to per-cell SQL"));
  EXPECT_TRUE(has(p + "promoted-sheet load failed: ", "; DotCall may surface #NAME?"));
  // An unset value means the load failed. A load that finds no promoted sheet still sets it, as
  // the next test shows.
  EXPECT_FALSE(ctx.promoted_sheets.has_value());
  EXPECT_TRUE(ctx.kinds_loaded.empty());
}

TEST(SolverLoads, PreloadParsesEachDefaultFormulaOnce) {
  SheetFile f;
  f.sheet("s", "S");
  f.column("c1", "s", "A", 0, "=1+");
  f.column("c2", "s", "B", 1, "=[A]*2");
  f.column("c3", "s", "C", 2, "plain");
  SolveContext ctx(1, f.conn());
  const std::vector<CellTarget> targets = {{CellTarget::Sheet{"s"}}};
  preload_sheets(ctx, targets);
  // Three defaults give two entries: plain does not start with an equals sign and is not parsed.
  // The broken =1+ does get an entry, one without a tree, so a failed parse differs from a column
  // that has no formula.
  ASSERT_EQ(ctx.parsed_defaults.size(), 2u);
  EXPECT_FALSE(ctx.parsed_defaults.at(slot_of(ctx, "s", "c1")).has_value());
  ASSERT_TRUE(ctx.parsed_defaults.at(slot_of(ctx, "s", "c2")).has_value());
  const auto tree = *ctx.parsed_defaults.at(slot_of(ctx, "s", "c2"));
  preload_sheets(ctx, targets);
  EXPECT_EQ(*ctx.parsed_defaults.at(slot_of(ctx, "s", "c2")), tree);  // the same shared tree
  ASSERT_TRUE(ctx.promoted_sheets.has_value());
}

// Costs and COSTS fold to one key and the second row replaces the first, the opposite of column
// labels, where the first column keeps the name. Three sheets therefore give two names.
TEST(SolverContextBuild, SheetNamesUpperCaseWithTheLaterRowWinning) {
  SheetFile f;
  f.exec("DROP INDEX idx_worksheets_name_canon");  // an older file may hold such a pair
  f.sheet("1", "Costs");
  f.sheet("2", "COSTS");
  f.sheet("3", "straße");
  SolveContext ctx(1, f.conn());
  EXPECT_EQ(ctx.sheet_names.size(), 2u);
  EXPECT_EQ(ctx.sheet_names.at("COSTS"), "2");
  EXPECT_EQ(ctx.sheet_names.at("STRASSE"), "3");
  f.exec("DROP TABLE worksheet_cells");
  f.exec("DROP TABLE worksheet_rows");
  f.exec("DROP TABLE worksheet_columns");
  f.exec("DROP TABLE worksheets");
  // Construction has no way to fail here: with every table gone it yields a usable context with no
  // sheet names and default diagnostics.
  SolveContext broken(2, f.conn());
  EXPECT_TRUE(broken.sheet_names.empty());
  EXPECT_EQ(broken.diagnostics(), SolveDiagnostics{});
}

// Answers QTY with columns on two sheets and fails for every other label, counting each call so
// that a test can tell a cached answer from a fresh one.
class CountingResolver final : public engine::ScopeResolver {
 public:
  engine::ScopeResolution resolve(std::string_view, const lang::ScopeSet&, std::string_view label) const override {
    ++calls;
    if (label == "QTY") return std::vector<engine::ScopedColumn>{{"a", "c1"}, {"b", "c9"}};
    return std::unexpected(engine::ScopeResolveError::resolver("boom"));
  }
  mutable int calls = 0;
};

TEST(SolverContextBuild, ProvideScopeCachesListsAndFailures) {
  SheetFile f;
  SolveContext ctx(1, f.conn());
  const lang::ScopeSet scope = lang::ScopeSet::from_filters(std::vector{lang::ScopeFilter::flag(lang::ScopeFlag::Project)});
  // This failure must not stick: the same key is asked again below, once a provider is set, and
  // has to succeed.
  EXPECT_FALSE(ctx.provide_scope("s", scope, "QTY").has_value());  // no provider
  CountingResolver resolver;
  ctx.scope_provider = &resolver;
  auto got = ctx.provide_scope("s", scope, "QTY");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(ctx.scope_cache.size(), 1u);
  EXPECT_TRUE(ctx.scope_cache.contains(engine::ScopeKey::make("s", scope, "QTY")));
  EXPECT_FALSE(ctx.provide_scope("s", scope, "BAD").has_value());
  EXPECT_FALSE(ctx.provide_scope("s", scope, "BAD").has_value());
  // The failure is cached so the scoped call can show it, and asked again.
  EXPECT_EQ(ctx.scope_cache.size(), 2u);
  auto bad = ctx.scope_cache.find(engine::ScopeKey::make("s", scope, "BAD"));
  ASSERT_NE(bad, ctx.scope_cache.end());
  EXPECT_FALSE(bad->second.has_value());
  // One call for QTY and two for BAD. A cached failure that was served without asking again would
  // make this 2.
  EXPECT_EQ(resolver.calls, 3);
}

// Serves the one shape it holds for sheet "s", none for any other.
class FixedShapes final : public ShapeProvider {
 public:
  // The shape is moved into one shared, immutable object, so each request for the sheet hands out
  // the same instance without copying it.
  explicit FixedShapes(SheetShape s) : s_(std::make_shared<const SheetShape>(std::move(s))) {}
  std::shared_ptr<const SheetShape> shape(std::string_view sheet) const override {
    ++asked;
    return sheet == "s" ? s_ : nullptr;
  }
  mutable int asked = 0;

 private:
  std::shared_ptr<const SheetShape> s_;
};

TEST(SolverLoads, AShapeProviderAnswersWithoutSql) {
  SheetFile f;
  // The shape is read as the application reads it, then the tables go: every
  // answer below comes from the provider.
  f.sheet("s", "S");
  f.column("c1", "s", " Qty", 0);
  f.column("c2", "s", "price", 1, "=1", "not a source");
  f.row("r1", "s", 0);
  // This has to run before the tables are dropped. The source of c2 is not valid JSON, yet reading
  // the shape succeeds, and the column turns up below with an unknown kind, as on the SQL road.
  auto read = engine::read_sheet_shape(f.conn(), "s");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  f.exec("DROP TABLE worksheet_cells");
  f.exec("DROP TABLE worksheet_rows");
  f.exec("DROP TABLE worksheet_columns");
  // Declared before the context, which holds only a plain pointer to it, so the provider is
  // destroyed after the context.
  FixedShapes shapes(std::move(*read));
  SolveContext ctx(1, f.conn());
  ctx.shape_provider = &shapes;
  ASSERT_TRUE(load_column_kinds(ctx, "s").has_value());
  EXPECT_EQ(ctx.label_index.at("s").at("PRICE"), "c2");
  EXPECT_EQ(ctx.display_labels.at("s").at("c1"), "Qty");
  EXPECT_EQ(ctx.column_kinds.size(), 2u);
  EXPECT_TRUE(ctx.column_kinds.at(slot_of(ctx, "s", "c2")).is_unknown());
  EXPECT_EQ(ctx.default_formulas.size(), 1u);
  EXPECT_EQ(ctx.default_formulas.at(slot_of(ctx, "s", "c2")), "=1");
  // Without a shape the database is asked, and its failure returned.
  EXPECT_FALSE(load_column_kinds(ctx, "t").has_value());
}

TEST(SolverLoads, RowsReadInTheIndexOrderFirstKeepThePositionOrder) {
  // Rows inserted in the order given, with the positions given: the layout
  // lists them by position on both roads, whatever order the table holds.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> rows;  // id, position
    std::vector<std::string> want;
  };
  // Positions may have gaps, as in rising. In the third case b is inserted second but sits at 3,
  // after c at 1, which gives a, c, b, d. With a repeated position the order of a and b is not
  // fixed, so the expected list is left empty.
  const std::vector<Case> cases = {
      {"rising", {{"a", 0}, {"b", 1}, {"c", 5}}, {"a", "b", "c"}},
      {"falling", {{"a", 2}, {"b", 1}, {"c", 0}}, {"c", "b", "a"}},
      {"one out of place", {{"a", 0}, {"b", 3}, {"c", 1}, {"d", 4}}, {"a", "c", "b", "d"}},
      {"a repeated position", {{"a", 1}, {"b", 1}, {"c", 0}}, {}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own file because the sheet, column and row ids repeat between cases.
    SheetFile f;
    f.sheet("s", "S");
    f.column("c1", "s", "A", 0);
    for (const auto& [id, position] : c.rows) f.row(id, "s", position);
    std::vector<std::string> layouts[2];
    // The flag serves both as the switch value and as the array index: 0 holds the rows with the
    // fast roads on, 1 with them off. A fresh context for each pass makes sure the layout is
    // really loaded again.
    for (const bool described : {false, true}) {
      SolveContext ctx(1, f.conn());
      ctx.switches.fast_roads_off = described;
      ASSERT_TRUE(ensure_layout(ctx, "s").has_value());
      layouts[described] = ctx.layouts.at("s")->rows();
    }
    EXPECT_EQ(layouts[0], layouts[1]);
    // An empty expectation is compared only when the case has no rows. For the repeated position
    // it means no order is prescribed, and the test asks only that both roads agree.
    if (!c.want.empty() || c.rows.empty()) {
      EXPECT_EQ(layouts[0], c.want);
    }
  }
}

}  // namespace
}  // namespace qw::cascade::solver
