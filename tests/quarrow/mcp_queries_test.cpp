// The agent server's read queries: documents and versions, page sizes, live
// markups and their counts, whole-sheet reads, row queries and the substring
// search, each against a real project file.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/sqlite.hpp"
#include "quarrow/db/documents/page_dimensions.hpp"
#include "quarrow/mcp/queries.hpp"
#include "quarrow/mcp/sheet_reads.hpp"
#include "tests/quarrow/support/project_db.hpp"

namespace qw::app::mcp {
namespace mcp_queries_test {

using test_support::ProjectDbTest;

// Checks the read queries on a project database that each test fills with raw SQL through the
// helpers below. A test inserts parent rows before the rows that refer to them, calls a query on
// the same connection and compares the whole result, order included. Ids, positions and insertion
// order are often made to disagree, so that a result sorted by the wrong key fails. The tests go
// from documents and versions through page sizes and markups to sheet reads, and a derived fixture
// adds cells for the substring search.
class McpQueriesTest : public ProjectDbTest {
 protected:
  // A failed ASSERT returns from this helper only and the test carries on, so the SQL text is put
  // in the message to identify the statement that broke.
  template <typename... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = conn().execute(sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // The page count comes last here because most callers omit it, but it is bound as ?4, ahead of
  // created_at. An absent position or page count is stored as null.
  void version_row(std::string_view hash, std::string_view doc, std::optional<std::int64_t> position,
                   std::string_view created_at, std::optional<std::int64_t> pages = std::nullopt) {
    exec("INSERT INTO versions (content_hash, document_id, position, page_count, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
         hash, doc, position, pages, created_at);
  }
  // The id is bound once and used twice, also as part of the name. Live sheets pass the content
  // hash of their drawing, custom ones leave it null.
  void sheet(std::string_view id, std::string_view kind, std::optional<std::string> hash = std::nullopt) {
    exec("INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) "
         "VALUES (?1, 'Sheet ' || ?1, ?2, ?3, 'c', 'u')",
         id, kind, hash);
  }
  // The id doubles as the label through ?1. An absent default formula is null, which differs from
  // an empty string; the row query test relies on that.
  void column(std::string_view id, std::string_view sheet_id, int position,
              std::optional<std::string> default_formula = std::nullopt) {
    exec("INSERT INTO worksheet_columns (id, worksheet_id, label, position, default_formula) "
         "VALUES (?1, ?2, ?1, ?3, ?4)",
         id, sheet_id, position, default_formula);
  }
  void row(std::string_view id, std::string_view sheet_id, int position) {
    exec("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (?1, ?2, ?3)", id, sheet_id, position);
  }
  void cell(std::string_view sheet_id, std::string_view row_id, std::string_view col_id, std::string_view raw) {
    exec("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, ?2, ?3, ?4)", sheet_id, row_id,
         col_id, raw);
  }
  // Ids must be unique, and the hash names the drawing version that the markup lies on. Both
  // timestamps are fixed, so they cannot decide an order.
  void markup(std::string_view id, std::string_view hash, std::string_view type, int page = 0) {
    exec("INSERT INTO markups (id, content_hash, page, type, data, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, '{}', '2024-01-01', '2024-01-01')",
         id, hash, page, type);
  }
};

std::vector<std::string> ids_of(const std::vector<DocumentSummary>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.id);
  return out;
}

// ------------------------------------------------------------ documents

TEST_F(McpQueriesTest, AProjectWithoutDocumentsListsNothingAndCountsZero) {
  EXPECT_EQ(list_documents(conn()).value(), std::vector<DocumentSummary>{});
  EXPECT_EQ(count_documents_and_versions(conn()).value(), (DocumentCounts{0, 0}));
}

TEST_F(McpQueriesTest, DocumentsSortNullNamesFirstThenByNameAndIdWithTheirLatestVersion) {
  // Inserted in reverse id order, so d1 before d2 in the result comes from sorting by id among the
  // null names.
  add_document("d2", std::nullopt);
  add_document("d1", std::nullopt);
  add_document("b", "Alpha");
  add_document("a", "Alpha");
  add_document("z", "Beta");
  // Equal positions: the later created_at is latest.
  version_row("a-1", "a", 1, "2024-01-01");
  version_row("a-2", "a", 2, "2024-01-01");
  version_row("a-3", "a", 2, "2024-02-01");
  // A null position is latest only when no version has one.
  version_row("b-null", "b", std::nullopt, "2024-09-01");
  version_row("b-1", "b", 1, "2024-01-01");
  version_row("d1-old", "d1", std::nullopt, "2024-01-01");
  version_row("d1-new", "d1", std::nullopt, "2024-05-01");

  auto docs = list_documents(conn()).value();
  EXPECT_EQ(ids_of(docs), (std::vector<std::string>{"d1", "d2", "a", "b", "z"}));
  EXPECT_EQ(docs[0], (DocumentSummary{"d1", std::nullopt, 2, "d1-new"}));
  EXPECT_EQ(docs[1], (DocumentSummary{"d2", std::nullopt, 0, std::nullopt}));
  EXPECT_EQ(docs[2], (DocumentSummary{"a", "Alpha", 3, "a-3"}));
  // b-null has the newest date, 2024-09-01, yet b-1 is latest because it has a position.
  EXPECT_EQ(docs[3], (DocumentSummary{"b", "Alpha", 2, "b-1"}));
  EXPECT_EQ(docs[4], (DocumentSummary{"z", "Beta", 0, std::nullopt}));

  // The listing's latest is the version list's first, the only one flagged.
  for (const DocumentSummary& d : docs) {
    SCOPED_TRACE(d.id);
    auto versions = list_document_versions(conn(), d.id).value();
    // The two are empty together or not at all, which makes reading the optional hash below valid.
    ASSERT_EQ(versions.empty(), !d.latest_content_hash.has_value());
    for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i].is_latest, i == 0);
    if (!versions.empty()) {
      EXPECT_EQ(versions[0].content_hash, *d.latest_content_hash);
    }
  }
  EXPECT_EQ(list_document_versions(conn(), "a").value(),
            (std::vector<DocumentVersion>{{"a-3", "a", 2, std::nullopt, "2024-02-01", true},
                                          {"a-2", "a", 2, std::nullopt, "2024-01-01", false},
                                          {"a-1", "a", 1, std::nullopt, "2024-01-01", false}}));
  // Five documents, and 3 versions of a, 2 of b and 2 of d1 make seven.
  EXPECT_EQ(count_documents_and_versions(conn()).value(), (DocumentCounts{5, 7}));
}

