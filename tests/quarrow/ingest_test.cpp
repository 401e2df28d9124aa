#include "quarrow/db/documents/ingest.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "base/crypto.hpp"
#include "base/json/declare.hpp"
#include "base/sqlite.hpp"
#include "quarrow/db/documents/mime.hpp"
#include "tests/quarrow/support/project_db.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::db {
namespace {

std::string at_offset(std::string_view sig, std::size_t at, std::size_t size) {
  std::string s(size, 'x');
  s.replace(at, sig.size(), sig);
  return s;
}

std::string hash_of(char c) { return std::string(64, c); }

class DbIngestFiles : public test_support::ProjectDbTest {};

TEST_F(DbIngestFiles, HeaderCheckTable) {
  struct Case {
    const char* name;
    std::string data;
    bool passes;
  } cases[] = {
      {"empty", "", false},
      {"four bytes", "%PDF", false},
      {"signature only", "%PDF-", true},
      {"garbage before signature", std::string("\x00\x01junk%PDF-1.4\n", 15), true},
      {"signature ends at byte 1024", at_offset("%PDF-", 1019, 4096), true},
      {"signature straddles byte 1024", at_offset("%PDF-", 1020, 4096), false},
      {"short file, signature at its end", at_offset("%PDF-", 95, 100), true},
      {"lower-case signature", "%pdf-1.7", false},
      {"image", "\x89PNG\r\n\x1a\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write_file(std::string("f_") + std::to_string(&c - cases) + ".pdf", c.data);
    auto r = check_pdf_header(path);
    if (c.passes) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), QwError::IngestNotAPdf(path.string()));
      EXPECT_EQ(hash_file(path).error(), QwError::IngestNotAPdf(path.string()));
    }
  }
}

TEST_F(DbIngestFiles, HashesWholeFileFromFirstByte) {
  // Leading garbage, several full 8 KiB blocks and a partial last one.
  std::string data = "junk%PDF-1.7\n";
  for (int i = 0; data.size() < 3 * 8192 + 17; ++i) data += std::to_string(i * 7919) + ' ';
  const auto path = write_file("drawing.pdf", data);
  auto h = hash_file(path);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, base::sha256_hex(data));
  EXPECT_EQ(h->size(), 64u);

  const auto exact = write_file("exact.pdf", std::string("%PDF-") + std::string(8192 - 5, 'a'));
  EXPECT_EQ(hash_file(exact).value(), base::sha256_hex(std::string("%PDF-") + std::string(8192 - 5, 'a')));
}

TEST_F(DbIngestFiles, UnreadableFilesGiveIoWithThePath) {
  const auto missing = dir() / "gone.pdf";
  EXPECT_EQ(hash_file(missing).error(), QwError::Io(missing.string() + ": No such file or directory (os error 2)"));
  EXPECT_EQ(check_pdf_header(missing).error(),
            QwError::Io(missing.string() + ": No such file or directory (os error 2)"));
  // A folder opens but cannot be read.
  EXPECT_EQ(hash_file(dir()).error(), QwError::Io(dir().string() + ": Is a directory (os error 21)"));
}

TEST_F(DbIngestFiles, PipesAreRefusedWithoutWaiting) {
  const auto fifo = dir() / "pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(hash_file(fifo).error(), QwError::Io(fifo.string() + ": not a regular file"));
  EXPECT_EQ(check_pdf_header(fifo).error(), QwError::Io(fifo.string() + ": not a regular file"));
  EXPECT_EQ(sniff_file_media_kind(fifo).error(), QwError::Io("not a regular file"));
  EXPECT_EQ(hash_file("/dev/zero").error(), QwError::Io("/dev/zero: not a regular file"));
}

