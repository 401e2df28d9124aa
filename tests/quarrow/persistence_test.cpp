// Cell persistence on real project files.
#include "quarrow/spreadsheet/persistence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/record_ops/flush.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::spreadsheet {
namespace {

namespace sql = base::sql;

// Drains batches of pending cell edits into a real SQLite project file and checks which raw texts,
// formula trees, log lines and sheet generation are left behind. The fixture gives each of its
// tests a new file with one sheet of three columns and two rows. Those tests mostly build their
// edits with batch, send them through drain_in_tx, which supplies the transaction, and read the
// table back with raw, blob and generation. The two PersistenceRoads tests open files of their own
// instead, because they repeat the same writes with the bulk road on and off and compare the
// results.
class PersistenceTest : public ::testing::Test {
 protected:
  PersistenceTest() : conn(test_support::open_connection(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(test_support::write_schema(conn));
    // The label of b is padded, so [Rate] binds to it only if the label lookup trims. Only c has a
    // default formula, which makes clearing a cell there differ from clearing one in a or b.
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('s1', 'Takeoff', 'custom', 'now', 'now');"
        "INSERT INTO worksheet_columns (id, worksheet_id, label, position, source) VALUES "
        "  ('a', 's1', 'Qty', 0, '{\"kind\":\"user\"}'),"
        "  ('b', 's1', ' Rate ', 1, '{\"kind\":\"user\"}'),"
        "  ('c', 's1', 'Total', 2, '{\"kind\":\"user\"}');"
        "UPDATE worksheet_columns SET default_formula = '=[Qty]*[Rate]' WHERE id = 'c';"
        "INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES ('r1', 's1', 'user', 0),"
        "  ('r2', 's1', 'user', 1);"));
  }
  std::int64_t generation() {
    return conn.query_scalar<std::int64_t>("SELECT generation FROM worksheets WHERE id = 's1'").value();
  }
  // An empty optional means that no cell row is stored, which is different from a stored empty
  // string: the clearing tests depend on telling the two apart.
  std::optional<std::string> raw(const char* row, const char* col) {
    return conn
        .query_optional<std::string>("SELECT raw FROM worksheet_cells WHERE row_id = ?1 AND col_id = ?2",
                                     [](const sql::Statement& s) { return s.get<std::string>(0); }, row, col)
        .value();
  }
  // Here the empty optional stands for a NULL ast_blob in a stored cell, not for a missing cell as
  // in raw. The tests ask only about cells they expect to be in the table.
  std::optional<sql::Blob> blob(const char* row, const char* col) {
    return conn
        .query_scalar<std::optional<sql::Blob>>("SELECT ast_blob FROM worksheet_cells WHERE row_id = ?1 AND col_id = ?2",
                                                row, col)
        .value();
  }

  // Declared before conn because members are built in declaration order: the constructor needs the
  // directory's path to open the file. Destruction runs the other way, so the connection goes
  // before the directory.
  test_support::TempDir dir_;
  sql::Connection conn;
};

// Cells of one row gather under a single {sheet, row} key, so four edits over r1 and r2 give a map
// of two entries. If the same cell is listed twice, the later text wins.
PendingCells batch(std::initializer_list<std::tuple<const char*, const char*, const char*>> cells) {
  PendingCells out;
  for (auto [row, col, raw] : cells) out[{"s1", row}][col] = raw;
  return out;
}

// The road the commands take: their own transaction around the drain.
QwResult<DrainReport> drain_in_tx(const PendingCells& cells, sql::Connection& conn) {
  // The drain only works inside a transaction that somebody else holds. Its error is passed out
  // through written, and the missing-row test checks that nothing is then stored and no
  // transaction stays open.
  return test_support::written(conn, [&](db::WriteTx& tx) { return drain_pending_in_caller_tx(cells, tx); });
}

