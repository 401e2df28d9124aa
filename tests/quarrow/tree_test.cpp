/*
 * Checks the file tree built from the stored sources, versions and ignored paths, then the
 * document search over the same tables. The tree tests insert rows through the project fixture,
 * build the tree and compare its outline, looking at single nodes for paths and ids. The search
 * tests do the same with display names and result rows. Sources come back in the order of their
 * added date, so tests that index the roots choose those dates to fix the order. The last test
 * damages stored texts and expects the readers to refuse them.
 */
#include "quarrow/db/sources/tree.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/declare.hpp"
#include "quarrow/db/sources/hidden_folders.hpp"
#include "quarrow/db/sources/ignored_paths.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::db {
namespace {

// A compact outline of a subtree: "name(kind)[children...]" with a '*' for ghosts.
std::string outline(const FileTreeNode& n) {
  // Prints the name alone when there are no children, so an empty folder looks like a file here;
  // tests that care compare the kind separately. It recurses once per level, so the very deep
  // trees below are walked with a loop instead.
  std::string s = n.name + (n.is_ignored ? "*" : "");
  if (!n.children.empty()) {
    s += '[';
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (i) s += ',';
      s += outline(n.children[i]);
    }
    s += ']';
  }
  return s;
}

class DbTree : public test_support::ProjectDbTest {
 protected:
  // A failed build is reported here and comes back as an empty list, so a size check in the caller
  // fails as well.
  std::vector<FileTreeNode> tree(bool ghosts = false) {
    auto r = build_file_tree(conn(), ghosts);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : std::vector<FileTreeNode>{};
  }
};

TEST_F(DbTree, ListSourcesWithAvailability) {
  const auto folder = dir().string();
  const auto file = write_file("one.pdf", "%PDF-").string();
  // Inserted newest first, so the expected order can only come from the added date. The folder
  // "gone" is not created on disk, which is what makes this source unavailable.
  add_source("s-missing", (dir() / "gone").string(), std::nullopt, "folder", "2024-03-01");
  add_source("s-file", file, "One", "file", "2024-02-01");
  add_source("s-folder", folder, "Job", "folder", "2024-01-01");
  // Moves one row off the defaults; the other two sources still read as recursive and "watching".
  ASSERT_TRUE(conn().execute("UPDATE sources SET recursive = 0, watch_state = 'errored' WHERE id = 's-missing'"));
  auto sources = list_sources(conn());
  ASSERT_TRUE(sources);
  EXPECT_EQ(*sources, (std::vector<Source>{
                          {"s-folder", "folder", folder, "Job", true, "2024-01-01", true, "watching"},
                          {"s-file", "file", file, "One", true, "2024-02-01", true, "watching"},
                          {"s-missing", "folder", (dir() / "gone").string(), std::nullopt, false, "2024-03-01", false,
                           "errored"},
                      }));
}

// Folders have no rows of their own: they arise from the paths of present versions, so h-gone,
// marked missing, leaves no trace. Names are compared with their case, so Arch and arch stay two
// folders.
TEST_F(DbTree, FoldersFromPresentPaths) {
  add_source("src", "C:\\Jobs");
  add_document("d1", "a");
  add_version("h-a", "d1", 2, R"(["C:\\Jobs\\a.pdf"])");
  add_version("h-b", "d1", 1, R"(["C:\\Jobs\\Arch\\L1\\b.pdf"])");
  add_version("h-c", "d1", std::nullopt, R"(["C:\\Jobs\\arch\\c.pdf"])");
  add_version("h-gone", "d1", 3, R"(["C:\\Jobs\\gone.pdf"])", "missing");
  const auto roots = tree();
  ASSERT_EQ(roots.size(), 1u);
  const FileTreeNode& root = roots[0];
  EXPECT_EQ(outline(root), "Jobs[Arch[L1[b.pdf]],arch[c.pdf],a.pdf]");
  EXPECT_EQ(root.path, "C:\\Jobs");
  EXPECT_EQ(root.kind, "source");
  EXPECT_EQ(root.source_id, "src");
  const FileTreeNode& arch = root.children[0];
  // A folder's path is rebuilt with forward slashes from the source path and the folder names,
  // while a source and a file keep the spelling that was stored.
  EXPECT_EQ(arch.path, "C:/Jobs/Arch");
  EXPECT_EQ(arch.kind, "folder");
  EXPECT_EQ(arch.source_id, std::nullopt);
  EXPECT_EQ(arch.children[0].path, "C:/Jobs/Arch/L1");
  const FileTreeNode& b = arch.children[0].children[0];
  EXPECT_EQ(b.path, "C:\\Jobs\\Arch\\L1\\b.pdf");
  EXPECT_EQ(b.kind, "file");
  EXPECT_EQ(b.content_hash, "h-b");
  EXPECT_EQ(b.document_id, "d1");
  EXPECT_EQ(b.position, 1);
  EXPECT_EQ(root.children[1].path, "C:/Jobs/arch");
  EXPECT_EQ(root.children[1].children[0].position, std::nullopt);
  EXPECT_EQ(root.children[2].path, "C:\\Jobs\\a.pdf");
}