TEST(DbIngestStem, FileStemTable) {
  struct Case {
    const char* path;
    const char* stem;
  } cases[] = {
      {"/jobs/A-101.pdf", "A-101"},       {"/jobs/A-101.PDF", "A-101"},   {"/jobs/plan.rev-b.pdf", "plan.rev-b"},
      {"/jobs/noext", "noext"},           {"/jobs/.hidden", ".hidden"},   {"/jobs/..x.pdf", "..x"},
      {"/jobs/sub/", "sub"},              {"/jobs/a.pdf/.", "a"},         {"/jobs/..", ".."},
      {"a.pdf", "a"},                     {"/", ""},                      {"", ""},
      {"/jobs/back\\slash.pdf", "back\\slash"},
      {"/jobs/\xC3\xA9tage.pdf", "\xC3\xA9tage"},
      {"/jobs/bad\xFF.pdf", "bad\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_stem(c.path), c.stem);
  }
}

class DbIngestVersion : public test_support::ProjectDbTest {
 protected:
  IngestOutcome ingest(std::string_view path, std::string_view hash) {
    auto r = test_support::written(conn(), [&](WriteTx& tx) { return ingest_version(tx, path, hash); });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : IngestOutcome{};
  }
  std::string paths_of(std::string_view hash) {
    return text("SELECT paths || ' ' || status FROM file_paths WHERE content_hash = ?1", hash);
  }
};

TEST_F(DbIngestVersion, NewHashCreatesDocumentVersionAndPaths) {
  const auto out = ingest("/jobs/A-101.PDF", hash_of('a'));
  EXPECT_TRUE(out.is_new);
  EXPECT_EQ(out.position, 1);
  EXPECT_EQ(out.document_id.size(), 36u);
  EXPECT_EQ(text("SELECT display_name FROM documents WHERE id = ?1", out.document_id), "A-101");
  EXPECT_EQ(text("SELECT document_id || '/' || position FROM versions WHERE content_hash = ?1", hash_of('a')),
            out.document_id + "/1");
  EXPECT_NE(text("SELECT created_at FROM versions WHERE content_hash = ?1", hash_of('a')), "<null>");
  EXPECT_EQ(text("SELECT page_count FROM versions WHERE content_hash = ?1", hash_of('a')), "<null>");
  EXPECT_EQ(paths_of(hash_of('a')), R"(["/jobs/A-101.PDF"] present)");

  // A stem matching nothing starts a document of its own.
  const auto other = ingest("/jobs/S-200.pdf", hash_of('b'));
  EXPECT_TRUE(other.is_new);
  EXPECT_NE(other.document_id, out.document_id);
  EXPECT_EQ(other.position, 1);
}

TEST_F(DbIngestVersion, KnownHashGainsPathsOnceInOrder) {
  const auto first = ingest("/jobs/a.pdf", hash_of('a'));
  const auto second = ingest("/copies/A.pdf", hash_of('a'));
  EXPECT_EQ(second, (IngestOutcome{first.document_id, 1, false}));
  EXPECT_EQ(paths_of(hash_of('a')), R"(["/jobs/a.pdf","/copies/A.pdf"] present)");
  // The same path again writes nothing.
  ASSERT_TRUE(conn().execute("UPDATE file_paths SET status = 'missing' WHERE content_hash = ?1", hash_of('a')));
  EXPECT_EQ(ingest("/copies/A.pdf", hash_of('a')), second);
  EXPECT_EQ(paths_of(hash_of('a')), R"(["/jobs/a.pdf","/copies/A.pdf"] missing)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
}

TEST_F(DbIngestVersion, KnownHashBroughtBackFromMissing) {
  const auto first = ingest("/jobs/a.pdf", hash_of('a'));
  ASSERT_TRUE(conn().execute("UPDATE file_paths SET paths = '[]', status = 'missing' WHERE content_hash = ?1",
                             hash_of('a')));
  EXPECT_EQ(ingest("/jobs/moved/a.pdf", hash_of('a')), (IngestOutcome{first.document_id, 1, false}));
  EXPECT_EQ(paths_of(hash_of('a')), R"(["/jobs/moved/a.pdf"] present)");
}

TEST_F(DbIngestVersion, UnreadablePathListIsReplaced) {
  ingest("/jobs/a.pdf", hash_of('a'));
  ASSERT_TRUE(conn().execute("UPDATE file_paths SET paths = 'not json', status = 'missing' WHERE content_hash = ?1",
                             hash_of('a')));
  EXPECT_FALSE(ingest("/jobs/b.pdf", hash_of('a')).is_new);
  EXPECT_EQ(paths_of(hash_of('a')), R"(["/jobs/b.pdf"] present)");
}

// A file overwritten in place comes back under another hash: every version
// that listed its path gives it up, so no old version claims the new bytes.
// Their other paths stay, and so do paths that merely contain the same text.
TEST_F(DbIngestVersion, APathRecordedForOtherContentIsGivenUpByTheOldVersions) {
  const std::string quoted = "/jobs/say \"hi\"\\A.pdf";  // escaped in the stored list
  const std::string quoted_list = base::json::to_string(std::vector<std::string>{quoted});
  struct Case {
    const char* name;
    std::string old_paths;    // version 'o' before
    std::string other_paths;  // version 'q' before ("" for none)
    bool new_is_known;        // 'n' already recorded at /elsewhere/n.pdf
    std::string path;         // now recorded for 'n'
    std::string old_after, other_after, new_after;
  } cases[] = {
      {"its only path", R"(["/jobs/p.pdf"])", R"(["/x/q.pdf","/jobs/p.pdf"])", false, "/jobs/p.pdf", "[] missing",
       R"(["/x/q.pdf"] present)", R"(["/jobs/p.pdf"] present)"},
      {"one of its paths", R"(["/jobs/p.pdf","/copies/p.pdf"])", "", false, "/jobs/p.pdf",
       R"(["/copies/p.pdf"] present)", "", R"(["/jobs/p.pdf"] present)"},
      {"known content gains it", R"(["/jobs/p.pdf"])", "", true, "/jobs/p.pdf", "[] missing", "",
       R"(["/elsewhere/n.pdf","/jobs/p.pdf"] present)"},
      {"a longer path holding the text", R"(["/old/jobs/p.pdf"])", R"(["/jobs/p.pdf.bak"])", false, "/jobs/p.pdf",
       R"(["/old/jobs/p.pdf"] present)", R"(["/jobs/p.pdf.bak"] present)", R"(["/jobs/p.pdf"] present)"},
      {"characters the list escapes", quoted_list, "", false, quoted, "[] missing", "", quoted_list + " present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn().execute_batch("DELETE FROM file_paths; DELETE FROM versions; DELETE FROM documents"));
    add_document("doc", "p");
    add_version(hash_of('o'), "doc", 1, c.old_paths);
    if (!c.other_paths.empty()) add_version(hash_of('q'), "doc", 2, c.other_paths);
    if (c.new_is_known) add_version(hash_of('n'), "doc", 3, R"(["/elsewhere/n.pdf"])");
    EXPECT_EQ(ingest(c.path, hash_of('n')).is_new, !c.new_is_known);
    EXPECT_EQ(paths_of(hash_of('o')), c.old_after);
    if (!c.other_paths.empty()) {
      EXPECT_EQ(paths_of(hash_of('q')), c.other_after);
    }
    EXPECT_EQ(paths_of(hash_of('n')), c.new_after);
    EXPECT_EQ(count("SELECT COUNT(*) FROM versions"), c.other_paths.empty() ? 2 : 3);  // no version is dropped
  }
}

TEST_F(DbIngestVersion, NewHashJoinsDocumentByStemIgnoringCase) {
  add_document("doc-z", "A-101");
  add_document("doc-b", "a-101");  // smaller id wins among matches
  add_document("doc-c", "A-1010");
  add_version(hash_of('1'), "doc-b", 1);
  add_version(hash_of('5'), "doc-b", 5);  // gaps are not filled
  add_version(hash_of('n'), "doc-b", std::nullopt);
  const auto out = ingest("/elsewhere/a-101.pdf", hash_of('x'));
  EXPECT_EQ(out, (IngestOutcome{"doc-b", 6, true}));
  EXPECT_EQ(text("SELECT display_name FROM documents WHERE id = ?1", "doc-b"), "a-101");
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 3);
  EXPECT_EQ(paths_of(hash_of('x')), R"(["/elsewhere/a-101.pdf"] present)");
}

TEST_F(DbIngestVersion, StemMatchFoldsOnlyAsciiLetters) {
  add_document("doc-e", "\xC3\x89TAGE");  // "ÉTAGE"
  const auto out = ingest("/j/\xC3\xA9tage.pdf", hash_of('e'));
  EXPECT_NE(out.document_id, "doc-e");
  EXPECT_EQ(out.position, 1);
}

TEST_F(DbIngestVersion, KnownHashWithoutPathRecordFails) {
  add_document("doc", "x");
  ASSERT_TRUE(conn().execute("INSERT INTO versions (content_hash, document_id, position, created_at) "
                             "VALUES (?1, 'doc', 1, 'now')",
                             hash_of('a')));
  auto r = test_support::written(conn(), [&](WriteTx& tx) { return ingest_version(tx, "/x.pdf", hash_of('a')); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::Database("Query returned no rows"));
  EXPECT_EQ(r.error().message(), "Database error: Query returned no rows");
}

// Stored path lists are JSON, which holds only UTF-8: a path that is not is
// refused before anything is written, and the paths already stored for the
// same content stay readable and are kept by the next ingest.
TEST_F(DbIngestVersion, APathThatIsNotUtf8IsRefusedAndStoredPathsSurvive) {
  const auto first = ingest("/jobs/a.pdf", hash_of('a'));
  const char* bad[] = {
      "/jobs/caf\xE9.pdf",     // Latin-1
      "/jobs/\x80.pdf",        // a lone continuation byte
      "/jobs/\xC0\xAF.pdf",    // an overlong form of '/'
      "/jobs/\xED\xA0\x80.pdf",  // a surrogate
      "/jobs/cut\xE2\x82",     // cut off at the end
  };
  for (const char* path : bad) {
    SCOPED_TRACE(::testing::PrintToString(std::string(path)));
    for (char hash : {'a', 'n'}) {
      // Committed although it fails: whatever the call wrote would stay.
      auto r = test_support::written_even_if_failed(
          conn(), [&](WriteTx& tx) { return ingest_version(tx, path, hash_of(hash)); });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(paths_of(hash_of('a')), R"(["/jobs/a.pdf"] present)");
      EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
      EXPECT_EQ(count("SELECT COUNT(*) FROM versions"), 1);
    }
  }
  auto r =
      test_support::written(conn(), [&](WriteTx& tx) { return ingest_version(tx, "/jobs/caf\xE9.pdf", hash_of('a')); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::InvalidArgument("file path is not valid UTF-8: /jobs/caf\xEF\xBF\xBD.pdf"));

  // A well-formed U+FFFD is an ordinary character.
  EXPECT_EQ(ingest("/copies/\xEF\xBF\xBD.pdf", hash_of('a')), (IngestOutcome{first.document_id, 1, false}));
  EXPECT_EQ(paths_of(hash_of('a')), "[\"/jobs/a.pdf\",\"/copies/\xEF\xBF\xBD.pdf\"] present");
}

// Each of the writes failing in turn: the call reports it and the caller's
// rollback leaves the project as it was.
TEST_F(DbIngestVersion, EachFailingWriteRollsBackCleanly) {
  const char* triggers[] = {
      "CREATE TRIGGER fail BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'documents refused'); END",
      "CREATE TRIGGER fail BEFORE INSERT ON versions BEGIN SELECT RAISE(ABORT, 'versions refused'); END",
      "CREATE TRIGGER fail BEFORE INSERT ON file_paths BEGIN SELECT RAISE(ABORT, 'paths refused'); END",
      "CREATE TRIGGER fail BEFORE UPDATE ON file_paths BEGIN SELECT RAISE(ABORT, 'update refused'); END",
  };
  ingest("/jobs/known.pdf", hash_of('k'));
  for (const char* trigger : triggers) {
    SCOPED_TRACE(trigger);
    ASSERT_TRUE(conn().execute_batch(trigger));
    const bool update = std::string_view(trigger).find("UPDATE") != std::string_view::npos;
    // With updates refused: a known hash gaining a path, and new content at
    // the path the known version lists (which must give it up).
    const std::vector<std::pair<std::string, std::string>> calls =
        update ? std::vector<std::pair<std::string, std::string>>{{"/jobs/copy.pdf", hash_of('k')},
                                                                  {"/jobs/known.pdf", hash_of('n')}}
               : std::vector<std::pair<std::string, std::string>>{{"/jobs/new.pdf", hash_of('n')}};
    for (const auto& [path, hash] : calls) {
      SCOPED_TRACE(path);
      auto r = test_support::written(conn(), [&](WriteTx& tx) { return ingest_version(tx, path, hash); });
      ASSERT_FALSE(r);  // and rolled back
      EXPECT_EQ(r.error().kind(), ErrorKind::Database);
      EXPECT_NE(r.error().detail().find("refused"), std::string::npos) << r.error().detail();
      EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
      EXPECT_EQ(count("SELECT COUNT(*) FROM versions"), 1);
      EXPECT_EQ(count("SELECT COUNT(*) FROM file_paths"), 1);
      EXPECT_EQ(paths_of(hash_of('k')), R"(["/jobs/known.pdf"] present)");
    }
    ASSERT_TRUE(conn().execute_batch("DROP TRIGGER fail"));
  }
}

// An import's lookup gives what the tables give, also when something else
// writes between two of its files: a rename, a new document, a path given up.
TEST_F(DbIngestVersion, AnImportsLookupFollowsWritesMadeBetweenItsFiles) {
  IngestLookup lookup;
  const auto ingest_with = [&](std::string_view path, std::string_view hash) {
    auto r = test_support::written(conn(), [&](WriteTx& tx) { return ingest_version(tx, path, hash, &lookup); });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : IngestOutcome{};
  };
  const IngestOutcome plan = ingest_with("/a/Plan.pdf", hash_of('a'));
  EXPECT_EQ(ingest_with("/b/PLAN.pdf", hash_of('b')), (IngestOutcome{plan.document_id, 2, true}));
  // Its own new document is found by the next file without a rebuild.
  const IngestOutcome detail = ingest_with("/a/Detail.pdf", hash_of('c'));
  EXPECT_EQ(ingest_with("/b/detail.pdf", hash_of('d')), (IngestOutcome{detail.document_id, 2, true}));

  // Renamed meanwhile: "plan" no longer names it.
  ASSERT_TRUE(conn().execute("UPDATE documents SET display_name = 'Site' WHERE id = ?1", plan.document_id));
  const IngestOutcome fresh = ingest_with("/c/plan.pdf", hash_of('e'));
  EXPECT_NE(fresh.document_id, plan.document_id);
  EXPECT_EQ(fresh.position, 1);
  EXPECT_EQ(ingest_with("/c/SITE.pdf", hash_of('f')), (IngestOutcome{plan.document_id, 3, true}));

  // A document with a smaller id added meanwhile wins the name.
  ASSERT_TRUE(conn().execute("INSERT INTO documents (id, display_name) VALUES ('0', 'detail')"));
  EXPECT_EQ(ingest_with("/d/Detail.pdf", hash_of('g')), (IngestOutcome{"0", 1, true}));

  // A path listed meanwhile by another version is given up by it.
  ASSERT_TRUE(conn().execute("UPDATE file_paths SET paths = '[\"/a/Plan.pdf\",\"/x/moved.pdf\"]' "
                             "WHERE content_hash = ?1",
                             hash_of('b')));
  ingest_with("/x/moved.pdf", hash_of('a'));
  EXPECT_EQ(paths_of(hash_of('a')), R"(["/a/Plan.pdf","/x/moved.pdf"] present)");
  EXPECT_EQ(paths_of(hash_of('b')), R"(["/a/Plan.pdf"] present)");
  // And the lookup knows who holds it now.
  ingest_with("/x/moved.pdf", hash_of('h'));
  EXPECT_EQ(paths_of(hash_of('a')), R"(["/a/Plan.pdf"] present)");
  ingest_with("/a/Plan.pdf", hash_of('h'));
  EXPECT_EQ(paths_of(hash_of('a')), R"([] missing)");
  EXPECT_EQ(paths_of(hash_of('b')), R"([] missing)");
  EXPECT_EQ(paths_of(hash_of('h')), R"(["/x/moved.pdf","/a/Plan.pdf"] present)");
}

// With its lookup, one file's ingest costs the same in a project of 300
// drawings and in one of 3,000: no statement walks every document or every
// path list. Counted in SQLite's virtual-machine steps, which do not vary
// from run to run.
TEST_F(DbIngestVersion, WithALookupOneFileCostsTheSameHoweverManyDrawingsThereAre) {
  const auto steps_for_one_more = [&](int drawings) {
    base::sql::Connection c = test_support::open_connection(dir() / fmt::format("p{}.qw", drawings));
    EXPECT_TRUE(test_support::write_schema(c));
    IngestLookup lookup;
    auto tx = WriteTx::begin(c);
    EXPECT_TRUE(tx);
    for (int i = 0; i < drawings; ++i) {
      EXPECT_TRUE(ingest_version(**tx, fmt::format("/jobs/d{}/Sheet {}.pdf", i % 7, i),
                                 base::sha256_hex(fmt::format("sheet {}", i)), &lookup));
    }
    std::uint64_t hundreds = 0;
    sqlite3_progress_handler(
        c.handle(), 100,
        [](void* n) {
          ++*static_cast<std::uint64_t*>(n);
          return 0;
        },
        &hundreds);
    // A new drawing, a new version of a known one, and a known version at a
    // path another one listed.
    EXPECT_TRUE(ingest_version(**tx, "/jobs/new/Fresh.pdf", hash_of('f'), &lookup));
    EXPECT_TRUE(ingest_version(**tx, "/jobs/new/sheet 5.pdf", hash_of('g'), &lookup));
    EXPECT_TRUE(ingest_version(**tx, "/jobs/d1/Sheet 1.pdf", hash_of('f'), &lookup));
    sqlite3_progress_handler(c.handle(), 0, nullptr, nullptr);
    EXPECT_TRUE((*tx)->commit());
    return hundreds;
  };
  const std::uint64_t small = steps_for_one_more(300);
  const std::uint64_t large = steps_for_one_more(3000);
  EXPECT_LE(large, small + small / 2) << small << " then " << large;
}

}  // namespace
}  // namespace qw::app::db
