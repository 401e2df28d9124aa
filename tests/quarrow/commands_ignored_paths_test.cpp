/*
 * Checks the commands that ignore or hide paths of a source, against a real project database.
 * Adding an ignore rule checks its arguments, stores the rule, tells the cache, strips matching
 * paths from the stored file records and then emits an event for each path stripped. The tests
 * stop that chain at different points and look at what the earlier steps left behind. Removing a
 * rule deletes it and then drops it from the cache, without restoring paths. Hidden folders have
 * their own table and leave the file records alone. A recording cache and an event recorder
 * capture the effects outside the database.
 */
#include "quarrow/commands/ignored_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/log.hpp"
#include "quarrow/commands/source_bodies.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::commands {
namespace {

// Records the cache calls in order.
class RecordingCache final : public IgnoreCache {
 public:
  using Call = std::tuple<std::string, std::string, std::string, std::string>;  // op, source, path, kind
  // The tuple holds std::string, so the views are copied and the record stays valid after the
  // caller's text is gone.
  void insert_ignore(std::string_view s, std::string_view p, std::string_view k) override {
    calls.emplace_back("insert", s, p, k);
  }
  void remove_ignore(std::string_view s, std::string_view p, std::string_view k) override {
    calls.emplace_back("remove", s, p, k);
  }
  std::vector<Call> calls;
};

class IgnoreCommands : public test_support::ProjectDbTest {
 protected:
  void SetUp() override {
    // The base setup runs first, because the add_ helpers below need the database it prepares.
    ProjectDbTest::SetUp();
    add_source("src", "C:\\Job\\");
    add_document("doc", "d");
    // The two versions differ in what remains once plans is ignored: h1 keeps B.pdf, while h2 has
    // nothing else. Plans and plans differ in case so that matching has to ignore it. In these raw
    // literals the doubled backslash is the JSON escape for a single one.
    add_version("h1", "doc", 1, R"(["C:\\Job\\Plans\\A.pdf","C:\\Job\\B.pdf"])");
    add_version("h2", "doc", 2, R"(["C:\\Job\\plans\\sub\\C.pdf"])");
  }
  // Joins the JSON path list and the status into one string, so a single comparison covers both,
  // as in "[] missing".
  std::string record(std::string_view hash) {
    return text("SELECT paths || ' ' || status FROM file_paths WHERE content_hash = ?1", hash);
  }

  RecordingCache cache;
  test_support::EventRecorder events;
};

TEST_F(IgnoreCommands, AddStoresCachesStripsAndEmits) {
  auto rule = sources_ignore_add(conn(), cache, events, "src", "\\PLANS\\", "folder");
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->relative_path, "plans");
  EXPECT_EQ(rule->kind, "folder");
  EXPECT_EQ(db::list_ignored_paths(conn(), "src").value(), (std::vector<db::IgnoredPath>{*rule}));
  EXPECT_EQ(cache.calls, (std::vector<RecordingCache::Call>{{"insert", "src", "plans", "folder"}}));
  EXPECT_EQ(record("h1"), R"(["C:\\Job\\B.pdf"] present)");
  // The status turns to missing only when the last path is stripped; h1 lost one of its two and
  // stays present.
  EXPECT_EQ(record("h2"), "[] missing");
  using Event = test_support::EventRecorder::Event;
  // One event for each stripped path, so h1 gets one although it is still present. The event
  // carries the path as it was stored, with its case, not the lowered form of the rule.
  EXPECT_EQ(events.events(),
            (std::vector<Event>{
                {"file-missing", R"({"sourceId":"src","filePath":"C:\\Job\\Plans\\A.pdf","contentHash":"h1"})"},
                {"file-missing", R"({"sourceId":"src","filePath":"C:\\Job\\plans\\sub\\C.pdf","contentHash":"h2"})"},
            }));
}

