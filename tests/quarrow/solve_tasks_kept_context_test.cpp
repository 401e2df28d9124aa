// What the grid shows from a kept viewport context is what a cold solve of the
// file computes: the grid's order of requests (one sheet's column of totals,
// then cells elsewhere that read the same columns) on the kept road, each
// request compared with a fresh context that takes none of the faster roads.
// A whole-column total leaves its column's numbers cached in the context, and
// a deleted column leaves a memo behind: neither may stand in for the cells
// that a later request reads.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/log.hpp"
#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/commands/solve.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/solve_events.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::solve_tasks_kept_context_test {
namespace {

using cascade::solver::SolveContext;
using cascade::solver::SolveRequest;
using cascade::solver::SolveSink;
using test_support::kUserSource;

// A streamed value: a number as the grid shows it, anything else as sent.
std::string value_text(const base::json::Value& v) {
  const base::json::Value* kind = v.is_object() ? v.find("kind") : nullptr;
  if (kind != nullptr && kind->as_string() == "Number") return fmt::format("{:g}", v.find("value")->as_f64());
  return base::json::to_string(v);
}

class KeptContext : public test_support::WsApp {
 protected:
  void SetUp() override {
    WsApp::SetUp();
    app.set_project_path((dir_.path() / "p.qw").string());
    handle = spreadsheet::SolveApp{&app, &events, &pool};
    // The cold road: every faster road of the solver off.
    handle.solve = [this](SolveContext& ctx, const SolveRequest& request, const SolveSink& sink) {
      if (cold_) {
        ctx.switches.kernel_lanes_off = true;
        ctx.switches.scan_to_slab_off = true;
        ctx.switches.parallel_scan_off = true;
        ctx.switches.fast_roads_off = true;
        ctx.switches.row_blocks_off = true;
        ctx.read_sheets_under_columns = false;
      }
      return cascade::solver::solve_cells_sync_stream(ctx, request, sink);
    };
  }
  void TearDown() override { pool.wait_idle(); }

  // A sheet of rows r<sheet>1.. with the given columns (id, label, numbers).
  struct Col {
    std::string id, label;
    std::vector<std::string> raws;  // one a row; empty text: no cell
  };
  void make_sheet(const std::string& id, const std::string& name, int rows, const std::vector<Col>& cols) {
    sheet(id, name);
    for (int r = 0; r < rows; ++r) user_row(id + "r" + std::to_string(r + 1), id, r);
    for (std::size_t c = 0; c < cols.size(); ++c) {
      column(cols[c].id, id, cols[c].label, kUserSource, static_cast<int>(c));
      for (std::size_t r = 0; r < cols[c].raws.size(); ++r) {
        if (!cols[c].raws[r].empty()) cell(id, id + "r" + std::to_string(r + 1), cols[c].id, cols[c].raws[r]);
      }
    }
  }
  void set_default(std::string_view col, std::string_view text) {
    exec("UPDATE worksheet_columns SET default_formula = ?1 WHERE id = ?2", text, col);
  }

  // One viewport request of `cells` ("sheet/row/col"): each value as the
  // stream sends it, in request order.
  std::string view(const std::vector<std::string>& cells) {
    std::string req = R"({"worldEpoch":0,"cells":[)";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const auto a = cells[i].find('/'), b = cells[i].rfind('/');
      req += fmt::format(R"({}{{"sheetId":"{}","rowId":"{}","colId":"{}"}})", i ? "," : "", cells[i].substr(0, a),
                         cells[i].substr(a + 1, b - a - 1), cells[i].substr(b + 1));
    }
    req += "]}";
    auto v = base::json::parse(req);
    EXPECT_TRUE(v);
    auto decoded = base::json::from_value<spreadsheet::SolveViewportRequest>(*v);
    EXPECT_TRUE(decoded);
    const auto accepted = commands::solve_viewport_stream(handle, *decoded);
    EXPECT_TRUE(test_support::wait_for_terminal(events, accepted.call_id));
    std::vector<std::string> by_index(cells.size(), "(not sent)");
    for (const auto& e : events.events()) {
      if (e.name != "solve-stream-event") continue;
      auto parsed = base::json::parse(e.payload);
      if (!parsed) continue;
      const auto* body = parsed->find("event");
      if (parsed->find("kind")->as_string() == "terminal" || body == nullptr) continue;
      if (static_cast<std::uint32_t>(body->find("callId")->as_f64()) != accepted.call_id) continue;
      const auto& changes = body->find("changes")->as_array();
      const auto& indices = body->find("cellIndices")->as_array();
      for (std::size_t i = 0; i < changes.size() && i < indices.size(); ++i) {
        const auto at = static_cast<std::size_t>(indices[i].as_f64());
        if (at < by_index.size()) by_index[at] = value_text(*changes[i].find("value"));
      }
    }
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? " " : "") + cells[i] + "=" + by_index[i];
    return out;
  }
  // The same request solved cold: a fresh context, no faster road.
  std::string view_cold(const std::vector<std::string>& cells) {
    spreadsheet::ViewportReuseOffScope off(true);
    cold_ = true;
    std::string out = view(cells);
    cold_ = false;
    return out;
  }
  // Each request of the grid's sequence on the kept road, then cold; every
  // answer on the kept road is the cold one.
  void expect_grid_shows_cold(const std::vector<std::vector<std::string>>& requests, const std::string& what) {
    app.kept_viewport().clear();
    const std::uint64_t served = app.kept_viewport().served();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const std::string kept = view(requests[i]);
      const std::string cold = view_cold(requests[i]);
      EXPECT_EQ(kept, cold) << what << ", request " << i;
    }
    // The kept road was taken: the comparison is not between two cold solves.
    if (requests.size() > 1) {
      EXPECT_GT(app.kept_viewport().served(), served) << what;
    }
  }

  bool cold_ = false;
  test_support::EventRecorder events;
  base::TaskPool pool{2, base::kBigStackBytes, "qw-kept-test"};
  spreadsheet::SolveApp handle;
};

