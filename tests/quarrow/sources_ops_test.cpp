// The database steps of the watcher, rescan and import over a real project
// file and real temporary folders, and the JSON of the drawing-source events.
#include "base/try.hpp"
#include "quarrow/state/ops_sources.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/paths.hpp"
#include "quarrow/commands/ignored_paths.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/events.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/caches.hpp"
#include "quarrow/state/ops_project_data.hpp"
#include "quarrow/state/ops_qwfile.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::state {
namespace {

namespace fs = std::filesystem;

// Rows are written and checked through the base fixture's conn(), while the operations under test
// work through the connections of state_. Both sides open the same project.qw, so each sees what
// the other has committed, and neither shares a transaction with the other.
class SourcesOps : public test_support::ProjectDbTest {
 protected:
  void SetUp() override {
    ProjectDbTest::SetUp();
    state_.set_db(test_support::open_connection(dir() / "project.qw"));
    // The watcher slot gets a connection of its own, not a second use of the project one. The test
    // that holds the project connection during a snapshot depends on this.
    state_.set_watcher_db(test_support::open_connection(dir() / "project.qw"));
    // The version rows added by the tests name d1 as their document, and document_id is a foreign
    // key, so the document has to exist first.
    add_document("d1", "Doc");
  }
  // Returns the stored text itself, not a parsed list, so the comparisons also cover the order of
  // the paths and text that does not parse.
  std::string paths_of(std::string_view hash) { return text("SELECT paths FROM file_paths WHERE content_hash = ?1", hash); }
  std::string status_of(std::string_view hash) {
    return text("SELECT status FROM file_paths WHERE content_hash = ?1", hash);
  }
  // Stored and expected lists go through the same encoder, so equal lists give equal text. An
  // emptied list has to read exactly "[]".
  static std::string list(std::initializer_list<std::string> items) {
    return base::json::to_string(std::vector<std::string>(items));
  }

