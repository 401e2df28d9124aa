// The formula, solve and maintenance commands through the invoke handler on a
// real project: the futures of the asynchronous ones and the streams their
// calls end with, undo and redo with the caches they clear, the error texts
// of the structural commands, the blocking path of the diagnostics bundle
// with its join failure, and exports that leave the workers free.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fatal.hpp"
#include "base/json/declare.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/blocking_work.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/mcp_render/server/render_server.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/trace.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/solve_events.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::dispatch {
namespace {

namespace fs = std::filesystem;
using test_support::call_events;
using test_support::StreamEvent;

// Records the one answer of a call and lets the test wait for it.
class FormulaAnswers final : public Responder {
 public:
  void resolve(std::string json) override { put(true, std::move(json)); }
  void reject(std::string json) override { put(false, std::move(json)); }

  // "ok:" + JSON or "err:" + JSON; "none" when nothing came within 20 s.
  std::string wait() {
    // The predicate is checked under the lock before any waiting, so an answer that came earlier
    // is seen at once and a notification cannot be missed.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !answers_.empty(); })) return "none";
    // The answer stays in the list. Repeated waits return the same first one, and a second answer
    // shows up only in count().
    return answers_.front();
  }
  // Read without waiting, so a count of 0 or 1 means something only once the test knows the work
  // has not begun or is over.
  std::size_t count() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }

 private:
  // Appends instead of overwriting, because a call answered twice has to be visible to the tests
  // that expect a count of exactly 1. Answers may come from pool threads, hence the lock.
  void put(bool ok, std::string json) {
    std::lock_guard lock(mu_);
    answers_.push_back((ok ? "ok:" : "err:") + json);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> answers_;
};

// Forwards every event to `inner`, noting the thread that emitted each
// stream's terminal: the thread of the pool its solve task ran on.
class TerminalThreads final : public EventSink {
 public:
  // Keeps a reference only, so the inner sink has to outlive this one. FormulaHandle ensures that
  // by declaring events_ first.
  explicit TerminalThreads(EventSink& inner) : inner_(inner) {}
  // Only terminals of solve streams are decoded; every other event passes through untouched. The
  // inner sink's result is returned as it is, so emitters see the same success or failure as
  // without this wrapper.
  std::expected<void, EmitError> emit(std::string_view name, std::string_view payload) override {
    if (name == "solve-stream-event") {
      const StreamEvent e = test_support::read_stream_event({std::string(name), std::string(payload)});
      if (e.kind == "terminal") {
        // Linux limits a thread name to 16 bytes with its closing null, and pthread_getname_np
        // refuses a smaller buffer.
        char thread[16] = {};
        pthread_getname_np(pthread_self(), thread, sizeof thread);
        // The lock ends with this block, before the event is forwarded, so it is not held while
        // the inner sink runs. Noting the thread before forwarding matters too: a test that has
        // seen the terminal in the recorder can then read the name without a further wait.
        std::lock_guard lock(mu_);
        threads_[e.call_id] = thread;
      }
    }
    return inner_.emit(name, payload);
  }
  // Answers "none" for a call whose terminal has not passed yet, so callers wait for the stream's
  // end first.
  std::string of(std::uint32_t call_id) {
    std::lock_guard lock(mu_);
    auto it = threads_.find(call_id);
    return it == threads_.end() ? "none" : it->second;
  }

 private:
  EventSink& inner_;
  std::mutex mu_;
  std::map<std::uint32_t, std::string> threads_;
};

// An application handle whose directories lie under the test's own folder and whose failures are
// switched on by flags. Tests set the flags before the call that should meet them, since they are
// plain bools that pool threads read without a lock.
class FormulaHandle final : public commands::AppHandle {
 public:
  EventSink& events() override { return terminal_threads_; }
  std::expected<fs::path, std::string> app_data_dir() override { return dir; }
  // The failure text comes back inside the diagnostics bundle's IO error, which lets a test trace
  // the message from here to the answer.
  std::expected<fs::path, std::string> log_dir() override {
    if (log_dir_fails) return std::unexpected(std::string("no logs here"));
    return dir / "logs";
  }
  commands::SystemOpener& opener() override { return opener_; }
  // The two failures differ in kind: an ordinary exception, whose text reaches the user, and a
  // broken invariant, whose text goes to the log. The exception is tested first, so
  // identity_throws has to be off for identity_fatal to take effect.
  commands::AppIdentity identity() override {
    if (identity_throws) throw std::runtime_error("no package info");
    if (identity_fatal) base::fatal("package table mid-read: precondition gap");
    return {"Quarrow", "9.9.9", "debug", "Shell", "1.0"};
  }
  commands::AppRuntime& runtime() override { return runtime_; }
  void export_midway() override {
    // Empty unless a test holds exports, and calling an empty std::function would throw.
    if (midway) midway();
  }