TEST_F(DbTree, PlacementRules) {
  add_source("jobs", "C:\\Jobs", std::nullopt, "folder", "1");
  add_source("tower", "C:\\Jobs\\Tower\\", "T", "folder", "2");
  add_source("plan", "C:\\Jobs\\plan.pdf", std::nullopt, "file", "3");
  add_source("linux", "/srv/job/", std::nullopt, "folder", "4");
  add_document("d", "x");
  // The second path starts with the same characters as the source C:\Jobs but goes on with "ite":
  // a path belongs to a source only when the match ends at a separator, so y.pdf shows nowhere.
  add_version("h1", "d", 1, R"(["C:\\Jobs\\\\x.pdf","C:\\Jobsite\\y.pdf"])");
  add_version("h2", "d", 2, R"(["C:\\Jobs\\Tower\\t.pdf"])");
  // The trailing slash does not stop the first path from matching the file source, and the node
  // keeps it. The second differs only in case and is placed under no source, so plan.pdf appears
  // once under Jobs.
  add_version("h3", "d", 3, R"(["C:/Jobs/plan.pdf/","c:\\jobs\\plan.pdf"])");
  // The second path is the source folder itself; with nothing left below the root it adds no node.
  add_version("h4", "d", 4, R"(["/srv/job/sub/z.pdf","/srv/job"])");
  // A record whose version is gone (as a project written without foreign keys may hold).
  ASSERT_TRUE(conn().execute_batch("PRAGMA foreign_keys = OFF"));
  // The insert is possible only while foreign keys are off, since h-orphan has no version to refer
  // to; they go back on before the remaining rows are added.
  ASSERT_TRUE(conn().execute("INSERT INTO file_paths (content_hash, paths) VALUES ('h-orphan', ?1)",
                             std::string_view(R"(["C:\\Jobs\\orphan.pdf"])")));
  ASSERT_TRUE(conn().execute_batch("PRAGMA foreign_keys = ON"));
  // A path list that does not parse adds no node and does not fail the build.
  add_version("h-bad", "d", 5, "{not json");
  const auto roots = tree();
  ASSERT_EQ(roots.size(), 4u);
  // Doubled separators give a folder with the empty name; a path under two
  // sources shows in both; a file source takes only its own path.
  EXPECT_EQ(outline(roots[0]), "Jobs[[x.pdf],Tower[t.pdf],orphan.pdf,plan.pdf]");
  EXPECT_EQ(roots[0].children[0].path, "C:/Jobs/");
  EXPECT_EQ(outline(roots[1]), "T[t.pdf]");
  EXPECT_EQ(outline(roots[2]), "plan.pdf[plan.pdf]");
  EXPECT_EQ(roots[2].children[0].path, "C:/Jobs/plan.pdf/");
  EXPECT_EQ(outline(roots[3]), "job[sub[z.pdf]]");
  EXPECT_EQ(roots[3].children[0].path, "/srv/job/sub");
  // A present path whose hash has no version still shows, without a document.
  const FileTreeNode& orphan = roots[0].children[2];
  EXPECT_EQ(orphan.content_hash, "h-orphan");
  EXPECT_EQ(orphan.document_id, std::nullopt);
  EXPECT_EQ(orphan.position, std::nullopt);
}