TEST_F(McpQueriesTest, GetDocumentAnswersEmptyVersionsButRefusesAnUnknownId) {
  add_document("z", "Beta");
  add_document("a", std::nullopt);
  version_row("a-1", "a", 1, "2024-01-01", 12);
  EXPECT_EQ(get_document(conn(), "z").value(), (DocumentDetail{"z", "Beta", {}}));
  EXPECT_EQ(get_document(conn(), "a").value(),
            (DocumentDetail{"a", std::nullopt, {{"a-1", "a", 1, 12, "2024-01-01", true}}}));
  EXPECT_EQ(get_document(conn(), "nope").error(), QwError::DocumentNotFound("nope"));
  // The plain version list does not check that the document exists: an unknown id gives an empty
  // list where get_document gives an error.
  EXPECT_EQ(list_document_versions(conn(), "nope").value(), std::vector<DocumentVersion>{});
}

// Outside strict tables SQLite lets a column hold a value of another type, so 1.5 or 'first' can
// sit where an integer is expected. The reads must report that as an error instead of rounding it
// or returning null.
TEST_F(McpQueriesTest, AVersionColumnOfAnotherTypeFailsTheListingAsDatabase) {
  struct Case {
    const char* name;
    const char* update;
  } cases[] = {
      {"real position", "UPDATE versions SET position = 1.5"},
      {"text position", "UPDATE versions SET position = 'first'"},
      {"real page count", "UPDATE versions SET page_count = 2.5"},
  };
  add_document("a", "A");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from one valid row, so damage from the case before does not carry
    // over and the same hash can be inserted again.
    exec("DELETE FROM versions");
    version_row("a-1", "a", 1, "2024-01-01", 3);
    exec(c.update);
    auto versions = list_document_versions(conn(), "a");
    ASSERT_FALSE(versions);
    EXPECT_EQ(versions.error().kind(), ErrorKind::Database);
    // The document itself is intact, but its detail includes the versions, so the bad row fails
    // this read as well.
    auto detail = get_document(conn(), "a");
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().kind(), ErrorKind::Database);
  }
}