  fs::path dir;
  std::function<void()> midway;  // set before any export starts
  bool log_dir_fails = false;
  bool identity_throws = false;
  bool identity_fatal = false;
  test_support::EventRecorder events_;
  // Built from events_, so it has to stay below it. Tests read the recorder directly, while the
  // commands emit through this wrapper.
  TerminalThreads terminal_threads_{events_};
  commands::XdgOpener opener_;
  // Declared last and so destroyed first: tasks still in its pools may use the sinks, the opener
  // and midway above.
  commands::AppRuntime runtime_{2, 2};
};

// Holds the futures until the test runs them.
class FormulaQueue final : public TaskSpawner {
 public:
  // Nothing runs here. A test takes a task out and calls it on its own thread, which makes the
  // moment of decoding and answering exact.
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  std::deque<std::function<void()>> tasks;
};

class DispatchFormula : public test_support::WorksheetProject {
 protected:
  // Builds sheet "s" with columns k, q and d at indexes 0, 1 and 2 and rows r1 to r3, of which
  // only r1 has values (A and 5). Sheet "t" has one column and one row, "e" has no columns, and
  // "L" is a live sheet. The tests rely on these gaps: r2 and r3 start with no stored quantity.
  void SetUp() override {
    WorksheetProject::SetUp();
    handle_.dir = dir_.path();
    sheet("s", "Doors");
    column("k", "s", "Code", R"({"kind":"user"})", 0);
    column("q", "s", "Qty", R"({"kind":"user"})", 1);
    column("d", "s", "Twice", R"({"kind":"user"})", 2);
    // Written with plain SQL, so it leaves no undo entry. It has to come before the hydration
    // below, which fills the engine from the database.
    exec("UPDATE worksheet_columns SET default_formula = '=[Qty]*2' WHERE id = 'd'");
    // Row ids count from 1 and positions from 0: r1 is at 0, r3 at 2.
    for (int i = 1; i <= 3; ++i) user_row("r" + std::to_string(i), "s", i - 1);
    cell("s", "r1", "k", "A");
    cell("s", "r1", "q", "5");
    sheet("t", "Windows");
    column("tq", "t", "Qty", R"({"kind":"user"})", 0);
    user_row("t1", "t", 0);
    sheet("e", "Empty");
    sheet("L", "Live", "live", std::string("h1"));
    // The application gets its own connection to the project file, opened after the rows above are
    // written. The tests go on reading the file through dump(), so they check what was stored and
    // not what the engine holds.
    app_.set_db(test_support::open_connection(dir_.path() / "p.qw"));
    app_.set_project_path((dir_.path() / "p.qw").string());
    // The live sheet "L" is left out: the tests only ask to promote or demote it.
    for (const char* id : {"s", "t", "e"}) {
      auto h = app_.with_spreadsheet_mut([&](state::Spreadsheet& ss, db::WriteTx& tx) {
        return spreadsheet::hydrate_sheet(ss.engine, tx.connection(), id);
      });
      // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a half loaded
      // engine.
      ASSERT_TRUE(h) << h.error().message();
    }
  }

  // The context carries plain pointers, so a spawner passed in has to outlive the futures it is
  // given. Without one, the futures go to the runtime's workers.
  DispatchContext context(TaskSpawner* spawner = nullptr) {
    return DispatchContext{&handle_, &app_, &services_, spawner};
  }

  // Calls and waits for the answer.
  std::string call(std::string_view name, std::string_view args) {
    auto v = base::json::parse(args);
    EXPECT_TRUE(v) << args;
    auto responder = std::make_shared<FormulaAnswers>();
    EXPECT_TRUE(invoke_handler(context(), CommandCall{std::string(name), std::move(*v), responder}));
    return responder->wait();
  }

  // The call id of a SolveAccepted answer, and its epoch.
  struct Accepted {
    std::uint32_t call_id = 0;
    std::uint64_t world_epoch = 0;
  };
  // Checks the start of the text before parsing, so a refused call fails with the whole answer in
  // the message. If the rest is not a JSON object, both fields stay 0.
  Accepted accepted(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("ok:{\"callId\":")) << answer;
    // Skips the three characters of "ok:" that FormulaAnswers puts in front.
    auto v = base::json::parse(answer.substr(3));
    if (!v || !v->is_object()) return {};
    return {static_cast<std::uint32_t>(v->find("callId")->as_f64()),
            static_cast<std::uint64_t>(v->find("worldEpoch")->as_f64())};
  }
  // The events of the call once its terminal came: kinds joined by ",".
  std::string stream(std::uint32_t call_id) {
    // A missing terminal is recorded as a failure, but the events that did come are still
    // returned, so the comparison in the test shows how far the stream got.
    EXPECT_TRUE(test_support::wait_for_terminal(handle_.events_, call_id));
    std::string kinds;
    for (const StreamEvent& e : call_events(handle_.events_, call_id)) {
      // Only a terminal carries its status: one batch followed by a good end reads
      // "batch,terminal:ok".
      kinds += (kinds.empty() ? "" : ",") + e.kind + (e.kind == "terminal" ? ":" + e.status : "");
    }
    return kinds;
  }
  // Gives the cells of the first batch only, and an empty list when the call had none. Call it
  // after stream(), or the batch may not have arrived.
  std::vector<std::string> batch_cells(std::uint32_t call_id) {
    for (const StreamEvent& e : call_events(handle_.events_, call_id)) {
      if (e.kind == "batch") return e.cells;
    }
    return {};
  }
  // dump() ends each column with "|", so a stored 7 reads "7|". "none" means that the cell has no
  // row in the table at all, which is what undoing a first entry has to restore.
  std::string stored(std::string_view row, std::string_view col) {
    auto d = dump("SELECT raw FROM worksheet_cells WHERE row_id = '" + std::string(row) + "' AND col_id = '" +
                  std::string(col) + "'");
    return d.empty() ? "none" : d[0];
  }

