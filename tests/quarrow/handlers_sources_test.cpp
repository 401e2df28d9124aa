// The source, file-tree and version command bodies over a project opened the
// way the program opens one, with real folders and PDF files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/try.hpp"
#include "quarrow/commands/ignored_paths.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/commands/source_bodies.hpp"
#include "quarrow/commands/sources.hpp"
#include "quarrow/commands/versions.hpp"
#include "quarrow/state/app_state.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::commands {
namespace {

namespace fs = std::filesystem;

// The outcome without its value, for tables of calls.
template <class T>
QwResult<void> handlers_sources_void(QwResult<T> r) {
  // Hands a failure on to the caller, error intact; on success the value is dropped.
  QW_TRY(r);
  return {};
}

void handlers_sources_write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the caller goes on.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each test starts with an open project and two PDF files on disk, but no source yet. The tests
// add the folder themselves, so one may also close the project first.
class HandlersSources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(project_create(state_, services_, (dir_.path() / "p.qw").string(), "P"));
    root_ = dir_.path() / "drawings";
    // The two files differ in content, not just in name, because versions are identified by their
    // content hash and equal bytes would not give two.
    handlers_sources_write(root_ / "a.pdf", "%PDF-1.4 first");
    handlers_sources_write(root_ / "old" / "b.pdf", "%PDF-1.4 second");
  }
  void TearDown() override { (void)commands::project_close(state_); }

  // Reads the list anew each time, so it reports the stored state and not that of an earlier copy.
  // The two extra words are for a failed listing and for a source no longer in it.
  std::string watch_state(const std::string& id) {
    auto all = sources_list(state_);
    if (!all) return "error";
    for (const db::Source& s : *all) {
      if (s.id == id) return s.watch_state;
    }
    return "gone";
  }
  db::Source add_root() {
    auto src = sources_add(state_, events_, root_.string(), "folder", std::nullopt);
    EXPECT_TRUE(src) << src.error().message();
    // After a failure the caller gets an empty source, and its own checks on the id then fail as
    // well.
    return src ? *src : db::Source{};
  }

  test_support::TempDir dir_;
  state::AppState state_;
  test_support::FakeServices services_;
  test_support::EventRecorder events_;
  fs::path root_;
};

TEST_F(HandlersSources, WatchStateFollowsTheCommands) {
  const db::Source src = add_root();
  ASSERT_EQ(watch_state(src.id), "watching");
  // Inside the same temporary directory, so moving the folder away and back is a plain rename.
  const fs::path parked = dir_.path() / "parked";

  struct Step {
    const char* what;
    std::function<QwResult<void>()> run;
    // Compared with the error's code when not empty, so each step says which refusal it expects,
    // not merely that there is one.
    const char* code;  // "" for success
    const char* after;
  };
  // The steps capture this by reference, so it has to outlive the table.
  const std::string id = src.id;
  // Each step starts where the last one ended. Pausing needs a watched source, while resuming one
  // already watched is accepted. The refresh of all sources succeeds but leaves the errored one
  // alone; only the single refresh after the folder's return brings it back. The unknown ids must
  // leave the real source watching.
  const Step steps[] = {
      {"pause", [&] { return sources_pause(state_, id); }, "", "paused"},
      {"pause paused", [&] { return sources_pause(state_, id); }, "SOURCE_NOT_WATCHING", "paused"},
      {"refresh keeps paused", [&] { return sources_refresh_one(state_, id); }, "", "paused"},
      {"resume", [&] { return sources_resume(state_, id); }, "", "watching"},
      {"resume watching", [&] { return sources_resume(state_, id); }, "", "watching"},
      {"folder gone",
       [&] {
         fs::rename(root_, parked);
         return sources_refresh_one(state_, id);
       },
       "SOURCE_PATH_MISSING", "errored"},
      {"pause errored", [&] { return sources_pause(state_, id); }, "SOURCE_NOT_WATCHING", "errored"},
      {"refresh all skips it", [&] { return sources_refresh(state_); }, "", "errored"},
      {"folder back",
       [&] {
         fs::rename(parked, root_);
         return sources_refresh_one(state_, id);
       },
       "", "watching"},
      {"unknown pause", [&] { return sources_pause(state_, "nope"); }, "SOURCE_NOT_FOUND", "watching"},
      {"unknown resume", [&] { return sources_resume(state_, "nope"); }, "SOURCE_NOT_FOUND", "watching"},
      {"unknown refresh", [&] { return sources_refresh_one(state_, "nope"); }, "SOURCE_NOT_FOUND", "watching"},
      {"unknown remove", [&] { return sources_remove(state_, "nope"); }, "SOURCE_NOT_FOUND", "watching"},
      {"remove", [&] { return sources_remove(state_, id); }, "", "gone"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = s.run();
    if (*s.code == '\0') {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // Ends the test at the first wrong outcome, as the later steps depend on this one.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), s.code);
    }
    EXPECT_EQ(watch_state(id), s.after);
  }
}

TEST_F(HandlersSources, RuleListsAndTheFileTree) {
  const db::Source src = add_root();
  // An unknown source has no rules, which is an empty list and not an error. Removing a rule that
  // was never there is accepted too.
  EXPECT_EQ(sources_ignored_list(state_, "unknown"), QwResult<std::vector<db::IgnoredPath>>({}));
  EXPECT_TRUE(hidden_folders_remove(state_, src.id, "never/hidden"));

  // The backslashes at both ends are dropped and the case is folded, so this is stored as old.
  auto hidden = hidden_folders_add(state_, src.id, "\\Old\\");
  ASSERT_TRUE(hidden);
  auto listed = hidden_folders_list(state_, src.id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].relative_path, "old");
  ASSERT_TRUE(hidden_folders_remove(state_, src.id, "OLD/"));  // compared in normalised form
  EXPECT_EQ(hidden_folders_list(state_, src.id), QwResult<std::vector<db::HiddenFolder>>({}));

  // Added once the hidden rule is gone, so the tree below is affected by the ignore rule alone.
  auto rule = sources_ignore_add(state_, events_, src.id, "old", "folder");
  ASSERT_TRUE(rule);
  auto rules = sources_ignored_list(state_, src.id);
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, std::vector<db::IgnoredPath>{*rule});

  // The ignored folder shows only when asked for, marked as ignored.
  std::function<int(const std::vector<db::FileTreeNode>&)> ignored_nodes = [&](const auto& nodes) {
    // Counts the node and everything below it. The lambda reaches itself through the captured
    // function object, which is why that has a written-out type and not auto.
    int n = 0;
    for (const db::FileTreeNode& node : nodes) n += (node.is_ignored ? 1 : 0) + ignored_nodes(node.children);
    return n;
  };
  auto plain = file_graph_list(state_, false);
  auto with = file_graph_list(state_, true);
  ASSERT_TRUE(plain && with);
  EXPECT_EQ(ignored_nodes(*plain), 0);
  // A lower bound, because the file inside the ignored folder may be marked along with the folder.
  EXPECT_GE(ignored_nodes(*with), 1);

  // An empty query matches nothing instead of everything.
  EXPECT_EQ(file_graph_search(state_, ""), QwResult<std::vector<db::SearchResult>>({}));
  // Upper case finds the lower-case name, and the name shown is without its extension.
  auto hits = file_graph_search(state_, "A");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].display_name, "a");
}