// With the source "/" no base is left once its separator is trimmed, so folder paths below it
// start at the first name: "srv", then "srv/a", without a leading slash.
TEST_F(DbTree, RootThatNormalisesToNothing) {
  add_source("root", "/");
  add_document("d", "x");
  add_version("h", "d", 1, R"(["/srv/a/b.pdf"])");
  const auto roots = tree();
  EXPECT_EQ(outline(roots[0]), "/[srv[a[b.pdf]]]");
  EXPECT_EQ(roots[0].children[0].path, "srv");
  EXPECT_EQ(roots[0].children[0].children[0].path, "srv/a");
}

// A label wins over the path. Without one the name is the last part of the path, past trailing
// separators and a closing "."; where there is no such part, as in "C:\", "/" or a path ending in
// "..", the whole path is shown as stored.
TEST_F(DbTree, RootNames) {
  struct Case {
    const char* path;
    std::optional<std::string> label;
    const char* name;
  } cases[] = {
      {"C:\\Jobs\\Tower A", std::nullopt, "Tower A"}, {"C:\\Jobs\\Tower B\\", std::nullopt, "Tower B"},
      {"C:\\", std::nullopt, "C:\\"},                 {"/", std::nullopt, "/"},
      {"/srv/x/..", std::nullopt, "/srv/x/.."},       {"/srv/labelled", "Label", "Label"},
      {"/srv/y/./", std::nullopt, "y"},
  };
  // The index doubles as the added date, so the roots come back in the order of the cases. The
  // dates compare as text, which agrees with the numbers while they have one digit.
  int i = 0;
  for (const Case& c : cases) {
    const std::string n = std::to_string(i++);
    add_source("s" + n, c.path, c.label, "folder", n);
  }
  const auto roots = tree();
  ASSERT_EQ(roots.size(), std::size(cases));
  for (std::size_t k = 0; k < roots.size(); ++k) EXPECT_EQ(roots[k].name, cases[k].name) << cases[k].path;
}

TEST_F(DbTree, ChildOrder) {
  add_source("src", "/j");
  add_document("d", "x");
  // The accented and Greek names are spelled as UTF-8 bytes. The literal is split before "a.pdf"
  // because a hex escape takes in every hex digit after it, and the "a" would become part of the
  // byte.
  const char* names[] = {"B.pdf", "a.pdf", "zeta/f.pdf", "arch/f.pdf", "Arch/f.pdf", "\xC3\x89z.pdf",
                         "\xC3\xA9" "a.pdf", "\xCE\x9F\xCE\xA3/f.pdf", "\xCE\xBF\xCF\x82/f.pdf", "ab.pdf", "a.pdf.x"};
  int i = 0;
  for (const char* n : names)
    add_version("h" + std::to_string(i++), "d", i, "[\"/j/" + std::string(n) + "\"]");
  // Arch and arch are equal in lower case, so the raw bytes decide and the capital goes first. The
  // accented capital lowers like its small form, so the next letter decides and "a" comes before
  // "z". A full stop sorts before "b", which puts a.pdf.x ahead of ab.pdf.
  const auto roots = tree();
  // Folders first; then full lower-case (final sigma: "ΟΣ" lowers to "ος"), then raw bytes.
  EXPECT_EQ(outline(roots[0]),
            "j[Arch[f.pdf],arch[f.pdf],zeta[f.pdf],\xCE\x9F\xCE\xA3[f.pdf],\xCE\xBF\xCF\x82[f.pdf],"
            "a.pdf,a.pdf.x,ab.pdf,B.pdf,\xC3\xA9" "a.pdf,\xC3\x89z.pdf]");
}

TEST_F(DbTree, SortIsStableForEqualNames) {
  FileTreeNode root;
  // The paths only record the order of insertion: with equal name and kind the sort has to leave
  // 2, 1, 3 as it is and must not fall back on the path.
  for (const char* p : {"2", "1", "3"}) {
    FileTreeNode n;
    n.name = "same";
    n.kind = "file";
    n.path = p;
    root.children.push_back(std::move(n));
  }
  sort_tree_children(root);
  EXPECT_EQ(root.children[0].path, "2");
  EXPECT_EQ(root.children[1].path, "1");
  EXPECT_EQ(root.children[2].path, "3");
}