  // Has to stand before app_, which is built from it. The test shares the table with the
  // application and so can wait for render results itself.
  std::shared_ptr<mcp_render::PendingRenderTable> renders_ = std::make_shared<mcp_render::PendingRenderTable>();
  state::AppState app_{renders_};
  test_support::FakeServices services_;
  FormulaHandle handle_;  // after the state: its pools are joined first
};

// The streamed solves hold the project's locks, so they run on the runtime's
// workers; the value solve after a write goes to the blocking pool, the
// default formula's call to the spreadsheet's own solve pool.
TEST_F(DispatchFormula, EachCommandsSolveRunsOnThePoolItsRowNames) {
  struct Case {
    const char* name;
    const char* args;
    const char* thread;
  };
  // The order matters. The two edits leave entries for the undo, the undo takes back the paste
  // into r3, and that gives the redo something to restore. With no entry to work on, undo and redo
  // would not have a value solve to place on a pool.
  const Case cases[] = {
      {"formula_apply_edit", R"({"sheetId":"s","rowId":"r2","col":1,"raw":"3"})", "qw-blocking"},
      {"formula_apply_range", R"({"sheetId":"s","edits":[{"rowId":"r3","col":1,"raw":"4"}]})", "qw-blocking"},
      {"formula_undo", R"({"sheetId":"s"})", "qw-blocking"},
      {"formula_redo", R"({"sheetId":"s"})", "qw-blocking"},
      {"solve_cells_stream", R"({"req":{"kind":"all","cells":[{"kind":"sheet","sheet_id":"s"}]}})", "qw-worker"},
      {"solve_viewport_stream", R"({"req":{"worldEpoch":0,"cells":[{"sheetId":"s","rowId":"r1","colId":"d"}]}})",
       "qw-worker"},
      {"worksheets_set_column_default_formula", R"({"sheetId":"s","columnId":"q","formula":"=9"})", "qw-solve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Accepted a = accepted(call(c.name, c.args));
    // Waiting for the terminal comes first, because the thread is known only from then on. Only
    // the end of the stream is compared; how many batches precede it does not matter here.
    EXPECT_TRUE(stream(a.call_id).ends_with("terminal:ok"));
    EXPECT_EQ(handle_.terminal_threads_.of(a.call_id), c.thread);
  }
}

TEST_F(DispatchFormula, FuturesDecodeOnTheirWorkerAfterTheHandlerReturned) {
  FormulaQueue queue;
  // With the queue as spawner the invoke handler can only hand over its future. Whatever is
  // answered before the task is run would have been answered on the calling thread.
  const DispatchContext ctx = context(&queue);
  struct Case {
    const char* name;
    const char* args;
    const char* answer_prefix;
  };
  // Where the text after the command name depends on the JSON decoder, the case gives only the
  // start of the answer; a missing key is compared to its closing quote. The last case is no
  // refusal: 4000000000 fits in 32 unsigned bits, so it decodes, and the registry simply knows no
  // such call.
  const std::vector<Case> cases = {
      {"formula_apply_edit", R"({"sheetId":"s","rowId":"r2","col":-1,"raw":"1"})",
       "err:\"invalid args `col` for command `formula_apply_edit`: "},
      {"formula_apply_range", R"({"sheetId":"s"})",
       "err:\"invalid args `edits` for command `formula_apply_range`: command formula_apply_range missing required "
       "key edits\""},
      {"solve_cells_stream", R"({"req":{"cells":5}})", "err:\"invalid args `req` for command `solve_cells_stream`: "},
      {"solve_cells_stream", R"({"req":{"kind":"all"}})",
       "err:\"invalid args `req` for command `solve_cells_stream`: "},
      {"solve_viewport_stream", R"({"req":{"cells":[]}})",
       "err:\"invalid args `req` for command `solve_viewport_stream`: "},
      {"cancel_solve", R"({"callId":"1"})", "err:\"invalid args `callId` for command `cancel_solve`: "},
      {"diagnostics_bundle", R"({"feErrorLog":null})",
       "err:\"invalid args `dest` for command `diagnostics_bundle`: command diagnostics_bundle missing required key "
       "dest\""},
      {"cancel_solve", R"({"callId":4000000000})", "ok:false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto responder = std::make_shared<FormulaAnswers>();
    ASSERT_TRUE(invoke_handler(ctx, CommandCall{c.name, *base::json::parse(c.args), responder}));
    // No answer yet although the handler has returned: bad arguments are not refused on the
    // caller's thread.
    EXPECT_EQ(responder->count(), 0u);
    ASSERT_EQ(queue.tasks.size(), 1u);
    // Moved out and removed before it runs, so the queue is empty again and the next case can also
    // expect exactly one task.
    auto task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
    task();
    // The task ran on this thread, so its answer must be there without waiting.
    EXPECT_EQ(responder->count(), 1u);
    EXPECT_TRUE(responder->wait().starts_with(c.answer_prefix)) << responder->wait();
  }
  // The first case named row r2 with a column of -1; the refusal must come before anything is
  // written.
  EXPECT_EQ(stored("r2", "q"), "none");
  // A refused request starts no call: no stream event at all.
  EXPECT_TRUE(handle_.events_.events().empty());
}

TEST_F(DispatchFormula, EditStreamsOneBatchAndSameRawOnlyATerminal) {
  const std::uint64_t before = app_.world_epoch();
  // Column index 1 is q. The stored 5 becomes 7, a real change, so the world epoch moves by one
  // and the new value is sent in a batch.
  Accepted edit = accepted(call("formula_apply_edit", R"({"sheetId":"s","rowId":"r1","col":1,"raw":"7"})"));
  EXPECT_EQ(edit.world_epoch, before + 1);
  EXPECT_EQ(stream(edit.call_id), "batch,terminal:ok");
  const auto cells = batch_cells(edit.call_id);
  EXPECT_NE(std::find(cells.begin(), cells.end(), "s!r1/q=7"), cells.end());
  EXPECT_EQ(stored("r1", "q"), "7|");

  // Writing the value that is already there still gets a new call id and a stream that ends, so a
  // caller can wait for every edit in the same way. The epoch stays, and with nothing changed
  // there is no batch.
  Accepted same = accepted(call("formula_apply_edit", R"({"sheetId":"s","rowId":"r1","col":1,"raw":"7"})"));
  EXPECT_GT(same.call_id, edit.call_id);
  EXPECT_EQ(same.world_epoch, edit.world_epoch);
  EXPECT_EQ(stream(same.call_id), "terminal:ok");

  // A paste is one undo step: undo brings both cells back in one stream.
  Accepted paste = accepted(call("formula_apply_range",
                                 R"({"sheetId":"s","edits":[{"rowId":"r2","col":1,"raw":"2"},)"
                                 R"({"rowId":"r3","col":1,"raw":"3"},{"rowId":"r3","col":9,"raw":"x"}]})"));
  EXPECT_EQ(stream(paste.call_id), "batch,terminal:ok");
  // Sent with sheet "t" although the paste was on "s": the undo history belongs to the project,
  // and the sheet id does not select an entry.
  Accepted undo = accepted(call("formula_undo", R"({"sheetId":"t"})"));
  EXPECT_EQ(undo.world_epoch, paste.world_epoch + 1);
  EXPECT_EQ(stream(undo.call_id), "batch,terminal:ok");
  EXPECT_EQ(stored("r2", "q"), "none");
  EXPECT_EQ(stored("r3", "q"), "none");
  // The earlier edit of r1 is a step of its own and must survive this one undo.
  EXPECT_EQ(stored("r1", "q"), "7|");
  Accepted redo = accepted(call("formula_redo", R"({"sheetId":"s"})"));
  EXPECT_EQ(stream(redo.call_id), "batch,terminal:ok");
  EXPECT_EQ(stored("r3", "q"), "3|");
}

TEST_F(DispatchFormula, EmptyUndoStreamsOnlyATerminalWithTheEpochUnchanged) {
  const std::uint64_t before = app_.world_epoch();
  for (const char* name : {"formula_undo", "formula_redo"}) {
    SCOPED_TRACE(name);
    // The fixture's rows came in through SQL and hydration, so the history is empty. The call is
    // still accepted, and its stream ends at once, with no error.
    Accepted a = accepted(call(name, R"({"sheetId":"s"})"));
    EXPECT_EQ(a.world_epoch, before);
    EXPECT_EQ(stream(a.call_id), "terminal:ok");
  }
  EXPECT_EQ(call("formula_undo", "{}"),
            "err:\"invalid args `sheetId` for command `formula_undo`: command formula_undo missing required key "
            "sheetId\"");
}

TEST_F(DispatchFormula, UndoClearsTheCachesItsEntryMadeStale) {
  // An empty set of groups is enough, since the test only asks whether an entry is present.
  auto groups = std::make_shared<const state::DupKeyGroups>();
  // Reads the generation at the moment of storing, so the seeding is accepted even after an
  // earlier clear. An ASSERT that fails in here leaves only the lambda, not the test.
  auto seed_dup_keys = [&] {
    for (const char* col : {"q", "k"}) {
      ASSERT_TRUE(app_.caches().store_dup_key_cache("s", col, groups, app_.caches().dup_key_generation()));
    }
  };
  // A cell entry drops the duplicate keys whole: a key computed from the
  // restored column may have changed with it.
  Accepted edit = accepted(call("formula_apply_edit", R"({"sheetId":"s","rowId":"r2","col":1,"raw":"4"})"));
  // Waits for the end of the edit's solve, so that what clears the seeded entries afterwards is
  // the undo and not work left over from the edit.
  stream(edit.call_id);
  seed_dup_keys();
  Accepted undo = accepted(call("formula_undo", R"({"sheetId":"s"})"));
  stream(undo.call_id);
  EXPECT_EQ(app_.caches().dup_key_cache_for("s", "q"), nullptr);
  EXPECT_EQ(app_.caches().dup_key_cache_for("s", "k"), nullptr);

  // A structural entry clears the three caches whole, other sheets included.
  Accepted other = accepted(call("formula_apply_edit", R"({"sheetId":"t","rowId":"t1","col":0,"raw":"1"})"));
  stream(other.call_id);
  // Without these checks the later comparisons with null would pass even if the caches had never
  // been filled. The entry for "s" comes from the cell edit and undo above.
  ASSERT_NE(app_.caches().preflight_column_for("t"), nullptr);
  ASSERT_NE(app_.caches().preflight_markup_rows_for("t"), nullptr);
  ASSERT_NE(app_.caches().preflight_column_for("s"), nullptr);
  const std::uint64_t before_rename = app_.world_epoch();
  EXPECT_EQ(call("formula_column_rename", R"({"sheetId":"s","colId":"q","newName":"Count"})"), "ok:[]");
  EXPECT_EQ(app_.world_epoch(), before_rename + 1);
  // The rename itself clears by sheet: "s" loses its preflight entry and "t" keeps it. Its undo is
  // broader and clears both, which the checks below tell apart.
  EXPECT_EQ(app_.caches().preflight_column_for("s"), nullptr);
  EXPECT_NE(app_.caches().preflight_column_for("t"), nullptr);
  // The duplicate keys were cleared by the first undo, so they have to be stored again before
  // their loss can be observed.
  seed_dup_keys();
  const std::uint64_t shape = app_.shape_epoch();
  // The rename is the newest entry, so it is the one taken back and the edit on "t" stays. No cell
  // value changes, so the stream has no batch, while the shape epoch moves.
  Accepted structural = accepted(call("formula_undo", R"({"sheetId":"s"})"));
  EXPECT_EQ(stream(structural.call_id), "terminal:ok");
  EXPECT_GT(app_.shape_epoch(), shape);
  EXPECT_EQ(app_.caches().preflight_column_for("t"), nullptr);
  EXPECT_EQ(app_.caches().preflight_markup_rows_for("t"), nullptr);
  EXPECT_EQ(app_.caches().dup_key_cache_for("s", "k"), nullptr);
  EXPECT_EQ(dump("SELECT label FROM worksheet_columns WHERE id = 'q'"), std::vector<std::string>{"Qty|"});
}

// The error texts of the structural commands, and their no-ops, in order: the
// promotion of "s" in the middle changes what the later rows meet.
TEST_F(DispatchFormula, StructuralCommandsAnswerTheirErrorTexts) {
  struct Case {
    const char* name;
    const char* args;
    std::string answer;  // whole answer, or its start when it ends in "…"
  };
  // Every case runs on the state the earlier ones left. Promoting "s" already makes k its key, so
  // choosing k next changes nothing, while choosing q does. In the shift case, one row down and
  // one column right turn A1 into B2, the absolute $B$2 stays, and both plain text and the broken
  // formula "=(" come back unchanged.
  const std::vector<Case> cases = {
      {"formula_set_lookup_table", R"({"sheetId":"nope","promoted":true})",
       R"(err:{"code":"WORKSHEET_NOT_FOUND","message":"Worksheet not found: nope"})"},
      {"formula_set_lookup_table", R"({"sheetId":"L","promoted":true})",
       R"(err:{"code":"LIVE_SHEET_NOT_PROMOTABLE","message":"Live sheet cannot be promoted to a lookup table: Live"})"},
      {"formula_set_lookup_table", R"({"sheetId":"L","promoted":false})", "ok:[]"},
      {"formula_set_lookup_table", R"({"sheetId":"e","promoted":true})",
       R"(err:{"code":"INVALID_ARGUMENT","message":"Invalid argument: cannot promote sheet 'Empty' — no columns"})"},
      {"formula_set_lookup_table", R"({"sheetId":"s","promoted":false})", "ok:[]"},
      {"formula_set_key_column", R"({"sheetId":"nope","colId":"k"})",
       R"(err:{"code":"WORKSHEET_NOT_FOUND","message":"Worksheet not found: nope"})"},
      {"formula_set_key_column", R"({"sheetId":"s","colId":"q"})",
       R"(err:{"code":"SHEET_NOT_PROMOTED","message":"Sheet is not promoted as a lookup table: Doors"})"},
      {"formula_column_rename", R"({"sheetId":"s","colId":"q","newName":"Code"})",
       R"(err:{"code":"COLUMN_NAME_COLLISION","message":"Column name already in use: …)"},
      {"formula_set_lookup_table", R"({"sheetId":"s","promoted":true})", "ok:[]"},
      {"formula_set_lookup_table", R"({"sheetId":"s","promoted":true})", "ok:[]"},
      {"formula_set_key_column", R"({"sheetId":"s","colId":"k"})", "ok:[]"},
      {"formula_set_key_column", R"({"sheetId":"s","colId":"tq"})",
       R"(err:{"code":"KEY_COLUMN_NOT_ON_SHEET","message":"Key column does not belong to this sheet: s/tq"})"},
      {"formula_set_key_column", R"({"sheetId":"s","colId":"q"})", "ok:[]"},
      {"formula_cell_raw", R"({"sheetId":"s","rowId":"r1","colId":"k"})", R"(ok:"A")"},
      {"formula_cell_raw", R"({"sheetId":"s","rowId":"r2","colId":"k"})", "ok:null"},
      {"formula_shift_refs", R"({"sheetId":"s","items":[{"raw":"=A1+$B$2","dr":1,"dc":1},{"raw":"text","dr":3,"dc":0},)"
                             R"({"raw":"=(","dr":1,"dc":0}]})",
       R"(ok:["=B2+$B$2","text","=("])"},
      {"formula_shift_refs", R"({"sheetId":"s","items":[]})", "ok:[]"},
  };
  const std::uint64_t epoch = app_.world_epoch();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    const std::string got = call(c.name, c.args);
    if (c.answer.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured and not taken as 1.
      const std::string head = c.answer.substr(0, c.answer.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(head)) << got;
    } else {
      EXPECT_EQ(got, c.answer);
    }
  }
  // Only the promotion and the one real key change moved the world epoch.
  EXPECT_EQ(app_.world_epoch(), epoch + 2);
  // Reads the final state from the file: "s" is promoted and q alone is marked as key, so the
  // earlier key was unmarked.
  EXPECT_EQ(dump("SELECT is_lookup_table FROM worksheets WHERE id = 's'"), std::vector<std::string>{"1|"});
  EXPECT_EQ(dump("SELECT id FROM worksheet_columns WHERE worksheet_id = 's' AND is_key = 1"),
            std::vector<std::string>{"q|"});
}

TEST_F(DispatchFormula, SnapshotRecordsTheSheetSwitchMarks) {
  // Installed before the call so that it records that call alone; the names are then compared in
  // the order in which they were recorded.
  auto trace = std::make_shared<TraceLog>();
  app_.trace_log().install(trace);
  const std::string got = call("formula_snapshot_sheet_cells", R"({"sheetId":"s"})");
  ASSERT_TRUE(got.starts_with("ok:[")) << got;
  std::vector<std::string> names;
  std::uint64_t payload = 0;
  for (const auto& e : trace->entries()) {
    // An entry is either a mark or a count. Both names go into one list, which also fixes the
    // place of the payload count between the two marks around it.
    if (const auto* m = std::get_if<TraceLog::Mark>(&e)) names.push_back(m->name);
    if (const auto* c = std::get_if<TraceLog::Count>(&e)) {
      names.push_back(c->name);
      payload = c->value;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sheet_switch.start", "sheet_switch.engine_done",
                                             "sheet_switch.payload", "sheet_switch.end"}));
  // The count is the size of the JSON sent, and the 3 removes the "ok:" prefix. An answer of
  // "ok:[]" would count 2.
  EXPECT_EQ(payload, got.size() - 3);

  trace->entries();
  auto failing = std::make_shared<TraceLog>();
  // A fresh log keeps the entries of the successful call out of the count below.
  app_.trace_log().install(failing);
  // Clearing the connection closes the project. The call then fails early and leaves one entry
  // where the successful one left four.
  app_.set_db(std::nullopt);
  EXPECT_EQ(call("formula_snapshot_sheet_cells", R"({"sheetId":"s"})"),
            R"(err:{"code":"NO_PROJECT_OPEN","message":"No project is open"})");
  ASSERT_EQ(failing->entries().size(), 1u);
}

TEST_F(DispatchFormula, CancelAnswersTheRegistrysBoolean) {
  // Registered directly, with no solve behind it. The call therefore stays in the registry until
  // the test removes it, and the answers do not depend on timing.
  const state::AcceptedCall running = app_.solve_dispatch().register_new_call();
  const std::string args = R"({"callId":)" + std::to_string(running.id) + "}";
  EXPECT_EQ(call("cancel_solve", args), "ok:true");
  EXPECT_TRUE(running.flag->load());
  // Cancelling twice still answers true: the answer says whether the call is registered, not
  // whether this request was the first.
  EXPECT_EQ(call("cancel_solve", args), "ok:true");
  app_.solve_dispatch().unregister_call(running.id);
  EXPECT_EQ(call("cancel_solve", args), "ok:false");
}

TEST_F(DispatchFormula, StreamedSolvesAnswerAcceptedAndEndTheirStream) {
  Accepted cells = accepted(call("solve_cells_stream", R"({"req":{"kind":"all","cells":[{"kind":"sheet","sheet_id":"s"}]}})"));
  // Compares only the first five characters, the word "batch", because the number of batches is
  // left open.
  EXPECT_EQ(stream(cells.call_id).substr(0, 5), "batch");
  Accepted viewport = accepted(
      call("solve_viewport_stream", R"({"req":{"worldEpoch":0,"cells":[{"sheetId":"s","rowId":"r1","colId":"d"}]}})"));
  const std::string kinds = stream(viewport.call_id);
  EXPECT_TRUE(kinds.ends_with("terminal:ok")) << kinds;
}

// Holds every export at the point its content is ready, until released.
class FormulaExportHold {
 public:
  explicit FormulaExportHold(FormulaHandle& handle) {
    // Captures the shared state and not the object, so an export that is still waking up can use
    // it after the hold is gone.
    handle.midway = [s = state_] {
      std::unique_lock lock(s->mu);
      // Counts arrivals and is never lowered, so wait_held() stays true after the release.
      ++s->held;
      s->cv.notify_all();
      // The limit keeps a forgotten release from blocking a pool thread for ever. It is longer
      // than the 20 s a test waits for an answer, so exports do not let themselves go during that
      // wait. Once released, later exports pass without waiting.
      s->cv.wait_for(lock, std::chrono::seconds(60), [&] { return s->released; });
    };
  }
  // A failed ASSERT leaves the test early. Releasing here lets the held exports finish before the
  // fixture joins the pools.
  ~FormulaExportHold() { release(); }
  // A copy would share the state, and its destructor would release the exports while the original
  // still means to hold them.
  FormulaExportHold(const FormulaExportHold&) = delete;
  FormulaExportHold& operator=(const FormulaExportHold&) = delete;

  // False when fewer than `n` exports were held within 20 s.
  bool wait_held(std::size_t n) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->held >= n; });
  }
  void release() {
    const std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t held = 0;
    bool released = false;
  };
  // Stands on its own initializer, which runs before the constructor body, so the lambda there can
  // already copy it.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(DispatchFormula, ASolveAnswersWhileMoreExportsThanWorkersRun) {
  // Has to be in place before the first export starts, because midway is read by pool threads
  // without a lock.
  FormulaExportHold hold(handle_);
  struct Started {
    std::shared_ptr<FormulaAnswers> answers;
    fs::path dest;
  };
  std::vector<Started> exports;
  // Starts an export without waiting for its answer, since none can come while the hold is on.
  // call() would block here until its 20 s had passed.
  const auto start = [&](const char* name, base::json::Object args, const fs::path& dest) {
    auto responder = std::make_shared<FormulaAnswers>();
    ASSERT_TRUE(invoke_handler(context(), CommandCall{name, base::json::Value(std::move(args)), responder}));
    exports.push_back({responder, dest});
  };
  const auto csv = [&](const char* sheet, const char* file) {
    start("csv_export",
          base::json::Object{{"worksheetId", sheet},
                             {"path", (dir_.path() / file).string()},
                             {"options", base::json::Object{{"dialect", "english"}, {"writeBom", false}}}},
          dir_.path() / file);
  };
  csv("s", "doors.csv");
  csv("t", "windows.csv");
  start("worksheets_export_xlsx",
        base::json::Object{{"request", base::json::Object{{"worksheetIds", base::json::Array{"s", "t"}},
                                                          {"path", (dir_.path() / "book.xlsx").string()}}}},
        dir_.path() / "book.xlsx");
  start("export_write_file",
        base::json::Object{{"path", (dir_.path() / "page.pdf").string()}, {"bytes", base::json::Array{37, 80}}},
        dir_.path() / "page.pdf");
  // The runtime has two workers: held on them, the exports would leave the
  // solve's future nowhere to run.
  ASSERT_TRUE(hold.wait_held(2));
  Accepted solve =
      accepted(call("solve_cells_stream", R"({"req":{"kind":"all","cells":[{"kind":"sheet","sheet_id":"s"}]}})"));
  const std::string kinds = stream(solve.call_id);
  EXPECT_TRUE(kinds.ends_with("terminal:ok")) << kinds;
  // Still no answers, so the solve went through while the exports were held and not after they had
  // finished.
  for (const Started& e : exports) EXPECT_EQ(e.answers->count(), 0u) << e.dest;

  // Has to come before the waits below, which would otherwise run out of time.
  hold.release();
  for (const Started& e : exports) {
    EXPECT_EQ(e.answers->wait(), "ok:null") << e.dest;
    // An answer of null alone does not show that a file was written, so its size is checked too.
    EXPECT_GT(fs::file_size(e.dest), 0u) << e.dest;
  }
}

