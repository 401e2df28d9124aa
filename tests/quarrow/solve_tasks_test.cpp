// The streamed solve commands and tasks over a real project file: the
// sequence of events each call ends with, preemption of viewport calls,
// cancels that arrive before a task starts, and the cold solve after writes.
#include "quarrow/spreadsheet/solve_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/eval/clock.hpp"
#include "quarrow/commands/cell_edits.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/commands/solve.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/shape_cache.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/solve_events.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app {
namespace {

using cascade::lang::CellKey;
using cascade::lang::CellValue;
using cascade::lang::ExportedChange;
using cascade::solver::CellTarget;
using cascade::solver::SolveContext;
using cascade::solver::SolveRequest;
using cascade::solver::SolverOutcome;
using cascade::solver::SolveSink;
using spreadsheet::SolveApp;
using test_support::StreamEvent;

// Fails the first terminal it is handed, delivers everything else.
class FirstTerminalFails final : public EventSink {
 public:
  // Keeps a plain pointer to the recorder, so the recorder must outlive this sink.
  // CellsTaskTerminalSequences passes the fixture's recorder, which lives as long as the test.
  explicit FirstTerminalFails(test_support::EventRecorder& inner) : inner_(&inner) {}
  std::expected<void, EmitError> emit(std::string_view name, std::string_view payload) override {
    // The order of the two conditions matters. The exchange runs only once the payload is known to
    // be a terminal, so a batch cannot use up the one failure. exchange returns the old value, so
    // the first terminal sees false and fails, and later ones see true and pass on.
    if (payload.find("\"kind\":\"terminal\"") != std::string_view::npos && !failed_.exchange(true)) {
      return std::unexpected(EmitError{"bridge gone"});
    }
    // A second terminal for the same call arrives here and is recorded. That is how a test can see
    // what a task sends after its own terminal was refused.
    return inner_->emit(name, payload);
  }

 private:
  test_support::EventRecorder* inner_;
  std::atomic<bool> failed_{false};
};

// One line per event: "batch partial=0 n=2", "terminal ok".
std::vector<std::string> solve_task_shape(const std::vector<StreamEvent>& events) {
  // The shape drops cell values, epochs and indices, so a whole sequence can be compared as a
  // short list of strings. Tests that care about values read the StreamEvent fields themselves.
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == "terminal") {
      // The reason is added with its space only when there is one, so a cancel without a reason
      // gives exactly "terminal cancelled" with no trailing blank.
      out.push_back("terminal " + e.status + (e.reason.empty() ? "" : " " + e.reason));
    } else {
      // to_string turns the partial flag into 0 or 1, which is why the expected strings say
      // partial=0 and partial=1. The kind comes from the event, so a viewport call would give
      // "viewportBatch" here.
      out.push_back(e.kind + " partial=" + std::to_string(e.partial) + " n=" + std::to_string(e.cells.size()));
    }
  }
  return out;
}

// Gives a different row id for each i, so a run of these changes has distinct keys and the n in a
// batch line equals the number of sink calls. The stub solvers hand these straight to the sink, so
// the rows need not exist in the project.
ExportedChange solve_task_change(int i) {
  return ExportedChange{CellKey("sa", "r" + std::to_string(i), "ca"), CellValue::number(i), {}, std::nullopt};
}

// Fixture with two small sheets whose values the tests below rely on. On "sa", r1 has Qty 2 and
// Tot =[Qty]*10, so sa!r1/cb is 20, while r2 starts without cells. On "sb", q1/cx is 7. The stream
// helpers go through handle, and the tests read the outcome back from events by call id.
class SolveTasks : public test_support::WorksheetProject {
 protected:
  void SetUp() override {
    WorksheetProject::SetUp();
    sheet("sa", "A");
    column("ca", "sa", "Qty", R"({"kind":"user"})", 0);
    column("cb", "sa", "Tot", R"({"kind":"user"})", 1);
    user_row("r1", "sa", 0);
    user_row("r2", "sa", 1);
    cell("sa", "r1", "ca", "2");
    cell("sa", "r1", "cb", "=[Qty]*10");
    sheet("sb", "B");
    column("cx", "sb", "X", R"({"kind":"user"})", 0);
    user_row("q1", "sb", 0);
    cell("sb", "q1", "cx", "7");
    path = (dir_.path() / "p.qw").string();
    // The app gets its own connection to the file. Writes made with the fixture's exec, cell and
    // column helpers therefore reach the app as commits from another connection, which the tests
    // on kept connections and contexts depend on.
    app.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    app.set_project_path(path);
    // The handle holds addresses of the fixture's own members. Tests usually copy it and replace
    // one field, such as solve, pool or state, so the change ends with the copy.
    handle = SolveApp{&app, &events, &pool};
  }
  // Commands hand their work to the pool and return, so a task may still be running when the test
  // body ends. Waiting here keeps it from touching the recorder or the app while the fixture is
  // being torn down.
  void TearDown() override { pool.wait_idle(); }

  std::vector<std::string> shape_of(state::CallId id) {
    return solve_task_shape(test_support::call_events(events, id));
  }
  // The request as the command's `req` decodes it.
  static spreadsheet::SolveViewportRequest viewport_request(const std::string& json) {
    auto v = base::json::parse(json);
    EXPECT_TRUE(v);
    auto req = base::json::from_value<spreadsheet::SolveViewportRequest>(*v);
    EXPECT_TRUE(req) << req.error().message;
    // A request that does not decode has already failed the test through EXPECT_TRUE. The empty
    // request lets the caller go on without reading a missing value.
    return req ? std::move(*req) : spreadsheet::SolveViewportRequest{};
  }
  spreadsheet::SolveAccepted viewport(const std::string& json) {
    return commands::solve_viewport_stream(handle, viewport_request(json));
  }

  std::string path;
  state::AppState app;
  test_support::EventRecorder events;
  // Declared after app and events, so it is destroyed before them, since members go in reverse
  // order of declaration.
  base::TaskPool pool{4, base::kBigStackBytes, "qw-solve-test"};
  SolveApp handle;
};

// ------------------------------------------------------------ cells task

