// The random-roads walk's model: the file as a walk reads it, what its
// checks compare, and the world one walk runs in (a project, the desktop on
// it and the agent's connection). Steps, checks and the shrinker are in the
// files beside this one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::random_roads_test {

using test_support::WaitedAnswer;
struct StepKind;
struct StepRun;
namespace fs = std::filesystem;
namespace json = base::json;
using base::sql::Connection;

// What a walk draws beyond the first walks' steps and formulas, each behind
// its own switch, so that a seed found before walks as it did.
enum Widen : unsigned {
  kNarrow = 0,
  // Column defaults over whole columns (by letters and by name, of their own
  // sheet and of another), which the column inserts and deletes of both
  // programs move.
  kWholeColumnDefaults = 1U << 0,
  // Formulas holding a literal past the float range (1E999).
  kPastFloatRange = 1U << 1,
  // COUNT, AGGREGATE and MATCH over single cells of columns that may be deleted.
  kSingleCellCounts = 1U << 2,
  // Sums of more terms than the tree reader reads by recursion, over cells of
  // this sheet and of another.
  kLongChains = 1U << 3,
  // Formulas drawn from the grammar: cells, bounded ranges, whole columns and
  // `[:Label]` of their own sheet and of another, this-row columns and keyed
  // lookups, inside aggregates, arithmetic, IF and ROUND, nested.
  kNestedShapes = 1U << 4,
  // Formulas and defaults naming a sheet, a column label or a row that does
  // not exist yet, and the steps that make them (a sheet made by the
  // desktop, by an agent change set or by a CSV import, a column added, a
  // sheet deleted and made again, a rename back to an old name).
  kTargetsAppear = 1U << 5,
  // Edits taken back at once: a rename by its undo or its revert, an edit
  // by its undo and then redone; and the copy of a sheet holding a
  // reference to a column just deleted.
  kTakenBack = 1U << 6,
  // A sheet copied, the copy's last column named by a formula and deleted
  // while its id is the newest, and the copy copied again.
  kNewestGone = 1U << 7,
};
constexpr unsigned kWidenAll = kWholeColumnDefaults | kPastFloatRange | kSingleCellCounts | kLongChains |
                               kNestedShapes | kTargetsAppear | kTakenBack | kNewestGone;
// What fresh walks draw by default. Single-cell counts still find a fault
// left open (a cell past the sheet's last row, its column deleted, counts as
// empty, not #REF!): QW_ROADS_WIDEN=all walks them too.
constexpr unsigned kWidenByDefault =
    kWholeColumnDefaults | kPastFloatRange | kLongChains | kNestedShapes | kTargetsAppear | kTakenBack | kNewestGone;

// One step: the name of its kind (a row of the step table, see steps.hpp)
// and the random numbers it picks its targets with, read against the file
// as it stands when the step runs (so a shrunk list still runs, on whatever
// is there).
struct Step {
  std::string_view kind;
  std::uint64_t a = 0, b = 0, c = 0;
  bool tick = false;  // after an agent step: the desktop's watcher catches up at once
};

// -------------------------------------------------------- the file as read

