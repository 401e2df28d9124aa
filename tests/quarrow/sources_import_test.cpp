// Adding and rescanning drawing sources over real temporary folders: the
// walk, the import's events and their order, and the rescan's prune.
#include "quarrow/commands/sources.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "quarrow/db/documents/ingest.hpp"
#include "quarrow/mcp/tools_documents.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/ops_qwfile.hpp"
#include "tests/quarrow/support/event_recorder.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::commands {
namespace {

namespace fs = std::filesystem;

// Drawings live under dir()/src, and the commands reach the project file through the connection
// held by state_. events_ gathers everything emitted during a test and is not cleared between
// calls.
class SourcesImport : public test_support::ProjectDbTest {
 protected:
  void SetUp() override {
    ProjectDbTest::SetUp();
    state_.set_db(test_support::open_connection(dir() / "project.qw"));
  }
  // The body defaults to the relative path, so files with different names get different bytes and
  // hashes. Pass the same body twice to make duplicates, or write a path again to overwrite it in
  // place.
  std::string pdf(const std::string& rel, const std::string& body = "") {
    return write_file("src/" + rel, "%PDF-1.7\n" + (body.empty() ? rel : body)).string();
  }
  std::string root() const { return (dir() / "src").string(); }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : events_.events()) out.push_back(e.name);
    return out;
  }
  // The "filePath" and "errorCode" of every file-ingested, in order.
  std::vector<std::pair<std::string, std::string>> ingested() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events_.events()) {
      if (e.name != "file-ingested") continue;
      auto p = base::json::from_text<FileIngested>(e.payload);
      EXPECT_TRUE(p);
      // Dropping the root and its slash leaves "sub/c.pdf" from root()/sub/c.pdf. A failed file
      // without an error code shows as "?", so it can't pass for a success.
      if (p) out.emplace_back(p->file_path.substr(root().size() + 1), p->error_code.value_or(p->ok ? "ok" : "?"));
    }
    return out;
  }
  // Later matches overwrite earlier ones, and the result is empty when no event has that name.
  std::string last_payload(const std::string& name) {
    std::string out;
    for (const auto& e : events_.events())
      if (e.name == name) out = e.payload;
    return out;
  }

  state::AppState state_;
  test_support::EventRecorder events_;
};

TEST_F(SourcesImport, ImportsPdfsInPathOrderWithHashFailuresLast) {
  pdf("b.pdf");
  write_file("src/bad.pdf", "not a pdf at all");
  pdf("sub-x/d.pdf");
  pdf("A.PDF");
  // The extension decides what the walk takes: notes.txt is left out despite its PDF header, A.PDF
  // is taken despite its capitals, and bad.pdf is taken and then fails on its content.
  write_file("src/notes.txt", "%PDF-1.7");
  pdf("sub/c.pdf");
  pdf("sub/twin.pdf", "same bytes");
  pdf("twin.pdf", "same bytes");

  auto added = sources_add(state_, events_, root(), "folder", std::nullopt, ImportOptions{.threads = 4});
  ASSERT_TRUE(added) << added.error().message();
  // Without a given label, the source takes the name of its last folder.
  EXPECT_EQ(added->label, std::optional<std::string>("src"));
  EXPECT_TRUE(added->recursive);
  EXPECT_TRUE(added->available);
  EXPECT_EQ(added->watch_state, "watching");

  const auto names = event_names();
  // Nine events are one start, seven files and one finish.
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names.front(), "import-started");
  EXPECT_EQ(names.back(), "import-finished");
  // The announced total is 7, since bad.pdf is counted before its hash is known to fail.
  EXPECT_EQ(last_payload("import-started"), base::json::to_string(ImportStarted{added->id, root(), "src", 7}));
  // Four workers may finish in any order, yet the events follow path order. Paths compare folder
  // by folder, so "sub" comes before "sub-x"; a plain string compare would reverse them, as '-' is
  // a lower byte than '/'. In path order bad.pdf would be third, but hash failures are held back
  // to the end.
  EXPECT_EQ(ingested(), (std::vector<std::pair<std::string, std::string>>{{"A.PDF", "ok"},
                                                                          {"b.pdf", "ok"},
                                                                          {"sub/c.pdf", "ok"},
                                                                          {"sub/twin.pdf", "ok"},
                                                                          {"sub-x/d.pdf", "ok"},
                                                                          {"twin.pdf", "ok"},
                                                                          {"bad.pdf", "INGEST_NOT_A_PDF"}}));
  // The twins count as two successes although they share one version.
  EXPECT_EQ(last_payload("import-finished"), base::json::to_string(ImportFinished{added->id, 6, 1}));
  // Identical bytes: one version listing both paths, in path order.
  auto twin_hash = db::hash_file(root() + "/twin.pdf");
  ASSERT_TRUE(twin_hash);
  EXPECT_EQ(text("SELECT paths FROM file_paths WHERE content_hash = ?1", *twin_hash),
            base::json::to_string(std::vector<std::string>{root() + "/sub/twin.pdf", root() + "/twin.pdf"}));
}