  AppState state_;
};

TEST_F(SourcesOps, PruneDropsOnlyThisSourcesVanishedPaths) {
  const std::string root = (dir() / "src").string();
  const std::string here = write_file("src/here.pdf", "%PDF").string();
  const std::string deep = write_file("src/sub/deep.pdf", "%PDF").string();
  // Creates the sibling folder, so srcx/gone.pdf is missing from a folder that does exist. Its row
  // can then only be kept because the path lies outside the pruned root.
  write_file("srcx/keep.pdf", "%PDF");
  const std::string gone = root + "/gone.pdf";
  const std::string gone2 = root + "/sub/gone2.pdf";
  const std::string not_dir = here + "/inside.pdf";           // ENOTDIR: gone
  const std::string too_long = root + "/" + std::string(300, 'n');  // ENAMETOOLONG: unknown, kept
  // "src" is a plain string prefix of "srcx", so a comparison without the separating slash would
  // wrongly take this path as one of the source's own.
  const std::string other_gone = (dir() / "srcx/gone.pdf").string();  // sibling source "srcx"
  std::string upper_root = root;
  upper_root.back() = 'C';  // ".../srC": differs only in letter case
  const std::string case_gone = upper_root + "/gone.pdf";
  const std::string backslashed = root + "\\bs_gone.pdf";  // slash form lies under the root
  const std::string lone = (dir() / "lone.pdf").string();    // a file source's own path, gone

  // The rows cover one rule each. In "mixed" the list loses only its vanished path and the other
  // two keep their order; in "all_gone" nothing remains, so the list becomes "[]" and the status
  // turns to missing. "unparsable" and "missing_row" both name a vanished path yet stay as they
  // are, since text that does not parse and rows already missing are not rewritten.
  struct Case {
    const char* hash;
    std::string stored;
    std::string status;
    std::string want_paths;
    std::string want_status;
  } cases[] = {
      {"mixed", list({here, gone, deep}), "present", list({here, deep}), "present"},
      {"all_gone", list({gone, gone2}), "present", "[]", "missing"},
      {"enotdir", list({not_dir}), "present", "[]", "missing"},
      {"unknown_kept", list({too_long}), "present", list({too_long}), "present"},
      {"sibling", list({other_gone}), "present", list({other_gone}), "present"},
      {"letter_case", list({case_gone}), "present", list({case_gone}), "present"},
      {"backslash", list({backslashed, here}), "present", list({here}), "present"},
      {"file_source", list({lone, here}), "present", list({here}), "present"},
      {"unparsable", list({gone}) + " x", "present", list({gone}) + " x", "present"},
      {"missing_row", list({gone}), "missing", list({gone}), "missing"},
  };
  // All rows are in place before the first prune, so each pass sees the whole table, and a pass
  // that touched a row it should leave would show up below.
  for (const Case& c : cases) add_version(c.hash, "d1", std::nullopt, c.stored, c.status);

  // A root given with trailing separators prunes as without them.
  for (std::string given : {root, root + "\\", root + "//"}) {
    SCOPED_TRACE(given);
    // Brings the given spelling to one form before the prefix is built from it; a separator left
    // at the end would put a double slash into the prefix.
    const std::string form = base::paths::full_path_form(given);
    // The operation takes the source's own path and, separately, the prefix of everything below
    // it. The passes share the same rows, so once a path is pruned the later passes must leave the
    // result unchanged.
    ASSERT_TRUE(prune_vanished_paths(state_, form, form + "/"));
  }
  // For a source that is a single file the first argument does the matching: the stored path
  // equals it exactly, and nothing lies below "lone.pdf/". In the "file_source" row only lone goes
  // and here stays.
  ASSERT_TRUE(prune_vanished_paths(state_, lone, lone + "/"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(paths_of(c.hash), c.want_paths);
    EXPECT_EQ(status_of(c.hash), c.want_status);
  }
}

TEST_F(SourcesOps, PruneKeepsARowListedAgainBetweenProbeAndWrite) {
  const std::string root = (dir() / "src").string();
  const std::string a = root + "/a.pdf", b = root + "/b.pdf", c = root + "/c.pdf";
  add_version("relisted", "d1", std::nullopt, list({a, b}));
  add_version("plain", "d1", std::nullopt, list({c}));
  // Limits the interference to one rewrite, and afterwards proves that the probe was really asked
  // about this path.
  bool relisted = false;
  auto probe = [&](const std::string& p) {
    if (p == a && !relisted) {
      // Between the read and the write another writer lists the path again.
      relisted = true;
      // This write goes through another connection while the prune is still probing. It can only
      // succeed if the prune holds no write transaction on the file during the disk checks.
      EXPECT_TRUE(conn().execute("UPDATE file_paths SET paths = ?1 WHERE content_hash = 'relisted'", list({b, a})));
    }
    // Neither a, b nor c was ever created, so the real probe reports them gone. Without the change
    // in between, the "relisted" row would end as "[]".
    return probe_path_on_disk(p);
  };
  ASSERT_TRUE(prune_vanished_paths(state_, root, root + "/", probe));
  EXPECT_TRUE(relisted);
  // The order b, a is the other writer's text, untouched. The prune decided on the list it had
  // read as a, b, so it must not write over a list that has changed since.
  EXPECT_EQ(paths_of("relisted"), list({b, a}));
  // A row that changed underneath is skipped alone; the same call still prunes the other rows.
  EXPECT_EQ(status_of("plain"), "missing");
}

TEST_F(SourcesOps, PruneWithoutProjectIsNoProjectOpen) {
  // Only the project slot is emptied and the watcher connection stays installed, so the refusal
  // shows that pruning works through the project connection.
  state_.set_db(std::nullopt);
  auto r = prune_vanished_paths(state_, "/r", "/r/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "NO_PROJECT_OPEN");
}

TEST_F(SourcesOps, MarkMissingTable) {
  // In "twice" both copies of /r/a leave the list in one call and /r/b keeps the row present. In
  // "last" the list becomes empty, which turns the status to missing. The "unparsable" text is
  // valid JSON but an object, not a list, and it is left alone without an error.
  struct Case {
    const char* hash;
    std::string stored;
    const char* path;
    bool changed;
    std::string want_paths;
    const char* want_status;
  } cases[] = {
      {"twice", list({"/r/a", "/r/b", "/r/a"}), "/r/a", true, list({"/r/b"}), "present"},
      {"last", list({"/r/a"}), "/r/a", true, "[]", "missing"},
      {"absent", list({"/r/a"}), "/r/z", false, list({"/r/a"}), "present"},
      {"bytewise", list({"/r/A"}), "/r/a", false, list({"/r/A"}), "present"},
      {"unparsable", "{}", "/r/a", false, "{}", "present"},
  };
  for (const Case& c : cases) add_version(c.hash, "d1", std::nullopt, c.stored);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    // The result tells a changed row (true) from one that did not list the path (false), and keeps
    // both apart from an error.
    auto r = mark_missing(state_, c.hash, c.path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(paths_of(c.hash), c.want_paths);
    EXPECT_EQ(status_of(c.hash), c.want_status);
  }
  // A hash with no row is an error, unlike a path that the row does not list, which only answers
  // false.
  auto none = mark_missing(state_, "no-such-hash", "/r/a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "DATABASE_ERROR");
}

TEST_F(SourcesOps, FlipSourceErroredOnlyOnChange) {
  add_source("w", "/w");
  add_source("p", "/p");
  add_source("e", "/e");
  ASSERT_TRUE(conn().execute("UPDATE sources SET watch_state = 'paused' WHERE id = 'p'"));
  ASSERT_TRUE(conn().execute("UPDATE sources SET watch_state = 'errored' WHERE id = 'e'"));
  // The order matters, because "w" comes twice: the first call flips it and answers true, the last
  // finds it errored already and answers false. An unknown id also answers false, not an error.
  struct Case {
    const char* id;
    bool changed;
  } cases[] = {{"w", true}, {"p", true}, {"e", false}, {"nope", false}, {"w", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = flip_source_errored(state_, c.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.changed);
  }
  // Three rows: w and p flipped by the calls, and e errored from the start.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources WHERE watch_state = 'errored'"), 3);
}

TEST_F(SourcesOps, SnapshotReadsWatchingSourcesAndPresentPaths) {
  add_source("w", "/w");
  add_source("p", "/p");
  ASSERT_TRUE(conn().execute("UPDATE sources SET watch_state = 'paused' WHERE id = 'p'"));
  // The row is switched to non-recursive so that the false in the expected source has to come from
  // the database.
  ASSERT_TRUE(conn().execute("UPDATE sources SET recursive = 0 WHERE id = 'w'"));
  // The repeated path separates the two results: entries keeps one element per listing, three
  // here, while present_paths is a set and holds two.
  add_version("h1", "d1", std::nullopt, list({"/w/a", "/w/a", "/w/b"}));
  // A list that does not parse adds no paths, and it must not fail the snapshot for the other
  // rows.
  add_version("h2", "d1", std::nullopt, "not json");
  add_version("h3", "d1", std::nullopt, list({"/w/c"}), "missing");
  auto snap = build_snapshot(state_);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->sources, (std::vector<WatchedSource>{{"w", "folder", "/w", false}}));
  EXPECT_EQ(snap->present_paths, (std::set<std::string>{"/w/a", "/w/b"}));
  EXPECT_EQ(snap->entries, (std::vector<PresentEntry>{{"h1", "/w/a"}, {"h1", "/w/a"}, {"h1", "/w/b"}}));

  // The paused source is absent from the snapshot, but its path can still be read by id.
  auto path = read_source_path(state_, "p");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, std::optional<std::string>("/p"));
  // An unknown id is a success holding no value, so callers must check both the result and the
  // optional inside it.
  auto none = read_source_path(state_, "nope");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(SourcesOps, SnapshotCompletesWhileTheProjectConnectionIsHeld) {
  add_source("w", "/w");
  add_version("h1", "d1", std::nullopt, list({"/w/a"}));
  // The project lock is held for as long as this operation runs, so a snapshot that finishes in
  // here must have used the watcher connection.
  auto held = state_.with_db([&](base::sql::Connection&) -> QwResult<std::size_t> {
    // Another thread, as the watcher is: it must not wait for this lock.
    auto snap = std::async(std::launch::async, [&] { return build_snapshot(state_); });
    if (snap.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(QwError::Database("snapshot waited for the project connection"));
    QW_ASSIGN_OR_RETURN(auto got, snap.get());
    return got.entries.size();
  });
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, 1u);
}

// The state's reads of the source tables and project settings refuse a stored
// text that is not UTF-8, naming the column; each damage is mended before the
// next, and the reads succeed while every text is sound. Reads that answer
// "not found" or "no change" for other failures still refuse the damage.
TEST_F(SourcesOps, TextThatIsNotUtf8IsRefusedByTheStatesReads) {
  add_source("w", "/w");
  add_version("h1", "d1", std::nullopt, list({"/w/a"}));
  // resolve_qwfile_hash opens the file and serves it only under the hash of its bytes, so its case
  // needs a real file registered under its real hash.
  const std::string pdf = write_file("w/b.pdf", "%PDF-1.4 b").string();
  const std::string pdf_hash = db::hash_file(pdf).value();
  add_version(pdf_hash, "d1", std::nullopt, list({pdf}));
  test_support::EventRecorder events;
  ASSERT_TRUE(conn().execute(
      "INSERT INTO ignored_paths (source_id, relative_path, kind, created_at) VALUES ('w', 'old.pdf', 'file', 1)"));
  ASSERT_TRUE(conn().execute("INSERT INTO project (key, value) VALUES ('unit_system', 'metric')"));
  // The reads return different result types; this reduces each to "ok" or its error message, so
  // that one table can hold them all.
  auto status = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  // damage and mend are SQL batches, read runs the operation, and refused is the end of the
  // expected message. Its index is the column's position in that operation's own query, counted
  // from zero.
  struct Case {
    std::string damage;
    std::string mend;
    std::function<std::string()> read;
    std::string_view refused;
  };
  // Casting a blob to TEXT makes SQLite store the bytes unchecked. Where a constraint or foreign
  // key would reject the damaged value, the batch switches that check off and the mend restores
  // the value before switching it on again. Two mends also undo the read itself: flipping leaves
  // "w" errored, and adding an ignored path leaves a row behind.
  const Case cases[] = {
      {"UPDATE sources SET path = CAST(X'2F77FF' AS TEXT)", "UPDATE sources SET path = '/w'",
       [&] { return status(build_snapshot(state_)); }, "index: 2, name: path"},
      {"UPDATE file_paths SET paths = CAST(X'5B222F77C0225D' AS TEXT) WHERE content_hash = 'h1'",
       "UPDATE file_paths SET paths = '[\"/w/a\"]' WHERE content_hash = 'h1'",
       [&] { return status(build_snapshot(state_)); }, "index: 1, name: paths"},
      {"UPDATE ignored_paths SET relative_path = CAST(X'6FE0' AS TEXT)",
       "UPDATE ignored_paths SET relative_path = 'old.pdf'",
       [&] { return status(hydrate_ignored_paths_cache(state_)); }, "index: 1, name: relative_path"},
      {"UPDATE project SET value = CAST(X'6DFF' AS TEXT) WHERE key = 'unit_system'",
       "UPDATE project SET value = 'metric' WHERE key = 'unit_system'",
       [&] { return status(project_setting_get(state_, "unit_system")); }, "index: 0, name: value"},
      {"UPDATE sources SET path = CAST(X'2F77FF' AS TEXT)", "UPDATE sources SET path = '/w'",
       [&] { return status(read_source_path(state_, "w")); }, "index: 0, name: path"},
      {"PRAGMA ignore_check_constraints = ON; UPDATE sources SET watch_state = CAST(X'77FF' AS TEXT)",
       "UPDATE sources SET watch_state = 'watching'; PRAGMA ignore_check_constraints = OFF",
       [&] { return status(flip_source_errored(state_, "w")); }, "index: 0, name: watch_state"},
      {"PRAGMA foreign_keys = OFF; UPDATE versions SET document_id = CAST(X'6431FF' AS TEXT) WHERE content_hash = 'h1'",
       "UPDATE versions SET document_id = 'd1' WHERE content_hash = 'h1'; PRAGMA foreign_keys = ON",
       [&] { return status(resolve_document_id(state_, "h1")); }, "index: 0, name: document_id"},
      {"UPDATE file_paths SET paths = CAST(X'5BC05D' AS TEXT) WHERE content_hash = '" + pdf_hash + "'",
       "UPDATE file_paths SET paths = '" + list({pdf}) + "' WHERE content_hash = '" + pdf_hash + "'",
       [&] { return status(resolve_qwfile_hash(state_, pdf_hash)); }, "index: 0, name: paths"},
      {"UPDATE sources SET path = CAST(X'2F77FF' AS TEXT)",
       "UPDATE sources SET path = '/w'; DELETE FROM ignored_paths WHERE relative_path = 'new.pdf'",
       [&] { return status(commands::sources_ignore_add(state_, events, "w", "new.pdf", "file")); },
       "index: 0, name: path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    // Reading the sound data first shows that the refusal comes from this damage alone, and that
    // the previous case was mended completely.
    EXPECT_EQ(c.read(), "ok");
    ASSERT_TRUE(conn().execute_batch(c.damage));
    EXPECT_EQ(c.read(), "Database error: Invalid UTF-8 text at " + std::string(c.refused));
    ASSERT_TRUE(conn().execute_batch(c.mend));
  }
}

TEST(SourcesEvents, PayloadsWriteEveryFieldInOrderWithNulls) {
  // The whole JSON text is compared, so field order, names and explicit nulls all count. The last
  // case uses a negative seq and the largest unsigned 64-bit value, which must come out digit for
  // digit; passing through a double would round it up to 18446744073709551616.
  struct Case {
    std::string name;
    std::string json;
    const char* want_name;
    const char* want_json;
  } cases[] = {
      {std::string(event_name(base::json::tag<ImportStarted>)),
       base::json::to_string(ImportStarted{"s1", "/jobs", "Jobs", 2}), "import-started",
       R"({"sourceId":"s1","sourcePath":"/jobs","sourceLabel":"Jobs","total":2})"},
      {std::string(event_name(base::json::tag<FileIngested>)),
       base::json::to_string(FileIngested{"s1", "/jobs/a.pdf", false, std::nullopt, std::nullopt, std::nullopt,
                                          "INGEST_NOT_A_PDF"}),
       "file-ingested",
       R"({"sourceId":"s1","filePath":"/jobs/a.pdf","ok":false,"contentHash":null,"documentId":null,"position":null,"errorCode":"INGEST_NOT_A_PDF"})"},
      {std::string(event_name(base::json::tag<FileIngested>)),
       base::json::to_string(FileIngested{"s1", "/jobs/b.pdf", true, "ab", "d1", 2, std::nullopt}), "file-ingested",
       R"({"sourceId":"s1","filePath":"/jobs/b.pdf","ok":true,"contentHash":"ab","documentId":"d1","position":2,"errorCode":null})"},
      {std::string(event_name(base::json::tag<ImportFinished>)), base::json::to_string(ImportFinished{"s1", 3, 1}),
       "import-finished", R"({"sourceId":"s1","okCount":3,"failCount":1})"},
      {std::string(event_name(base::json::tag<SourceErrored>)),
       base::json::to_string(SourceErrored{"s1", "SOURCE_PATH_MISSING", "gone"}), "source-errored",
       R"({"sourceId":"s1","errorCode":"SOURCE_PATH_MISSING","message":"gone"})"},
      {std::string(event_name(base::json::tag<ExternalChangeRefresh>)),
       base::json::to_string(ExternalChangeRefresh{-8, 18446744073709551615ull}), "external-change-refresh",
       R"({"seq":-8,"worldEpoch":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_name);
    EXPECT_EQ(c.name, c.want_name);
    EXPECT_EQ(c.json, c.want_json);
  }
}

}  // namespace
}  // namespace qw::app::state
