// The solver's routes must not change a value: random workbooks in real
// project files are solved with every combination of the five switches
// (lane-wise kernels, scans into slabs, parallel scans, the faster roads, row
// blocks) on one thread and on eight, and every run must deliver the same
// cells, in the same order, with the same values as the first. A handful of
// values are also checked against plain arithmetic over the generated
// literals, so that sixty-four runs agreeing on a wrong answer still fail.
// The workbook also holds cells a solve warns about (unreadable raws, stored
// trees no reader knows), and every run must write the warning and error
// lines of the first, but for the scan's own lines on routes without slabs.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/unicode.hpp"
#include "cascade/engine/scope_resolver.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/parallel_scan.hpp"
#include "tests/cascade/support/random_sheets.hpp"
#include "tests/cascade/support/sheet_file.hpp"
#include "tests/cascade/support/workbook.hpp"

namespace qw::cascade::solver {
namespace {

using lang::CellKey;
using lang::ExportedChange;
using test_support::RandomSheets;
using test_support::RefFormula;
using test_support::SheetFile;

// Every scope gives the column of that label on Data and on Extra.
class BothSheets final : public engine::ScopeResolver {
 public:
  engine::ScopeResolution resolve(std::string_view, const lang::ScopeSet&, std::string_view label) const override {
    const std::string upper = base::unicode::to_upper(label);
    if (upper == "QTY") return std::vector<engine::ScopedColumn>{{"data", "d_qty"}, {"extra", "x_qty"}};
    if (upper == "PRICE") return std::vector<engine::ScopedColumn>{{"data", "d_price"}, {"extra", "x_price"}};
    return std::vector<engine::ScopedColumn>{};
  }
};

struct Combo {
  bool lanes_off = false, slab_off = false, parallel_off = false, fast_off = false, blocks_off = false;
  std::size_t threads = 1;
  std::string name() const {
    return fmt::format("lanes_off={} slab_off={} parallel_off={} fast_roads_off={} row_blocks_off={} threads={}",
                       lanes_off, slab_off, parallel_off, fast_off, blocks_off, threads);
  }
};

// All sixty-four; the first has every route on and one thread.
std::vector<Combo> all_combos() {
  std::vector<Combo> out;
  for (std::size_t threads : {1u, 8u}) {
    for (int bits = 0; bits < 32; ++bits) {
      out.push_back(
          {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0, (bits & 16) != 0, threads});
    }
  }
  return out;
}

struct SolveRun {
  SolverOutcome outcome;
  std::vector<ExportedChange> changes;
  SolveDiagnostics diagnostics;
  // Which column-values cache the evaluation filled: the serial walk's own or
  // the one the fan-out's workers share.
  bool serial_evaluated = false, workers_evaluated = false;
  bool read_whole = false;  // a sheet was read in one pass, so the walk stays serial
  std::uint64_t statements = 0;  // run on the driver connection
  std::vector<std::string> lines;  // warning and error lines, sorted: workers write in any order
};

SolveRun solve(SheetFile& f, const Combo& c, const SolveRequest& request) {
  static const BothSheets scopes;
  SolveContext ctx(1, f.conn());
  ctx.switches = SolverSwitches{c.lanes_off, c.slab_off, c.parallel_off, c.fast_off, c.blocks_off};
  ctx.max_threads = c.threads;
  ctx.available_parallelism = 12;  // so eight threads are really on offer
  ctx.scope_provider = &scopes;
  ctx.worker_connections = [path = f.path()] { return open_sibling_read_connection(path); };
  SolveRun run;
  const std::uint64_t before = f.conn().statements_run();
  {
    base::log::ScopedTestSink logs(base::log::Level::Warn);
    run.outcome =
        solve_cells_sync_stream(ctx, request, [&](ExportedChange ch) { run.changes.push_back(std::move(ch)); });
    run.lines = logs.lines();
  }
  std::sort(run.lines.begin(), run.lines.end());
  run.statements = f.conn().statements_run() - before;
  run.diagnostics = ctx.diagnostics();
  run.serial_evaluated = ctx.serial.column_cache.size() > 0;
  run.workers_evaluated = ctx.shared_column_cache.size() > 0;
  run.read_whole = !ctx.covered_columns.empty();
  return run;
}

// The comparison proves nothing unless each switch and the thread count
// really change the route the solve takes.
void expect_routes_follow_the_switches(const Combo& c, const SolveRun& run) {
  const SolveDiagnostics& d = run.diagnostics;
  const bool many = c.threads > 1;
  EXPECT_EQ(d.columns_scanned > 0, !c.slab_off) << "columns scanned: " << d.columns_scanned;
  // Side reads Rate cell by cell a round after Totals had it scanned.
  EXPECT_EQ(d.scan_rehydrations > 0, !c.slab_off) << "rehydrations: " << d.scan_rehydrations;
  EXPECT_EQ(d.kernel_lanewise > 0, !c.lanes_off) << "lane-wise kernels: " << d.kernel_lanewise;
  const bool parallel_scan = !c.slab_off && !c.parallel_off && many;
  EXPECT_EQ(d.parallel_scans_applied > 0, parallel_scan) << "parallel scans: " << d.parallel_scans_applied;
  // Big's column is split into three row-id ranges; each other scanned
  // column (at least four, or three when kernels read their columns cell by
  // cell) is one job.
  if (parallel_scan) {
    EXPECT_GE(d.scan_shards, c.lanes_off ? 3u + 3u : 3u + 4u);
  }
  EXPECT_EQ(d.coherence_guard_fires, 0u);
  // Eight threads fan the targets out and never fall back to the serial walk,
  // unless a sheet was read whole: its cells are then computed once, serially.
  EXPECT_TRUE(!run.read_whole || !c.fast_off);
  // A sheet read whole has its literals at least computed ahead.
  EXPECT_EQ(d.row_block_cells > 0, run.read_whole && !c.blocks_off) << "cells computed ahead: " << d.row_block_cells;
  const bool fanned = many && !run.read_whole;
  EXPECT_EQ(run.workers_evaluated, fanned);
  EXPECT_EQ(run.serial_evaluated, !fanned);
}

// Values equal as every formula sees them (checked against plain arithmetic,
// which need not keep the sign of a zero). The data hold no NaN.
bool same_value(const lang::CellValue& a, const lang::CellValue& b) {
  if (a.is_number() && b.is_number()) return a.as_number() == b.as_number();
  return a == b;
}

// Values identical bit for bit, the sign of a zero included: every route
// reads the same stored cells.
bool identical(const lang::CellValue& a, const lang::CellValue& b) {
  if (a.is_number() && b.is_number()) {
    return std::bit_cast<std::uint64_t>(a.as_number()) == std::bit_cast<std::uint64_t>(b.as_number());
  }
  return a == b;
}

// The faster roads read and compute the same cells: every counter but the
// timings and the parallel scans' matches the run without them.
void expect_same_counts(const SolveDiagnostics& fast, const SolveDiagnostics& described) {
  auto counts = [](SolveDiagnostics d) {
    d.solver_total = d.solver_prewalk = d.scan_wall_ns = 0;
    // Columns a one-pass read covered are built without a scan, so fewer
    // columns are left for the parallel scans to split.
    d.parallel_scans_applied = d.scan_shards = 0;
    d.row_block_cells = 0;  // the walk computes those cells on the described road
    return d;
  };
  const SolveDiagnostics a = counts(fast), b = counts(described);
  EXPECT_EQ(a.closure_cells, b.closure_cells);
  EXPECT_EQ(a.per_cell_sql_fallbacks, b.per_cell_sql_fallbacks);
  EXPECT_EQ(a, b) << "a counter differs between the roads";
}

std::string where(const CellKey& k) { return k.sheet_id + "/" + k.row_id + "/" + k.col; }

// ---------------------------------------------------------------- expectations

double or_zero(const std::optional<double>& d) { return d.value_or(0.0); }

// Values worked out from the literals alone, by plain arithmetic.
struct Expected {
  CellKey key;
  lang::CellValue value;
  std::string what;
};

// The value a stored literal of the mixed columns reads as, for the
// spellings whose reading is plain; none for the others.
std::optional<lang::CellValue> literal_value(const std::optional<std::string>& raw) {
  static const std::map<std::string, lang::CellValue> known = {
      {"abc", lang::CellValue::text("abc")},   {"Ünïcode", lang::CellValue::text("Ünïcode")},
      {"TRUE", lang::CellValue::boolean(true)}, {"false", lang::CellValue::boolean(false)},
      {"1e3", lang::CellValue::number(1000)},  {" 7 ", lang::CellValue::number(7)},
      {"12.5", lang::CellValue::number(12.5)}, {"x1", lang::CellValue::text("x1")},
  };
  if (!raw) return std::nullopt;
  auto it = known.find(*raw);
  if (it == known.end()) return std::nullopt;
  return it->second;
}

// The text a this-row Tag joins to "|": numbers in their plain form,
// booleans as TRUE and FALSE, an empty or missing cell as nothing.
std::optional<std::string> concat_text(const std::optional<std::string>& raw) {
  static const std::map<std::string, std::string> known = {
      {"abc", "abc|"}, {"TRUE", "TRUE|"}, {"false", "FALSE|"}, {"1e3", "1000|"},
      {" 7 ", "7|"},   {"12.5", "12.5|"}, {"", "|"},
  };
  if (!raw) return std::string("|");
  auto it = known.find(*raw);
  if (it == known.end()) return std::nullopt;
  return it->second;
}

std::vector<Expected> expectations(const RandomSheets& s) {
  const auto& dc = test_support::data_columns();
  const auto& xc = test_support::extra_columns();
  const std::size_t n = s.data_rows.size();
  auto num = lang::CellValue::number;
  auto total = [&](std::size_t t) { return CellKey("totals", "t" + std::to_string(t + 1), "t_total"); };
  auto data = [&](std::size_t r, std::size_t c) { return CellKey("data", s.data_rows[r], dc[c]); };

  double qty_sum = 0, qty_times_price = 0, price_if_qty_over_50 = 0, min_price = s.price[0];
  double count_qty_ge10_price_lt20 = 0, disc_sum = 0;
  for (std::size_t r = 0; r < n; ++r) {
    qty_sum += or_zero(s.qty[r]);
    qty_times_price += or_zero(s.qty[r]) * s.price[r];
    if (s.qty[r] && *s.qty[r] > 50) price_if_qty_over_50 += s.price[r];
    if (s.qty[r] && *s.qty[r] >= 10 && s.price[r] < 20) ++count_qty_ge10_price_lt20;
    min_price = std::min(min_price, s.price[r]);
    if (!s.disc[r]) {
      disc_sum += 2 * or_zero(s.qty[r]);
    } else if (!s.disc[r]->empty()) {
      disc_sum += std::stod(*s.disc[r]);
    }
  }
  double cost_sum = 0, rate_sum = 0, rate_over_5 = 0, extra_qty_sum = 0, extra_qty_times_price = 0, extra_qty_max = 0;
  for (std::size_t r = 0; r < s.extra_rows.size(); ++r) {
    rate_sum += s.extra_rate[r];
    cost_sum += s.extra_cost[r];
    rate_over_5 += s.extra_rate[r] > 5 ? 1 : 0;
    extra_qty_sum += s.extra_qty[r];
    extra_qty_times_price += s.extra_qty[r] * s.extra_price[r];
    extra_qty_max = std::max(extra_qty_max, s.extra_qty[r]);
  }

  std::vector<Expected> out = {
      {total(0), num(qty_sum), "Data's Qty summed (the orphan cell not counted)"},
      {total(1), num(rate_sum), "Extra's Rate summed"},
      {total(5), num(disc_sum), "Disc summed: defaults, stored values, empty raws"},
      {total(7), num(extra_qty_max), "Extra's largest Qty"},
      {total(8),
       num(rate_over_5 + or_zero(s.qty[0]) + or_zero(s.qty[1]) + or_zero(s.qty[2]) + s.price[0] + s.price[1] +
           s.price[2]),
       "Side: Rate counted cell by cell plus a Data range"},
      {total(9), num(or_zero(s.qty[0]) + s.price[1]), "two cross-sheet cells"},
      {total(14), num(cost_sum), "Extra's Cost summed"},
      {data(0, 6), num(qty_sum), "home-sheet SUM"},
      {data(1, 6), num(price_if_qty_over_50), "SUMIF"},
      {data(4, 6), num(count_qty_ge10_price_lt20), "COUNTIFS"},
      {data(7, 6), num(min_price), "MIN"},
      {data(11, 6), num(qty_sum + extra_qty_sum), "scoped SUM over two sheets"},
      {data(12, 6), num(qty_times_price + extra_qty_times_price), "scoped SUM of a product over two sheets"},
  };
  // A few rows of the per-row columns, and the first formulas of each kind
  // whose value is plain arithmetic.
  for (std::size_t r : {std::size_t{0}, n / 2, n - 1}) {
    out.push_back({data(r, 3), num(or_zero(s.qty[r]) * s.price[r]), "Amt = Qty * Price"});
    if (!s.disc[r]) out.push_back({data(r, 4), num(2 * or_zero(s.qty[r])), "Disc from its default"});
  }
  std::map<RefFormula::Kind, int> seen;
  for (std::size_t r = 0; r < n; ++r) {
    if (!s.ref[r]) continue;
    const RefFormula& f = *s.ref[r];
    // Single cells of mixed columns, served from slabs where they exist.
    std::optional<lang::CellValue> lit;
    if (f.kind == RefFormula::Kind::CrossNote) lit = literal_value(s.extra_note[f.i - 1]);
    if (f.kind == RefFormula::Kind::CrossBig) lit = literal_value(s.big[f.i - 1]);
    if (f.kind == RefFormula::Kind::Concat) {
      if (auto t = concat_text(s.tag[r])) lit = lang::CellValue::text(*t);
    }
    if (lit) {
      if (++seen[f.kind] <= 8) out.push_back({data(r, 5), *lit, f.raw});
      continue;
    }
    if (++seen[f.kind] > 2) continue;
    switch (f.kind) {
      case RefFormula::Kind::SingleRefs:
        out.push_back({data(r, 5), num(or_zero(s.qty[f.i - 1]) + s.price[f.j - 1]), f.raw});
        break;
      case RefFormula::Kind::CrossCell:
        out.push_back({data(r, 5), num(2 * s.extra_rate[f.i - 1]), f.raw});
        break;
      case RefFormula::Kind::If:
        out.push_back({data(r, 5), num(or_zero(s.qty[r]) > 50 ? s.price[r] : -s.price[r]), f.raw});
        break;
      default:
        break;
    }
  }
  for (std::size_t r = 0; r < n; ++r) {
    if (s.disc[r] && s.disc[r]->empty()) {
      out.push_back({data(r, 4), lang::CellValue::empty(), "an empty raw hides the default"});
      break;
    }
  }
  out.push_back({CellKey("extra", s.extra_rows[2], xc[2]), num(s.extra_rate[2]), "an Extra literal"});
  return out;
}

// ---------------------------------------------------------------- warnings

// Cells a solve warns about on every road that reads them: unreadable raws in
// Big (scanned in row-id ranges) and in Data's Tag (read whole on the faster
// roads), and stored trees of a version no reader knows on three formulas of
// Data's Ref (computed from their raws). The workbook in memory follows, so
// that no expected value is drawn from an unreadable cell.
void add_cells_to_warn_about(SheetFile& f, RandomSheets& s) {
  const std::string unreadable = "a\xFF" "b";
  const char* kUnreadable =
      "INSERT OR REPLACE INTO worksheet_cells (worksheet_id, row_id, col_id, raw) "
      "VALUES (?1, ?2, ?3, CAST(X'61FF62' AS TEXT))";
  for (const std::size_t r : {std::size_t{0}, s.big.size() / 2, s.big.size() - 1}) {
    s.big[r] = unreadable;
    f.exec(kUnreadable, "big", s.big_rows[r], "b_v");
  }
  for (const std::size_t r : {std::size_t{3}, s.data_rows.size() - 2}) {
    s.tag[r] = unreadable;
    f.exec(kUnreadable, "data", s.data_rows[r], "d_tag");
  }
  int trees = 0;
  for (std::size_t r = 0; r < s.data_rows.size() && trees < 3; ++r) {
    if (!s.ref[r]) continue;
    auto tree = f.conn().query_row<base::sql::Blob>(
        "SELECT ast_blob FROM worksheet_cells WHERE worksheet_id = 'data' AND row_id = ?1 AND col_id = 'd_ref'",
        [](const base::sql::Statement& st) { return st.get<base::sql::Blob>(0); }, s.data_rows[r]);
    ASSERT_TRUE(tree.has_value()) << tree.error().message;
    ASSERT_GT(tree->size(), 4u);
    (*tree)[3] = 0xEE;  // the version byte
    f.exec("UPDATE worksheet_cells SET ast_blob = ?2 WHERE worksheet_id = 'data' AND row_id = ?1 AND col_id = 'd_ref'",
           s.data_rows[r], *tree);
    ++trees;
  }
}

std::size_t lines_with(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The warning and error lines a run must write, from those of the first run
// (every route on): a scan into slabs names each unreadable raw it meets, and
// a cell read one by one computes to its read error without a line, so a run
// without slabs writes all but the scan's lines. Every other line is the
// same on every route.
std::vector<std::string> lines_for(const Combo& c, const std::vector<std::string>& first) {
  if (!c.slab_off) return first;
  std::vector<std::string> out;
  for (const std::string& l : first) {
    if (l.find("scan_column_to_slab: ") == std::string::npos) out.push_back(l);
  }
  return out;
}

// ---------------------------------------------------------------- the test

struct Case {
  std::uint64_t seed;
  std::uint32_t data_rows, extra_rows, big_rows;
  bool all_routes;  // big enough to take every route the switches allow
};

class SolverDifferential : public ::testing::TestWithParam<Case> {};

TEST_P(SolverDifferential, EverySwitchAndThreadCountGivesTheSameCellsAsTheFirst) {
  const Case c = GetParam();
  RandomSheets sheets = test_support::make_random_sheets(c.seed, c.data_rows, c.extra_rows, c.big_rows);
  SheetFile f;
  // Project files are kept in WAL mode; sibling read connections need it.
  ASSERT_TRUE(f.conn().execute_batch("PRAGMA journal_mode = WAL").has_value());
  test_support::write_random_sheets(f.conn(), sheets);
  ASSERT_NO_FATAL_FAILURE(add_cells_to_warn_about(f, sheets));
  // Side is not a target: it is reached only through Totals.
  const SolveRequest request{{{CellTarget::Sheet{"totals"}},
                              {CellTarget::Sheet{"data"}},
                              {CellTarget::Range{"extra", 1, 50, 1, 5}}}};
  const std::size_t want_cells = sheets.totals.size() + sheets.data_rows.size() * test_support::data_columns().size() +
                                 std::min<std::size_t>(50, sheets.extra_rows.size()) * 5;

  const std::vector<Combo> combos = all_combos();
  const SolveRun first = solve(f, combos[0], request);
  ASSERT_EQ(first.outcome, SolverOutcome::complete()) << first.outcome.reason;
  ASSERT_EQ(first.changes.size(), want_cells);
  if (c.all_routes) {
    SCOPED_TRACE(combos[0].name());
    expect_routes_follow_the_switches(combos[0], first);
  }

  // Three unreadable raws in Big, two in Data's Tag, three unknown trees.
  EXPECT_EQ(lines_with(first.lines, "non-utf8 raw"), 5u);
  EXPECT_EQ(lines_with(first.lines, "AST_BLOB_INVALID"), 3u);
  EXPECT_EQ(first.lines.size(), 8u) << "no other warning or error line";
  // A whole column with two unreadable cells reads as the error of the first
  // in the column, whichever the scan met first.
  const std::string counted = test_support::show(first.changes[3].value);  // Totals' =COUNT(Data![:Tag])
  EXPECT_EQ(first.changes[3].key, CellKey("totals", "t4", "t_total"));
  EXPECT_NE(counted.find("row=" + sheets.data_rows[3] + " col=d_tag: non-utf8 raw"), std::string::npos) << counted;

  std::map<CellKey, const lang::CellValue*> by_key;
  for (const ExportedChange& ch : first.changes) by_key.emplace(ch.key, &ch.value);
  for (const Expected& e : expectations(sheets)) {
    auto it = by_key.find(e.key);
    ASSERT_NE(it, by_key.end()) << where(e.key) << " was not delivered";
    EXPECT_TRUE(same_value(*it->second, e.value))
        << e.what << " at " << where(e.key) << ": got " << test_support::show(*it->second) << ", want "
        << test_support::show(e.value);
  }

  std::vector<SolveDiagnostics> diagnostics{first.diagnostics};
  std::vector<std::uint64_t> statements{first.statements};
  for (std::size_t k = 1; k < combos.size(); ++k) {
    SCOPED_TRACE(combos[k].name());
    const SolveRun run = solve(f, combos[k], request);
    diagnostics.push_back(run.diagnostics);
    statements.push_back(run.statements);
    if (combos[k].fast_off) {
      expect_same_counts(diagnostics[k - 8], run.diagnostics);
      // Data is read in one pass instead of in batches of keys (the large
      // workbook has enough of them for the difference to show).
      if (c.all_routes) {
        EXPECT_LT(statements[k - 8], run.statements);
      }
    }
    ASSERT_EQ(run.outcome, SolverOutcome::complete()) << run.outcome.reason;
    ASSERT_EQ(run.changes.size(), first.changes.size());
    if (c.all_routes) expect_routes_follow_the_switches(combos[k], run);
    EXPECT_EQ(run.lines, lines_for(combos[k], first.lines));
    int reported = 0;
    for (std::size_t i = 0; i < run.changes.size() && reported < 10; ++i) {
      const ExportedChange& a = first.changes[i];
      const ExportedChange& b = run.changes[i];
      if (a.key == b.key && identical(a.value, b.value)) continue;
      ++reported;
      ADD_FAILURE() << "change " << i << ": first run " << where(a.key) << " = " << test_support::show(a.value)
                    << ", this run " << where(b.key) << " = " << test_support::show(b.value);
    }
  }
}

// One workbook big enough for every parallel route (more than 3000 loaded
// cells; whole columns scanned in one round in more than four jobs, one of
// them split into row-id ranges), and two small ones that vary the shapes.
INSTANTIATE_TEST_SUITE_P(Seeds, SolverDifferential,
                         ::testing::Values(Case{11, 400, 600, 33000, true}, Case{12, 120, 40, 30, false},
                                           Case{13, 40, 600, 200, false}),
                         [](const auto& info) { return "seed" + std::to_string(info.param.seed); });

}  // namespace
}  // namespace qw::cascade::solver