// Once the program is ending, a file write stops before it replaces anything.
TEST_F(DispatchFormula, AFileWriteStopsWhenTheProgramEnds) {
  // A folder of its own, so that the count of entries at the end sees only what the export leaves
  // there and not the project file.
  const fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  const fs::path dest = out / "page.pdf";
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the export begins.
  std::ofstream(dest) << "earlier";
  app_.stop_long_work();
  // The doubled braces are fmt's escape for single ones, so the arguments read
  // {"path":"…","bytes":[37,80]}.
  EXPECT_EQ(call("export_write_file", fmt::format(R"({{"path":"{}","bytes":[37,80]}})", dest.string())),
            R"(err:{"code":"WORK_STOPPED","message":"The export stopped: the program is closing."})");
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
  // Exactly one entry means that the old file is still there and nothing was put beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1) << "a temporary file was left";
}

TEST_F(DispatchFormula, TwoBundlesAtOnceEachAnswerForItself) {
  fs::create_directories(dir_.path() / "logs");
  {
    // The only log file, which is why both bundles report a log_count of 1.
    std::ofstream(dir_.path() / "logs" / "app.log") << "line\n";
  }
  std::vector<std::shared_ptr<FormulaAnswers>> answers;
  // Both calls are sent before either is waited for, so they can overlap. Each has its own
  // responder and target.
  for (const char* name : {"a.zip", "b.zip"}) {
    auto responder = std::make_shared<FormulaAnswers>();
    base::json::Object args{{"dest", (dir_.path() / name).string()}, {"feErrorLog", "[1]"}};
    ASSERT_TRUE(invoke_handler(context(), CommandCall{"diagnostics_bundle", base::json::Value(args), responder}));
    answers.push_back(responder);
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string dest = (dir_.path() / (i == 0 ? "a.zip" : "b.zip")).string();
    const std::string got = answers[i]->wait();
    // The answer has to name the path of its own call, so responders mixed up between the two
    // bundles would fail here.
    EXPECT_TRUE(got.starts_with("ok:{\"path\":\"" + dest + "\",\"bytes\":")) << got;
    EXPECT_TRUE(got.ends_with(",\"log_count\":1}")) << got;
    EXPECT_EQ(answers[i]->count(), 1u);
    EXPECT_GT(fs::file_size(dest), 0u);
  }
}

