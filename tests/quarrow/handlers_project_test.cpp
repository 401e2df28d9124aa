// The project command bodies on real project files: open, create, close and
// re-attach, rename, settings, and the calls that need no project.
#include "quarrow/commands/project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/lifecycle.hpp"
#include "quarrow/trace.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::commands {
namespace {

namespace fs = std::filesystem;
using base::sql::Connection;
using test_support::FakePendingRenders;
using test_support::FakeServices;
using test_support::TempDir;

// Binary mode keeps the platform from translating line ends, so the comparison sees the bytes as
// stored. A file that cannot be opened reads as an empty string, because both iterators are then
// at the end.
std::string handlers_project_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stands in for the system's URL handler, so the tests can see what would have been opened without
// starting a browser.
class HandlersProjectOpener final : public SystemOpener {
 public:
  std::expected<void, std::string> open(std::string_view target) override {
    // Recorded before the failure is decided, so a failing open still counts as an attempt. The
    // text must be copied, since the view need not outlive the call.
    opened.emplace_back(target);
    if (fail) return std::unexpected(std::string("no handler"));
    return {};
  }
  std::vector<std::string> opened;
  bool fail = false;
};

// The members are built from top to bottom and destroyed in reverse. The directory therefore
// outlives the state, which may still hold a project file inside it when a test ends without
// closing.
class HandlersProject : public ::testing::Test {
 protected:
  // Builds a path and creates nothing on disk, so a test may also use it to ask whether a file is
  // absent.
  std::string file(const char* name) { return (dir_.path() / name).string(); }

  TempDir dir_;
  std::shared_ptr<FakePendingRenders> pending_ = std::make_shared<FakePendingRenders>();
  // Takes the pending renders at construction, so they have to be declared above it.
  state::AppState state_{pending_};
  FakeServices services_;
};

TEST_F(HandlersProject, CreateCloseOpenCurrentRoundTrip) {
  const std::string path = file("site.qw");
  auto created = project_create(state_, services_, path, "  Site A ");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->name, "  Site A ");  // stored as given
  EXPECT_EQ(created->file_path, path);
  // Creating starts no preload. The same counter reaches 1 after the open further down, so the
  // preload belongs to opening.
  EXPECT_EQ(services_.preloads, 0);

  auto current = project_current(state_);
  // There are two layers to test: the outer result says the call worked, the optional inside it
  // says a project is open. The order of the test keeps a failed result from being dereferenced.
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->meta, *created);

  ASSERT_TRUE(commands::project_close(state_));
  // Having no project is a successful answer with an empty optional here, while the settings call
  // on the next line treats the same state as an error.
  EXPECT_EQ(project_current(state_), QwResult<std::optional<OpenProjectResult>>(std::nullopt));
  EXPECT_EQ(commands::project_setting_get(state_, "name").error().kind(), ErrorKind::NoProjectOpen);

  auto opened = project_open(state_, services_, path);
  ASSERT_TRUE(opened) << opened.error().message();
  // The close came in between, so this equality shows that the name, outer spaces included,
  // survives in the file.
  EXPECT_EQ(opened->meta, *created);
  EXPECT_TRUE(opened->sources.empty());
  EXPECT_EQ(services_.preloads, 1);
  EXPECT_EQ(project_current(state_), QwResult<std::optional<OpenProjectResult>>(*opened));
}

TEST_F(HandlersProject, OpenOrCreateWhileOpenLeavesTheProjectUntouched) {
  const std::string path = file("a.qw");
  ASSERT_TRUE(project_create(state_, services_, path, "A"));
  // A real project file, whose connection closes with the block below. The refusal that follows
  // can then only come from the project already open, not from a bad or busy file.
  const std::string other = file("b.qw");
  { Connection c = test_support::make_project(other); }

  EXPECT_EQ(project_open(state_, services_, other).error().kind(), ErrorKind::ProjectAlreadyOpen);
  EXPECT_EQ(project_create(state_, services_, file("c.qw"), "C").error().kind(), ErrorKind::ProjectAlreadyOpen);
  // The refusal has to come before the new file is made, or a failed create would leave a stray
  // project behind.
  EXPECT_FALSE(fs::exists(file("c.qw")));
  EXPECT_EQ(state_.project_path(), path);
  // The one watcher is that of the first project. A refused call must neither start a second one
  // nor shut down the rendering of the project still in use.
  EXPECT_EQ(services_.watchers_running->load(), 1);
  EXPECT_EQ(services_.render_shutdowns->load(), 0);
  auto current = project_current(state_);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->meta.name, "A");
}