TEST_F(McpQueriesTest, CountsOfDocumentsAndVersionsAreIndependent) {
  add_document("a", "A");
  add_document("b", "B");
  version_row("a-1", "a", 1, "2024-01-01");
  // Enforcement is switched off so that versions of a document that does not exist can be
  // inserted.
  exec("PRAGMA foreign_keys = OFF");
  version_row("orphan-1", "gone", 1, "2024-01-01");
  version_row("orphan-2", "gone", 2, "2024-01-01");
  // Counting versions through their documents would give 1; counting the table on its own gives
  // all 3, the two orphans included.
  EXPECT_EQ(count_documents_and_versions(conn()).value(), (DocumentCounts{2, 3}));
}

// Absent values are written as null and their keys are kept, so a reader finds the same keys in
// each record. Sorting the keys by bytes puts displayName before id whatever the order of the
// struct's fields.
TEST_F(McpQueriesTest, DocumentRecordsWriteEveryKeyInByteOrderWithNulls) {
  EXPECT_EQ(base::json::to_string(base::json::to_value(DocumentSummary{"z", std::nullopt, 0, std::nullopt})),
            R"({"displayName":null,"id":"z","latestContentHash":null,"versionCount":0})");
  EXPECT_EQ(base::json::to_string(base::json::to_value(
                DocumentDetail{"a", "A", {{"h", "a", std::nullopt, 4, "t", true}}})),
            R"({"displayName":"A","id":"a","versions":[{"contentHash":"h","createdAt":"t","documentId":"a",)"
            R"("isLatest":true,"pageCount":4,"position":null}]})");
  EXPECT_EQ(base::json::to_string(base::json::to_value(MarkupTypeCount{"Area", 5})),
            R"({"count":5,"markupType":"Area"})");
}

// ------------------------------------------------------------ page sizes

TEST_F(McpQueriesTest, APageSizeIsReadOnlyForAStoredPage) {
  add_document("d", "D");
  version_row("h", "d", 1, "2024-01-01", 2);
  // This version claims two pages but has no stored sizes, so a page count alone must not produce
  // a size.
  version_row("other", "d", 2, "2024-01-01", 2);
  // Pages count from 0, so a two-page document has sizes for pages 0 and 1, and page 2 is already
  // beyond it.
  exec("INSERT INTO page_dimensions (content_hash, page, w_pt, h_pt) VALUES ('h', 0, 612.5, 792), ('h', 1, 100, 200.25)");
  struct Case {
    const char* hash;
    std::int64_t page;
    std::optional<db::PageDim> dim;
  } cases[] = {
      {"h", 0, db::PageDim{0, 612.5, 792}},
      {"h", 1, db::PageDim{1, 100, 200.25}},
      {"h", 2, std::nullopt},   // beyond the document
      {"h", -1, std::nullopt},  // negative: no row can match
      {"other", 0, std::nullopt},
      {"unknown", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hash << " page " << c.page);
    EXPECT_EQ(db::read_page_dimension(conn(), c.hash, c.page).value(), c.dim);
  }
  // The sizes are doubles, so the whole number 792 is written as 792.0. The record carries the
  // page but not the content hash.
  EXPECT_EQ(base::json::to_string(base::json::to_value(db::PageDim{0, 612.5, 792})),
            R"({"page":0,"pageH":792.0,"pageW":612.5})");
}

// --------------------------------------------------------- markup listing

