// The ignore-rule and hidden-folder commands as the program runs them on the
// application state: one runner call per step, the rule cache updated between.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quarrow/commands/ignored_paths.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::commands {
namespace {

// The base fixture seeds the project file, and state_ gets its own connection to it, so a
// command's writes can be checked through text() and count(). One version is listed at two paths,
// which lets a folder rule take away one path and leave the other.
class IgnoreOnState : public test_support::ProjectDbTest {
 protected:
  void SetUp() override {
    ProjectDbTest::SetUp();
    state_.set_db(test_support::open_connection(dir() / "project.qw"));
    add_source("src", "/job/");
    add_document("doc", "d");
    add_version("h1", "doc", 1, R"(["/job/Plans/A.pdf","/job/B.pdf"])");
  }
  state::AppState state_;
  test_support::EventRecorder events_;
};

TEST_F(IgnoreOnState, AddCachesStripsAndEmitsThenRemoveUncaches) {
  // The rule is stored in a normal form: backslashes and outer separators go and case is folded,
  // so "\PLANS\" becomes "plans" and still matches /job/Plans/A.pdf.
  auto rule = sources_ignore_add(state_, events_, "src", "\\PLANS\\", "folder");
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_EQ(rule->relative_path, "plans");
  // The first set holds file rules and the second folder rules.
  EXPECT_EQ(state_.caches().ignore_sets_for_source("src"), (state::IgnoreSets{{}, {"plans"}}));
  EXPECT_EQ(text("SELECT paths FROM file_paths WHERE content_hash = ?1", "h1"), R"(["/job/B.pdf"])");
  ASSERT_EQ(events_.events().size(), 1u);
  // The event carries the path as it was stored, with its capitals, not the folded rule.
  EXPECT_EQ(events_.events()[0].payload, R"({"sourceId":"src","filePath":"/job/Plans/A.pdf","contentHash":"h1"})");

  ASSERT_TRUE(sources_ignore_remove(state_, rule->id));
  // Removing the last rule leaves no cache entry at all, not an entry with two empty sets.
  EXPECT_FALSE(state_.caches().ignore_sets_for_source("src"));
  EXPECT_EQ(sources_ignore_remove(state_, rule->id).error().code(), "IGNORE_NOT_FOUND");
}

TEST_F(IgnoreOnState, FailedStripKeepsTheStoredAndCachedRule) {
  // With file_paths renamed, the rule can still be written to ignored_paths but the strip fails.
  // The add therefore returns an error while its rule stays in force.
  ASSERT_TRUE(conn().execute_batch("ALTER TABLE file_paths RENAME TO file_paths_elsewhere"));
  auto rule = sources_ignore_add(state_, events_, "src", "b.pdf", "file");
  ASSERT_FALSE(rule);
  EXPECT_EQ(rule.error().code(), "DATABASE_ERROR");
  EXPECT_EQ(state_.caches().ignore_sets_for_source("src"), (state::IgnoreSets{{"b.pdf"}, {}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 1);
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(IgnoreOnState, RefusalsTable) {
  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* code;
  } cases[] = {
      {"bad kind", [&] { return std::string(sources_ignore_add(state_, events_, "src", "x", "dir").error().code()); },
       "INVALID_ARGUMENT"},
      {"unknown source",
       [&] { return std::string(sources_ignore_add(state_, events_, "nope", "x", "file").error().code()); },
       "SOURCE_NOT_FOUND"},
      {"empty path", [&] { return std::string(sources_ignore_add(state_, events_, "src", "//", "file").error().code()); },
       "INVALID_ARGUMENT"},
      {"hidden on unknown source",
       [&] { return std::string(hidden_folders_add(state_, "nope", "x").error().code()); }, "SOURCE_NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.code);
  }
  // A refused add must leave neither a cache entry nor a row.
  EXPECT_FALSE(state_.caches().ignore_sets_for_source("src"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 0);
  auto hidden = hidden_folders_add(state_, "src", "Sub");
  ASSERT_TRUE(hidden) << hidden.error().message();
}

}  // namespace
}  // namespace qw::app::commands