// A file that is not a project is refused before anything touches it: the
// schema step would otherwise write into any SQLite file.
TEST_F(HandlersProject, OpeningANonProjectFileFailsAndKeepsItsBytes) {
  struct Case {
    const char* name;
    const char* setup_sql;  // null: an empty file
  };
  // The three files fail at different depths: no tables at all, tables but no project table, and a
  // project table with a row for 'x' but none for the name.
  const Case cases[] = {
      {"empty", nullptr},
      {"foreign", "CREATE TABLE markups (x); INSERT INTO markups VALUES (1);"},
      {"nameless", "CREATE TABLE project (key TEXT PRIMARY KEY, value TEXT); INSERT INTO project VALUES ('x', 'y');"},
  };
  // The cases share one state, so each refusal must also leave it closed, or the next case would
  // meet an open project instead of its own file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.name);
    if (c.setup_sql == nullptr) {
      // The temporary stream creates the file with zero bytes and closes it at the end of the
      // statement.
      std::ofstream(path, std::ios::binary).flush();
    } else {
      auto conn = Connection::open(path);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute_batch(c.setup_sql));
    }
    // Taken after the set-up connection has closed with its block, so that its own writes are
    // already part of the bytes compared.
    const std::string before = handlers_project_file_bytes(path);
    auto r = project_open(state_, services_, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "DATABASE_ERROR");
    EXPECT_EQ(handlers_project_file_bytes(path), before);
    // SQLite's write-ahead log lives in a sibling file with this suffix, which a comparison of the
    // main file alone would miss.
    EXPECT_FALSE(fs::exists(path + "-wal"));
    EXPECT_EQ(state_.is_project_open(), QwResult<bool>(false));
    EXPECT_EQ(state_.project_path(), std::nullopt);
  }
}

TEST_F(HandlersProject, CloseRecordsItsMarksInOrderAlsoWithNothingOpen) {
  auto rec = std::make_shared<TraceLog>();
  state_.trace_log().install(rec);
  const std::vector<std::string> expected = {
      "project_close.start",       "project_close.solve_cancelled", "project_close.watcher_done",
      "project_close.engine_reset_done", "project_close.pragma_done",   "project_close.drop_done",
      "project_close.end"};
  // The order matters: the first pass creates and closes a project, which leaves nothing open for
  // the second. Both must give the same seven marks.
  for (bool open : {true, false}) {
    SCOPED_TRACE(open);
    if (open) {
      ASSERT_TRUE(project_create(state_, services_, file("m.qw"), "M"));
    }
    // The log keeps growing across creation and both passes, so only entries from this index on
    // belong to the close under test.
    const std::size_t first = rec->entries().size();
    ASSERT_TRUE(commands::project_close(state_));
    std::vector<std::string> marks;
    auto entries = rec->entries();
    for (std::size_t i = first; i < entries.size(); ++i) {
      if (auto* m = std::get_if<TraceLog::Mark>(&entries[i])) marks.push_back(m->name);
    }
    EXPECT_EQ(marks, expected);
  }
}

