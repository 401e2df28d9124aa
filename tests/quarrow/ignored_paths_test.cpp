/*
 * Checks the rules that keep files and folders of a source out of a project, from path text to
 * stored effect. Paths are first brought into a normal form, then matched against file and folder
 * rules, both directly and during a directory walk. The store tests write ignore rules and hidden
 * folders through a write transaction and read them back over the connection. The last group
 * strips ignored paths from the recorded file paths and checks that a failure undoes the strip.
 * Creation times come from a replaceable clock shared by all callers, so tests that pin it must
 * put the old one back.
 */
#include "quarrow/db/sources/ignored_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "base/try.hpp"
#include "quarrow/db/sources/hidden_folders.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::db {
namespace {

namespace fs = std::filesystem;

// The normal form is purely textual: backslashes become slashes, slashes at both ends go, and
// letters are lowered beyond ASCII too. Doubled inner slashes, dot segments and spaces stay as
// they are, so "A//B" gives "a//b" and not "a/b".
TEST(DbIgnoreNormalize, RelativePathTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\\Plans\\Level 2\\", "plans/level 2"},
      {"Plans/Level 1", "plans/level 1"},
      {"///a/b///", "a/b"},
      {"A//B", "a//b"},
      {"./x/../Y", "./x/../y"},
      {"/", ""},
      {"\\\\", ""},
      {"", ""},
      {" Sub ", " sub "},
      {"\xC3\x89TAGE/\xCE\x9F\xCE\xA3", "\xC3\xA9tage/\xCE\xBF\xCF\x82"},  // ÉTAGE/ΟΣ -> étage/ος (final sigma)
      {"STRASSE\xE1\xBA\x9E", "strasse\xC3\x9F"},                          // capital sharp s lowers to ß
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_relative_path(c.in), c.out);
  }
}

// Unlike the plain normaliser, this one resolves doubled slashes and dot segments, so
// "/jobs//Plans/./A.pdf" gives "plans/a.pdf". "/jobsite" shares only leading letters with "/jobs"
// and is outside it, since whole path components must agree.
TEST(DbIgnoreNormalize, RelativePathUnderRoot) {
  struct Case {
    const char* entry;
    const char* root;
    // Empty when there is no path below the root: the entry is the root itself, lies elsewhere, is
    // relative, or is not valid UTF-8.
    std::optional<std::string> rel;
  } cases[] = {
      {"/jobs/Plans/A.pdf", "/jobs", "plans/a.pdf"},
      {"/jobs/Plans/A.pdf", "/jobs/", "plans/a.pdf"},
      {"/jobs//Plans/./A.pdf", "/jobs", "plans/a.pdf"},
      {"/jobs/Sub", "/jobs", "sub"},
      {"/jobs", "/jobs", std::nullopt},
      {"/jobs/", "/jobs", std::nullopt},
      {"/jobsite/a.pdf", "/jobs", std::nullopt},
      {"/other/a.pdf", "/jobs", std::nullopt},
      {"jobs/a.pdf", "/jobs", std::nullopt},
      {"/jobs/back\\slash", "/jobs", "back/slash"},
      {"/jobs/bad\xFF", "/jobs", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " under " + c.root);
    EXPECT_EQ(relative_path_under(c.entry, c.root), c.rel);
  }
}