TEST_F(HandlersSources, VersionBodiesTellTheirNotFoundErrorsApart) {
  const db::Source src = add_root();
  auto all = commands::versions_list_all(state_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Which file comes first does not matter here; the test only needs two hashes from different
  // documents.
  const std::string h0 = (*all)[0].content_hash;
  const std::string h1 = (*all)[1].content_hash;

  EXPECT_EQ(commands::resolve_document_id(state_, "missing").error().code(), "DOCUMENT_NOT_FOUND");
  EXPECT_EQ(commands::versions_for_document(state_, "missing").error().code(), "VERSION_NOT_FOUND");
  // Linking a version to itself is the simplest case of two versions already in one document.
  EXPECT_EQ(commands::versions_link(state_, h0, h0).error().code(), "VERSIONS_LINK_SAME_DOCUMENT");
  // Before any link each document has one version, and taking that away would leave the document
  // empty.
  EXPECT_EQ(commands::versions_unlink(state_, h0).error().code(), "VERSIONS_UNLINK_ONLY_VERSION");

  // The first hash joins the document of the second, so both then resolve to the same id.
  ASSERT_TRUE(commands::versions_link(state_, h0, h1));
  auto doc = commands::resolve_document_id(state_, h1);
  ASSERT_TRUE(doc);
  EXPECT_EQ(commands::resolve_document_id(state_, h0), doc);
  auto both = commands::versions_for_document(state_, h0);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].content_hash, h0);  // the linked one is the newest

  // Names one of the document's two versions; a new order has to cover them all.
  const std::vector<std::string> wrong = {h0};
  EXPECT_EQ(commands::versions_reorder(state_, *doc, wrong).error().code(), "VERSIONS_REORDER_INVALID_SET");
  // The order is given from oldest to newest, while the list has the newest first. With h0, h1
  // passed in, h1 comes out in front.
  const std::vector<std::string> order = {h0, h1};
  ASSERT_TRUE(commands::versions_reorder(state_, *doc, order));
  EXPECT_EQ(commands::versions_for_document(state_, h0)->front().content_hash, h1);
  ASSERT_TRUE(commands::versions_unlink(state_, h0));
  EXPECT_NE(commands::resolve_document_id(state_, h0), doc);
}

TEST_F(HandlersSources, WithoutAProjectEveryBodySaysSo) {
  // The set-up opened a project, so it has to go first. The tear-down then closes once more with
  // nothing open.
  ASSERT_TRUE(commands::project_close(state_));
  // An empty order would not be a valid set either, so the call that uses it also shows that the
  // missing project is noticed first.
  const std::vector<std::string> none;
  // The calls return different value types; dropping the values lets them share one table and one
  // check.
  const std::vector<std::pair<const char*, std::function<QwResult<void>()>>> calls = {
      {"ignored_list", [&] { return handlers_sources_void(sources_ignored_list(state_, "s")); }},
      {"hidden_list", [&] { return handlers_sources_void(hidden_folders_list(state_, "s")); }},
      {"hidden_remove", [&] { return hidden_folders_remove(state_, "s", "x"); }},
      {"graph_list", [&] { return handlers_sources_void(file_graph_list(state_, true)); }},
      {"graph_search", [&] { return handlers_sources_void(file_graph_search(state_, "x")); }},
      {"versions_all", [&] { return handlers_sources_void(commands::versions_list_all(state_)); }},
      {"versions_for", [&] { return handlers_sources_void(commands::versions_for_document(state_, "h")); }},
      {"link", [&] { return commands::versions_link(state_, "a", "b"); }},
      {"unlink", [&] { return commands::versions_unlink(state_, "a"); }},
      {"reorder", [&] { return commands::versions_reorder(state_, "d", none); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto r = call();
    ASSERT_FALSE(r);
    // Compares the whole error, not only its kind, so every call must give the very same answer.
    EXPECT_EQ(r.error(), QwError::NoProjectOpen());
  }
  // The resolve answers its own not-found for any failed lookup.
  EXPECT_EQ(commands::resolve_document_id(state_, "h").error().kind(), ErrorKind::NoProjectOpen);
}

}  // namespace
}  // namespace qw::app::commands