TEST_F(SourcesImport, HasherFaultStillReportsEveryFileAndFinishes) {
  pdf("a.pdf");
  pdf("b.pdf");
  pdf("c.pdf");
  // The hasher throws instead of returning an error, which tests that an exception inside a worker
  // is caught and turned into a result.
  ImportOptions opts{.threads = 1, .hash = [](const std::string& p) -> QwResult<std::string> {
                       if (p.ends_with("b.pdf")) throw std::runtime_error("hasher blew up");
                       return db::hash_file(p);
                     }};
  auto added = sources_add(state_, events_, root(), "folder", "Plans", opts);
  // The call fails as a whole even though a.pdf was ingested, so an error here does not mean that
  // nothing was stored.
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code(), "IO_ERROR");
  EXPECT_NE(added.error().message().find("hasher blew up"), std::string::npos);
  const auto names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "import-finished"), 1);
  EXPECT_EQ(names.back(), "import-finished");
  // One worker: the fault loses b.pdf and the worker, so c.pdf is never hashed.
  EXPECT_EQ(ingested(), (std::vector<std::pair<std::string, std::string>>{
                            {"a.pdf", "ok"}, {"b.pdf", "IO_ERROR"}, {"c.pdf", "IO_ERROR"}}));
  auto fin = base::json::from_text<ImportFinished>(last_payload("import-finished"));
  ASSERT_TRUE(fin);
  // The counts must still add up to the three files found: c.pdf is a failure although it was
  // never tried.
  EXPECT_EQ(fin->ok_count, 1u);
  EXPECT_EQ(fin->fail_count, 2u);
}

// The program ending stops an import at its next file: the rest are neither
// hashed nor ingested, "import-finished" still closes the stream, and the
// call says it stopped.
TEST_F(SourcesImport, AStopFlagEndsTheImportAtItsNextFile) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"}) pdf(name);
  std::atomic<bool> stop{false};
  std::atomic<int> hashed{0};
  ImportOptions opts{.threads = 1,
                     .hash = [&](const std::string& p) -> QwResult<std::string> {
                       // The flag goes up while the second file is being hashed. That hash still
                       // completes, and the single worker looks at the flag before taking a third
                       // file, so the count ends at exactly 2. More workers would make it vary.
                       if (++hashed == 2) stop = true;
                       return db::hash_file(p);
                     },
                     .stop = &stop};
  auto added = sources_add(state_, events_, root(), "folder", std::nullopt, opts);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code(), "WORK_STOPPED");
  // The figure is 0 although two files were hashed: it counts ingested files, and the stop came
  // before any ingest.
  EXPECT_NE(added.error().message().find("stopped after 0 of 5 files"), std::string::npos) << added.error().message();
  EXPECT_EQ(hashed.load(), 2);
  // Unlike a hasher fault, a stop reports no file at all; the files left over are not failures.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"import-started", "import-finished"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM versions"), 0);
}