TEST_F(DispatchFormula, FailuresOffTheIpcThreadAreAnsweredOnce) {
  // Collects the log from the start, because the test checks both that the first two failures
  // leave no error line and that the last one does.
  base::log::ScopedTestSink log;
  handle_.log_dir_fails = true;
  const std::string dest = (dir_.path() / "never.zip").string();
  EXPECT_EQ(call("diagnostics_bundle", R"({"dest":")" + dest + R"("})"),
            R"(err:{"code":"IO_ERROR","message":"IO error: app_log_dir unresolved: no logs here"})");
  EXPECT_FALSE(fs::exists(dest));

  // A task that throws is answered once with its join text; neither failure
  // so far is logged.
  auto responder = std::make_shared<FormulaAnswers>();
  // The arguments can be empty because answer_blocking is called directly: nothing decodes them
  // here, and only the responder is used.
  CommandCall owned{"diagnostics_bundle", base::json::Object{}, responder};
  answer_blocking<int>(context(), owned, commands::kDiagnosticsJoinText,
                       []() -> std::expected<int, CommandError> { throw std::runtime_error("boom"); });
  // The call's responder has been moved into the blocking task, so the caller has nothing left
  // with which to answer a second time.
  EXPECT_EQ(owned.responder, nullptr);
  EXPECT_EQ(responder->wait(),
            R"(err:{"code":"IO_ERROR","message":"IO error: diagnostics worker failed to join: boom"})");
  // A second answer could still be on its way after the first. Only with the pool idle does a
  // count of 1 prove that there was none.
  handle_.runtime_.blocking().wait_idle();
  EXPECT_EQ(responder->count(), 1u);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("quarrow_lib::error"), std::string::npos) << line;

  // A future that throws before it hands anything on is answered once by
  // its guard, naming the command.
  handle_.log_dir_fails = false;
  handle_.identity_throws = true;
  auto guarded = std::make_shared<FormulaAnswers>();
  ASSERT_TRUE(invoke_handler(context(), CommandCall{"diagnostics_bundle",
                                                    *base::json::parse(R"({"dest":")" + dest + R"("})"), guarded}));
  EXPECT_EQ(guarded->wait(),
            R"(err:{"code":"IO_ERROR","message":"IO error: command diagnostics_bundle failed: no package info"})");
  // This failure happens in the future itself, so the pool to wait for is the workers and not the
  // blocking one.
  handle_.runtime_.workers().wait_idle();
  EXPECT_EQ(guarded->count(), 1u);
  EXPECT_FALSE(fs::exists(dest));

  // A broken invariant is answered in the user's words; its text is logged.
  handle_.identity_throws = false;
  handle_.identity_fatal = true;
  auto fatal = std::make_shared<FormulaAnswers>();
  ASSERT_TRUE(invoke_handler(context(), CommandCall{"diagnostics_bundle",
                                                    *base::json::parse(R"({"dest":")" + dest + R"("})"), fatal}));
  // The raw string needs the delimiter x because the message has a closing bracket directly before
  // a quote, which would end a plain raw string.
  EXPECT_EQ(fatal->wait(), R"x(err:{"code":"IO_ERROR","message":"IO error: command diagnostics_bundle failed: )x"
                           R"x(an internal step failed (details in the log)"})x");
  handle_.runtime_.workers().wait_idle();
  EXPECT_EQ(fatal->count(), 1u);
  bool logged = false;
  for (const std::string& line : log.lines()) {
    // Both texts have to be in the same line: the invariant's message must be logged as an error,
    // not merely appear somewhere in the log.
    if (line.find("quarrow_lib::error") != std::string::npos &&
        line.find("package table mid-read: precondition gap") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(DispatchFormula, MaintenanceCommandsReachTheirBodies) {
  const std::uint64_t first = renders_->take_request_id();
  // The waiters are added before the commands run, since the commands complete the requests by id
  // and the results are read from these futures.
  auto done = renders_->add_waiter(first);
  const std::uint64_t second = renders_->take_request_id();
  auto failed = renders_->add_waiter(second);
  EXPECT_EQ(call("mcp_render_complete", R"({"requestId":)" + std::to_string(first) + R"(,"pngBase64":"iVBO"})"),
            "ok:null");
  EXPECT_EQ(call("mcp_render_failed",
                 R"({"requestId":)" + std::to_string(second) + R"(,"code":"NO_DOC","message":"gone"})"),
            "ok:null");
  // get() has no time limit, so it comes after both commands have answered.
  EXPECT_EQ(done.get().png_base64, std::optional<std::string>("iVBO"));
  const mcp_render::RenderOutcome f = failed.get();
  EXPECT_EQ(f.code + " " + f.message, "NO_DOC gone");
  // An id nobody waits for is no error: a late or repeated completion is answered like any other.
  EXPECT_EQ(call("mcp_render_complete", R"({"requestId":12345,"pngBase64":"x"})"), "ok:null");

  // The project has no changesets, so the number is refused and named in the text.
  EXPECT_EQ(call("mcp_changeset_revert", R"({"seq":99})"),
            R"(err:{"code":"INVALID_ARGUMENT","message":"Invalid argument: no changeset with seq 99 to revert"})");

  // The backup copies the preferences database, so one has to be open first.
  app_.set_user_db(test_support::open_connection(dir_.path() / "prefs.db"));
  // The slash in version 1.2/3 becomes an underscore, giving preferences-1.2_3.db. Left as it is,
  // it would be read as a folder separator and move the file one level down.
  const std::string backup = (dir_.path() / "backups" / "preferences-1.2_3.db").string();
  EXPECT_EQ(call("updater_backup_preferences", R"({"targetVersion":"1.2/3"})"), "ok:\"" + backup + "\"");
  EXPECT_TRUE(fs::exists(backup));
}

}  // namespace
}  // namespace qw::app::dispatch