// The pragma answers the mode in force; one it could not leave is the close
// at exit's answer, and a warning at the command's close, not a silent success.
TEST_F(HandlersProject, JournalModeThatStaysIsReported) {
  // An in-memory SQLite database cannot leave its memory journal for a file-based one. That makes
  // it a dependable way to have the mode change refused without an error from SQLite itself.
  auto mem = Connection::open_memory();
  ASSERT_TRUE(mem);
  state_.set_db(std::move(*mem));
  auto r = state::close_project_at_exit(state_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("journal mode is still memory"));

  mem = Connection::open_memory();
  ASSERT_TRUE(mem);
  state_.set_db(std::move(*mem));
  base::log::ScopedTestSink logs;
  // The command succeeds although the mode stayed, unlike the close at exit above. The log line is
  // then the one trace of the problem, so the test matches it in full.
  ASSERT_TRUE(commands::project_close(state_));
  bool warned = false;
  for (const std::string& line : logs.lines()) {
    if (line == "WARN quarrow_lib::commands::project: journal_mode=DELETE at project_close failed: Database error: "
                "journal mode is still memory") {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST_F(HandlersProject, RenameTrimsUnicodeWhiteSpaceAndChecksTheNameFirst) {
  // A blank name is refused before the missing project is noticed.
  EXPECT_EQ(project_rename(state_, " \u3000\t").error().kind(), ErrorKind::InvalidArgument);
  // The project is missing in both calls and only the name differs, which fixes the order of the
  // two checks.
  EXPECT_EQ(project_rename(state_, "Real").error().kind(), ErrorKind::NoProjectOpen);

  const std::string path = file("r.qw");
  ASSERT_TRUE(project_create(state_, services_, path, "Old"));
  struct Case {
    const char* given;
    const char* stored;
  };
  // The second case has a no-break space and an em space in front, and an ideographic space and a
  // newline behind. The third has its no-break space inside the name, where trimming must leave
  // it.
  for (const Case& c : {Case{"  New  ", "New"}, Case{"\u00a0\u2003Tower B\u3000\n", "Tower B"},
                        Case{"a\u00a0b", "a\u00a0b"}}) {
    SCOPED_TRACE(c.given);
    auto meta = project_rename(state_, c.given);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->name, c.stored);
    EXPECT_EQ(meta->file_path, path);
    EXPECT_EQ(commands::project_setting_get(state_, "name"), QwResult<std::optional<std::string>>(std::string(c.stored)));
  }
  // A line separator and a plain space trim to nothing, so this counts as blank even with a
  // project open.
  auto blank = project_rename(state_, "\u2028 ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Invalid argument: project name cannot be empty");
  // The value is the one stored by the last case of the loop, so the refused rename wrote nothing.
  EXPECT_EQ(commands::project_setting_get(state_, "name"), QwResult<std::optional<std::string>>(std::string("a\u00a0b")));
}

TEST_F(HandlersProject, ProjectSettingsTakeAnyKey) {
  ASSERT_TRUE(project_create(state_, services_, file("s.qw"), "S"));
  // A key that was never set is a success with no value, not an error.
  EXPECT_EQ(commands::project_setting_get(state_, "theme"), QwResult<std::optional<std::string>>(std::nullopt));
  ASSERT_TRUE(commands::project_setting_set(state_, "theme", "dark"));
  // The second write to the same key replaces the first, as the read below shows.
  ASSERT_TRUE(commands::project_setting_set(state_, "theme", "light"));
  ASSERT_TRUE(commands::project_setting_set(state_, "unit_system", "imperial"));
  EXPECT_EQ(commands::project_setting_get(state_, "theme"), QwResult<std::optional<std::string>>(std::string("light")));
  EXPECT_EQ(commands::project_setting_get(state_, "unit_system"),
            QwResult<std::optional<std::string>>(std::string("imperial")));
  // Without a preferences connection the user settings are unreachable.
  EXPECT_EQ(commands::user_setting_get(state_, "k").error().kind(), ErrorKind::LockPoisoned);
}

TEST_F(HandlersProject, ExternalUrlsOpenOnlyForTheWeb) {
  struct Case {
    const char* url;
    bool opens;
    const char* message;  // the CommandError message when refused
  };
  const Case cases[] = {
      {"https://example.com/a?b=1", true, ""},
      {"HTTPS://EXAMPLE.COM/Docs", true, ""},
      {"http://user@host:8080/", true, ""},
      {"file:///etc/passwd", false, "Invalid argument: refusing to open non-http url scheme: file"},
      {"MailTo:someone@example.com", false, "Invalid argument: refusing to open non-http url scheme: mailto"},
      {"ftp://example.com", false, "Invalid argument: refusing to open non-http url scheme: ftp"},
      {"example.com/page", false, "Invalid argument: not a valid url: relative URL without a base"},
      {"", false, "Invalid argument: not a valid url: relative URL without a base"},
      {"1http://x", false, "Invalid argument: not a valid url: relative URL without a base"},
      {"https://", false, "Invalid argument: not a valid url: empty host"},
  };
  base::log::ScopedTestSink logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A new opener for each case, so that its record holds this case alone.
    HandlersProjectOpener opener;
    auto r = open_external_url(opener, c.url);
    if (c.opens) {
      EXPECT_TRUE(r);
      EXPECT_EQ(opener.opened, std::vector<std::string>{c.url});  // the text unchanged
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (CommandError{"INVALID_ARGUMENT", c.message}));
      // The check must come before the opener is reached; a refused URL that was still handed over
      // would show here.
      EXPECT_TRUE(opener.opened.empty());
    }
  }
  HandlersProjectOpener failing;
  // The URL below is acceptable, so the error can only come from the opener, whose text ends the
  // message.
  failing.fail = true;
  auto r = open_external_url(failing, "https://x.org");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CommandError{"IO_ERROR", "IO error: failed to open browser for https://x.org: no handler"}));
  EXPECT_TRUE(logs.lines().empty());  // none of these is logged, not even the I/O failure
}

TEST_F(HandlersProject, PingAndTheStartUpPath) {
  EXPECT_EQ(ping("hello"), "pong: hello");
  EXPECT_EQ(ping(""), "pong: ");
  EXPECT_EQ(state_.stash_open_path("/tmp/x.qw"), std::nullopt);
  // Taking the path also clears it, so a second take finds nothing and the same file is not opened
  // twice.
  EXPECT_EQ(open_path_take(state_), std::optional<std::string>("/tmp/x.qw"));
  EXPECT_EQ(open_path_take(state_), std::nullopt);
}

}  // namespace
}  // namespace qw::app::commands