// A folder rule covers the folder and everything below it, a file rule only the equal path. Rules
// are anchored at the root, so "sub" does not hit "x/sub/a.pdf", and a name must end where the
// rule ends, so "subway" is no hit either.
TEST(DbIgnoreMatch, RuleTable) {
  struct Case {
    const char* rule;
    const char* kind;
    const char* rel;
    bool hit;
  } cases[] = {
      {"sub", "folder", "sub", true},
      {"sub", "folder", "sub/a.pdf", true},
      {"sub", "folder", "sub/deep/er/a.pdf", true},
      {"sub", "folder", "subway", false},
      {"sub", "folder", "subway/a.pdf", false},
      {"sub", "folder", "x/sub/a.pdf", false},
      {"sub", "folder", "su", false},
      {"a.pdf", "file", "a.pdf", true},
      {"a.pdf", "file", "sub/a.pdf", false},
      {"a.pdf", "file", "a.pdf/x", false},
      {"a.pdf", "file", "a.pdfx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.rule + " vs " + c.rel);
    EXPECT_EQ(ignore_rule_matches(c.rule, c.kind, c.rel), c.hit);
  }
  // Letter case, slashes and trailing separators vanish in the stored form.
  EXPECT_TRUE(ignore_rule_matches(normalize_relative_path("\\SUB\\"), "folder", normalize_relative_path("Sub/A.PDF")));
  // Both sides have to be normalised before the match.
  EXPECT_TRUE(ignore_rule_matches(normalize_relative_path("A.PDF"), "file", normalize_relative_path("a.pdf")));
}

TEST(DbIgnoreWalk, FolderFilterPrunesOnlyIgnoredDirectories) {
  test_support::TempDir tmp;
  const fs::path root = tmp.path() / "job";
  for (const char* d : {"Keep", "Keep/Old", "Old", "Old/inner", "Oldies", "sub/old"}) fs::create_directories(root / d);
  for (const char* f : {"a.pdf", "Keep/b.pdf", "Keep/Old/c.pdf", "Old/d.pdf", "Old/inner/e.pdf", "Oldies/f.pdf",
                        "sub/old/g.pdf"})
    std::ofstream(root / f) << "%PDF-";
  // The walk follows directory links, so without a rule for the link's own name the files of the
  // ignored folder would be reached again through it.
  fs::create_directory_symlink(root / "Old", root / "link-to-old");
  // File rules come first, folder rules second, all in normal form. "oldies/f.pdf" is a file rule,
  // so the folder Oldies is entered and only its file is dropped.
  const IgnoreSets rules{{"oldies/f.pdf"}, {"old", "keep/old", "link-to-old"}};
  const auto& folders = rules.folders;

  // A walk as the scans run it: folders pruned by the filter, files tested
  // by the consumer against the file rules.
  std::set<std::string> seen;
  fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink);
  for (; it != fs::recursive_directory_iterator(); ++it) {
    // False means prune. The iterator would still descend on the next increment, so the recursion
    // has to be switched off here, before the loop advances.
    if (!ignored_folder_filter(it->path(), it->is_directory(), root, folders)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    // The rule is tested against the normalised path, while the set below collects the names as
    // they are on disk, hence "Keep/b.pdf" with its capital.
    const auto rel = relative_path_under(it->path(), root);
    if (rel && rules.files.contains(*rel)) continue;
    seen.insert(fs::relative(it->path(), root).string());
  }
  // Old, Keep/Old and the link are pruned and Oldies/f.pdf falls to the file rule. sub/old stays,
  // because the rule "old" means only the folder directly under the root.
  EXPECT_EQ(seen, (std::set<std::string>{"a.pdf", "Keep/b.pdf", "sub/old/g.pdf"}));

  // A file whose relative path equals a folder rule is the consumer's business.
  EXPECT_TRUE(ignored_folder_filter(root / "old", false, root, folders));
  // The root has no relative path of its own, and the next path lies outside it. Neither can match
  // a rule, so both pass the filter.
  EXPECT_TRUE(ignored_folder_filter(root, true, root, folders));
  EXPECT_TRUE(ignored_folder_filter("/elsewhere/old", true, root, folders));
}

// Two fixed times, used so that the entry inserted second gets the earlier one. Sorting by time
// and sorting by insertion then give different lists.
std::int64_t clock_200() { return 200; }
std::int64_t clock_100() { return 100; }

// Replaces the rule clock for one scope. set_rule_clock returns the clock it replaces, and the
// destructor puts that one back, so a failed assertion that leaves the test early does not carry a
// pinned time into the next one. Nested pins unwind correctly as well.
class ScopedRuleClock {
 public:
  explicit ScopedRuleClock(UnixSecondsFn fn) : previous_(set_rule_clock(fn)) {}
  ~ScopedRuleClock() { set_rule_clock(previous_); }

 private:
  UnixSecondsFn previous_;
};

// Two sources, so the tests can show that a rule belongs to one source and that the same path
// under the other is a separate matter.
class DbIgnoreStore : public test_support::ProjectDbTest {
 protected:
  void SetUp() override {
    ProjectDbTest::SetUp();
    add_source("src-1", "/jobs");
    add_source("src-2", "/other");
  }
};

TEST_F(DbIgnoreStore, InsertListGetDelete) {
  IgnoredPath later, earlier;
  {
    ScopedRuleClock pin(clock_200);
    later = test_support::written(conn(), [&](app::db::WriteTx& tx) {
              return insert_ignored_path(tx, "src-1", "plans/a", "folder");
            }).value();
  }
  {
    ScopedRuleClock pin(clock_100);
    earlier = test_support::written(conn(), [&](app::db::WriteTx& tx) {
                return insert_ignored_path(tx, "src-1", "b.pdf", "file");
              }).value();
  }
  EXPECT_EQ(later, (IgnoredPath{later.id, "src-1", "plans/a", "folder", 200}));
  EXPECT_EQ(earlier, (IgnoredPath{earlier.id, "src-1", "b.pdf", "file", 100}));
  // Ids grow with insertion, so the entry with the earlier time has the larger id. The list below
  // therefore cannot be in order by following ids.
  EXPECT_GT(earlier.id, later.id);
  // Oldest first, whatever the insertion order.
  EXPECT_EQ(list_ignored_paths(conn(), "src-1").value(), (std::vector<IgnoredPath>{earlier, later}));
  EXPECT_TRUE(list_ignored_paths(conn(), "nope").value().empty());
  EXPECT_EQ(get_ignored_path(conn(), later.id).value(), later);

  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return delete_ignored_path(tx, later.id); }));
  EXPECT_EQ(get_ignored_path(conn(), later.id).error(), QwError::IgnoreNotFound("id=" + std::to_string(later.id)));
  // Deleting a second time is an error and not a silent success; the caller learns that the rule
  // was already gone.
  EXPECT_EQ(
      test_support::written(conn(), [&](app::db::WriteTx& tx) { return delete_ignored_path(tx, later.id); }).error(),
      QwError::IgnoreNotFound("id=" + std::to_string(later.id)));
  EXPECT_EQ(test_support::written(conn(), [&](app::db::WriteTx& tx) { return delete_ignored_path(tx, 4242); })
                .error()
                .message(),
            "Ignore not found: id=4242");
}