TEST_F(SolveTasks, CellsTaskTerminalSequences) {
  const std::vector<CellTarget> one_cell = {CellTarget{CellTarget::Cell{"sa", "r1", "cb"}}};
  // arrange runs on a private copy of the handle with the id the solve will use, before the solve
  // starts. It can swap a part of the handle or act on the call itself, and expected is the
  // complete event list, so an extra event fails the case as well.
  struct Case {
    std::string name;
    std::function<void(SolveApp&, state::CallId)> arrange;
    std::vector<std::string> expected;
  };
  // The failure is spent once for the whole test, so just one case may point its events at this
  // sink. The sink and the closed state are captured by reference and so are declared before the
  // table.
  FirstTerminalFails flaky(events);
  // A state that was given neither a database nor a project path, which makes the "no project"
  // case end in an error before any batch.
  state::AppState closed;
  const std::vector<Case> cases = {
      {"small solve", [](SolveApp&, state::CallId) {}, {"batch partial=0 n=1", "terminal ok"}},
      {"cancel before start",
       [&](SolveApp&, state::CallId id) { (void)app.solve_dispatch().register_call(id)->exchange(true); },
       {"terminal cancelled"}},
      {"no changes",
       [](SolveApp& h, state::CallId) {
         // Completes without calling the sink. With no change and no earlier partial batch the
         // task sends just the terminal, unlike the next case, where an empty closing batch
         // follows a partial one.
         h.solve = [](SolveContext&, const SolveRequest&, const SolveSink&) { return SolverOutcome::complete(); };
       },
       {"terminal ok"}},
      {"partial then empty final",
       [](SolveApp& h, state::CallId) {
         h.now = [] { return std::chrono::steady_clock::time_point{}; };  // only the size rule flushes
         h.solve = [](SolveContext&, const SolveRequest&, const SolveSink& sink) {
           // Exactly 1000 changes reach the size at which a partial batch is sent, so all of them
           // leave in that batch. Nothing remains at the end, and the closing batch has partial=0
           // and n=0.
           for (int i = 0; i < 1000; ++i) sink(solve_task_change(i));
           return SolverOutcome::complete();
         };
       },
       {"batch partial=1 n=1000", "batch partial=0 n=0", "terminal ok"}},
      {"no project", [&](SolveApp& h, state::CallId) { h.state = &closed; },
       {"terminal error solve_cells failed: No project is open"}},
      {"failed terminal emit", [&](SolveApp& h, state::CallId) { h.events = &flaky; },
       {"batch partial=0 n=1", "terminal error solve_cells spawn task failed: bridge gone"}},
      {"fault in the task",
       [](SolveApp& h, state::CallId) {
         // The return type is spelled out because the body only throws. Left to deduction it would
         // be void instead of SolverOutcome.
         h.solve = [](SolveContext&, const SolveRequest&, const SolveSink&) -> SolverOutcome {
           throw std::runtime_error("kaboom");
         };
       },
       {"terminal error solve_cells failed: internal fault: kaboom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so a stub solver, frozen clock or other state set by one case
    // does not carry over to the next.
    SolveApp h = handle;
    // The id is minted before the task registers anything. That lets the "cancel before start"
    // case register the same id and raise its flag first, and the task must then find that flag
    // instead of starting with a new one.
    const state::CallId id = state::mint_call_id();
    c.arrange(h, id);
    // Calls the task body directly instead of the stream command, so the events can be compared
    // right after it returns, with no wait for a terminal.
    spreadsheet::solve_cells_impl(h, id, one_cell);
    EXPECT_EQ(shape_of(id), c.expected);
    // Unregistered after its terminal: a cancel no longer reaches it.
    EXPECT_FALSE(commands::cancel_solve(app, id));
  }
}

TEST_F(SolveTasks, CellsTaskStampsTheEpochReadBeforeLockingAndComputesValues) {
  (void)app.bump_world_epoch(state::WorldReason::CellEdit);
  const state::CallId id = state::mint_call_id();
  spreadsheet::solve_cells_impl(handle, id, {CellTarget{CellTarget::Cell{"sa", "r1", "cb"}}});
  auto got = test_support::call_events(events, id);
  ASSERT_EQ(got.size(), 2u);
  // Qty is 2 and the formula multiplies it by 10, so the batch carries 20. This uses the real
  // solver, not a stub.
  EXPECT_EQ(got[0].cells, (std::vector<std::string>{"sa!r1/cb=20"}));
  // One bump on a new app gives epoch 1, and the batch and the terminal must both carry it.
  EXPECT_EQ(got[0].world_epoch, 1u);
  EXPECT_EQ(got[1].world_epoch, 1u);
  // The cells stream ends without diagnostics, whereas the viewport tests below expect them on
  // their terminal.
  EXPECT_FALSE(got[1].has_diagnostics);
}

TEST_F(SolveTasks, CellsCommandIgnoresKindAndAnswersTheCurrentEpoch) {
  (void)app.bump_world_epoch(state::WorldReason::Range);
  // The unknown "kind" must not make decoding fail. The cells list alone decides what is solved.
  auto json = base::json::parse(R"({"kind":"whatever","cells":[{"kind":"cell","sheet_id":"sb","row_id":"q1","col_id":"cx"}]})");
  ASSERT_TRUE(json);
  auto req = cascade::solver::solve_request_from_value(*json);
  ASSERT_TRUE(req) << req.error().message;
  auto accepted = commands::solve_cells_stream(handle, std::move(*req));
  EXPECT_EQ(accepted.world_epoch, 1u);
  // The command answers while its task may still be in the pool, so the events cannot be read
  // until the terminal has arrived.
  ASSERT_TRUE(test_support::wait_for_terminal(events, accepted.call_id));
  EXPECT_EQ(shape_of(accepted.call_id), (std::vector<std::string>{"batch partial=0 n=1", "terminal ok"}));
}

// ------------------------------------------------------------ viewport task

TEST_F(SolveTasks, ViewportGroupsBySheetInByteOrderAndReportsRequestIndices) {
  // "sb" comes first in the request, but the groups come out with "sa" first. Within "sb" the
  // request order is kept, cx before zz, and zz is grouped although the sheet has no such column,
  // so grouping does not check that cells exist.
  const std::vector<spreadsheet::ViewportCell> cells = {{"sb", "q1", "cx"}, {"sa", "r1", "cb"}, {"sb", "q1", "zz"}};
  auto targets = spreadsheet::group_viewport_cells(cells);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], (CellTarget{CellTarget::Cells{"sa", {{"r1", "cb"}}}}));
  EXPECT_EQ(targets[1], (CellTarget{CellTarget::Cells{"sb", {{"q1", "cx"}, {"q1", "zz"}}}}));

  // The request names epoch 99 while the app's epoch was not bumped in this test. The solve still
  // runs to ok, so a differing epoch in the request does not reject it.
  auto accepted =
      viewport(R"({"worldEpoch":99,"cells":[{"sheetId":"sb","rowId":"q1","colId":"cx"},)"
               R"({"sheetId":"sa","rowId":"r1","colId":"cb"}]})");
  ASSERT_TRUE(test_support::wait_for_terminal(events, accepted.call_id));
  auto got = test_support::call_events(events, accepted.call_id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "viewportBatch");
  EXPECT_EQ(got[0].cells, (std::vector<std::string>{"sa!r1/cb=20", "sb!q1/cx=7"}));
  // Indices point into the request, not into the batch. The batch lists sa!r1/cb first, which was
  // request cell 1, and then sb!q1/cx, which was request cell 0, hence {1, 0}.
  EXPECT_EQ(got[0].cell_indices, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(got[1].status, "ok");
  EXPECT_TRUE(got[1].has_diagnostics);
}

TEST_F(SolveTasks, ViewportWithoutCellsEndsOkWithDiagnosticsAndNoBatch) {
  auto accepted = viewport(R"({"worldEpoch":0,"cells":[]})");
  ASSERT_TRUE(test_support::wait_for_terminal(events, accepted.call_id));
  auto got = test_support::call_events(events, accepted.call_id);
  // The terminal is the sole event. A client that asks for nothing still gets its call ended and
  // must not wait for a batch.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, "ok");
  EXPECT_TRUE(got[0].has_diagnostics);
}

// A solver whose first call waits until released; later calls run through.
struct HeldFirstSolve {
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay below release, because members are initialised in declaration order and this one
  // takes its future from that promise.
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<int> calls{0};
  // The returned function captures this, so the object has to outlive every task that may still
  // call it. The preemption test waits for the pool to go idle before its instance goes out of
  // scope.
  spreadsheet::SolveFn fn() {
    return [this](SolveContext& ctx, const SolveRequest& req, const SolveSink& sink) {
      // fetch_add returns the count before adding, so one caller sees 0 even when two solves
      // arrive together. Setting the entered promise a second time would throw, so the later calls
      // must skip this branch.
      if (calls.fetch_add(1) == 0) {
        entered.set_value();
        released.wait();
      }
      // The held call and the later ones end up in the real solver with their own context, so a
      // cancel raised during the hold is still there for it to notice.
      return cascade::solver::solve_cells_sync_stream(ctx, req, sink);
    };
  }
};

TEST_F(SolveTasks, ViewportPreemptionFollowsTheFirstCellsSheet) {
  struct Case {
    std::string second_request;
    std::string first_status;
  };
  const std::vector<Case> cases = {
      // Same first sheet: the older call is cancelled.
      {R"({"worldEpoch":0,"cells":[{"sheetId":"sa","rowId":"r1","colId":"ca"}]})", "cancelled"},
      // Different first sheets, a shared later sheet: both run to their end.
      {R"({"worldEpoch":0,"cells":[{"sheetId":"sb","rowId":"q1","colId":"cx"},)"
       R"({"sheetId":"sa","rowId":"r1","colId":"ca"}]})",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second_request);
    HeldFirstSolve held;
    SolveApp h = handle;
    h.solve = held.fn();
    auto first = commands::solve_viewport_stream(
        h, viewport_request(R"({"worldEpoch":0,"cells":[{"sheetId":"sa","rowId":"r1","colId":"cb"}]})"));
    // Waits until the first solve is inside the solver. Sending the second request sooner could
    // let it overtake the first, and the test would then say nothing about preempting a running
    // call.
    held.entered.get_future().wait();
    auto second = commands::solve_viewport_stream(h, viewport_request(c.second_request));
    // The second task registers before it waits for the locks the first holds.
    state::CancelFlag first_flag = app.solve_dispatch().register_call(first.call_id);
    // The loop polls about once a millisecond. Where a cancel is expected it waits up to 2000
    // rounds and stops as soon as the flag is set. Where none is expected, 100 rounds give a
    // mistaken cancel time to show up without slowing the test much.
    const int tries = c.first_status == "cancelled" ? 2000 : 100;
    for (int i = 0; i < tries && !first_flag->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The first solve is let go in both cases. The cancelled one also has to leave the solver
    // before it can send its terminal and before the second solve can get the locks.
    held.release.set_value();
    ASSERT_TRUE(test_support::wait_for_terminal(events, first.call_id));
    ASSERT_TRUE(test_support::wait_for_terminal(events, second.call_id));
    auto first_events = test_support::call_events(events, first.call_id);
    EXPECT_EQ(first_events.back().status, c.first_status);
    EXPECT_EQ(test_support::call_events(events, second.call_id).back().status, "ok");
    // Both terminals have been seen, but the tasks may still be finishing. held is destroyed at
    // the end of this round and the solve function points into it, so the pool must be idle first.
    pool.wait_idle();
  }
}

TEST_F(SolveTasks, ACancelBetweenTheAnswerAndTheTaskStartEndsTheCallCancelled) {
  base::TaskPool one{1, base::kBigStackBytes, "qw-one"};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The lambda copies the shared future, so the blocking task does not depend on the local
  // variable.
  ASSERT_TRUE(one.submit([released] { released.wait(); }));  // the only thread is busy
  SolveApp h = handle;
  h.pool = &one;
  auto accepted = commands::solve_viewport_stream(
      h, viewport_request(R"({"worldEpoch":0,"cells":[{"sheetId":"sa","rowId":"r1","colId":"cb"}]})"));
  // The cancel finds the call although its task has not run, because the command registers the
  // call before it answers.
  EXPECT_TRUE(commands::cancel_solve(app, accepted.call_id));
  release.set_value();
  // The pool has a single thread, so once it is idle the queued solve has run too and its events
  // are complete.
  one.wait_idle();
  EXPECT_EQ(shape_of(accepted.call_id), (std::vector<std::string>{"terminal cancelled"}));
  // The same cancel that returned true above now returns false, because the task removed the call
  // from the dispatch when it ended.
  EXPECT_FALSE(commands::cancel_solve(app, accepted.call_id));
}

// ------------------------------------------------------------ cold solve

TEST_F(SolveTasks, ColdSolveGroupsSheetsInOrderOfFirstAppearanceAndSendsOneBatch) {
  std::vector<CellTarget> seen;
  SolveApp h = handle;
  // Wraps the real solver to record the targets it is given, so the test can check both the
  // grouping and the values that come out of it.
  h.solve = [&](SolveContext& ctx, const SolveRequest& req, const SolveSink& sink) {
    seen = req.cells;
    return cascade::solver::solve_cells_sync_stream(ctx, req, sink);
  };
  state::AcceptedCall call = app.solve_dispatch().register_new_call();
  // Keys for sb, sa and sb again give two targets, sb and then sa. The repeated key adds neither a
  // target nor a second value to the batch. The viewport road differs here, since it sorts the
  // sheets by byte order.
  spreadsheet::run_user_solve(h, call.id, call.flag,
                              {CellKey("sb", "q1", "cx"), CellKey("sa", "r1", "cb"), CellKey("sb", "q1", "cx")});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].sheet_id(), "sb");
  EXPECT_EQ(seen[1].sheet_id(), "sa");
  auto got = test_support::call_events(events, call.id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].partial);
  EXPECT_EQ(got[0].cells, (std::vector<std::string>{"sb!q1/cx=7", "sa!r1/cb=20"}));
  EXPECT_EQ(got[1].status, "ok");
  EXPECT_FALSE(app.solve_dispatch().cancel(call.id));
}