TEST_F(PersistenceTest, LiteralsFormulasAndClears) {
  ASSERT_TRUE(conn.execute_batch("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES "
                                 "('s1', 'r2', 'a', 'old'), ('s1', 'r2', 'c', '=1');"
                                 // An empty default formula is no default: clearing deletes.
                                 "UPDATE worksheet_columns SET default_formula = '' WHERE id = 'a'"));
  // Read before the drain, since the test is about the difference and not about the value a new
  // sheet starts with.
  const auto gen = generation();
  auto report = drain_in_tx(
      batch({{"r1", "a", "12"}, {"r1", "b", "=[Rate]*A1+[Qty]"}, {"r2", "a", ""}, {"r2", "c", ""}}), conn);
  ASSERT_TRUE(report) << report.error().message();
  // This counts rows, not cells: the four edits touch r1 and r2, which gives 2, although three
  // cells end up stored and one is deleted.
  EXPECT_EQ(report->rows_written, 2u);
  EXPECT_EQ(generation(), gen + 1);  // one bump per sheet per drain

  EXPECT_EQ(raw("r1", "a"), "12");
  // A literal has no formula tree, so its ast_blob stays NULL.
  EXPECT_FALSE(blob("r1", "a").has_value());
  // The formula's tree is stored and binds the home sheet's labels and cells.
  auto b = blob("r1", "b");
  ASSERT_TRUE(b.has_value());
  auto tree = cascade::lang::decode_ast_blob(std::span<const std::uint8_t>(*b));
  ASSERT_TRUE(tree);
  // The layout lists ids in position order, which is what lets the printer turn a bound reference
  // back into A1: r1 is the first row and a the first column.
  cascade::engine::SheetLayout layout({"r1", "r2"}, {"a", "b", "c"});
  EXPECT_EQ(cascade::lang::print_expr(*tree, {&layout, &cascade::lang::empty_layout_lookup()}), "[Rate]*A1+[Qty]");
  EXPECT_FALSE(raw("r2", "a").has_value());  // cleared, the default empty: deleted
  EXPECT_EQ(raw("r2", "c"), "");             // cleared over a default formula: the empty raw shadows it
  EXPECT_FALSE(blob("r2", "c").has_value());
}

// The tree of a drained formula, decoded.
cascade::lang::Expr stored_tree(const std::optional<sql::Blob>& b) {
  // A non-fatal check, because gtest's ASSERT macros need a function returning void. The number 0
  // returned on failure then fails the caller's own check of the node type instead of
  // dereferencing an empty optional.
  EXPECT_TRUE(b.has_value());
  if (!b) return cascade::lang::Expr::number(0);
  auto tree = cascade::lang::decode_ast_blob(std::span<const std::uint8_t>(*b));
  EXPECT_TRUE(tree.has_value());
  return tree ? std::move(*tree) : cascade::lang::Expr::number(0);
}