TEST_F(McpQueriesTest, LiveMarkupsComeFromDrawingsWithALiveSheetInHashOrder) {
  EXPECT_EQ(list_live_markups(conn()).value(), std::vector<MarkupRow>{});
  EXPECT_EQ(markup_counts_by_type(conn(), std::nullopt).value(), std::vector<MarkupTypeCount>{});

  add_document("d", "D");
  for (const char* h : {"h1", "h2", "h3"}) version_row(h, "d", std::nullopt, "2024-01-01");
  markup("m-h2", "h2", "count");
  markup("m-h1-b", "h1", "area", 1);
  markup("m-h1-a", "h1", "count", 0);
  markup("m-h3", "h3", "count");  // no live sheet: left out of the unscoped reads
  // Sheet ids run against the hashes, 9 for h2 and 8 for h1, so h1 coming first shows that the
  // order follows the hash and not the sheet.
  sheet("9", "live", "h2");
  sheet("8", "live", "h1");
  sheet("7", "custom");
  // The table's check would reject a live sheet without a content hash, so it is lifted for one
  // insert and put back straight after.
  exec("PRAGMA ignore_check_constraints = ON");
  sheet("6", "live");  // a live sheet without a drawing is skipped
  exec("PRAGMA ignore_check_constraints = OFF");

  auto rows = list_live_markups(conn()).value();
  std::vector<std::string> ids;
  for (const MarkupRow& m : rows) ids.push_back(m.id);
  // m-h1-b was inserted before m-h1-a but lies on page 1, so insertion order does not decide the
  // order within a drawing.
  EXPECT_EQ(ids, (std::vector<std::string>{"m-h1-a", "m-h1-b", "m-h2"}));

  // The two counts are m-h1-a and m-h2; m-h3 would make three if drawings without a live sheet
  // were included.
  EXPECT_EQ(markup_counts_by_type(conn(), std::nullopt).value(),
            (std::vector<MarkupTypeCount>{{"count", 2}, {"area", 1}}));
  // Naming a hash drops the live sheet condition, so the markup on h3 is counted here.
  EXPECT_EQ(markup_counts_by_type(conn(), std::string("h3")).value(), (std::vector<MarkupTypeCount>{{"count", 1}}));
  EXPECT_EQ(markup_counts_by_type(conn(), std::string("no-such-hash")).value(), std::vector<MarkupTypeCount>{});
}

TEST_F(McpQueriesTest, MarkupCountsSortByCountThenTypeBytesSoUpperCaseComesFirst) {
  add_document("d", "D");
  version_row("h", "d", 1, "2024-01-01");
  sheet("1", "live", "h");
  // The counter is shared by all calls of add, so the 19 markups get the distinct ids m0 to m18.
  int n = 0;
  auto add = [&](const char* type, int count) {
    for (int i = 0; i < count; ++i) markup("m" + std::to_string(n++), "h", type);
  };
  add("area", 5);
  add("count", 9);
  add("Zone", 5);
  // Zone and area tie at 5, and the byte of 'Z' (0x5A) is lower than that of 'a' (0x61). A sort
  // that ignores case would put area first.
  const std::vector<MarkupTypeCount> expected = {{"count", 9}, {"Zone", 5}, {"area", 5}};
  EXPECT_EQ(markup_counts_by_type(conn(), std::nullopt).value(), expected);
  EXPECT_EQ(markup_counts_by_type(conn(), std::string("h")).value(), expected);
}

// ------------------------------------------------------------ sheet reads