TEST_F(SolveTasks, ColdSolveTerminalSequences) {
  struct Case {
    std::string name;
    // The flag is passed by reference so that a case can raise it before the solve or hand it to a
    // stub solver that raises it midway.
    std::function<void(SolveApp&, state::CancelFlag&)> arrange;
    std::vector<std::string> expected;
  };
  state::AppState no_path;
  const std::vector<Case> cases = {
      {"cancelled before", [](SolveApp&, state::CancelFlag& f) { f->store(true); }, {"terminal cancelled"}},
      {"no project path", [&](SolveApp& h, state::CancelFlag&) { h.state = &no_path; },
       {"terminal error cold edit solve aborted — no project open (state.project_path is None)"}},
      {"fault",
       [](SolveApp& h, state::CancelFlag&) {
         h.solve = [](SolveContext&, const SolveRequest&, const SolveSink& sink) -> SolverOutcome {
           // One change is handed over before the fault. The expected list holds only the error
           // terminal, so a cold solve does not send what it had gathered when the solver threw.
           sink(solve_task_change(1));
           throw std::logic_error("broken invariant");
         };
       },
       {"terminal error internal panic in cold edit solve kernel"}},
      {"failed outcome",
       [](SolveApp& h, state::CancelFlag&) {
         // An outcome of failed ends with the same text as a thrown fault, and the "x" given here
         // does not show up in the terminal.
         h.solve = [](SolveContext&, const SolveRequest&, const SolveSink&) { return SolverOutcome::failed("x"); };
       },
       {"terminal error internal panic in cold edit solve kernel"}},
      {"cancelled during the solve",
       [](SolveApp& h, state::CancelFlag& f) {
         // Copies the flag handle, which points to the same flag the running solve looks at, so
         // the store below is seen by it. The change already handed over is dropped and the call
         // ends with the terminal alone.
         h.solve = [f](SolveContext&, const SolveRequest&, const SolveSink& sink) {
           sink(solve_task_change(1));
           f->store(true);
           return SolverOutcome::cancelled();
         };
       },
       {"terminal cancelled"}},
      {"5000 changes",
       [](SolveApp& h, state::CancelFlag&) {
         h.solve = [](SolveContext&, const SolveRequest&, const SolveSink& sink) {
           // Five times the count at which the cells task sends a partial batch. The cold solve
           // still gathers everything into one final batch.
           for (int i = 0; i < 5000; ++i) sink(solve_task_change(i));
           return SolverOutcome::complete();
         };
       },
       {"batch partial=0 n=5000", "terminal ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SolveApp h = handle;
    state::AcceptedCall call = h.state->solve_dispatch().register_new_call();
    c.arrange(h, call.flag);
    // The call was registered with the fixture's app before arrange ran. When a case points the
    // handle at another state, the id is registered there too, so that the flag belongs to the
    // dispatch the solve will use.
    if (h.state != &app) call.flag = h.state->solve_dispatch().register_call(call.id);
    spreadsheet::run_user_solve(h, call.id, call.flag, {CellKey("sa", "r1", "cb")});
    EXPECT_EQ(shape_of(call.id), c.expected);
  }
}

TEST_F(SolveTasks, ColdSolveWithABadPathSaysWhichPath) {
  // The app keeps its open database and only the path changes. The parent directory does not
  // exist, so the file cannot be created either, and the failure comes from the cold solve opening
  // a connection of its own by path.
  app.set_project_path((dir_.path() / "missing" / "x.qw").string());
  state::AcceptedCall call = app.solve_dispatch().register_new_call();
  spreadsheet::run_user_solve(handle, call.id, call.flag, {CellKey("sa", "r1", "cb")});
  auto got = test_support::call_events(events, call.id);
  ASSERT_EQ(got.size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means the reason begins
  // with this prefix. The cause that follows the path is left out of the comparison.
  EXPECT_EQ(got[0].reason.rfind("cold edit solve aborted — failed to open sibling read connection against " +
                                    (dir_.path() / "missing" / "x.qw").string() + ": ",
                                0),
            0u)
      << got[0].reason;
}

TEST_F(SolveTasks, EnqueueSolveRegistersBeforeAnsweringSoACancelReachesIt) {
  base::TaskPool one{1, base::kBigStackBytes, "qw-one"};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(one.submit([released] { released.wait(); }));
  SolveApp h = handle;
  h.pool = &one;
  // Both calls name the same cell and differ in the last argument. With true the cell would be
  // solved. With false the call still gets an id and a terminal, but ends ok with no batch.
  auto cancelled = spreadsheet::enqueue_solve(h, {CellKey("sa", "r1", "cb")}, true);
  auto nothing = spreadsheet::enqueue_solve(h, {CellKey("sa", "r1", "cb")}, false);
  EXPECT_NE(cancelled.call_id, nothing.call_id);
  // The single pool thread is still blocked, so this cancel must reach a call whose task has not
  // started.
  EXPECT_TRUE(commands::cancel_solve(app, cancelled.call_id));
  release.set_value();
  one.wait_idle();
  EXPECT_EQ(shape_of(cancelled.call_id), (std::vector<std::string>{"terminal cancelled"}));
  EXPECT_EQ(shape_of(nothing.call_id), (std::vector<std::string>{"terminal ok"}));
}

TEST_F(SolveTasks, SnapshotSheetCellsRunsTheGivenSolveUnderTheConnection) {
  // The trace log is kept through a shared pointer, so the test can read its entries after the app
  // has written to it.
  auto trace = std::make_shared<TraceLog>();
  app.trace_log().install(trace);
  auto got = commands::snapshot_sheet_cells(
      app, "sa",
      [](const cascade::engine::ShapeProvider& shapes, base::sql::Connection& conn,
         std::string_view sheet) -> QwResult<std::vector<cascade::lang::CellSnapshot>> {
        auto shape = shapes.shape(sheet);
        EXPECT_NE(shape, nullptr);
        // Running a query inside the callback shows that the connection passed in works and reads
        // the project file. Sheet "sa" has two stored cells, Qty and Tot of r1.
        auto n = conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_cells WHERE worksheet_id = ?1",
                                                 sheet);
        EXPECT_TRUE(n);
        // The row count is carried out as the length of a list of empty snapshots. The size of 2
        // checked below thus proves that the callback's result is returned.
        return std::vector<cascade::lang::CellSnapshot>(static_cast<std::size_t>(*n));
      });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  std::vector<std::string> marks;
  for (const auto& e : trace->entries()) {
    // Entries can hold other kinds of record, so just the marks are gathered, in the order they
    // were written.
    if (const auto* m = std::get_if<TraceLog::Mark>(&e)) marks.push_back(m->name);
  }
  EXPECT_EQ(marks, (std::vector<std::string>{"sheet_switch.start", "sheet_switch.engine_done"}));
}

// ------------------------------------------------------------ shape cache

// Every solve road takes its sheet shapes from the cache. The shape of "sa"
// is cached for the current epoch, then its Qty column is relabelled in the
// file behind the cache's back: a road that asks the cache still resolves
// [Qty] (Tot = 20), one that reads the file itself finds no such column.
TEST_F(SolveTasks, EverySolveRoadReadsSheetShapesFromTheCache) {
  // Fills the cache first, under the current shape epoch. Without this step the first solve road
  // would read the file after the relabel, and [Qty] would not resolve.
  ASSERT_TRUE(app.with_db([&](base::sql::Connection& c) -> QwResult<void> {
    EXPECT_NE(spreadsheet::shape_cache(app, c, app.shape_epoch(), "sa"), nullptr);
    return {};
  }));
  // A direct write that does not go through the app's commands, so the cached shape still says Qty
  // while the file says Gone.
  exec("UPDATE worksheet_columns SET label = 'Gone' WHERE id = 'ca'");
  const std::vector<std::string> tot{"sa!r1/cb=20"};

  const state::CallId cells_id = state::mint_call_id();
  spreadsheet::solve_cells_impl(handle, cells_id, {CellTarget{CellTarget::Cell{"sa", "r1", "cb"}}});
  auto cells = test_support::call_events(events, cells_id);
  ASSERT_FALSE(cells.empty());
  EXPECT_EQ(cells[0].cells, tot) << "cells stream";

  auto accepted = viewport(R"({"worldEpoch":1,"cells":[{"sheetId":"sa","rowId":"r1","colId":"cb"}]})");
  ASSERT_TRUE(test_support::wait_for_terminal(events, accepted.call_id));
  auto shown = test_support::call_events(events, accepted.call_id);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].cells, tot) << "viewport stream";

  state::AcceptedCall cold = app.solve_dispatch().register_new_call();
  spreadsheet::run_user_solve(handle, cold.id, cold.flag, {CellKey("sa", "r1", "cb")});
  auto edited = test_support::call_events(events, cold.id);
  ASSERT_FALSE(edited.empty());
  EXPECT_EQ(edited[0].cells, tot) << "cold edit solve";

  // Two functions of the same name in different namespaces serve the sheet snapshot. Both are run,
  // since each could read the shapes in its own way.
  for (auto snapshot : {commands::formula_snapshot_sheet_cells(app, "sa"),
                        spreadsheet::formula_snapshot_sheet_cells(app, "sa")}) {
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    // The snapshot covers the whole sheet, so the Tot cell is looked up by its column instead of
    // by position.
    auto it = std::ranges::find_if(*snapshot, [](const auto& c) { return c.key.col == "cb"; });
    ASSERT_NE(it, snapshot->end());
    EXPECT_EQ(it->value, CellValue::number(20)) << "sheet snapshot";
  }
}