struct Column {
  std::string id, label;
  bool user = true;
};
struct Row {
  std::string id;
  bool user = true;
};
struct Sheet {
  std::string id, name, kind;
  std::vector<Column> cols;                                   // position order
  std::vector<Row> rows;                                      // position order
  std::vector<std::pair<std::string, std::string>> formulas;  // (row, column) of each stored formula
  bool custom() const { return kind != "live"; }
};
struct Markup {
  std::string id;
  int page = 0;
  std::string type, data, created_at;
};
struct Model {
  std::vector<Sheet> sheets;
  std::vector<Markup> markups;
  std::vector<std::int64_t> standing;  // change sets not reverted, oldest first
  std::int64_t counter = 0;
  const Sheet* find(std::string_view id) const {
    for (const Sheet& s : sheets) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
};

// What a check compares: every line keyed, so that a difference names its key.
using Lines = std::map<std::string, std::string>;

// A markup's line without its last write time (its last field).
std::string without_write_time(std::string_view key, const std::string& text);
// Whether a formula text holds a "#REF!" that is read whatever the cells
// hold: one outside every branch a condition may skip and every argument
// whose error a function takes in.
bool reads_a_deleted_reference(std::string_view raw);
std::string value_text(const cascade::lang::CellValue& v);
bool is_error_text(std::string_view v);
// The first key where two line sets differ, told as "key: a -> b".
std::optional<std::string> first_difference(const Lines& a, const Lines& b);
// The same without the markups' write times: an undo or redo of a markup
// change (and the same undo on another desktop) stamps the time it runs at,
// which is the wall clock's, not the file's. What the check needs of that
// time is `markup_time_went_back`.
std::optional<std::string> first_difference_of_work(const Lines& a, const Lines& b);
// A markup whose write time in `later` is earlier than in `earlier`: a write
// never stamps a time before the one it found.
std::optional<std::string> markup_time_went_back(const Lines& earlier, const Lines& later);

struct Violation {
  std::string invariant;
  std::string detail;
  std::size_t step = 0;
};

constexpr const char* kUser = R"({"kind":"user"})";

// How often (in steps) a walk checks the file by opening it in a second
// desktop, and by exporting it; both also after the walk's last step. A step
// at that rate that makes a change set or an undo entry also reverts or
// undoes it on a reopened copy of the file.
constexpr std::size_t kReopenEvery = 4;

// The rows of a query, none on an error (the checks then see what is missing).
template <typename T, typename F, typename... Args>
std::vector<T> rows_of(Connection& conn, std::string_view sql, F f, const Args&... args) {
  auto r = conn.query_all<T>(
      sql, [&](const base::sql::Statement& s) -> base::sql::Result<T> { return f(s); }, args...);
  return r ? std::move(*r) : std::vector<T>{};
}

std::string text_at(const base::sql::Statement& s, int i);
std::string line_data(int length);
std::string sheet_ref(std::string_view name);
std::string column_letter(std::size_t i);
// A name part made of letters only: sheet and column names with digits
// ("S1", "N5") read as cell references in a formula.
std::string word(const std::string& n);
std::size_t undo_depth(state::AppState& st);
// QW_ROADS_OPEN_FAULTS: the checks of faults still open run too, and the
// found cases kept for them walk (see found_cases.cpp).
bool open_faults();

// One walk: a fresh project, the steps, the checks after each.
class World {
 public:
  explicit World(unsigned widen) : widen_(widen) {
    handle_.dir = dir_.path();
    fs::create_directories(dir_.path());
  }
  ~World() { (void)commands::project_close(state_); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Builds the project; an empty text when it stands.
  std::string set_up();
  std::string set_up_sheets(std::size_t live_columns);
  // Runs the steps; the first violation, if any. `log` gets one line per step.
  std::optional<Violation> run(const std::vector<Step>& steps, std::vector<std::string>* log);

  // The rest is the walk's own: its steps and checks (steps.cpp, checks.cpp)
  // read and write it.
  fs::path file() const { return dir_.path() / "p.qw"; }
  // The file's reader: the project, or a copy of it (`copy_of_file`).
  Connection open() { return open(reading_); }
  static Connection open(const fs::path& path) {
    auto conn = db::open_project_connection(path.string(), db::ConnectionProfile::ProjectWriter);
    if (!conn) throw std::runtime_error("open: " + conn.error().message());
    return std::move(*conn);
  }

  test_support::DispatchAnswer call(std::string_view name, const json::Value& args) {
    auto responder = std::make_shared<WaitedAnswer>();
    const dispatch::DispatchContext ctx{&handle_, &state_, &services_, nullptr};
    if (!dispatch::invoke_handler(ctx, dispatch::CommandCall{std::string(name), args, responder})) {
      return {false, "\"not dispatched\""};
    }
    auto answer = responder->wait();
    if (!answer.resolved && answer.json.find("\"DATABASE_BUSY\"") != std::string::npos) ++busy_refusals_;
    return answer;
  }
  // The agent's change set on its own connection; its seq, or the error text.
  std::expected<std::int64_t, std::string> agent(const json::Array& commands) {
    Connection conn = open();
    std::vector<mcp::ChangesetCommand> list;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto c = mcp::parse_changeset_command(commands[i], i);
      if (!c) return std::unexpected(c.error().message());
      list.push_back(std::move(*c));
    }
    auto out = mcp::apply_changeset(conn, std::move(list), "agent", std::nullopt);
    if (!out) return std::unexpected(out.error().display());
    return out->changeset_seq;
  }
  // The desktop's watcher ticks: it reloads what the agent committed since
  // the desktop last caught up. (The services' catch-up alone only announces
  // what a desktop write already caught up with: the desktop stayed behind,
  // and its first write then reloaded and refused to guess at the columns
  // the user saw.)
  void catch_up() {
    (void)watch::check_external_change(state_, services_, std::chrono::milliseconds(0));
    auto f = services_.external_catch_up();
    (void)f(state_);
  }
  bool desktop_in_step() {
    Connection conn = open();
    auto seq = conn.query_scalar<std::int64_t>("SELECT seq FROM mcp_external_change_seq WHERE id = 0");
    return seq && *seq == state_.last_external_change_seq().load();
  }