TEST_F(SourcesImport, AddRefusesBadKindsAndPaths) {
  const std::string plan = write_file("plan.PDF", "%PDF-1.7").string();
  const std::string txt = write_file("plan.txt", "%PDF-1.7").string();
  fs::create_directories(dir() / "folder");
  const std::string folder = (dir() / "folder").string();
  // This first add is what the "already tracked" row below runs into. It also shows that a folder
  // without drawings is accepted.
  ASSERT_TRUE(sources_add(state_, events_, folder, "folder", std::nullopt));
  // The rows run in order against one database. The kind is matched with its case, so "Folder" is
  // invalid, and a path that exists but is of the other kind counts as not found. A trailing slash
  // makes a different path, so folder + "/" is accepted beside the folder itself.
  struct Case {
    std::string path;
    const char* kind;
    const char* code;  // nullptr: accepted
  } cases[] = {
      {plan, "file", nullptr},
      {txt, "file", "SOURCE_NOT_PDF"},
      {folder, "file", "SOURCE_NOT_FOUND"},
      {plan, "folder", "SOURCE_NOT_FOUND"},
      {(dir() / "nope").string(), "folder", "SOURCE_NOT_FOUND"},
      {folder, "Folder", "INVALID_ARGUMENT"},
      {folder, "folder", "SOURCE_ALREADY_TRACKED"},
      {folder + "/", "folder", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " as " + c.kind);
    auto r = sources_add(state_, events_, c.path, c.kind, std::nullopt);
    if (c.code)
      EXPECT_EQ(r ? "accepted" : std::string(r.error().code()), c.code);
    else
      EXPECT_TRUE(r) << r.error().message();
  }
  // The three rows are the folder added first, plan.PDF and the folder with its trailing slash.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 3);
}

TEST_F(SourcesImport, WalkSkipsIgnoredAndReportsALinkLoop) {
  pdf("keep.pdf");
  pdf("skip.pdf");
  pdf("Hidden/inner.pdf");
  pdf("deep/er/x.pdf");
  // The link leads back to its own ancestor, so a walk that followed it blindly would not end.
  fs::create_directory_symlink(root() + "/deep", root() + "/deep/er/back");
  // Rules are given in lower case and relative to the root, and "hidden" must still cover
  // Hidden/inner.pdf.
  state::IgnoreSets ignores{{"skip.pdf"}, {"hidden"}};
  auto listing = list_source_pdfs(root(), true, &ignores);
  std::vector<std::string> rel;
  for (const auto& f : listing.files) rel.push_back(f.substr(root().size() + 1));
  // A loop does not void the walk: the files found are returned together with the error.
  EXPECT_EQ(rel, (std::vector<std::string>{"deep/er/x.pdf", "keep.pdf"}));
  ASSERT_TRUE(listing.first_error);
  // The error starts with the path of the link that caused it, not with the folder it points to.
  EXPECT_TRUE(listing.first_error->starts_with(root() + "/deep/er/back: ")) << *listing.first_error;

  auto flat = list_source_pdfs(root(), false, nullptr);
  // Without recursion or rules the walk sees just keep.pdf and skip.pdf, and it doesn't get as far
  // as the loop.
  EXPECT_EQ(flat.files.size(), 2u);
  EXPECT_FALSE(flat.first_error);
  // A root that doesn't exist is reported through first_error too, so an empty file list alone
  // does not prove an empty folder.
  EXPECT_TRUE(list_source_pdfs(root() + "/gone", true, nullptr).first_error);
}

// Each level's folder is reached by two links from the one above: 2^n paths
// to the last level, one real folder each.
TEST_F(SourcesImport, WalkVisitsEachRealFolderOnceHoweverManyLinksLeadThere) {
  // Twelve levels give 2^12 = 4096 ways to reach the last folder, but the walk should return just
  // 13 files: x0.pdf and one for each level.
  constexpr int kLevels = 12;
  pdf("x0.pdf");
  std::string above = root();
  std::vector<std::string> want{"x0.pdf"};
  std::string via;
  for (int i = 1; i <= kLevels; ++i) {
    const std::string level = (dir() / "chain" / fmt::format("L{}", i)).string();
    write_file(fmt::format("chain/L{}/x{}.pdf", i, i), "%PDF-1.7\n");
    fs::create_directory_symlink(level, above + "/a");
    fs::create_directory_symlink(level, above + "/b");
    // Each file is expected under its "a" links alone, so level 3 gives "a/a/a/x3.pdf" and the "b"
    // route to the same folder adds nothing.
    via += "a/";
    want.push_back(fmt::format("{}x{}.pdf", via, i));
    above = level;
  }
  // Each knot points to the other, so neither resolves to a file or folder.
  fs::create_symlink(root() + "/knot2", root() + "/knot1");
  fs::create_symlink(root() + "/knot1", root() + "/knot2");

  const SourceListing listing = list_source_pdfs(root(), true, nullptr);
  std::vector<std::string> rel;
  for (const auto& f : listing.files) rel.push_back(f.substr(root().size() + 1));
  // Both lists are sorted because this test checks which files are found, not their order.
  std::sort(rel.begin(), rel.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rel, want);
  // A link that never resolves is a failure of the walk, like an unreadable folder.
  ASSERT_TRUE(listing.first_error);
  // Both knots fail, and the one reported is knot1.
  EXPECT_TRUE(listing.first_error->starts_with(root() + "/knot1: ")) << *listing.first_error;
}