TEST_F(IgnoreCommands, AddRefusesBeforeWriting) {
  struct Case {
    const char* source;
    const char* path;
    const char* kind;
    // The error doubles as the expected result and, through its message, as the trace label. A
    // path made only of separators is refused as empty, since nothing is left after trimming.
    QwError error;
  } cases[] = {
      {"src", "plans", "Folder", QwError::InvalidArgument("invalid ignore kind: Folder")},
      {"src", "plans", "", QwError::InvalidArgument("invalid ignore kind: ")},
      {"nope", "plans", "file", QwError::SourceNotFound("nope")},
      {"src", "\\/", "file", QwError::InvalidArgument("relative_path must not be empty")},
      // The steps run in order: kind, then source, then path.
      {"nope", "", "bogus", QwError::InvalidArgument("invalid ignore kind: bogus")},
      {"nope", "", "folder", QwError::SourceNotFound("nope")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    auto r = sources_ignore_add(conn(), cache, events, c.source, c.path, c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Checked once after the loop, since no case may leave a rule, cache call or event behind. The
  // path of h2 lies under plans, so a strip that ran too early would show in its record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 0);
  EXPECT_TRUE(cache.calls.empty());
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(record("h2"), R"(["C:\\Job\\plans\\sub\\C.pdf"] present)");
}

// A relative path holding a NUL would be stored and matched cut short at it:
// refused by both roads into each command, before anything is written.
TEST_F(IgnoreCommands, RelativePathsHoldingNulAreRefused) {
  // The length is given because a plain C string would end at the NUL: five letters, the NUL and
  // four more characters make 10.
  const std::string nul_path("plans\0/etc", 10);
  const QwError refused = QwError::InvalidArgument("path holds a NUL byte: \"plans\\0/etc\"");
  EXPECT_EQ(sources_ignore_add(conn(), cache, events, "src", nul_path, "folder").error(), refused);
  EXPECT_EQ(hidden_folders_add(conn(), "src", nul_path).error(), refused);
  // The overloads taking the app state are the second way in. The app gets its own connection to
  // the same project file, so the counts read through conn() also cover what it writes.
  state::AppState app;
  app.set_db(test_support::open_connection(dir() / "project.qw"));
  EXPECT_EQ(sources_ignore_add(app, events, "src", nul_path, "file").error(), refused);
  EXPECT_EQ(hidden_folders_add(app, "src", nul_path).error(), refused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hidden_folders"), 0);
  // Removing is refused alike, and removes nothing.
  ASSERT_TRUE(hidden_folders_add(app, "src", "plans"));
  // The folder plans is stored at this point, and it is exactly what the path would become if cut
  // at its NUL. A remove that did so would delete the row, and the count below would drop to 0.
  auto removed = hidden_folders_remove(app, "src", nul_path);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), refused);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hidden_folders"), 1);
  EXPECT_TRUE(cache.calls.empty());
  EXPECT_TRUE(events.events().empty());
}

TEST_F(IgnoreCommands, DuplicateLeavesCacheAndRecordsAlone) {
  ASSERT_TRUE(sources_ignore_add(conn(), cache, events, "src", "plans\\a", "folder"));
  // Clears the call made by the first, successful add, so that any call seen later comes from the
  // duplicate.
  cache.calls.clear();
  auto dup = sources_ignore_add(conn(), cache, events, "src", "Plans/A", "file");
  ASSERT_FALSE(dup);
  // Both spellings come down to plans/a, with the case lowered and the backslash turned into a
  // slash. The kinds differ, folder against file, and it is still a duplicate: a source can hold
  // only one rule for a path.
  EXPECT_EQ(dup.error(), QwError::IgnoreAlreadyExists("src::plans/a"));
  EXPECT_TRUE(cache.calls.empty());
}

TEST_F(IgnoreCommands, FailedEmitIsLoggedAndTheRuleStands) {
  base::log::ScopedTestSink log;
  // Emitting is the last step, so its failure cannot undo the rule or the strip. It is logged as a
  // warning and the command still succeeds.
  events.fail_emits();
  auto rule = sources_ignore_add(conn(), cache, events, "src", "b.pdf", "file");
  ASSERT_TRUE(rule);
  EXPECT_EQ(record("h1"), R"(["C:\\Job\\Plans\\A.pdf"] present)");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN quarrow_lib::commands::ignored_paths: sources_ignore_add: "
                                                   "FileMissing emit failed: event bridge closed"}));
}