TEST_F(DbIgnoreStore, CreatedAtFromTheSystemClockAndPast2038) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto rule = test_support::written(conn(), [&](app::db::WriteTx& tx) {
                      return insert_ignored_path(tx, "src-1", "x", "file");
                    }).value();
  EXPECT_GE(rule.created_at, before);
  // The lower bound holds because both times are whole seconds. The upper one leaves a minute for
  // a slow machine.
  EXPECT_LE(rule.created_at, before + 60);
  // This time is above 2147483647, the largest signed 32-bit value, so it would not survive a
  // narrower type. The plus sign turns the lambda into a plain function pointer.
  ScopedRuleClock pin(+[]() -> std::int64_t { return 4'102'444'800; });  // 2100-01-01
  const auto late = test_support::written(conn(), [&](app::db::WriteTx& tx) {
                      return insert_ignored_path(tx, "src-1", "y", "file");
                    }).value();
  EXPECT_EQ(late.created_at, 4'102'444'800);
  // Read back from the database, since the returned rule alone would not show that the stored
  // column keeps the full value.
  EXPECT_EQ(get_ignored_path(conn(), late.id).value().created_at, 4'102'444'800);
}

TEST_F(DbIgnoreStore, DuplicatePerSourceAndPathWhateverTheKind) {
  ASSERT_TRUE(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return insert_ignored_path(tx, "src-1", "plans/a", "folder"); }));
  // The same source and path with another kind is still a duplicate: a path cannot be ignored both
  // as a file and as a folder.
  auto dup = test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return insert_ignored_path(tx, "src-1", "plans/a", "file"); });
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), QwError::IgnoreAlreadyExists("src-1::plans/a"));
  EXPECT_EQ(dup.error().message(), "Ignore already exists for this source: src-1::plans/a");
  EXPECT_TRUE(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return insert_ignored_path(tx, "src-2", "plans/a", "folder"); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 2);
}