TEST_F(SourcesImport, RescanPrunesOnlyAfterACompleteWalkAndSkipsKnownNonPdfs) {
  const std::string a = pdf("a.pdf");
  const std::string b = pdf("sub/b.pdf");
  const std::string bad = write_file("src/bad.pdf", "nope").string();
  auto added = sources_add(state_, events_, root(), "folder", std::nullopt);
  ASSERT_TRUE(added);
  // The hash is taken while a.pdf still exists, as the file is deleted before its status is looked
  // up.
  auto hash_a = db::hash_file(a);
  const auto status = [&](const std::string& hash) {
    return text("SELECT status FROM file_paths WHERE content_hash = ?1", hash);
  };

  // The sink is set up after the add, so the add's own reading of bad.pdf is not counted below.
  base::log::ScopedTestSink logs;
  fs::remove(a);
  ASSERT_TRUE(sources_refresh_one(state_, added->id));
  // This walk was complete, so a file it did not find may be marked missing; the row stays in the
  // table.
  EXPECT_EQ(status(*hash_a), "missing");
  // b changes, bad does not: the second walk reads b again but not bad.
  pdf("sub/b.pdf", "second issue");
  auto hash_b = db::hash_file(b);
  ASSERT_TRUE(hash_b);
  ASSERT_TRUE(sources_refresh_one(state_, added->id));
  EXPECT_EQ(status(*hash_b), "present");
  const auto bad_reads = std::ranges::count_if(
      logs.lines(), [&](const std::string& l) { return l.find("Failed to hash " + bad + ": ") != std::string::npos; });
  // One failed read over two rescans: the first tries bad.pdf and remembers its modification time,
  // and the second skips it because that time has not changed.
  EXPECT_EQ(bad_reads, 1);

  // A link that never resolves fails the walk part way: nothing is taken as gone.
  fs::create_symlink(root() + "/knot2", root() + "/knot1");
  fs::create_symlink(root() + "/knot1", root() + "/knot2");
  // b.pdf is really gone now, but the knots make the walk incomplete. The rescan must succeed and
  // leave b.pdf "present", since a file in an unread folder would look just as absent.
  fs::remove(b);
  ASSERT_TRUE(sources_refresh_one(state_, added->id));
  EXPECT_EQ(status(*hash_b), "present");
}

// A drawing overwritten in place, then rescanned: its new bytes are a new
// version at the path and the old version gives the path up, so neither the
// file scheme nor the agent's path tool hands out the new bytes under the old
// hash; the new hash has them.
TEST_F(SourcesImport, RescanAfterAnOverwriteMovesThePathToTheNewVersion) {
  const std::string plan = pdf("plan.pdf", "first issue");
  const std::string keep = pdf("keep.pdf");
  auto added = sources_add(state_, events_, root(), "folder", std::nullopt);
  ASSERT_TRUE(added);
  // The first hash must be taken before the overwrite, since afterwards the old bytes are no
  // longer on disk.
  const auto v1 = db::hash_file(plan);
  const auto kept = db::hash_file(keep);
  pdf("plan.pdf", "second issue");
  const auto v2 = db::hash_file(plan);
  ASSERT_TRUE(v1 && v2 && kept);
  ASSERT_NE(*v1, *v2);

  ASSERT_TRUE(sources_refresh_one(state_, added->id));
  // Joins the path list and the status into one string, so a single comparison catches a change in
  // either.
  const auto record = [&](const std::string& hash) {
    return text("SELECT paths || ' ' || status FROM file_paths WHERE content_hash = ?1", hash);
  };
  const std::string plan_list = base::json::to_string(std::vector<std::string>{plan});
  // The old version keeps its row with an empty path list, so its hash is still known to the
  // project.
  EXPECT_EQ(record(*v1), "[] missing");
  EXPECT_EQ(record(*v2), plan_list + " present");
  // keep.pdf was not touched, so its record must come through the rescan unchanged.
  EXPECT_EQ(record(*kept), base::json::to_string(std::vector<std::string>{keep}) + " present");
  // The new version joins the drawing's document.
  EXPECT_EQ(text("SELECT document_id || ' ' || position FROM versions WHERE content_hash = ?1", *v2),
            text("SELECT document_id FROM versions WHERE content_hash = ?1", *v1) + " 2");

  auto old_served = state::resolve_qwfile_hash(state_, *v1);
  // The old hash must be refused: looking it up by path would serve the second issue as if it were
  // the first.
  ASSERT_FALSE(old_served);
  EXPECT_EQ(old_served.error().kind(), ErrorKind::HashNotFound);
  auto new_served = state::resolve_qwfile_hash(state_, *v2);
  ASSERT_TRUE(new_served) << new_served.error().message();
  // std::get throws if the result holds another alternative, so this also checks that the file is
  // served from disk.
  EXPECT_EQ(std::get<state::MediaOnDisk>(*new_served).path, plan);

  const std::string project = (dir() / "project.qw").string();
  // The tool is given the project file's path instead of state_. For a version without paths it
  // returns a normal answer with "onDisk" false, where resolve_qwfile_hash returns an error.
  const auto pdf_path = [&](const std::string& hash) {
    auto r = mcp::documents_pdf_path(project, hash);
    EXPECT_TRUE(r) << r.error().message();
    return r ? base::json::to_string(*r) : std::string();
  };
  EXPECT_EQ(pdf_path(*v1), R"({"contentHash":")" + *v1 + R"(","onDisk":false,"paths":[],"status":"missing"})");
  EXPECT_EQ(pdf_path(*v2),
            R"({"contentHash":")" + *v2 + R"(","onDisk":true,"paths":)" + plan_list + R"(,"status":"present"})");

  // A second rescan finds everything in place.
  ASSERT_TRUE(sources_refresh_one(state_, added->id));
  EXPECT_EQ(record(*v1), "[] missing");
  EXPECT_EQ(record(*v2), plan_list + " present");
}