// ------------------------------------------------- kept read connection

// One sheet "sa": Qty (ca) = `qty`, Tot (cb) = [Qty]*10, written with a
// connection that is closed again.
void solve_tasks_write_small_project(const std::filesystem::path& file, const std::string& qty) {
  auto c = test_support::open_connection(file);
  // ASSERT in a helper returns from the helper only and does not stop the calling test, although
  // the failure is still recorded.
  ASSERT_TRUE(test_support::write_schema(c));
  for (std::string_view sql : {
           "INSERT INTO worksheets (id, name, kind, created_at, updated_at)"
           " VALUES ('sa', 'A', 'custom', datetime('now'), datetime('now'))",
           "INSERT INTO worksheet_columns (id, worksheet_id, label, source, position)"
           " VALUES ('ca', 'sa', 'Qty', '{\"kind\":\"user\"}', 0), ('cb', 'sa', 'Tot', '{\"kind\":\"user\"}', 1)",
           "INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES ('r1', 'sa', 'user', 0)",
           "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('sa', 'r1', 'cb', '=[Qty]*10')"}) {
    ASSERT_TRUE(c.execute(sql)) << sql;
  }
  // Qty is bound as a parameter because it is what differs between two projects written to the
  // same path: "2" gives a Tot of 20 and "9" gives 90.
  ASSERT_TRUE(c.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('sa', 'r1', 'ca', ?1)",
                        qty));
}