TEST_F(DbTree, GhostsForIgnoredPaths) {
  add_source("jobs", "C:\\Jobs\\", std::nullopt, "folder", "1");
  add_source("file", "C:\\Jobs\\a.pdf", std::nullopt, "file", "2");
  add_document("d", "x");
  add_version("h1", "d", 1, R"(["C:\\Jobs\\Arch\\b.pdf"])");
  // The inserted row is kept because its id has to come back as the ghost's ignored_path_id.
  const auto old = test_support::written(conn(), [&](app::db::WriteTx& tx) {
                     return insert_ignored_path(tx, "jobs", "arch/old", "folder");
                   }).value();
  const auto top = test_support::written(conn(), [&](app::db::WriteTx& tx) {
                     return insert_ignored_path(tx, "jobs", "top.pdf", "file");
                   }).value();
  // A relative path of separators alone names nothing and gives no ghost.
  ASSERT_TRUE(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return insert_ignored_path(tx, "jobs", "//", "folder"); }));
  // A file source shows no ghosts, even for an entry with its own file name.
  ASSERT_TRUE(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return insert_ignored_path(tx, "file", "a.pdf", "file"); }));

  const auto plain = tree(false);
  EXPECT_EQ(outline(plain[0]), "Jobs[Arch[b.pdf]]");
  const auto roots = tree(true);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(outline(roots[0]), "Jobs[Arch[b.pdf],arch[old*],top.pdf*]");
  EXPECT_EQ(outline(roots[1]), "a.pdf");
  EXPECT_EQ(roots[0].children[0].path, "C:/Jobs/Arch");
  // The ignored "arch/old" needs a parent, and Arch does not serve because case counts. The folder
  // made just to hold the ghost has an empty path and is not itself marked as ignored.
  const FileTreeNode& holder = roots[0].children[1];
  EXPECT_EQ(holder.path, "");
  EXPECT_EQ(holder.kind, "folder");
  EXPECT_FALSE(holder.is_ignored);
  const FileTreeNode& ghost = holder.children[0];
  // The doubled slash comes from the source path, which was stored with a trailing separator,
  // followed by the one that joins the relative path; the next test has a source without it and
  // gets a single slash.
  EXPECT_EQ(ghost.path, "C:/Jobs//arch/old");
  EXPECT_EQ(ghost.kind, "folder");
  EXPECT_TRUE(ghost.is_ignored);
  EXPECT_EQ(ghost.ignored_path_id, old.id);
  EXPECT_EQ(ghost.content_hash, std::nullopt);
  const FileTreeNode& file_ghost = roots[0].children[2];
  EXPECT_EQ(file_ghost.kind, "file");
  EXPECT_EQ(file_ghost.ignored_path_id, top.id);
  EXPECT_EQ(file_ghost.path, "C:/Jobs//top.pdf");
}

TEST_F(DbTree, GhostPathWithoutTrailingSeparator) {
  add_source("jobs", "/srv/jobs");
  ASSERT_TRUE(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return insert_ignored_path(tx, "jobs", "a/b/c", "folder"); }));
  ASSERT_TRUE(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return insert_ignored_path(tx, "jobs", "a/b/d.pdf", "file"); }));
  // Both ghosts share the holders a and b, which are made once; the folder c stands before the
  // file d.pdf, as in the ordinary child order.
  const auto roots = tree(true);
  EXPECT_EQ(outline(roots[0]), "jobs[a[b[c*,d.pdf*]]]");
  EXPECT_EQ(roots[0].children[0].children[0].children[0].path, "/srv/jobs/a/b/c");
}

TEST_F(DbTree, DeepPathsArePlacedLevelByLevel) {
  add_source("src", "/j");
  add_document("d", "x");
  std::string path = "/j/";
  for (int i = 0; i < 3000; ++i) path += "a/";
  path += "x.pdf";
  add_version("h", "d", 1, "[\"" + path + "\"]");
  auto roots = tree();
  ASSERT_EQ(roots.size(), 1u);
  const FileTreeNode* n = &roots[0];
  std::size_t depth = 0;
  // Follows the first child down: 3000 folders and then the file make 3001 steps.
  while (!n->children.empty()) {
    n = &n->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 3001u);
  EXPECT_EQ(n->name, "x.pdf");
}