// The rows build on each other: "w" is paused and then resumed, and "p" is removed and then
// removed again, so their order matters. Pausing works from "watching" alone, while resuming also
// accepts a source that is already watching or has errored.
TEST_F(SourcesImport, PauseResumeRemoveByState) {
  add_source("w", "/w");
  add_source("p", "/p");
  add_source("e", "/e");
  ASSERT_TRUE(conn().execute("UPDATE sources SET watch_state = 'paused' WHERE id = 'p'"));
  ASSERT_TRUE(conn().execute("UPDATE sources SET watch_state = 'errored' WHERE id = 'e'"));
  using Op = QwResult<void> (*)(state::AppState&, std::string_view);
  struct Case {
    const char* what;
    Op op;
    const char* id;
    const char* code;        // nullptr: succeeds
    const char* state_after;  // nullptr: no row
  } cases[] = {
      {"pause paused", sources_pause, "p", "SOURCE_NOT_WATCHING", "paused"},
      {"pause errored", sources_pause, "e", "SOURCE_NOT_WATCHING", "errored"},
      {"pause unknown", sources_pause, "x", "SOURCE_NOT_FOUND", nullptr},
      {"pause watching", sources_pause, "w", nullptr, "paused"},
      {"resume paused", sources_resume, "w", nullptr, "watching"},
      {"resume watching", sources_resume, "w", nullptr, "watching"},
      {"resume errored", sources_resume, "e", nullptr, "watching"},
      {"resume unknown", sources_resume, "x", "SOURCE_NOT_FOUND", nullptr},
      {"remove", sources_remove, "p", nullptr, nullptr},
      {"remove again", sources_remove, "p", "SOURCE_NOT_FOUND", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.op(state_, c.id);
    if (c.code)
      EXPECT_EQ(r ? "ok" : std::string(r.error().code()), c.code);
    else
      EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(text("SELECT watch_state FROM sources WHERE id = ?1 UNION ALL SELECT '<none>' LIMIT 1", c.id),
              c.state_after ? c.state_after : "<none>");
  }
}

TEST_F(SourcesImport, RemoveDropsTheSourcesCacheEntriesOnly) {
  add_source("a", "/a");
  add_source("b", "/b");
  // Both sources get the same rule and the same path, so the entries differ by source id alone. A
  // removal that matched on path would wrongly clear "b" as well.
  for (const char* id : {"a", "b"}) {
    state_.caches().insert_ignore(id, "x", "folder");
    state_.caches().mark_unsupported(id, "/p.pdf", 1);
  }
  ASSERT_TRUE(sources_remove(state_, "a"));
  EXPECT_FALSE(state_.caches().ignore_sets_for_source("a"));
  EXPECT_FALSE(state_.caches().unsupported_mtime_for("a", "/p.pdf"));
  EXPECT_TRUE(state_.caches().ignore_sets_for_source("b"));
  EXPECT_TRUE(state_.caches().unsupported_mtime_for("b", "/p.pdf"));
}

TEST_F(SourcesImport, RefreshOneRecoversOrErrs) {
  pdf("a.pdf");
  auto added = sources_add(state_, events_, root(), "folder", std::nullopt);
  ASSERT_TRUE(added);
  const std::string moved = root() + "-away";
  // Moving the root away stands for a drive or folder that has gone offline with its files intact.
  fs::rename(root(), moved);
  auto gone = sources_refresh_one(state_, added->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), QwError::SourcePathMissing(root()));
  // The failed refresh is also recorded on the source, not just returned to the caller.
  EXPECT_EQ(text("SELECT watch_state FROM sources WHERE id = ?1", added->id), "errored");
  auto listed = sources_list(state_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The missing source stays in the list and is flagged as unavailable.
  EXPECT_FALSE(listed->front().available);

  fs::rename(moved, root());
  pdf("b.pdf");
  ASSERT_TRUE(sources_refresh_one(state_, added->id));
  // Once the folder is back, a refresh is enough to bring an errored source to "watching"; no
  // resume is needed.
  EXPECT_EQ(text("SELECT watch_state FROM sources WHERE id = ?1", added->id), "watching");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_paths WHERE status = 'present'"), 2);

  ASSERT_TRUE(sources_pause(state_, added->id));
  pdf("c.pdf");
  // Refreshing all sources also scans a paused one: c.pdf raises the present files from 2 to 3,
  // while the source remains paused.
  ASSERT_TRUE(sources_refresh(state_));
  EXPECT_EQ(text("SELECT watch_state FROM sources WHERE id = ?1", added->id), "paused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_paths WHERE status = 'present'"), 3);
  EXPECT_EQ(sources_refresh_one(state_, "nope").error().code(), "SOURCE_NOT_FOUND");
}