TEST_F(PersistenceTest, CrossSheetFormulasKeepTheirTreeWithoutAWarning) {
  using cascade::lang::Expr;
  // The labels ' cost ' and 'Cost' are the same once trimmed and compared without case. The padded
  // one has the lower position, so [:Cost] must bind wb and not wc.
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('w', 'Work Items', 'custom', 'now', "
      "'now');"
      "INSERT INTO worksheet_columns (id, worksheet_id, label, position, source) VALUES "
      "  ('wa', 'w', 'Length', 0, '{\"kind\":\"user\"}'), ('wb', 'w', ' cost ', 1, '{\"kind\":\"user\"}'),"
      "  ('wc', 'w', 'Cost', 2, '{\"kind\":\"user\"}');"
      "INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES ('w1', 'w', 'user', 0),"
      "  ('w2', 'w', 'user', 1);"));
  // Lives to the end of the test and so collects the lines of both drains. The first must add
  // none, which is why a count of one after the second can be put down to the unknown sheet.
  base::log::ScopedTestSink sink;
  ASSERT_TRUE(drain_in_tx(batch({{"r1", "a", "=SUM('Work Items'![:Cost])"},
                                             {"r1", "b", "='Work Items'!B2"},
                                             {"r2", "a", "=SUM('Work Items'!A:A)"}}),
                                      conn));
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(sink.lines().empty()) << sink.lines().front();

  // [:Cost] binds the first column the label rule gives, B2 the stored layout's cell.
  const Expr sum = stored_tree(blob("r1", "a"));
  const auto* call = std::get_if<Expr::Call>(&sum.node);
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(call->args.size(), 1u);
  const auto* cross = std::get_if<Expr::CrossSheetRef>(&call->args[0].node);
  ASSERT_NE(cross, nullptr);
  EXPECT_EQ(cross->data->sheet_id, "w");
  const auto* whole = std::get_if<cascade::lang::CrossTarget::WholeColumn>(&cross->data->target.v);
  ASSERT_NE(whole, nullptr);
  ASSERT_TRUE(whole->col.is_bound());
  EXPECT_EQ(whole->col.id(), "wb");

  const Expr cell = stored_tree(blob("r1", "b"));
  const auto* cell_ref = std::get_if<Expr::CrossSheetRef>(&cell.node);
  ASSERT_NE(cell_ref, nullptr);
  const auto* target = std::get_if<cascade::lang::CrossTarget::Cell>(&cell_ref->data->target.v);
  ASSERT_NE(target, nullptr);
  // B2 is the second column and second row of the other sheet, so it must be stored as the ids wb
  // and w2 and not as a position.
  EXPECT_EQ(target->ref.row, cascade::lang::RowBinding::bound("w2"));
  EXPECT_EQ(target->ref.col, cascade::lang::ColBinding::bound("wb"));

  EXPECT_TRUE(blob("r2", "a").has_value());
  // A sheet that does not exist still fails the parse, with the warning.
  ASSERT_TRUE(drain_in_tx(batch({{"r2", "b", "=Nowhere!A1"}}), conn));
  EXPECT_FALSE(blob("r2", "b").has_value());
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_NE(sink.lines()[0].find("unknown sheet"), std::string::npos) << sink.lines()[0];
}

TEST_F(PersistenceTest, HydratedLabelsAndDrainedFormulasBindTheSameColumns) {
  using cascade::lang::Expr;
  // A padded label and a later duplicate: both readers must pick the same column.
  ASSERT_TRUE(conn.execute_batch("INSERT INTO worksheet_columns (id, worksheet_id, label, position, source) VALUES "
                                 "  ('d', 's1', 'rate', 3, '{\"kind\":\"user\"}')"));
  // The engine gets its labels through hydrate_sheet, while the drain is handed only the cells and
  // the transaction. The two resolve labels separately, which is why their agreement needs a test.
  cascade::engine::Engine engine;
  ASSERT_TRUE(hydrate_sheet(engine, conn, "s1"));
  ASSERT_TRUE(drain_in_tx(batch({{"r1", "a", "=[Rate]*[Qty]"}}), conn));
  const Expr tree = stored_tree(blob("r1", "a"));
  const auto* product = std::get_if<Expr::Binary>(&tree.node);
  ASSERT_NE(product, nullptr);
  const auto* rate = std::get_if<Expr::StructuredRef>(&product->lhs->node);
  const auto* qty = std::get_if<Expr::StructuredRef>(&product->rhs->node);
  ASSERT_NE(rate, nullptr);
  ASSERT_NE(qty, nullptr);
  const auto* displays = engine.column_displays("s1");
  ASSERT_NE(displays, nullptr);
  // The display map is keyed by the trimmed, upper-cased label, so ' Rate ' is found under RATE.
  // Comparing with the map proves that both readers agree; the next check pins the answer to b, at
  // position 1, ahead of the duplicate d at position 3.
  EXPECT_EQ(rate->col_id, std::optional<std::string>(displays->at("RATE")));
  EXPECT_EQ(rate->col_id, std::optional<std::string>("b"));
  EXPECT_EQ(qty->col_id, std::optional<std::string>(displays->at("QTY")));
}