// Both roads, kept connection and one connection per solve, over the same
// writes between solves: the same events, and each solve sees the write
// before it.
TEST_F(SolveTasks, ColdSolvesOnAKeptConnectionGiveWhatFreshConnectionsGive) {
  // Runs the whole series on one road and returns it as flat text. The scope object sets the road
  // for as long as the lambda runs, so all four solves in it take the same one.
  auto run_road = [&](bool reuse_off) {
    spreadsheet::SolveReadReuseOffScope road(reuse_off);
    std::vector<std::string> out;
    // The steps give Tot 30, then 40, then a solve with no Qty cell, then 50. The empty string
    // stands for deleting the cell, which checks that a removal is seen as well as a changed
    // value.
    for (const std::string qty : {"3", "4", "", "5"}) {
      if (qty.empty()) {
        exec("DELETE FROM worksheet_cells WHERE worksheet_id = 'sa' AND row_id = 'r1' AND col_id = 'ca'");
      } else {
        // The update and the insert together work whether or not the cell exists. If it does, the
        // update sets it and the insert is ignored. After the delete step the update touches no
        // row and the insert creates the cell.
        exec("UPDATE worksheet_cells SET raw = ?1 WHERE worksheet_id = 'sa' AND row_id = 'r1' AND col_id = 'ca'", qty);
        exec("INSERT OR IGNORE INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES ('sa', 'r1', 'ca', ?1)",
             qty);
      }
      state::AcceptedCall call = app.solve_dispatch().register_new_call();
      spreadsheet::run_user_solve(handle, call.id, call.flag, {CellKey("sa", "r1", "cb"), CellKey("sb", "q1", "cx")});
      for (const auto& e : test_support::call_events(events, call.id)) {
        out.push_back(e.kind + " " + e.status);
        for (const auto& c : e.cells) out.push_back(c);
      }
      // Records after each solve whether a connection was kept. This is the one line in which the
      // two roads are meant to differ.
      out.push_back(app.solve_read_connection().holds_connection() ? "kept" : "none kept");
    }
    return out;
  };
  const auto fresh = run_road(true);
  const auto kept = run_road(false);
  ASSERT_EQ(fresh.size(), kept.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    // The fresh road must report that nothing is kept where the kept road reports that something
    // is. If the reuse switch had no effect, this pairing would fail instead of comparing a road
    // with itself.
    if (fresh[i] == "none kept") {
      EXPECT_EQ(kept[i], "kept") << i;
    } else {
      EXPECT_EQ(kept[i], fresh[i]) << i;
    }
  }
  EXPECT_NE(std::find(fresh.begin(), fresh.end(), "sa!r1/cb=30"), fresh.end());
  EXPECT_NE(std::find(kept.begin(), kept.end(), "sa!r1/cb=40"), kept.end());
  EXPECT_NE(std::find(kept.begin(), kept.end(), "sa!r1/cb=50"), kept.end());
}