TEST_F(SourcesImport, ProjectCurrentReadsMetaSourcesAndTreeThenProbesTheDisk) {
  ASSERT_TRUE(conn().execute_batch(
      "INSERT INTO project (key, value) VALUES ('name', 'Tower'), ('created_at', '2026-01-01 00:00:00')"));
  pdf("a.pdf");
  auto added = sources_add(state_, events_, root(), "folder", std::nullopt);
  ASSERT_TRUE(added) << added.error().message();

  auto current = project_current(state_, "projects/tower.qw");
  ASSERT_TRUE(current) << current.error().message();
  // The name and creation time come from the project table, but the path is the argument handed
  // back as given; it is not where the test database lies.
  EXPECT_EQ(current->meta, (db::ProjectMeta{"Tower", "projects/tower.qw", "2026-01-01 00:00:00"}));
  ASSERT_EQ(current->sources.size(), 1u);
  EXPECT_EQ(current->sources[0].id, added->id);
  EXPECT_TRUE(current->sources[0].available);
  EXPECT_FALSE(current->file_tree.empty());

  // Nothing is written to the database here, so the change in "available" below can come only from
  // looking at the disk during the call.
  fs::rename(root(), dir() / "elsewhere");
  auto moved = project_current(state_, "projects/tower.qw");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->sources[0].available);

  // A state that was given no database stands for the program with no project open.
  state::AppState closed;
  auto none = project_current(closed, "projects/tower.qw");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NoProjectOpen);
}

// The order must be strict, so equal paths give false both ways, as std::sort requires. A folder
// comes before what it contains: "/r/a" is less than "/r/a/b". Bytes compare as unsigned, so 0xC3
// comes after 'z' (0x7A); as signed values it would be negative and come first.
TEST(SourcesPathOrder, ComponentsCompareAsBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"/r/sub/c.pdf", "/r/sub-x/d.pdf", true}, {"/r/sub-x/d.pdf", "/r/sub/c.pdf", false},
      {"/r/A.PDF", "/r/b.pdf", true},           {"/r/a", "/r/a/b", true},
      {"/r/a/b", "/r/a", false},                {"/r/a", "/r/a", false},
      {"/r/\xC3\xA9", "/r/z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(path_components_less(c.a, c.b), c.less);
  }
}

}  // namespace
}  // namespace qw::app::commands