TEST_F(PersistenceTest, UnparseableFormulaKeepsItsRawWithANullBlobAndAShortLog) {
  base::log::ScopedTestSink sink;
  const std::string long_tail(200, 'x');
  // The quote after the plus sign is never closed, so the text cannot parse. The 200 characters
  // behind it make it long enough to show whether the log line cuts the formula short.
  const std::string bad = "=1+\"" + long_tail;
  PendingCells cells;
  cells[{"s1", "r1"}]["a"] = bad;
  // A formula that does not parse is no reason to refuse the batch: the drain succeeds and the
  // user's text is kept.
  ASSERT_TRUE(drain_in_tx(cells, conn));
  EXPECT_EQ(raw("r1", "a"), bad);
  EXPECT_FALSE(blob("r1", "a").has_value());
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("cell drain: parse-for-ast failed at sheet=s1 row=r1 col=a raw="), std::string::npos) << line;
  EXPECT_NE(line.find("persisting raw with NULL ast_blob"), std::string::npos);
  EXPECT_EQ(line.find(long_tail), std::string::npos);  // never the whole formula
}

TEST_F(PersistenceTest, MissingRowRefusesTheBatchAndKeepsItForARetry) {
  const auto gen = generation();
  // One good row and one missing row: the edit to r1 would be valid alone, so its absence
  // afterwards shows that the batch stands or falls as a whole.
  auto cells = batch({{"r1", "a", "1"}, {"gone", "a", "2"}});
  auto r = drain_in_tx(cells, conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "INVALID_ARGUMENT");
  EXPECT_EQ(r.error().detail(),
            "drain_into_db_strict: row gone on worksheet s1 not found; aborting batch (transaction rolled back, no "
            "rows committed)");
  EXPECT_FALSE(raw("r1", "a").has_value());
  // The generation must not move either, or readers would take a refused batch for a change.
  EXPECT_EQ(generation(), gen);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(cells.size(), 2u);  // still there to retry

  // With the row in place the very same map goes through, which shows that the refusal left the
  // pending edits usable.
  ASSERT_TRUE(conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES ('gone', 's1', 'user', 2)"));
  ASSERT_TRUE(drain_in_tx(cells, conn));
  EXPECT_EQ(raw("gone", "a"), "2");
}

TEST_F(PersistenceTest, EmptyBatchTouchesNothing) {
  const auto gen = generation();
  EXPECT_EQ(drain_in_tx({}, conn)->rows_written, 0u);
  auto statements = test_support::written(conn, [&](db::WriteTx& tx) -> QwResult<std::uint64_t> {
    // Counted inside the transaction, so the statements that begin and commit it fall outside the
    // difference and zero means that the drain itself ran nothing.
    const std::uint64_t before = conn.statements_run();
    QW_TRY(drain_pending_in_caller_tx({}, tx));
    return conn.statements_run() - before;
  });
  ASSERT_TRUE(statements) << statements.error().message();
  EXPECT_EQ(*statements, 0u);
  EXPECT_EQ(generation(), gen);
  // A clear with nothing stored and no default still counts and bumps.
  ASSERT_TRUE(drain_in_tx(batch({{"r1", "b", ""}}), conn));
  // Still measured from the first reading: the two empty drains added nothing, so the single clear
  // accounts for the whole step.
  EXPECT_EQ(generation(), gen + 1);
}

// A drain of many rows on both write roads, from the same file: the same
// cells, trees and log lines, and the same refusal of a batch with missing
// rows (nothing written). On both roads the new cells go down in key order,
// row id after row id, so that they take the same rowids.
TEST(PersistenceRoads, BothRoadsStoreTheSameCellsAndTheBulkRoadWritesNewCellsInKeyOrder) {
  constexpr int kRows = 700;  // more than one group of row look-ups
  // Row ids out of position order, as random ones are.
  auto row_id = [](int r) { return "r" + std::to_string((r * 389) % kRows); };
  // What one run leaves behind, held as plain strings so that two runs on separate files can be
  // compared with ==.
  struct Outcome {
    std::vector<std::string> cells;
    std::vector<std::string> log;
    std::string refusal;
    std::vector<std::string> refused_cells;
    std::vector<std::string> new_cell_rows;  // in rowid order
  };
  auto run = [&](bool bulk_off) {
    SCOPED_TRACE(bulk_off ? "one row at a time" : "bulk");
    // Chooses the road for the whole run, so the accepted and the refused batch both go down the
    // same one.
    cascade::record_ops::BulkWriteOffScope road(bulk_off);
    test_support::TempDir dir;
    sql::Connection conn = test_support::open_connection(dir.path() / "p.qw");
    Outcome out;
    EXPECT_TRUE(test_support::write_schema(conn));
    EXPECT_TRUE(conn.execute_batch(
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('s1', 'Takeoff', 'custom', 'n', 'n');"
        "INSERT INTO worksheet_columns (id, worksheet_id, label, position, source) VALUES "
        "  ('a', 's1', 'Qty', 0, '{\"kind\":\"user\"}'), ('b', 's1', 'Rate', 1, '{\"kind\":\"user\"}'),"
        "  ('c', 's1', 'Total', 2, '{\"kind\":\"user\"}'), ('d', 's1', 'Note', 3, '{\"kind\":\"user\"}');"
        "UPDATE worksheet_columns SET default_formula = '=[Qty]*[Rate]' WHERE id = 'c';"));
    for (int r = 0; r < kRows; ++r) {
      EXPECT_TRUE(conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES (?1, 's1', 'user', ?2)",
                               row_id(r), r));
      // Some cells are stored already, one with a tree a changed raw must drop.
      if (r % 3 == 0) {
        EXPECT_TRUE(conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) "
                                 "VALUES ('s1', ?1, 'a', 'old', x'0102')",
                                 row_id(r)));
      }
    }
    // The highest rowid among the cells seeded above. SQLite gives a new row a rowid above the
    // current highest, so a later filter on larger rowids picks out the cells the drain inserted.
    const std::int64_t before = conn.query_scalar<std::int64_t>("SELECT MAX(rowid) FROM worksheet_cells").value();
    PendingCells cells;
    for (int r = 0; r < kRows; ++r) {
      auto& row = cells[{"s1", row_id(r)}];
      row["a"] = std::to_string(r % 17);
      row["b"] = r % 2 == 0 ? "=[Qty]*2" : "=A1+[Qty]";
      if (r % 5 == 0) row["c"] = "";                       // hides the default: stored empty
      if (r % 7 == 0) row["d"] = r % 2 == 0 ? "" : "=1+";  // deleted, or a text that does not parse
    }
    base::log::ScopedTestSink sink;
    auto drained = drain_in_tx(cells, conn);
    EXPECT_TRUE(drained) << drained.error().message();
    out.log = sink.lines();
    // Sorted so that the comparison is about which lines were logged, not about the order in which
    // a road came to each cell.
    std::sort(out.log.begin(), out.log.end());
    auto lines = [&](std::string_view q) {
      return conn
          .query_all<std::string>(q, [](const sql::Statement& s) -> sql::Result<std::string> {
            std::string line;
            for (int i = 0; i < s.column_count(); ++i) line += (s.is_null(i) ? "NULL" : std::string(s.text_at(i))) + "|";
            return line;
          })
          .value();
    };
    out.cells = lines("SELECT row_id, col_id, raw, hex(ast_blob) FROM worksheet_cells ORDER BY row_id, col_id");
    out.new_cell_rows = conn.query_all<std::string>("SELECT row_id FROM worksheet_cells WHERE rowid > ?1 ORDER BY rowid",
                                                    [](const sql::Statement& s) { return s.get<std::string>(0); },
                                                    before)
                            .value();

    // Two rows gone: the whole batch refused, named by the first in key order.
    PendingCells again = cells;
    // Every row that does exist gets a new text, so even a partly applied batch would show up when
    // the table is read again.
    for (auto& [key, row] : again) row["a"] = "changed";
    again[{"s1", "gone-1"}]["a"] = "1";
    again[{"s1", "gone-2"}]["a"] = "2";
    auto refused = drain_in_tx(again, conn);
    EXPECT_FALSE(refused);
    if (!refused) out.refusal = refused.error().detail();
    EXPECT_FALSE(conn.in_transaction());
    out.refused_cells = lines("SELECT row_id, col_id, raw, hex(ast_blob) FROM worksheet_cells ORDER BY row_id, col_id");
    return out;
  };
  const Outcome one = run(true);
  const Outcome bulk = run(false);
  ASSERT_EQ(one.cells.size(), bulk.cells.size());
  // Columns a and b give 700 cells each, c adds 140 empty ones and d adds 50 that do not parse:
  // 1590, above the 1400 asked for here. The 50 cleared cells of d are not stored.
  EXPECT_GT(one.cells.size(), static_cast<std::size_t>(2 * kRows));
  EXPECT_EQ(one.cells, bulk.cells);
  EXPECT_EQ(one.log, bulk.log);
  // The text that does not parse goes to odd multiples of 7: 7, 21, up to 693, which is 50 rows.
  // The expression gives the same, 713 / 14 = 50 in whole numbers.
  EXPECT_EQ(one.log.size(), static_cast<std::size_t>((kRows + 13) / 14));  // each unparsable cell logs once
  EXPECT_EQ(one.refusal, bulk.refusal);
  EXPECT_NE(bulk.refusal.find("not found; aborting batch"), std::string::npos) << bulk.refusal;
  EXPECT_EQ(bulk.refused_cells, bulk.cells);
  EXPECT_NE(bulk.refusal.find("row gone-1 "), std::string::npos) << bulk.refusal;
  // Needed because is_sorted is true for an empty list, so the next check alone would pass if
  // nothing had been inserted.
  EXPECT_FALSE(bulk.new_cell_rows.empty());
  // Key order is text order, in which r10 comes before r2. A row with several new cells repeats
  // its id, which still counts as sorted.
  EXPECT_TRUE(std::is_sorted(bulk.new_cell_rows.begin(), bulk.new_cell_rows.end()));
  EXPECT_EQ(one.new_cell_rows, bulk.new_cell_rows);
}