  Model read_model();
  Lines file_state(bool with_values);
  Lines markup_rows();
  // The file as it stands, written whole to `name` beside it; what the file
  // readers above read while the returned guard lives.
  struct Reading {
    World* world;
    fs::path was;
    ~Reading() { world->reading_ = was; }
  };
  fs::path copy_of_file(const std::string& name);
  Reading read_from(const fs::path& path) { return Reading{this, std::exchange(reading_, path)}; }
  std::optional<Violation> check_revert_after_reopen(std::int64_t seq, const Lines& before, std::size_t at);
  std::optional<Violation> check_undo_after_reopen(const Lines& before, std::size_t at);
  std::optional<Violation> check_history_after_reopen(std::size_t at);
  std::optional<Violation> revert_on_copy(const fs::path& copy, std::int64_t seq, const Model& m, const Lines& live,
                                          const Lines& before, std::string_view where, bool& refused, std::size_t at);
  std::optional<Violation> replay_undo_on_copy(const Model& m, std::size_t depth, std::size_t at);
  std::optional<std::string> open_with_live_undo(state::AppState& again, test_support::CatchingUpServices& services,
                                                 const fs::path& copy, const Model& m);
  // `standing`: the file as the walk left it, before this revert and any
  // other of the same chain.
  std::optional<std::string> later_work_lost(std::int64_t seq, const Model& m, const Lines& standing,
                                             const Lines& before, const Lines& after);
  std::optional<std::string> check_positions(const Model& m);
  std::optional<Violation> check_after(const Model& m, std::size_t at);
  std::optional<Violation> check_stored_formulas(const Model& m, std::size_t at);
  // A column id that went and stands again is the same column: its sheet
  // and label. A new column never takes the id of one deleted, which
  // formula trees, undo entries and inverses may still hold.
  std::optional<Violation> check_ids_kept(const Model& m, std::size_t at);
  std::optional<Violation> check_reopen(const Model& m, std::size_t at);
  std::optional<Violation> check_exports(const Model& m, std::size_t at);
  std::optional<Violation> check_office(const Model& m, const std::string& path, const std::vector<std::string>& ids,
                                        std::size_t at);
  // One workbook in this many, by the step's draw, is recalculated by an
  // office suite (slow: seconds each).
  static constexpr std::uint64_t kOfficeEvery = 4;
  std::uint64_t office_draw_ = 1;  // the step's draw the sample reads
  int office_books_ = 0;           // workbooks recalculated in the walk
  std::vector<std::pair<std::string, std::string>> sheet_values_by_position(Connection& conn, const Sheet& s);

