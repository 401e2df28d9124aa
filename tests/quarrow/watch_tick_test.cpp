// Watcher ticks over real temporary folders and a real project file: what a
// tick ingests, takes off and announces, and the loop's start and stop.
#include "quarrow/watch/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json/codec.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/caches.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::watch {
namespace {

namespace fs = std::filesystem;

class WatchTick : public test_support::ProjectDbTest {
 protected:
  void SetUp() override {
    ProjectDbTest::SetUp();
    state_.set_db(test_support::open_connection(dir() / "project.qw"));
    state_.set_watcher_db(test_support::open_connection(dir() / "project.qw"));
    ASSERT_TRUE(state::hydrate_ignored_paths_cache(state_));
    fs::create_directories(root());
    add_source("s1", root());
  }
  std::string root() const { return (dir() / "src").string(); }
  std::string pdf(const std::string& rel, const std::string& body = "") {
    return write_file("src/" + rel, "%PDF-1.7\n" + (body.empty() ? rel : body)).string();
  }
  // The events of one tick, as "name path-or-code".
  std::vector<std::string> tick() {
    events_ = std::make_shared<test_support::EventRecorder>();
    watcher_tick(state_, *events_);
    std::vector<std::string> out;
    for (const auto& e : events_->events()) {
      std::string detail;
      if (e.name == "file-ingested") {
        auto p = base::json::from_text<FileIngested>(e.payload);
        detail = p ? rel(p->file_path) + (p->ok ? "" : " " + p->error_code.value_or("?")) : "?";
      } else if (e.name == "file-missing") {
        auto p = base::json::from_text<FileMissing>(e.payload);
        detail = p ? rel(p->file_path) : "?";
      } else if (e.name == "source-errored") {
        auto p = base::json::from_text<SourceErrored>(e.payload);
        detail = p ? p->error_code : "?";
      }
      out.push_back(e.name + " " + detail);
    }
    return out;
  }
  std::string rel(const std::string& p) const { return p.starts_with(root() + "/") ? p.substr(root().size() + 1) : p; }
  using Events = std::vector<std::string>;

  state::AppState state_;
  std::shared_ptr<test_support::EventRecorder> events_;
};

TEST_F(WatchTick, NewFileOnceThenRenameIsIngestedThenMissing) {
  pdf("a.pdf");
  pdf("sub/B.PDF");
  write_file("src/c.pdfx", "%PDF-1.7");
  auto first = tick();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (Events{"file-ingested a.pdf", "file-ingested sub/B.PDF"}));
  EXPECT_EQ(tick(), Events{});