// What the connection's file mapping allows while a cell is written: the
// drain (and the flush) of a whole sheet reads unmapped on the bulk road and
// gives the mapping back after; a small batch, and the one-row road, keep it.
// What is stored is the same on both roads.
TEST(PersistenceRoads, AWholeSheetIsWrittenWithMappedReadsPausedAndTheMappingComesBack) {
  // Exactly the threshold. Together with the case of one row fewer, it pins the limit as
  // inclusive: this many rows pause the mapping, one fewer does not.
  const int large = static_cast<int>(cascade::record_ops::kMappedReadsPauseRows);
  // An SQL function that reports the mapping limit of the main database at the moment it is
  // called. It captures nothing, as it must to be passed to SQLite as a plain function pointer.
  auto mapped_size = [](sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_int64 size = -1;  // asks without changing it
    sqlite3_file_control(sqlite3_context_db_handle(ctx), "main", SQLITE_FCNTL_MMAP_SIZE, &size);
    sqlite3_result_int64(ctx, size);
  };
  struct Case {
    bool bulk_off;
    bool flush;  // the bracket's flush instead of the drain
    int rows;
    bool paused;
  };
  // The fields are bulk_off, flush, rows, paused. Only the bulk road at the full row count pauses,
  // for the drain and the flush alike.
  const Case cases[] = {{false, false, large, true},   {true, false, large, false}, {false, false, large - 1, false},
                        {false, true, large, true},    {true, true, large, false}};
  std::map<int, std::vector<std::string>> stored;  // by rows: the same on every road
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bulk_off=" << c.bulk_off << " flush=" << c.flush << " rows=" << c.rows);
    cascade::record_ops::BulkWriteOffScope road(c.bulk_off);
    test_support::TempDir dir;
    auto opened = db::open_project_connection((dir.path() / "p.qw").string(), db::ConnectionProfile::ProjectWriter);
    ASSERT_TRUE(opened);
    sql::Connection& conn = *opened;
    const sql::Connection::AutocommitWriteLift arranging(conn);
    const std::int64_t mapping = conn.query_scalar<std::int64_t>("PRAGMA mmap_size").value();
    // With a mapping of 0 a paused read would look the same as a normal one, and the test would
    // prove nothing.
    ASSERT_GT(mapping, 0);
    ASSERT_TRUE(test_support::write_schema(conn));
    ASSERT_EQ(sqlite3_create_function(conn.handle(), "mapped_size", 0, SQLITE_UTF8, nullptr, +mapped_size, nullptr,
                                      nullptr),
              SQLITE_OK);
    // The trigger notes the mapping from inside each insert, the only time a pause can be seen, as
    // the old size is back once the write returns. Being temporary, the table and trigger stay out
    // of the project file.
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('s1', 'Takeoff', 'custom', 'n', 'n');"
        "INSERT INTO worksheet_columns (id, worksheet_id, label, position, source) VALUES "
        "  ('a', 's1', 'Qty', 0, '{\"kind\":\"user\"}'), ('b', 's1', 'Total', 1, '{\"kind\":\"user\"}');"
        "CREATE TEMP TABLE seen (size INTEGER);"
        "CREATE TEMP TRIGGER note_mapping AFTER INSERT ON main.worksheet_cells "
        "BEGIN INSERT INTO seen VALUES (mapped_size()); END;"));
    PendingCells cells;
    for (int r = 0; r < c.rows; ++r) {
      const std::string id = "r" + std::to_string(r);
      ASSERT_TRUE(conn.execute(
          "INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES (?1, 's1', 'user', ?2)", id, r));
      auto& row = cells[{"s1", id}];
      row["a"] = std::to_string(r % 17);
      row["b"] = "=[Qty]*2";
    }
    if (c.flush) {
      cascade::engine::Engine engine;
      // The flush is given the connection itself, unlike the drain, which runs in the transaction
      // that drain_in_tx opens.
      auto flushed = cascade::record_ops::flush_pending_raws(cells, conn, engine);
      ASSERT_TRUE(flushed) << flushed.error().message;
    } else {
      auto drained = drain_in_tx(cells, conn);
      ASSERT_TRUE(drained) << drained.error().message();
    }
    const auto sizes = conn.query_all<std::int64_t>("SELECT DISTINCT size FROM seen",
                                                    [](const sql::Statement& s) { return s.get<std::int64_t>(0); });
    // DISTINCT folds the notes of all inserts into one value only if they agree, so a pause that
    // began late or ended early would give two sizes and fail.
    EXPECT_EQ(sizes.value(), std::vector<std::int64_t>{c.paused ? 0 : mapping});
    EXPECT_EQ(conn.query_scalar<std::int64_t>("PRAGMA mmap_size").value(), mapping);
    // Ordered by rowid, so the comparison between roads also covers the order in which the cells
    // were inserted.
    auto lines = conn.query_all<std::string>(
        "SELECT row_id || '|' || col_id || '|' || raw || '|' || coalesce(hex(ast_blob), 'NULL') FROM worksheet_cells "
        "ORDER BY rowid",
        [](const sql::Statement& s) { return s.get<std::string>(0); });
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), static_cast<std::size_t>(2 * c.rows));
    if (c.flush) continue;  // the flush stores no trees
    // The first drain of a given row count is kept as the reference and a later one is compared
    // with it. The two drains at the threshold meet here; the one with a row fewer has no partner
    // and is only stored.
    auto [it, first] = stored.emplace(c.rows, *lines);
    if (!first) {
      EXPECT_EQ(*lines, it->second);
    }
  }
}

}  // namespace
}  // namespace qw::app::spreadsheet