TEST_F(DbIgnoreStore, RulesGoWithTheirSource) {
  ASSERT_TRUE(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return insert_ignored_path(tx, "src-1", "a", "folder"); }));
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return add_hidden_folder(tx, "src-1", "b"); }));
  // Only the source row is deleted, with plain SQL, so the rules in both tables have to be removed
  // by the database schema itself.
  ASSERT_TRUE(conn().execute("DELETE FROM sources WHERE id = 'src-1'"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hidden_folders"), 0);
}

// add_hidden_folder and remove_hidden_folder normalise the path themselves, so callers may pass it
// in any spelling. The test goes through adding, listing, refusing and removing with such
// spellings.
TEST_F(DbIgnoreStore, HiddenFolders) {
  HiddenFolder first;
  {
    ScopedRuleClock pin(clock_200);
    first = test_support::written(conn(), [&](app::db::WriteTx& tx) {
              return add_hidden_folder(tx, "src-1", "\\Plans\\Level 2\\");
            }).value();
  }
  EXPECT_EQ(first, (HiddenFolder{first.id, "src-1", "plans/level 2", 200}));
  HiddenFolder second;
  {
    ScopedRuleClock pin(clock_100);
    second = test_support::written(conn(), [&](app::db::WriteTx& tx) {
               return add_hidden_folder(tx, "src-1", "Arch");
             }).value();
  }
  EXPECT_EQ(list_hidden_folders(conn(), "src-1").value(), (std::vector<HiddenFolder>{second, first}));

  // "plans/LEVEL 2" has the normal form of the first entry, so it is a duplicate, and the error
  // names the stored spelling. "//" below normalises to nothing and is refused, as an empty path
  // would stand for the whole source.
  EXPECT_EQ(test_support::written(conn(),
                                  [&](app::db::WriteTx& tx) { return add_hidden_folder(tx, "src-1", "plans/LEVEL 2"); })
                .error(),
            QwError::IgnoreAlreadyExists("src-1::plans/level 2"));
  EXPECT_EQ(
      test_support::written(conn(), [&](app::db::WriteTx& tx) { return add_hidden_folder(tx, "src-1", "//"); }).error(),
      QwError::InvalidArgument("relative_path must not be empty"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM hidden_folders"), 2);
  // Hiding never touches the ignore rules.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ignored_paths"), 0);

  // Removing a folder that is not hidden succeeds and changes nothing, whereas deleting an unknown
  // ignore rule is an error.
  EXPECT_TRUE(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return remove_hidden_folder(tx, "src-1", "not/there"); }));
  ASSERT_TRUE(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return remove_hidden_folder(tx, "src-1", "/PLANS/Level 2/"); }));
  EXPECT_EQ(list_hidden_folders(conn(), "src-1").value(), (std::vector<HiddenFolder>{second}));
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) {
    return remove_hidden_folder(tx, "src-2", "arch");
  }));  // another source's rule stays
  EXPECT_EQ(list_hidden_folders(conn(), "src-1").value().size(), 1u);
}

class DbIgnoreApply : public test_support::ProjectDbTest {
 protected:
  void SetUp() override {
    ProjectDbTest::SetUp();
    add_document("doc", "d");
  }
  // Joins the JSON list and the status into one string, such as "[] missing", so a single
  // comparison covers both columns.
  std::string record(std::string_view hash) {
    return text("SELECT paths || ' ' || status FROM file_paths WHERE content_hash = ?1", hash);
  }
};

TEST_F(DbIgnoreApply, WindowsRootFolderRule) {
  // The doubled backslashes are JSON escapes inside a raw string, so the recorded path has single
  // ones. The five versions differ in what the rule leaves: nothing, a copy elsewhere, a sibling
  // folder, an already missing file, and text that is not JSON.
  add_version("h1", "doc", 1, R"(["C:\\Job\\Plans\\A.pdf"])");
  add_version("h2", "doc", 2, R"(["C:\\Job\\plans\\sub\\B.PDF","D:\\Copy\\B.PDF"])");
  add_version("h3", "doc", 3, R"(["C:\\Job\\Plans2\\C.pdf","C:\\Job\\plans"])");
  add_version("h4", "doc", 4, R"(["C:\\Job\\Plans\\gone.pdf"])", "missing");
  add_version("h5", "doc", 5, "not json");

  auto r = test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return apply_ignore_to_file_paths(tx, "C:\\Job\\", "plans", "folder"); });
  ASSERT_TRUE(r) << r.error().message();
  // The result gives the paths as they were recorded, not in normal form. h4 is absent although
  // its path matches, because a version already marked missing is not stripped, and h5 is passed
  // over without failing the call.
  EXPECT_EQ(*r, (std::vector<StrippedPath>{{"h1", "C:\\Job\\Plans\\A.pdf"},
                                           {"h2", "C:\\Job\\plans\\sub\\B.PDF"},
                                           {"h3", "C:\\Job\\plans"}}));
  // Once its last path is taken away, the version counts as missing. h2 below keeps its copy on
  // the other drive and so stays present.
  EXPECT_EQ(record("h1"), "[] missing");
  EXPECT_EQ(record("h2"), R"(["D:\\Copy\\B.PDF"] present)");
  EXPECT_EQ(record("h3"), R"(["C:\\Job\\Plans2\\C.pdf"] present)");
  EXPECT_EQ(record("h4"), R"(["C:\\Job\\Plans\\gone.pdf"] missing)");
  EXPECT_EQ(record("h5"), "not json present");
  // Versions and documents stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM versions"), 5);
}