TEST_F(IgnoreCommands, FailedStripKeepsTheRuleAndEmitsNothing) {
  // The trigger refuses every update of the file records, so the add fails at the strip, after the
  // rule has been stored and cached. Its message comes back as the database error.
  ASSERT_TRUE(conn().execute_batch(
      "CREATE TRIGGER fail BEFORE UPDATE ON file_paths BEGIN SELECT RAISE(ABORT, 'strip refused'); END"));
  auto r = sources_ignore_add(conn(), cache, events, "src", "plans", "folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("strip refused"));
  // The rule and its cache entry both stay although the command reports an error, so the two still
  // agree. A caller that simply retries would meet the duplicate check.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 1);
  EXPECT_EQ(cache.calls.size(), 1u);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(record("h1"), R"(["C:\\Job\\Plans\\A.pdf","C:\\Job\\B.pdf"] present)");
}

TEST_F(IgnoreCommands, RemoveDeletesThenDropsFromCache) {
  auto rule = sources_ignore_add(conn(), cache, events, "src", "Plans", "folder").value();
  cache.calls.clear();
  ASSERT_TRUE(sources_ignore_remove(conn(), cache, rule.id));
  // The caller passes only an id, but the cache needs source, path and kind, so these come from
  // the stored rule.
  EXPECT_EQ(cache.calls, (std::vector<RecordingCache::Call>{{"remove", "src", "plans", "folder"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 0);
  // Stripped paths are not restored.
  EXPECT_EQ(record("h2"), "[] missing");

  cache.calls.clear();
  // The id no longer exists, and the command fails before it reaches the cache.
  EXPECT_EQ(sources_ignore_remove(conn(), cache, rule.id).error(),
            QwError::IgnoreNotFound("id=" + std::to_string(rule.id)));
  EXPECT_TRUE(cache.calls.empty());
}

TEST_F(IgnoreCommands, HiddenFolderNeedsItsSource) {
  EXPECT_EQ(hidden_folders_add(conn(), "nope", "a").error(), QwError::SourceNotFound("nope"));
  auto h = hidden_folders_add(conn(), "src", "\\Plans\\");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->relative_path, "plans");
  // The source exists here, so the call gets past that check and fails on the empty path.
  EXPECT_EQ(hidden_folders_add(conn(), "src", "").error(), QwError::InvalidArgument("relative_path must not be empty"));
  // Hiding is no ignore: records stay as they are.
  EXPECT_EQ(record("h2"), R"(["C:\\Job\\plans\\sub\\C.pdf"] present)");
}

// Adding a rule reads the source's path and every version's paths; a stored
// text that is not UTF-8 in either refuses the add, naming the column.
TEST_F(IgnoreCommands, AddRefusesStoredTextThatIsNotUtf8) {
  struct Case {
    std::string_view damage;
    std::string_view mend;
    std::string_view refused;
  };
  const Case cases[] = {
      {"UPDATE sources SET path = CAST(X'433AFF' AS TEXT)", "UPDATE sources SET path = 'C:\\Job\\'",
       "index: 0, name: path"},
      {"UPDATE file_paths SET paths = CAST(X'5B22C0225D' AS TEXT) WHERE content_hash = 'h2'",
       "UPDATE file_paths SET paths = '[\"C:\\\\Job\\\\plans\\\\sub\\\\C.pdf\"]' WHERE content_hash = 'h2'",
       "index: 1, name: paths"},
  };
  // Each round damages one stored text, expects the refusal and repairs the text, so the next
  // round meets only its own damage.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    ASSERT_TRUE(conn().execute_batch(c.damage));
    auto rule = sources_ignore_add(conn(), cache, events, "src", "plans", "folder");
    // Success is turned into the word added, so one comparison covers both outcomes and an
    // unexpected success is easy to read in the failure output.
    EXPECT_EQ(rule ? std::string("added") : rule.error().message(),
              "Database error: Invalid UTF-8 text at " + std::string(c.refused));
    ASSERT_TRUE(conn().execute_batch(c.mend));
    // A rule left by a refused add would make the next add of plans fail as a duplicate and hide
    // the error under test.
    ASSERT_TRUE(conn().execute_batch("DELETE FROM ignored_paths"));
  }
  // The same add now succeeds and strips h2, which shows that the damaged text alone caused the
  // refusals.
  auto rule = sources_ignore_add(conn(), cache, events, "src", "plans", "folder");
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(record("h2"), "[] missing");
}

}  // namespace
}  // namespace qw::app::commands