TEST_F(SolveTasks, AFaultedColdSolveLeavesNoConnectionKept) {
  SolveApp h = handle;
  h.solve = [](SolveContext&, const SolveRequest&, const SolveSink&) -> SolverOutcome {
    throw std::logic_error("broken invariant");
  };
  state::AcceptedCall call = app.solve_dispatch().register_new_call();
  spreadsheet::run_user_solve(h, call.id, call.flag, {CellKey("sa", "r1", "cb")});
  // A solver that throws must not leave its connection behind for the next solve.
  EXPECT_FALSE(app.solve_read_connection().holds_connection());
  call = app.solve_dispatch().register_new_call();
  // The same request with the fixture's normal solver keeps a connection again, so the fault does
  // not switch reuse off for good.
  spreadsheet::run_user_solve(handle, call.id, call.flag, {CellKey("sa", "r1", "cb")});
  EXPECT_TRUE(app.solve_read_connection().holds_connection());
}

// A project closed and a new file opened at the same path: the connection
// kept from the old file (still open on it) must not answer for the new one.
TEST_F(SolveTasks, ReopeningAProjectDropsTheConnectionKeptFromTheOldFile) {
  test_support::TempDir other;
  const auto file = other.path() / "same.qw";
  state::AppState st;
  SolveApp h{&st, &events, &pool};
  auto solve_tot = [&] {
    state::AcceptedCall call = st.solve_dispatch().register_new_call();
    spreadsheet::run_user_solve(h, call.id, call.flag, {CellKey("sa", "r1", "cb")});
    auto got = test_support::call_events(events, call.id);
    // Returns an empty string when there is no event or the first one has no cells, so a failed
    // solve shows up as a mismatch instead of a read past the end.
    return got.empty() || got[0].cells.empty() ? std::string() : got[0].cells[0];
  };
  solve_tasks_write_small_project(file, "2");
  st.set_db(test_support::open_connection(file));
  st.set_project_path(file.string());
  EXPECT_EQ(solve_tot(), "sa!r1/cb=20");
  // Makes sure there is a kept connection to drop. Without it, the right answer after reopening
  // would prove nothing about reuse.
  EXPECT_TRUE(st.solve_read_connection().holds_connection());

  st.set_db(std::nullopt);
  st.set_project_path(std::nullopt);
  // SQLite may leave -wal and -shm files next to the database, and an old log must not be applied
  // to the new file. remove simply returns false for a file that is not there.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  solve_tasks_write_small_project(file, "9");
  st.set_db(test_support::open_connection(file));
  st.set_project_path(file.string());
  // The new file has Qty 9, so 90 is expected. An answer of 20 would come from the old file.
  EXPECT_EQ(solve_tot(), "sa!r1/cb=90");
}

// ------------------------------------------------------ kept viewport context