  std::string raw_for(const Model& m, const Sheet& home, std::uint64_t r);
  std::string widened_raw_for(const Model& m, const Sheet& home, std::uint64_t r);
  std::string nested_raw_for(const Model& m, const Sheet& home, std::uint64_t r);
  std::string whole_column_default_for(const Model& m, const Sheet& home, std::size_t own, std::uint64_t r);
  // Each column default of the file parsed on it, printed as the check of
  // a structural step compares them (see `check_defaults_name_the_same`).
  struct DefaultTree {
    std::string sheet, text;
    std::optional<cascade::lang::Expr> tree;
  };
  std::map<std::string, DefaultTree> default_trees();
  std::optional<Violation> check_defaults_name_the_same(const std::map<std::string, DefaultTree>& before,
                                                        std::size_t at);
  // Every stored formula by "cell sheet/row/col" (its shown text; parsed on
  // the file as it stands where the cell keeps no tree) and "default
  // sheet/col" (its text alone).
  std::map<std::string, DefaultTree> shown_formulas();
  std::optional<Violation> check_nothing_gone(const std::map<std::string, DefaultTree>& before,
                                              const std::map<std::string, DefaultTree>& after, std::size_t at);
  std::optional<Violation> check_cells_name_the_same(const std::map<std::string, DefaultTree>& before,
                                                     const std::map<std::string, DefaultTree>& after, std::size_t at);
  // The cold oracle (oracle.cpp): every road's values against a cold solve.
  struct View {
    std::string sheet;
    std::size_t first = 0, count = 0;
  };
  Lines cold_values(const fs::path& path, const Model& m);
  Lines streamed(state::AppState& st, std::string_view command, const json::Value& arguments,
                 const std::vector<std::string>& indexed, std::optional<std::string>& failure);
  std::optional<std::string> views_differ(state::AppState& st, const Model& m, const std::vector<View>& views,
                                          const Lines& cold, const std::string& road);
  std::optional<Violation> check_roads_against_cold(const Model& m, const Step& step, std::size_t at);
  std::expected<Lines, std::string> cold_after_on_copy(const std::string& name, const json::Array& commands,
                                                       const Model& m);
  std::optional<Violation> check_forms(const Model& m, std::size_t at);
  // Runs one step by its row of the step table; its line for the log.
  std::string exec(const Step& step, std::size_t at, std::optional<Violation>& found);
  std::string commit_agent_step(StepRun& run, const StepKind& kind, const std::string& what);
  void check_undo_redo(const Lines& before, std::string_view sheet_id, std::size_t at, std::optional<Violation>& found);

  unsigned widen_ = kNarrow;
  test_support::TempDir dir_;
  fs::path reading_ = dir_.path() / "p.qw";
  test_support::CatchingUpServices services_;
  state::AppState state_;
  test_support::HarnessAppHandle handle_;  // after the state: its threads stop first
  std::string live_;
  std::string quantity_;  // the letter of the live sheet's Quantity column
  int serial_ = 0;
  int busy_refusals_ = 0;     // desktop commands refused DATABASE_BUSY
  std::string history_note_;  // what the check of the history after the last step ran
  std::vector<std::string> old_names_;  // every name a custom sheet held in the walk, first seen first
  // Each column id seen in the walk: the sheet and label it had when last
  // seen, and whether it stood then.
  struct SeenColumn {
    std::string sheet, label;
    bool stands = false;
  };
  std::map<std::string, SeenColumn> columns_seen_;

  // Change sets of this walk: seq -> step that made it and the file just before.
  struct Made {
    std::size_t step;
    std::optional<Lines> before;  // none when the step also wrote for the desktop
    // A rename: its revert rewrites every formula naming the sheet or column
    // back, the user's later ones too, which still name the same cells.
    bool renames = false;
    std::optional<Lines> after;  // the file once the step stood
    // The column defaults' trees just before it: what a reverted default
    // must name again, wherever later moves put its columns.
    std::map<std::string, DefaultTree> defaults = {};
  };
  bool default_names_what_it_named(const Made& made, const std::string& key, const std::string& text);
  std::map<std::int64_t, Made> made_;
  // What the desktop wrote, by step: "cell s/r/c", "markup m", "sheet s",
  // "column c", with what that thing held before the write.
  struct UserMark {
    std::size_t step;
    std::string what, was;
  };
  std::vector<UserMark> user_marks_;
  void mark_user_write(std::size_t at, std::string what);
  std::size_t last_change_ = 0;  // the last step that changed the file
  Lines last_state_;
};

}  // namespace qw::app::random_roads_test