// Sorting and dropping a tree cost no stack per level.
TEST(DbTreeNodes, VeryDeepTreeSortsAndDropsWithoutRecursion) {
  FileTreeNode node;
  node.name = "leaf";
  node.kind = "folder";
  // Wraps the tree from the leaf outwards, moving it into each new parent so that no level is
  // copied. The file goes in ahead of the folder, so the sort has a pair to swap at each of the
  // 200000 levels.
  for (int i = 0; i < 200000; ++i) {
    FileTreeNode parent;
    parent.name = "b";
    parent.kind = "folder";
    FileTreeNode sibling;
    sibling.name = "a";
    sibling.kind = "file";
    parent.children.push_back(std::move(sibling));
    parent.children.push_back(std::move(node));
    node = std::move(parent);
  }
  // The sort must reach the innermost level without nested calls. The same holds for the
  // destructor, which takes the whole chain apart when the test ends.
  sort_tree_children(node);
  // The folder moved ahead of the file at every level.
  const FileTreeNode* n = &node;
  int depth = 0;
  while (!n->children.empty()) {
    ASSERT_EQ(n->children[0].kind, "folder");
    n = &n->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 200000);
  EXPECT_EQ(n->name, "leaf");
}

// Pins the exact JSON: key names and their order, absent values written as null instead of left
// out, and an empty child list written as [].
TEST_F(DbTree, WireForms) {
  FileTreeNode root;
  root.name = "Jobs";
  root.path = "C:\\Jobs";
  root.kind = "source";
  root.source_id = "s";
  FileTreeNode ghost;
  ghost.name = "old";
  ghost.path = "C:/Jobs/old";
  ghost.kind = "folder";
  ghost.is_ignored = true;
  ghost.ignored_path_id = 7;
  root.children.push_back(ghost);
  EXPECT_EQ(base::json::to_string(root),
            R"({"name":"Jobs","path":"C:\\Jobs","kind":"source","contentHash":null,"sourceId":"s","documentId":null,)"
            R"("position":null,"children":[{"name":"old","path":"C:/Jobs/old","kind":"folder","contentHash":null,)"
            R"("sourceId":null,"documentId":null,"position":null,"children":[],"isIgnored":true,"ignoredPathId":7}],)"
            R"("isIgnored":false,"ignoredPathId":null})");
  EXPECT_EQ(base::json::to_string(Source{"s", "folder", "/j", std::nullopt, false, "t", true, "paused"}),
            R"({"id":"s","kind":"folder","path":"/j","label":null,"recursive":false,"addedAt":"t",)"
            R"("available":true,"watchState":"paused"})");
  EXPECT_EQ(base::json::to_string(SearchResult{"h", "A-101", "/j/a.pdf", "Jobs", "d", 3}),
            R"({"contentHash":"h","displayName":"A-101","path":"/j/a.pdf","sourceLabel":"Jobs",)"
            R"("documentId":"d","position":3})");
  // The creation time is narrowed to a signed 32-bit number on the wire: 4102444800 does not fit,
  // and less 4294967296 it becomes -192522496.
  EXPECT_EQ(base::json::to_string(IgnoredPath{5, "s", "a/b", "folder", 4102444800}),
            R"({"id":5,"sourceId":"s","relativePath":"a/b","kind":"folder","createdAt":-192522496})");
}

class DbSearch : public test_support::ProjectDbTest {
 protected:
  // Keeps the order of the results, so a comparison checks the sorting as well as the matching.
  std::vector<std::string> names(std::string_view query) {
    auto r = search_documents(conn(), query);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r)
      for (const auto& s : *r) out.push_back(s.display_name);
    return out;
  }
  // Numbers the documents within a test, so that documents with similar names still get distinct
  // ids and hashes: d1 with h1, then d2 with h2.
  int n_ = 0;
  void doc_with_version(const std::string& name, std::string_view paths = R"(["/j/x.pdf"])") {
    const std::string id = "d" + std::to_string(++n_);
    add_document(id, name);
    add_version("h" + std::to_string(n_), id, 1, paths);
  }
};