// Both roads, a context kept from solve to solve and a fresh one for each,
// over the same steps: the same values from each solve, and each solve after
// a change sees it, whichever way the change came (through the project
// connection, through another connection, the turn of the day for TODAY).
TEST_F(SolveTasks, ViewportSolvesOnAKeptContextGiveWhatFreshContextsGive) {
  // The desktop's log level: a warning of a solve is counted, its debug lines are not.
  base::log::ScopedTestSink log(base::log::Level::Warn);
  column("cy", "sb", "Day", R"({"kind":"user"})", 1);
  cell("sb", "q1", "cy", "=TODAY()");
  // Static, so that the lambda below can read it without a capture. The product, 1728000000, still
  // fits in a 32-bit int, so it does not overflow before it is stored.
  static std::int64_t seconds = 20000 * 86400;
  const cascade::eval::ScopedTodayClock clock([] { return seconds; });
  const std::string request =
      R"({"worldEpoch":0,"cells":[{"sheetId":"sa","rowId":"r1","colId":"cb"},)"
      R"({"sheetId":"sb","rowId":"q1","colId":"cx"},{"sheetId":"sb","rowId":"q1","colId":"cy"}]})";
  auto run_road = [&](bool reuse_off) {
    spreadsheet::ViewportReuseOffScope road(reuse_off);
    // The first road leaves Qty at 4 and the clock a day ahead. Both are put back here so that the
    // second road starts from the same state and the two lists can be compared line by line.
    exec("UPDATE worksheet_cells SET raw = '2' WHERE worksheet_id = 'sa' AND row_id = 'r1' AND col_id = 'ca'");
    seconds = 20000 * 86400;
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"first", [] {}},
        {"again", [] {}},
        {"write through the project connection",
         [&] {
           // This write goes through the app's own connection, whereas the later step uses the
           // fixture's. A kept context has to notice either one.
           ASSERT_TRUE(app.with_db_write([](db::WriteTx& tx) -> QwResult<void> {
             QW_TRY(
                 tx.connection().execute("UPDATE worksheet_cells SET raw = '3' WHERE row_id = 'r1' AND col_id = 'ca'"),
                 QwError::Database(_.message));
             return {};
           }));
         }},
        {"again", [] {}},
        {"write through another connection",
         [&] { exec("UPDATE worksheet_cells SET raw = '4' WHERE row_id = 'r1' AND col_id = 'ca'"); }},
        {"a day later", [&] { seconds += 86400; }},
        {"again", [] {}},
    };
    std::vector<std::string> out;
    for (const auto& [name, step] : steps) {
      step();
      auto accepted = viewport(request);
      EXPECT_TRUE(test_support::wait_for_terminal(events, accepted.call_id));
      std::string line = name + ":";
      for (const auto& e : test_support::call_events(events, accepted.call_id)) {
        line += " " + e.kind + (e.status.empty() ? "" : " " + e.status);
        for (const auto& c : e.cells) line += " " + c;
      }
      // Each step adds two lines, its events and then the kept marker. Step k, counted from 0,
      // therefore has its events at index 2k, which the checks at the end of the test rely on.
      out.push_back(line);
      out.push_back(app.kept_viewport().holds_context() ? "kept" : "none kept");
    }
    return out;
  };
  const auto fresh = run_road(true);
  const auto kept = run_road(false);
  ASSERT_EQ(fresh.size(), kept.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (fresh[i] == "none kept") {
      EXPECT_EQ(kept[i], "kept") << i;
    } else {
      EXPECT_EQ(kept[i], fresh[i]) << i;
    }
  }
  EXPECT_NE(kept[0].find("sa!r1/cb=20"), std::string::npos) << kept[0];
  // Index 4 is step 2, the write through the project connection, with 3*10. Index 8 is step 4, the
  // write through the other connection, with 4*10.
  EXPECT_NE(kept[4].find("sa!r1/cb=30"), std::string::npos) << kept[4];
  EXPECT_NE(kept[8].find("sa!r1/cb=40"), std::string::npos) << kept[8];
  // Spreadsheet day numbers put 1970-01-01 at 25569. Adding the clock's 20000 days gives 45569,
  // and the step a day later gives 45570.
  EXPECT_NE(kept[8].find("sb!q1/cy=45569"), std::string::npos) << kept[8];
  EXPECT_NE(kept[10].find("sb!q1/cy=45570"), std::string::npos) << kept[10];
}

// The totals asked for again with nothing changed are answered by the kept
// context (the served count moves, nothing is read again); each way a user
// or another program changes what they read (a cell edit and a new row
// through the commands, a commit by another connection) gives fresh totals,
// and the repeat after it is served again.
TEST_F(SolveTasks, RepeatedViewportSolvesAreServedFromTheKeptContextUntilAWrite) {
  base::log::ScopedTestSink log(base::log::Level::Warn);
  column("cc", "sa", "One", R"({"kind":"user"})", 2);
  // Each row without a cell of its own in this column takes the default value 1, so the sum over
  // the column counts the rows: 2 for r1 and r2.
  exec("UPDATE worksheet_columns SET default_formula = '=1' WHERE id = 'cc'");
  column("ct", "sb", "Qty total", R"({"kind":"user"})", 1);
  column("cu", "sb", "Row count", R"({"kind":"user"})", 2);
  cell("sb", "q1", "ct", "=SUM(A![:Qty])");
  cell("sb", "q1", "cu", "=SUM(A![:One])");
  // Loads both sheets into the app's engine. It comes after the columns and cells above are
  // written, so that the engine starts with them.
  ASSERT_TRUE(app.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) -> QwResult<void> {
    QW_TRY(spreadsheet::hydrate_sheet(ss.engine, tx.connection(), "sa"));
    return spreadsheet::hydrate_sheet(ss.engine, tx.connection(), "sb");
  }));
  const std::string request =
      R"({"worldEpoch":0,"cells":[{"sheetId":"sb","rowId":"q1","colId":"ct"},)"
      R"({"sheetId":"sb","rowId":"q1","colId":"cu"}]})";
  auto solve = [&] {
    // The count is read before the request is sent. If it has grown by the end, the kept context
    // answered and the line ends in "served", otherwise in "solved".
    const std::uint64_t served = app.kept_viewport().served();
    auto accepted = viewport(request);
    EXPECT_TRUE(test_support::wait_for_terminal(events, accepted.call_id));
    std::string line;
    for (const auto& e : test_support::call_events(events, accepted.call_id)) {
      for (const auto& c : e.cells) line += c + " ";
    }
    return line + (app.kept_viewport().served() > served ? "served" : "solved");
  };
  // An edit starts a solve of its own. Waiting for that call to end keeps it from overlapping the
  // viewport solve that is measured next.
  auto settle = [&](const QwResult<spreadsheet::SolveAccepted>& accepted) {
    ASSERT_TRUE(accepted) << accepted.error().message();
    ASSERT_TRUE(test_support::wait_for_terminal(events, accepted->call_id));
  };
  EXPECT_EQ(solve(), "sb!q1/ct=2 sb!q1/cu=2 solved");
  // A scrolling user asks again and again: answers from the memo alone do
  // not wear the kept context out.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(solve(), "sb!q1/ct=2 sb!q1/cu=2 served") << i;

  // r2 had no Qty, so the total goes from 2 to 2+5=7 while the row count stays at 2.
  settle(commands::formula_apply_edit(handle, "sa", "r2", 0, "5"));
  EXPECT_EQ(solve(), "sb!q1/ct=7 sb!q1/cu=2 solved");
  EXPECT_EQ(solve(), "sb!q1/ct=7 sb!q1/cu=2 served");

  // The new row has no Qty but does take the default 1, so the total stays at 7 and the count
  // becomes 3. A context that watched only for edited cells would miss this.
  ASSERT_TRUE(commands::worksheet_rows_add(app, "sa"));
  EXPECT_EQ(solve(), "sb!q1/ct=7 sb!q1/cu=3 solved");
  EXPECT_EQ(solve(), "sb!q1/ct=7 sb!q1/cu=3 served");

  // Qty of r1 goes from 2 to 4, so the total is 4+5=9. The commit comes from another connection,
  // without any command of the app.
  exec("UPDATE worksheet_cells SET raw = '4' WHERE row_id = 'r1' AND col_id = 'ca'");
  EXPECT_EQ(solve(), "sb!q1/ct=9 sb!q1/cu=3 solved");
  EXPECT_EQ(solve(), "sb!q1/ct=9 sb!q1/cu=3 served");

  // The old road never serves.
  spreadsheet::ViewportReuseOffScope off(true);
  EXPECT_EQ(solve(), "sb!q1/ct=9 sb!q1/cu=3 solved");
  EXPECT_EQ(solve(), "sb!q1/ct=9 sb!q1/cu=3 solved");
}