  fs::rename(root() + "/a.pdf", root() + "/renamed.pdf");
  EXPECT_EQ(tick(), (Events{"file-ingested renamed.pdf", "file-missing a.pdf"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_paths WHERE status = 'present'"), 2);
}

TEST_F(WatchTick, NonPdfFailsOnceUntilItsTimeChanges) {
  const std::string bad = write_file("src/bad.pdf", "no magic here").string();
  EXPECT_EQ(tick(), (Events{"file-ingested bad.pdf INGEST_NOT_A_PDF"}));
  EXPECT_EQ(tick(), Events{});
  fs::last_write_time(bad, fs::last_write_time(bad) + std::chrono::seconds(5));
  EXPECT_EQ(tick(), (Events{"file-ingested bad.pdf INGEST_NOT_A_PDF"}));
}

TEST_F(WatchTick, IgnoredAndPausedSourcesStaySilent) {
  pdf("skip.pdf");
  pdf("Hidden/in.pdf");
  state_.caches().insert_ignore("s1", "skip.pdf", "file");
  state_.caches().insert_ignore("s1", "hidden", "folder");
  EXPECT_EQ(tick(), Events{});

  pdf("kept.pdf");
  EXPECT_EQ(tick(), (Events{"file-ingested kept.pdf"}));
  ASSERT_TRUE(conn().execute("UPDATE sources SET watch_state = 'paused' WHERE id = 's1'"));
  fs::remove(root() + "/kept.pdf");
  pdf("new.pdf");
  EXPECT_EQ(tick(), Events{});
}

TEST_F(WatchTick, AnIgnoreCacheThatFailedToLoadIsReloadedBeforeAnyIngest) {
  pdf("skip.pdf");
  pdf("kept.pdf");
  ASSERT_TRUE(conn().execute(
      "INSERT INTO ignored_paths (source_id, relative_path, kind, created_at) VALUES ('s1', 'skip.pdf', 'file', 'now')"));
  state_.caches().clear_ignored_paths_cache();
  // While the rules cannot be read, nothing enters the project.
  ASSERT_TRUE(conn().execute_batch("ALTER TABLE ignored_paths RENAME TO ignored_paths_away"));
  EXPECT_EQ(tick(), Events{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_paths"), 0);
  ASSERT_TRUE(conn().execute_batch("ALTER TABLE ignored_paths_away RENAME TO ignored_paths"));
  EXPECT_EQ(tick(), (Events{"file-ingested kept.pdf"}));
  EXPECT_TRUE(state_.caches().ignored_paths_loaded());
}

TEST_F(WatchTick, UnreadableSourcesErrOnceAndMarkNothingMissing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> break_it;
    const char* code;
  } cases[] = {
      {"root removed", [](const std::string& r) { fs::remove_all(r); }, "SOURCE_PATH_MISSING"},
      {"link loop",
       [](const std::string& r) {
         fs::create_directories(r + "/d");
         fs::create_directory_symlink(r, r + "/d/up");
       },
       "SOURCE_PATH_INACCESSIBLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn().execute("UPDATE sources SET watch_state = 'watching'"));
    ASSERT_TRUE(conn().execute("DELETE FROM file_paths"));
    ASSERT_TRUE(conn().execute("DELETE FROM versions"));
    fs::remove_all(root());
    pdf("tracked.pdf");
    EXPECT_EQ(tick(), (Events{"file-ingested tracked.pdf"}));
    c.break_it(root());
    EXPECT_EQ(tick(), (Events{std::string("source-errored ") + c.code}));
    EXPECT_EQ(tick(), Events{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_paths WHERE status = 'present'"), 1);
  }
}

TEST_F(WatchTick, StopFlagEndsATickBeforeItWrites) {
  pdf("a.pdf");
  state_.watch_stop()->store(true);
  EXPECT_EQ(tick(), Events{});
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_paths"), 0);
}

TEST_F(WatchTick, LoopTicksUntilStopped) {
  pdf("a.pdf");
  auto events = std::make_shared<test_support::EventRecorder>();
  auto handle = spawn_watch_loop(state_, events, WatchTiming{std::chrono::milliseconds(2), std::chrono::milliseconds(1)});
  // Wait (without a time limit on the outcome) until the first tick has run.
  while (events->events().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  handle.stop_and_wait();
  EXPECT_TRUE(state_.watch_stop()->load());
  const auto seen = events->events();
  ASSERT_EQ(seen.size(), 1u);  // later ticks find nothing new
  EXPECT_EQ(seen[0].name, "file-ingested");
}

// An idle loop ends as soon as it is stopped, not at the end of its wait: an
// hour's wait in hour-long slices still stops at once. The slices alone (the
// road the switch keeps) would hold the stop for the hour.
TEST_F(WatchTick, AnIdleLoopEndsAtOnceWhenStopped) {
  WatchTiming hour{std::chrono::hours(1), std::chrono::hours(1)};
  ASSERT_TRUE(hour.wake_on_stop);
  auto handle = spawn_watch_loop(state_, std::make_shared<test_support::EventRecorder>(), hour);
  std::promise<void> stopped;
  auto done = stopped.get_future();
  std::thread stopper([&] {
    handle.stop_and_wait();
    stopped.set_value();
  });
  if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    // The loop sleeps on: end here rather than wait out its hour.
    ADD_FAILURE() << "the watcher did not end when stopped";
    std::_Exit(1);
  }
  stopper.join();
  EXPECT_TRUE(state_.watch_stop()->load());
}

}  // namespace
}  // namespace qw::app::watch