std::vector<std::string> column_cells(const std::string& sheet, const std::string& col, int rows) {
  std::vector<std::string> out;
  for (int r = 1; r <= rows; ++r) out.push_back(fmt::format("{}/{}r{}/{}", sheet, sheet, r, col));
  return out;
}

// Data: Qty 1..6, Rate 10..60 and a column of totals over Rate (its default);
// Totals reads Qty and Rate through the criteria, lookup and array roads. The
// grid views the totals first, then the Totals cell.
TEST_F(KeptContext, ACellReadingColumnsThatTotalsCachedGetsTheColdValue) {
  base::log::ScopedTestSink log(base::log::Level::Warn);
  make_sheet("d", "Data", 6,
             {{"dq", "Qty", {"1", "2", "3", "4", "5", "6"}},
              {"dr", "Rate", {"10", "20", "30", "40", "50", "60"}},
              {"dt", "OD", {}}});
  make_sheet("t", "Totals", 1, {{"tf", "F", {""}}});
  const std::vector<std::string> totals = {"=SUM([:Rate])", "=MAX([:Rate])", "=COUNT([:Rate])", "=SUM(B:B)",
                                           "=ROUND(SUM([:Rate]),2)"};
  const std::vector<std::string> readers = {
      R"(=SUMIF(Data![:Qty],">2",Data![:Rate]))",
      R"(=SUMIFS(Data!B:B,Data!A:A,">2"))",
      "=INDEX(Data!B:B,MATCH(4,Data!A:A,0))",
      "=SUM(Data![:Qty]*Data![:Rate])",
      R"(=SUMIF(Data!B:B,">20"))",
      R"(=COUNTIF(Data![:Qty],">=2"))",
      "=VLOOKUP(5,Data!A:B,2,FALSE)",
      "=SUMPRODUCT(Data!A:A,Data!B:B)",
  };
  for (const auto& total : totals) {
    set_default("dt", total);
    for (const auto& reader : readers) {
      exec("INSERT OR REPLACE INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('t', 'tr1', 'tf', ?1)",
           reader);
      expect_grid_shows_cold({column_cells("d", "dt", 6), {"t/tr1/tf"}, column_cells("d", "dt", 6), {"t/tr1/tf"}},
                             total + " then " + reader);
    }
  }
  // The values themselves, once: the cold road is not wrong in the same way.
  set_default("dt", "=SUM([:Rate])");
  exec(R"(UPDATE worksheet_cells SET raw = '=SUMIF(Data![:Qty],">2",Data![:Rate])' WHERE row_id = 'tr1')");
  app.kept_viewport().clear();
  EXPECT_EQ(view(column_cells("d", "dt", 2)), "d/dr1/dt=210 d/dr2/dt=210");
  EXPECT_EQ(view({"t/tr1/tf"}), "t/tr1/tf=180");
}

// One sheet: a column of totals and a column of conditional totals over the
// same columns, viewed one after the other, and the other way round.
TEST_F(KeptContext, ConditionalTotalsBesideTotalsOnOneSheetGetTheColdValue) {
  base::log::ScopedTestSink log(base::log::Level::Warn);
  make_sheet("d", "Data", 6,
             {{"dq", "Qty", {"1", "2", "3", "4", "5", "6"}},
              {"dr", "Rate", {"10", "20", "30", "40", "50", "60"}},
              {"dt", "OD", {}},
              {"de", "OE", {}}});
  set_default("dt", "=SUM([:Rate])");
  set_default("de", R"(=SUMIF([:Qty],">2",[:Rate]))");
  expect_grid_shows_cold({column_cells("d", "dt", 6), column_cells("d", "de", 6)}, "totals then conditional");
  expect_grid_shows_cold({column_cells("d", "de", 6), column_cells("d", "dt", 6)}, "conditional then totals");
  app.kept_viewport().clear();
  (void)view(column_cells("d", "dt", 6));
  EXPECT_EQ(view(column_cells("d", "de", 2)), "d/dr1/de=180 d/dr2/de=180");
}