// What a fresh context might compute differently is not kept: a cycle (its
// values depend on where the walk entered it), a cell that could not be
// computed, a solve that wrote a log line.
TEST_F(SolveTasks, AViewportSolveKeepsNoContextThatAFreshOneMightAnswerDifferently) {
  base::log::ScopedTestSink log(base::log::Level::Warn);
  // In r3, Qty takes its value from Tot and Tot from Qty, which makes the cycle. r1 and r2 are not
  // part of it, so the other cases are unaffected.
  user_row("r3", "sa", 2);
  cell("sa", "r3", "ca", "=[Tot]");
  cell("sa", "r3", "cb", "=[Qty]*10");
  exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES ('sa', 'r2', 'cb', "
       "'=[Qty]+1', x'00')");
  struct Case {
    std::string cell;
    bool kept;
  };
  const Case cases[] = {
      {R"({"sheetId":"sa","rowId":"r1","colId":"cb"})", true},
      {R"({"sheetId":"sa","rowId":"r3","colId":"cb"})", false},   // a cycle
      {R"({"sheetId":"sa","rowId":"r2","colId":"cb"})", false},   // a tree that does not decode: a warning
      {R"({"sheetId":"sa","rowId":"r1","colId":"zz"})", true},    // #REF! is an ordinary value
  };
  for (const Case& c : cases) {
    // Drops whatever the previous case kept. Without this, a case that must keep nothing could
    // still find the context of the case before it.
    app.kept_viewport().clear();
    auto accepted = viewport(R"({"worldEpoch":0,"cells":[)" + c.cell + "]}");
    ASSERT_TRUE(test_support::wait_for_terminal(events, accepted.call_id));
    EXPECT_EQ(app.kept_viewport().holds_context(), c.kept) << c.cell;
  }
}

// A cell the solver could not compute keeps the context from being kept,
// even when the solve wrote no log line; and a solve that takes the kept
// context can be cancelled like one on a fresh context.
TEST_F(SolveTasks, AFaultedViewportSolveKeepsNothingAndAKeptContextCanBeCancelled) {
  base::log::ScopedTestSink log(base::log::Level::Warn);
  const std::string request = R"({"worldEpoch":0,"cells":[{"sheetId":"sa","rowId":"r1","colId":"cb"}]})";
  auto solve = [&] {
    auto accepted = viewport(request);
    EXPECT_TRUE(test_support::wait_for_terminal(events, accepted.call_id));
    return accepted.call_id;
  };
  // The real solve, then one cell more that met a solver fault.
  handle.solve = [](SolveContext& ctx, const SolveRequest& req, const SolveSink& sink) {
    SolverOutcome out = cascade::solver::solve_cells_sync_stream(ctx, req, sink);
    // Reports a solver error for a cell that was not asked for, after the real solve has finished
    // normally. The outcome itself stays that of the real solver, so the faulted value is the sole
    // reason not to keep the context.
    sink(ExportedChange{CellKey("sa", "r2", "cb"), CellValue::error(cascade::lang::FormulaError::solver("fault")), {},
                        std::nullopt});
    return out;
  };
  solve();
  EXPECT_FALSE(app.kept_viewport().holds_context());
  // Confirms that no log line was written, so it was the faulted cell and not the rule about
  // logging that kept the context from being kept.
  EXPECT_TRUE(log.sink().lines().empty()) << ::testing::PrintToString(log.sink().lines());

  handle.solve = &cascade::solver::solve_cells_sync_stream;
  solve();
  ASSERT_TRUE(app.kept_viewport().holds_context());
  // The next solve runs on the kept context; its call is cancelled while it runs.
  std::optional<bool> saw_cancel;
  handle.solve = [&](SolveContext& ctx, const SolveRequest& req, const SolveSink& sink) {
    // The kept context was last used by a call that has ended. It must start the new call
    // uncancelled, and its call_id must be that of the new call, or the cancel on the next line
    // would find nothing.
    EXPECT_FALSE(ctx.cancelled());
    EXPECT_TRUE(commands::cancel_solve(app, ctx.call_id));
    saw_cancel = ctx.cancelled();
    return cascade::solver::solve_cells_sync_stream(ctx, req, sink);
  };
  const std::uint64_t served = app.kept_viewport().served();
  const auto id = solve();
  EXPECT_GT(app.kept_viewport().served(), served) << "the solve did not take the kept context";
  // The optional tells three outcomes apart. It stays empty if the solver was not called, and
  // holds false if it ran but the context did not see the cancel.
  EXPECT_EQ(saw_cancel, std::optional<bool>(true));
  EXPECT_EQ(shape_of(id).back(), "terminal cancelled");
  // A cancelled solve may have stopped partway, and its context is not kept for the next request.
  EXPECT_FALSE(app.kept_viewport().holds_context());
}

}  // namespace
}  // namespace qw::app