TEST_F(DbIgnoreApply, FileRuleAndSiblingNames) {
  add_version("h1", "doc", 1, R"(["/job/A.PDF","/job/sub/a.pdf","/job/a.pdf.bak"])");
  add_version("h2", "doc", 2, R"(["/job/sub/x.pdf","/job/subway/y.pdf","/job/sub"])");
  auto file = test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return apply_ignore_to_file_paths(tx, "/job", "a.pdf", "file"); });
  ASSERT_TRUE(file);
  // Letter case does not matter for the match, so A.PDF goes. The file in sub lies deeper than the
  // rule, and a.pdf.bak only begins with the same letters, so both stay.
  EXPECT_EQ(*file, (std::vector<StrippedPath>{{"h1", "/job/A.PDF"}}));
  EXPECT_EQ(record("h1"), R"(["/job/sub/a.pdf","/job/a.pdf.bak"] present)");

  auto folder = test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return apply_ignore_to_file_paths(tx, "/job/", "sub", "folder"); });
  ASSERT_TRUE(folder);
  // h1 appears again because the file rule left its path under sub in place. h2 loses two entries,
  // one of them the folder path itself, while subway stays.
  EXPECT_EQ(*folder, (std::vector<StrippedPath>{{"h1", "/job/sub/a.pdf"}, {"h2", "/job/sub/x.pdf"}, {"h2", "/job/sub"}}));
  EXPECT_EQ(record("h2"), R"(["/job/subway/y.pdf"] present)");
}

TEST_F(DbIgnoreApply, OneTransaction) {
  add_version("h1", "doc", 1, R"(["/job/sub/a.pdf"])");
  add_version("h2", "doc", 2, R"(["/job/sub/b.pdf","/job/c.pdf"])");
  // The trigger refuses any update of the h2 row. The strip has to change both rows, so it fails
  // partway and shows whether its work on h1 is undone.
  ASSERT_TRUE(conn().execute_batch(
      "CREATE TRIGGER fail BEFORE UPDATE ON file_paths WHEN NEW.content_hash = 'h2' "
      "BEGIN SELECT RAISE(ABORT, 'h2 refused'); END"));
  auto r = test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return apply_ignore_to_file_paths(tx, "/job", "sub", "folder"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("h2 refused"));
  // A failed write must not leave its transaction open, or later writes on this connection would
  // end up inside it.
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(record("h1"), R"(["/job/sub/a.pdf"] present)");
  EXPECT_EQ(record("h2"), R"(["/job/sub/b.pdf","/job/c.pdf"] present)");

  // Inside a write that goes on, the failed strip takes back its own changes
  // alone: what the write did before it is committed.
  auto outer = test_support::written(conn(), [&](app::db::WriteTx& tx) -> QwResult<void> {
    // This update touches versions, not file_paths, so the trigger lets it through. It marks the
    // work that must outlast the failed strip.
    QW_TRY(tx.connection().execute("UPDATE versions SET position = 9 WHERE content_hash = 'h2'"));
    auto failed = apply_ignore_to_file_paths(tx, "/job", "sub", "folder");
    EXPECT_EQ(failed.error(), QwError::Database("h2 refused"));
    // The error of the strip is checked and then dropped, so the outer write reports success and
    // is committed. The position 9 read below proves that commit, while h1 with its path intact
    // proves that the strip was undone.
    return {};
  });
  ASSERT_TRUE(outer) << outer.error().message();
  EXPECT_EQ(record("h1"), R"(["/job/sub/a.pdf"] present)");
  EXPECT_EQ(count("SELECT position FROM versions WHERE content_hash = 'h2'"), 9);
}

}  // namespace
}  // namespace qw::app::db