TEST_F(McpQueriesTest, ASheetIsReadWholeWithCellsInRowThenColumnByteOrder) {
  sheet("s", "custom");
  // Inserted ahead of c1 but with the higher position, so the column order below must come from
  // the positions.
  column("c2", "s", 1);
  column("c1", "s", 0);
  // By position the rows are r2, r10, r1; by the bytes of their ids they are r1, r10, r2. The
  // payload uses the first order for its rows and the second for its cells.
  row("r2", "s", 0);
  row("r10", "s", 1);
  row("r1", "s", 2);
  cell("s", "r2", "c1", "x");
  cell("s", "r10", "c2", "y");
  cell("s", "r1", "c2", "w");
  cell("s", "r1", "c1", "z");
  // A second sheet with a cell of its own shows that the read keeps to the sheet asked for.
  sheet("other", "custom");
  column("oc", "other", 0);
  row("or", "other", 0);
  cell("other", "or", "oc", "elsewhere");

  auto payload = read_sheet_payload(conn(), "s").value();
  EXPECT_EQ(payload.sheet.id, "s");
  std::vector<std::string> columns, rows;
  for (const auto& c : payload.columns) columns.push_back(c.id);
  for (const auto& r : payload.rows) rows.push_back(r.id);
  EXPECT_EQ(columns, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(rows, (std::vector<std::string>{"r2", "r10", "r1"}));
  EXPECT_EQ(payload.cells, (std::vector<RawCell>{{"r1", "c1", "z"}, {"r1", "c2", "w"}, {"r10", "c2", "y"},
                                                 {"r2", "c1", "x"}}));

  // A sheet without rows is a valid, empty result; only an unknown id is an error.
  sheet("empty", "custom");
  column("e1", "empty", 0);
  auto empty = read_sheet_payload(conn(), "empty").value();
  EXPECT_EQ(empty.columns.size(), 1u);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_TRUE(empty.cells.empty());
  EXPECT_EQ(read_sheet_payload(conn(), "nope").error(), QwError::WorksheetNotFound("nope"));
}

TEST_F(McpQueriesTest, LiveSheetsAreRefusedByBothSheetReadsNamingTheirId) {
  add_document("d", "D");
  version_row("h", "d", 1, "2024-01-01");
  sheet("42", "live", "h");
  const QwError refusal = QwError::InvalidArgument(
      "worksheets.read/query do not support Live sheet '42' in v0: its rows are markup-projected, not stored in "
      "worksheet_rows. Use worksheets.solve for cell values or worksheets.list for sheet metadata.");
  EXPECT_EQ(read_sheet_payload(conn(), "42").error(), refusal);
  // Column "c" does not exist, yet the answer is the refusal, so the kind of sheet takes
  // precedence over an unmatched column.
  EXPECT_EQ(query_sheet_rows(conn(), "42", "c", "x").error(), refusal);
  EXPECT_EQ(query_sheet_rows(conn(), "nope", "c", "x").error(), QwError::WorksheetNotFound("nope"));
}

// A row matches if its stored text equals the query exactly, or if it has no cell in the column
// and the column's default formula equals the query. A stored cell hides the default even when its
// text is empty.
TEST_F(McpQueriesTest, RowQueriesMatchStoredRawTextAndRowsShowingTheDefaultFormula) {
  sheet("s", "custom");
  column("cq", "s", 0, "=A1*2");
  column("cb", "s", 1, "");
  sheet("t", "custom");
  column("cx", "t", 0, "=1");  // another sheet's column: looked up by id alone
  // Positions differ from the ids' order so that the result order shows.
  row("p4", "s", 0);
  row("p1", "s", 1);
  row("p3", "s", 2);
  row("p0", "s", 3);
  row("p2", "s", 4);
  // p1 stores the same text as the default, so it matches through its cell, while p4 and p0 match
  // because they have no cell in cq.
  cell("s", "p1", "cq", "=A1*2");
  cell("s", "p2", "cq", "5");
  // Differs from the default only in the case of one letter, which shows that matching is
  // case-sensitive.
  cell("s", "p3", "cq", "=a1*2");
  // Only p2 has a stored empty cell in cb. The other four have no cell there, and an empty query
  // must not return them.
  cell("s", "p2", "cb", "");
  // For "=A1*2" in cq, p4 and p0 show the default and p1 stores it, while p2 and p3 hold other
  // text. In position order 0, 1, 3 that gives p4, p1, p0. For cx none of the five rows has a
  // cell, so all of them match its default "=1".
  struct Case {
    const char* col;
    const char* raw;
    std::vector<std::string> rows;
  } cases[] = {
      {"cq", "=A1*2", {"p4", "p1", "p0"}},
      {"cq", "=a1*2", {"p3"}},
      {"cq", "5", {"p2"}},
      {"cq", "", {}},
      {"cb", "", {"p2"}},  // an empty default formula is no default
      {"cx", "=1", {"p4", "p1", "p3", "p0", "p2"}},
      {"nope", "=A1*2", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.col << " = " << c.raw);
    auto rows = query_sheet_rows(conn(), "s", c.col, c.raw);
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    EXPECT_EQ(ids, c.rows);
  }
}

// -------------------------------------------------------- substring search

class McpSubstringSearchTest : public McpQueriesTest {
 protected:
  void SetUp() override {
    // The base class sets up first, because the inserts below need its connection.
    McpQueriesTest::SetUp();
    for (const char* s : {"A", "B"}) {
      sheet(s, "custom");
      column(std::string(s) + "c", s, 0);
    }
    // Row ids sort in insertion order.
    auto put = [&](std::string_view sheet_id, std::string_view raw) {
      // The number is padded to two digits, giving A-00 to A-09 and B-10 to B-12. Without the
      // padding "B-10" would still follow, but ids of different lengths would not sort by number
      // in general.
      const std::string id = std::string(sheet_id) + "-" + (next_ < 10 ? "0" : "") + std::to_string(next_);
      // The counter moves on only here, after the id was built from it, so id and position carry
      // the same number, and sheet B continues from 10.
      row(id, sheet_id, next_++);
      cell(sheet_id, id, std::string(sheet_id) + "c", raw);
    };
    // Characters with a special meaning in patterns come with a decoy: 50% with 5000, a_b with axb
    // and c:\dir with cdir. A search that treated them as wildcards or dropped the backslash would
    // find the decoy too.
    for (const char* raw : {"50%", "5000", "a_b", "axb", "c:\\dir", "cdir", "ABC", "aBc", "\xC3\x89", "x"}) {
      put("A", raw);
    }
    for (const char* raw : {"abc", "\xC3\xA9", "y abc"}) put("B", raw);
  }
  std::vector<std::string> raws(const CellSearchResult& r) {
    std::vector<std::string> out;
    for (const auto& h : r.cells) out.push_back(h.raw);
    return out;
  }
  int next_ = 0;
};

// Percent, underscore and backslash stand for themselves. Ignoring case covers ASCII letters only:
// "abc" finds ABC and aBc, but the lower-case accented letter, two bytes in UTF-8, does not find
// its capital in sheet A.
TEST_F(McpSubstringSearchTest, PatternsMatchLiterallyWithAsciiOnlyCaseFolding) {
  struct Case {
    const char* pattern;
    bool case_sensitive;
    std::optional<std::string> sheet;
    std::vector<std::string> raws;
  } cases[] = {
      {"50%", false, std::nullopt, {"50%"}},
      {"a_b", false, std::nullopt, {"a_b"}},
      {"\\", false, std::nullopt, {"c:\\dir"}},
      {"abc", false, std::nullopt, {"ABC", "aBc", "abc", "y abc"}},
      {"abc", true, std::nullopt, {"abc", "y abc"}},
      {"abc", false, std::string("B"), {"abc", "y abc"}},
      {"\xC3\xA9", false, std::nullopt, {"\xC3\xA9"}},
      {"\xC3\x89", true, std::nullopt, {"\xC3\x89"}},
      {"%", true, std::nullopt, {"50%"}},
      {"zzz", false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << (c.case_sensitive ? " (case-sensitive)" : ""));
    // The limit of 100 is far above the 13 stored cells, so the truncated flag must stay false in
    // each case.
    auto r = search_cells_substring(conn(), c.pattern, c.sheet, c.case_sensitive, 100);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(raws(*r), c.raws);
    EXPECT_FALSE(r->truncated);
  }
}

TEST_F(McpSubstringSearchTest, TheLimitKeepsTheFirstHitsInKeyOrderAndFlagsMore) {
  // "abc" case-insensitive matches A-06, A-07, B-10, B-12.
  auto three_of_four = search_cells_substring(conn(), "abc", std::nullopt, false, 3).value();
  // Hits from both sheets share one order, by sheet and then row, so the match left out is the
  // last one, B-12.
  EXPECT_EQ(three_of_four.cells, (std::vector<CellSearchHit>{{"A", "A-06", "Ac", "ABC"},
                                                             {"A", "A-07", "Ac", "aBc"},
                                                             {"B", "B-10", "Bc", "abc"}}));
  EXPECT_TRUE(three_of_four.truncated);
  // Exactly three cells of sheet A contain a lower-case c; ABC does not. Reaching the limit is not
  // enough to set the flag: it needs a further match, as in the search above.
  auto three_of_three = search_cells_substring(conn(), "c", std::string("A"), true, 3).value();
  EXPECT_EQ(raws(three_of_three), (std::vector<std::string>{"c:\\dir", "cdir", "aBc"}));
  EXPECT_FALSE(three_of_three.truncated);
}

}  // namespace mcp_queries_test
}  // namespace qw::app::mcp