// P and Q hold Quantity 1, 2, 3; P totals it three ways, Q totals the
// project's doubled. Q's Quantity is deleted while Q is viewed, by the desktop
// or by another program; P viewed next gets what a cold solve gives (6, 6, 6).
class KeptContextAfterDelete : public KeptContext {
 protected:
  // After the delete the grid asks Q for its columns as they are now, or
  // (`stale_q`) as it still shows them, the deleted one included.
  // `by_other_program`: the column goes through another connection.
  void delete_while_viewing_then_view(const std::vector<std::string>& p_request, bool stale_q = false,
                                      bool by_other_program = false) {
    base::log::ScopedTestSink log(base::log::Level::Warn);
    make_sheet("p", "P", 3,
               {{"pq", "Quantity", {"1", "2", "3"}},
                {"pt", "Tot", {"=SUM([:Quantity])", "=SUM(P![:Quantity])", "=SUM.project([:Quantity])"}}});
    make_sheet("q", "Q", 3, {{"qq", "Quantity", {"1", "2", "3"}}, {"qt", "Tot", {"=SUM.project([Quantity]*2)"}}});
    hydrate("p");
    hydrate("q");
    const std::vector<std::string> q_all = {"q/qr1/qq", "q/qr2/qq", "q/qr3/qq", "q/qr1/qt", "q/qr2/qt", "q/qr3/qt"};
    const std::vector<std::string> q_after =
        stale_q ? q_all : std::vector<std::string>{"q/qr1/qt", "q/qr2/qt", "q/qr3/qt"};
    app.kept_viewport().clear();
    EXPECT_EQ(view(column_cells("p", "pt", 3)), "p/pr1/pt=6 p/pr2/pt=6 p/pr3/pt=12");
    (void)view(q_all);
    if (by_other_program) {
      exec("DELETE FROM worksheet_columns WHERE id = 'qq'");
    } else {
      ASSERT_TRUE(commands::worksheet_columns_delete(app, "qq"));
    }
    // The grid asks again for the sheet it shows, then for P.
    const std::uint64_t served = app.kept_viewport().served();
    const std::string q_kept = view(q_after);
    const std::string p_kept = view(p_request);
    EXPECT_GT(app.kept_viewport().served(), served);
    EXPECT_EQ(q_kept, view_cold(q_after));
    EXPECT_EQ(p_kept, view_cold(p_request));
    EXPECT_NE(p_kept.find("p/pr1/pt=6 p/pr2/pt=6 p/pr3/pt=6"), std::string::npos) << p_kept;
  }
};

TEST_F(KeptContextAfterDelete, AWholeSheetViewedAfterAColumnOfAnotherWentGetsTheColdValue) {
  std::vector<std::string> all = column_cells("p", "pq", 3);
  for (const auto& c : column_cells("p", "pt", 3)) all.push_back(c);
  delete_while_viewing_then_view(all);
}

TEST_F(KeptContextAfterDelete, TotalsViewedAfterAnotherProgramDeletedAColumnGetTheColdValue) {
  delete_while_viewing_then_view(column_cells("p", "pt", 3), true, true);
}

// The same with the formulas typed as the desktop types them, P's three
// totals side by side in one row.
TEST_F(KeptContext, TypedTotalsViewedAfterAColumnOfAnotherSheetWentGetTheColdValue) {
  base::log::ScopedTestSink log(base::log::Level::Warn);
  make_sheet("p", "P", 3, {{"pq", "Quantity", {"1", "2", "3"}}, {"pa", "A", {}}, {"pb", "B", {}}, {"pc", "C", {}}});
  make_sheet("q", "Q", 3, {{"qq", "Quantity", {"1", "2", "3"}}, {"qt", "Tot", {}}});
  hydrate("p");
  hydrate("q");
  ASSERT_TRUE(commands::single_edit(app, "p", "pr1", 1, "=SUM([:Quantity])"));
  ASSERT_TRUE(commands::single_edit(app, "p", "pr1", 2, "=SUM(P![:Quantity])"));
  ASSERT_TRUE(commands::single_edit(app, "p", "pr1", 3, "=SUM.project([:Quantity])"));
  ASSERT_TRUE(commands::single_edit(app, "q", "qr1", 1, "=SUM.project([Quantity]*2)"));
  const std::vector<std::string> p_row = {"p/pr1/pq", "p/pr1/pa", "p/pr1/pb", "p/pr1/pc"};
  const std::vector<std::string> q_row = {"q/qr1/qq", "q/qr1/qt"};
  app.kept_viewport().clear();
  EXPECT_EQ(view(p_row), "p/pr1/pq=1 p/pr1/pa=6 p/pr1/pb=6 p/pr1/pc=12");
  (void)view(q_row);
  ASSERT_TRUE(commands::worksheet_columns_delete(app, "qq"));
  const std::string q_kept = view({"q/qr1/qt"});
  const std::string p_kept = view(p_row);
  EXPECT_EQ(q_kept, view_cold({"q/qr1/qt"}));
  EXPECT_EQ(p_kept, view_cold(p_row));
  EXPECT_EQ(p_kept, "p/pr1/pq=1 p/pr1/pa=6 p/pr1/pb=6 p/pr1/pc=6");
}

}  // namespace
}  // namespace qw::app::solve_tasks_kept_context_test