TEST_F(DbSearch, EmptyQueryReadsNothing) {
  // Without tables a statement that reads them must fail, so success for the empty query shows
  // that it returns before touching them; the query "a" on the same connection gives the database
  // error.
  auto bare = base::sql::Connection::open_memory().value();  // no tables at all
  EXPECT_TRUE(search_documents(bare, "").value().empty());
  EXPECT_EQ(search_documents(bare, "a").error().kind(), ErrorKind::Database);
}

TEST_F(DbSearch, WildcardsAndEscapeAreLiteral) {
  for (const char* n : {"50%_a! plan", "X 50%_A! y", "50x_a!", "50%Xa!", "50%_a", "50%_a!!", "5_%_a!"})
    doc_with_version(n);
  // If "%" and "_" acted as wildcards, 50x_a! and 50%Xa! could match too. Names are ordered by raw
  // bytes: a space sorts before "!", which puts "50%_a! plan" ahead of "50%_a!!", and in the next
  // list the capital X sorts before "_".
  EXPECT_EQ(names("50%_A!"), (std::vector<std::string>{"50%_a! plan", "50%_a!!", "X 50%_A! y"}));
  EXPECT_EQ(names("%"), (std::vector<std::string>{"50%Xa!", "50%_a", "50%_a! plan", "50%_a!!", "5_%_a!", "X 50%_A! y"}));
  EXPECT_EQ(names("_"), (std::vector<std::string>{"50%_a", "50%_a! plan", "50%_a!!", "50x_a!", "5_%_a!", "X 50%_A! y"}));
  EXPECT_EQ(names("!!"), (std::vector<std::string>{"50%_a!!"}));
  EXPECT_EQ(names(" "), (std::vector<std::string>{"50%_a! plan", "X 50%_A! y"}));
}

// The query is lowered in full, accents included, but stored names are folded only in their ASCII
// letters. The small accented letter therefore matches in two names, while the name stored with
// the accented capital is not found.
TEST_F(DbSearch, FullLowerCaseQueryAsciiOnlyFolding) {
  for (const char* n : {"Plan \xC3\xA9tage 2", "PLAN \xC3\xA9TAGE", "\xC3\x89tage 2"}) doc_with_version(n);
  EXPECT_EQ(names("\xC3\x89TAGE"), (std::vector<std::string>{"PLAN \xC3\xA9TAGE", "Plan \xC3\xA9tage 2"}));
}

// A version with several paths gives one result, showing the first. Within a name the highest
// position comes first and a version without one comes last. The version marked missing and the
// document without a name are left out, while a1, present with an empty path list, still shows
// with an empty path.
TEST_F(DbSearch, OneResultPerPresentVersionByNameThenPosition) {
  add_document("d1", "Tower");
  add_version("t1", "d1", 1, R"(["/j/t1.pdf","/k/t1.pdf"])");
  add_version("t2", "d1", 2, R"(["/j/t2.pdf"])");
  add_version("tn", "d1", std::nullopt, R"(["/j/tn.pdf"])");
  add_version("tm", "d1", 4, R"(["/j/tm.pdf"])", "missing");
  add_document("d2", "Annex tower");
  add_version("a1", "d2", 1, "[]");
  add_document("d3", std::nullopt);
  add_version("n1", "d3", 1, R"(["/j/n.pdf"])");
  add_source("s", "/j", "J");
  auto r = search_documents(conn(), "TOWER");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<SearchResult>{
                    {"a1", "Annex tower", "", std::nullopt, "d2", 1},
                    {"t2", "Tower", "/j/t2.pdf", "J", "d1", 2},
                    {"t1", "Tower", "/j/t1.pdf", "J", "d1", 1},
                    {"tn", "Tower", "/j/tn.pdf", "J", "d1", std::nullopt},
                }));
}

// The label comes from the earliest added source whose path is a leading run of the file path's
// bytes, not from the closest one: a.pdf lies under both Jobs and Tower and gets Jobs, added as
// "2" before "3".
TEST_F(DbSearch, SourceLabelFromFirstSourceByBytePrefix) {
  add_source("jobs", "C:\\Jobs", "Jobs", "folder", "2");
  add_source("tower", "C:\\Jobs\\Tower", "Tower", "folder", "3");
  add_source("unlabelled", "D:\\Data", std::nullopt, "folder", "4");
  doc_with_version("a", R"(["C:\\Jobs\\Tower\\a.pdf"])");
  doc_with_version("b", R"(["D:/Data/b.pdf"])");
  doc_with_version("c", R"(["E:\\c.pdf"])");
  // An unreadable path list does not hide the document; its result has an empty path.
  doc_with_version("d", "not json");
  auto r = search_documents(conn(), "");
  EXPECT_TRUE(r->empty());
  const auto label_of = [&](const char* q) { return search_documents(conn(), q).value().at(0).source_label; };
  EXPECT_EQ(label_of("a"), "Jobs");
  EXPECT_EQ(label_of("b"), std::nullopt);
  EXPECT_EQ(label_of("c"), std::nullopt);
  EXPECT_EQ(search_documents(conn(), "d").value().at(0).path, "");
  // A source added earlier whose path is a mere byte prefix wins.
  add_source("jo", "C:\\Jo", "Jo", "folder", "1");
  EXPECT_EQ(label_of("a"), "Jo");
}

// Each reader of the source tables refuses a stored text that is not UTF-8,
// naming the column, and reads the same rows while every text is sound.
TEST_F(DbTree, TextThatIsNotUtf8IsRefusedByEveryReader) {
  // Fills each table that the cases damage: the updates have no condition and would change nothing
  // in an empty table, and the reader would then answer "ok".
  add_source("jobs", "/jobs", std::string("Jobs"));
  add_document("d1", std::string("alpha"));
  add_version("h1", "d1", 1, R"(["/jobs/a/alpha.pdf"])");
  ASSERT_TRUE(test_support::written(
      conn(), [&](app::db::WriteTx& tx) { return insert_ignored_path(tx, "jobs", "a/old.pdf", "file"); }));
  ASSERT_TRUE(test_support::written(conn(), [&](app::db::WriteTx& tx) { return add_hidden_folder(tx, "jobs", "a"); }));
  // Turns the readers' different result types into one string, so that all of them fit the same
  // function type in the table of cases.
  auto status = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  struct Case {
    std::string_view damage;
    std::function<std::string()> read;
    std::string_view refused;
  };
  // Casting a blob to TEXT relabels the bytes without checking them, which is how SQLite comes to
  // hold a text that is not UTF-8. The expected message must give both the index and the name of
  // the column in the reader's own query.
  const Case cases[] = {
      {"UPDATE sources SET label = CAST(X'4AFF' AS TEXT)", [&] { return status(list_sources(conn())); },
       "index: 3, name: label"},
      {"UPDATE sources SET path = CAST(X'2FC0' AS TEXT)", [&] { return status(list_sources(conn())); },
       "index: 2, name: path"},
      {"UPDATE file_paths SET paths = CAST(X'5B2280225D' AS TEXT)",
       [&] { return status(build_file_tree(conn(), false)); }, "index: 1, name: paths"},
      {"UPDATE ignored_paths SET relative_path = CAST(X'61ED' AS TEXT)",
       [&] { return status(build_file_tree(conn(), true)); }, "index: 2, name: relative_path"},
      {"UPDATE ignored_paths SET relative_path = CAST(X'61ED' AS TEXT)",
       [&] { return status(list_ignored_paths(conn(), "jobs")); }, "index: 2, name: relative_path"},
      {"UPDATE hidden_folders SET relative_path = CAST(X'61F5' AS TEXT)",
       [&] { return status(list_hidden_folders(conn(), "jobs")); }, "index: 2, name: relative_path"},
      {"UPDATE documents SET display_name = CAST(X'616C7068618F' AS TEXT)",
       [&] { return status(search_documents(conn(), "alpha")); }, "index: 1, name: display_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    // Reading first shows that the rows are sound before the damage, and that the damage of the
    // case before has been rolled back.
    EXPECT_EQ(c.read(), "ok");
    auto tx = base::sql::Transaction::begin(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute_batch(c.damage));
    // Reads through the same connection while the transaction is open, so the reader sees the
    // damage although it is not committed.
    EXPECT_EQ(c.read(), "Database error: Invalid UTF-8 text at " + std::string(c.refused));
  }  // each damage is rolled back with its transaction
}

}  // namespace
}  // namespace qw::app::db
