// The markups store on real project files: loading, deleting with linked
// rows, extrusion writes, count-session sidecars and the document read with
// measures (live path and geometry path).
#include "quarrow/db/documents/markups.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/types/measure.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::db::markups {
namespace {

namespace sql = base::sql;
using app::LinkedCellSnapshot;
using app::LinkedRowSnapshot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
// Used only as an input. No expected value may be NaN, since NaN compares unequal to itself and an
// equality check on it could not pass.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 18 pt from the origin: 1.0000629921259843 ft at 1:48 ft.
constexpr const char* kLine18 = R"({"type":"line","p1":{"x":0,"y":0},"p2":{"x":18,"y":0}})";
// The nested meta object gives the stored text something beyond plain geometry. Tests that only
// store and load also pair this text with another type such as polygon, because a plain load hands
// type and data back as stored.
constexpr const char* kRect = R"({"type":"rectangle","width":100,"height":50,"meta":{"qw_layer":"Walls"}})";
// A count markup names its session here, and the series rows further down use the same "s1" as
// their session_id. It has no geometry, so its measure is 1 "ea" whatever the page's scale.
constexpr const char* kCount = R"({"type":"count","sessionId":"s1"})";

// Builds a row with both times equal and the figures and extrusion left empty. A test that cares
// about quantity, unit, height, wall or a separate time of change sets it afterwards.
MarkupRow markup(std::string id, std::string hash, std::int32_t page, std::string type, std::string data,
                 std::string created) {
  MarkupRow m;
  m.id = std::move(id);
  m.content_hash = std::move(hash);
  m.page = page;
  m.type = std::move(type);
  m.data = std::move(data);
  // This has to stay a copy: the next line moves from the same string, and swapping the two would
  // leave created_at with a moved-from value.
  m.created_at = created;
  m.updated_at = std::move(created);
  return m;
}

// Each test gets its own project file with one document and two versions, h1 and h2, of three
// pages each. The helpers fall into two groups: the QwResult ones run the store functions through
// a write transaction, and the void ones put rows in with plain SQL, so a test can also create
// states the store itself would not be asked to write.
class MarkupsTest : public ::testing::Test {
 protected:
  MarkupsTest() : conn(test_support::open_connection(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(test_support::write_schema(conn));
    ASSERT_TRUE(conn.execute("INSERT INTO documents (id) VALUES ('doc')"));
    // The versions refer to 'doc', so the document row must exist before this loop. The second
    // version lets tests show that a read by hash leaves other versions' markups out.
    for (const char* h : {"h1", "h2"})
      ASSERT_TRUE(conn.execute(
          "INSERT INTO versions (content_hash, document_id, page_count, created_at) VALUES (?1, 'doc', 3, 'now')", h));
  }

  // Empty optionals are bound as NULL. ASSERT_TRUE needs a function returning void, and on failure
  // it leaves only this helper: the test is marked failed, but its next line still runs.
  void add(const MarkupRow& m) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO markups (id, content_hash, page, type, data, quantity, unit, markup_height, "
        "markup_wall_thickness, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        m.id, m.content_hash, m.page, m.type, m.data, m.quantity, m.unit, m.markup_height, m.markup_wall_thickness,
        m.created_at, m.updated_at));
  }
  // The db:: qualifier is needed, because inside the class the bare name finds this member and not
  // the store function. The pages argument is a count starting at page 0, so passing 1 leaves page
  // 1 without a scale.
  QwResult<void> set_all_page_scales(std::string_view hash, std::int32_t pages, double ratio, std::string_view unit) {
    return test_support::written(conn,
                                 [&](WriteTx& tx) { return db::set_all_page_scales(tx, hash, pages, ratio, unit); });
  }
  QwResult<void> apply_page_scale_patches(std::string_view hash, const std::vector<PageScalePatchEntry>& entries) {
    return test_support::written(conn, [&](WriteTx& tx) { return db::apply_page_scale_patches(tx, hash, entries); });
  }
  // Two levels of answer: the outer result tells whether the database work succeeded, and the
  // inner optional is empty when no markup has that id.
  QwResult<std::optional<ExtrusionWrite>> set_markup_extrusion(std::string_view id, std::optional<double> height,
                                                               std::optional<double> wall) {
    return test_support::written(conn,
                                 [&](WriteTx& tx) { return markups::set_markup_extrusion(tx, id, height, wall); });
  }
  // Committed also when the store fails: what it left behind is the caller's to keep.
  QwResult<std::int64_t> delete_markup(std::string_view id) {
    return test_support::written_even_if_failed(conn, [&](WriteTx& tx) { return markups::delete_markup(tx, id); });
  }
  // Written even if failed, as with delete_markup, so that a test can look at the rows that went
  // in before the failing one.
  QwResult<void> insert_linked_rows(const LinkedCascadeSnapshot& snap) {
    return test_support::written_even_if_failed(conn,
                                                [&](WriteTx& tx) { return markups::insert_linked_rows(tx, snap); });
  }
  // Without this setting the same 18 pt line is reported as 0.3048192 m; with it, as
  // 1.0000629921259843 ft. Tests that expect feet must call it before they load.
  void set_imperial() {
    ASSERT_TRUE(conn.execute("INSERT INTO project (key, value) VALUES ('unit_system', 'imperial')"));
  }
  // The hash ties a live sheet to one version; custom sheets pass nullopt. The id is bound once
  // and used for the name too, since SQLite lets ?1 appear more than once.
  void add_sheet(const std::string& id, const std::string& kind, std::optional<std::string> hash) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) VALUES (?1, ?1, ?2, ?3, 't', "
        "'t')",
        id, kind, hash));
  }
  // The source is JSON text that tells what the column shows. The store picks the quantity and
  // unit columns by this text and not by the label, which here is just the id.
  void add_column(const std::string& sheet, const std::string& id, const std::string& source, int position) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO worksheet_columns (id, worksheet_id, label, source, position) VALUES (?1, ?2, ?1, ?3, ?4)", id,
        sheet, source, position));
  }
  // A live sheet with its Quantity and Unit columns (and two columns that
  // must not be taken for them).
  void add_live_sheet(const std::string& hash) {
    add_sheet("live", "live", hash);
    // Read after the real one, each decoy would win if it were taken.
    add_column("live", "c_q", R"({"kind":"engine","var":"Quantity"})", 0);
    // Differs from the real column in its kind only: both its name and its var say Quantity, so a
    // match on var alone would take it.
    add_column("live", "c_tag", R"({"kind":"engine_tag","name":"Quantity","var":"Quantity"})", 1);
    // Starts with a valid object and goes on with other text. A reader that stops at the closing
    // brace would accept it; the whole source must parse.
    add_column("live", "c_bad", R"({"kind":"engine","var":"Quantity"} trailing)", 2);
    // The keys stand in the other order than in c_q, so the columns cannot be found by comparing
    // the source with one fixed spelling.
    add_column("live", "c_u", R"({"var":"Unit","kind":"engine"})", 3);
    // The var is compared with its case: "quantity" is not "Quantity".
    add_column("live", "c_lower", R"({"kind":"engine","var":"quantity"})", 4);
    add_column("live", "c_unit_tag", R"({"kind":"engine_tag","var":"Unit"})", 5);
  }
  // A row stands either for one markup, with markup_id set, or for a count series, with session_id
  // set and no markup_id. The defaults describe a linked row made by the engine; pass "user" and a
  // null link for a row of the user's own. The markup id need not exist, even with foreign keys
  // on, which the stale and orphan rows below rely on.
  void add_row(const std::string& sheet, const std::string& id, std::optional<std::string> markup_id,
               std::optional<std::string> session_id, int position, const char* source = "engine.markup",
               std::optional<std::string> link = "linked") {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO worksheet_rows (id, worksheet_id, markup_id, session_id, link_mode, source, position) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        id, sheet, markup_id, session_id, link, source, position));
  }
  // Copies page, type, data and creation time only. The markup's updated_at is dropped, and its
  // quantity and unit are too, since on a live sheet those come from cells.
  void add_detail(const std::string& row, const MarkupRow& m) {
    add_detail_data(row, m.page, m.type, m.data, m.created_at);
  }
  // Both times get the same value through ?5. A test that needs them to differ must insert the
  // detail row itself. For a series row the data is the sidecar text instead of one markup's
  // geometry.
  void add_detail_data(const std::string& row, std::int32_t page, const std::string& type, const std::string& data,
                       const std::string& created) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO markup_detail (row_id, page, markup_type, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?5)",
        row, page, type, data, created));
  }
  // The ast_blob column is not named, so it gets its default; the tests that care about it go
  // through insert_linked_rows.
  void add_cell(const std::string& sheet, const std::string& row, const std::string& col, const std::string& raw) {
    ASSERT_TRUE(conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw) VALUES (?1, ?2, ?3, ?4)",
                             sheet, row, col, raw));
  }
  // Returns the first column in the order SQLite yields the rows. A query expected to give more
  // than one row needs an ORDER BY, or the ElementsAre check would rest on chance.
  std::vector<std::string> ids(const char* sql_text) {
    return conn.query_all<std::string>(sql_text, [](const sql::Statement& s) { return s.get<std::string>(0); }).value();
  }
  std::int64_t count(const char* sql_text) { return conn.query_scalar<std::int64_t>(sql_text).value(); }

  // Must stay above conn: members are built in declaration order, and conn opens a file under
  // dir_.path(). Destruction runs the other way round, so the connection is gone before the
  // directory object.
  test_support::TempDir dir_;
  sql::Connection conn;
};

// Keeps the order of the rows, so one ElementsAre on the result checks both which markups came
// back and how they were sorted.
std::vector<std::string> ids_of(const std::vector<MarkupRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// ------------------------------------------------------------------ load

TEST_F(MarkupsTest, LoadOrdersByPageThenCreatedAtThenIdAndMapsNulls) {
  auto full = markup("m-full", "h1", 0, "line", kLine18, "2024-01-02");
  full.quantity = 12.5;
  full.unit = "m";
  full.markup_height = 2.5;
  full.markup_wall_thickness = 0.2;
  add(full);
  // m-b goes in before m-a with the same page and time, so only the id as last sort key can put
  // m-a first.
  add(markup("m-b", "h1", 0, "rectangle", kRect, "2024-01-01"));
  add(markup("m-a", "h1", 0, "rectangle", kRect, "2024-01-01"));
  // The oldest time on the highest page: it must come last, which shows that the page is compared
  // before the time.
  add(markup("m-page2", "h1", 2, "count", kCount, "2023-01-01"));
  // One creation time is a proper prefix of the next one. The shorter sorts first, so m-prefix
  // comes before m-longer, against the order of their ids.
  add(markup("m-prefix", "h1", 1, "count", kCount, "2024-01-01"));
  add(markup("m-longer", "h1", 1, "count", kCount, "2024-01-01 10:00"));
  add(markup("m-other", "h2", 0, "count", kCount, "2024-01-01"));
  auto rows = load(conn, "h1");
  ASSERT_TRUE(rows);
  EXPECT_THAT(ids_of(*rows), ElementsAre("m-a", "m-b", "m-full", "m-prefix", "m-longer", "m-page2"));
  EXPECT_EQ((*rows)[2], full);
  EXPECT_EQ((*rows)[0].quantity, std::nullopt);
  EXPECT_EQ((*rows)[0].unit, std::nullopt);
  EXPECT_EQ((*rows)[0].markup_height, std::nullopt);
  EXPECT_EQ((*rows)[0].markup_wall_thickness, std::nullopt);
  // A hash without markups, even one without a version, is an empty list and not an error.
  EXPECT_TRUE(load(conn, "none").value().empty());
}

TEST_F(MarkupsTest, LoadRefusesAPageOutsideThirtyTwoBits) {
  add(markup("m", "h1", 0, "count", kCount, "t"));
  // The value is 2 to the power 32, which SQLite stores without loss. Cut down to 32 bits it would
  // be 0, so a plain narrowing would pass the markup off as one on page 0.
  ASSERT_TRUE(conn.execute("UPDATE markups SET page = 4294967296 WHERE id = 'm'"));
  auto rows = load(conn, "h1");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), ErrorKind::Database);
}

// Each column lands in its own field, by id as by version: every value of the
// full row differs from every other of its type.
TEST_F(MarkupsTest, ByIdAndByVersionEveryColumnLandsInItsOwnField) {
  auto full = markup("m-full", "h1", 2, "polygon", kRect, "2024-01-01 created");
  // Given its own value because markup() makes both times equal, and a reader that swapped the two
  // columns would then go unnoticed.
  full.updated_at = "2024-02-02 updated";
  full.quantity = 12.5;
  full.unit = "m²";
  full.markup_height = 2.5;
  full.markup_wall_thickness = 0.2;
  add(full);
  const auto bare = markup("m-bare", "h1", 0, "count", kCount, "2023");
  add(bare);
  for (const MarkupRow& want : {full, bare}) {
    SCOPED_TRACE(want.id);
    auto got = load_by_id(conn, want.id);
    ASSERT_TRUE(got) << got.error().debug();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, want);
  }
  // The full row was added first but lies on page 2, so the bare one on page 0 leads.
  EXPECT_EQ(load(conn, "h1").value(), (std::vector<MarkupRow>{bare, full}));
  // An unknown id is a successful read with nothing in it. The result has to be checked before the
  // optional inside it.
  auto none = load_by_id(conn, "m-none");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

// A damaged column fails the read as a database error that names it, by id
// as by version.
TEST_F(MarkupsTest, ADamagedColumnFailsTheReadAndIsNamed) {
  // Three kinds of damage: text that is not valid UTF-8, bytes where text belongs, and words in
  // number columns. SQLite keeps each of them as given, because column affinity converts text only
  // when it looks like a number, so the reader is what has to notice.
  struct Case {
    const char* column;
    const char* value;  // SQL of the damaged value
  };
  // In the columns' order: a case's index is its column's.
  const Case cases[] = {
      {"id", "CAST(X'FF' AS TEXT)"},
      {"content_hash", "CAST(X'FF' AS TEXT)"},
      {"page", "'two'"},
      {"type", "CAST(X'FF' AS TEXT)"},
      {"data", "CAST(data AS BLOB)"},
      {"quantity", "'much'"},
      {"unit", "CAST(X'C3' AS TEXT)"},
      {"markup_height", "'tall'"},
      {"markup_wall_thickness", "'thick'"},
      {"created_at", "CAST(X'FF' AS TEXT)"},
      {"updated_at", "CAST(updated_at AS BLOB)"},
  };
  // A damaged id or hash points at no version.
  ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=OFF"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.column);
    // The previous round's damage is still stored and would fail this round's load by version, so
    // each round starts from an empty table and one good row.
    ASSERT_TRUE(conn.execute_batch("DELETE FROM markups"));
    auto m = markup("m", "h1", 0, "line", kLine18, "t");
    m.unit = "m";
    add(m);
    ASSERT_TRUE(conn.execute_batch(fmt::format("UPDATE markups SET {} = {}", c.column, c.value)));
    // The error carries the zero-based index along with the name; for quantity, sixth in the
    // table, that is "index: 5, name: quantity". Moving a case or changing the select's column
    // order breaks this match.
    const std::string named = fmt::format("index: {}, name: {}", i, c.column);
    // A damaged id no longer matches the id asked for, nor a damaged hash the
    // version: those are read through the other reader.
    const std::string_view column = c.column;
    if (column != "id") {
      auto by_id = load_by_id(conn, "m");
      ASSERT_FALSE(by_id);
      EXPECT_EQ(by_id.error().kind(), ErrorKind::Database);
      EXPECT_THAT(by_id.error().detail(), HasSubstr(named));
    }
    if (column != "content_hash") {
      auto by_version = load(conn, "h1");
      ASSERT_FALSE(by_version);
      EXPECT_EQ(by_version.error().kind(), ErrorKind::Database);
      EXPECT_THAT(by_version.error().detail(), HasSubstr(named));
    }
  }
}

// ---------------------------------------------------------------- delete

TEST_F(MarkupsTest, DeleteRemovesTheLinkedRowsOfEverySheetFirst) {
  add(markup("m1", "h1", 0, "line", kLine18, "t"));
  // A second markup on the same page, with a row and a cell of its own, which must survive the
  // delete of m1.
  add(markup("m2", "h1", 0, "line", kLine18, "t"));
  add_sheet("live", "live", "h1");
  add_sheet("custom", "custom", std::nullopt);
  add_column("live", "c", R"({"kind":"user"})", 0);
  add_column("custom", "k", R"({"kind":"user"})", 0);
  add_row("live", "r1", "m1", std::nullopt, 0);
  add_row("live", "r2", "m2", std::nullopt, 1);
  add_row("custom", "u1", "m1", std::nullopt, 0, "user");
  // A user's row without link or markup id, on the same custom sheet as a linked one. It has to
  // stay when that one goes.
  add_row("custom", "u2", std::nullopt, std::nullopt, 1, "user", std::nullopt);
  add_detail("r1", markup("m1", "h1", 0, "line", kLine18, "t"));
  add_cell("live", "r1", "c", "1");
  add_cell("live", "r2", "c", "2");
  add_cell("custom", "u1", "k", "3");

  auto removed = delete_markup("m1");
  ASSERT_TRUE(removed);
  // The result counts sheet rows: r1 on the live sheet and u1 on the custom one. Their two cells
  // and the detail row go as well but are not counted.
  EXPECT_EQ(*removed, 2);
  EXPECT_THAT(ids("SELECT id FROM worksheet_rows ORDER BY id"), ElementsAre("r2", "u2"));
  EXPECT_THAT(ids("SELECT row_id FROM worksheet_cells ORDER BY row_id"), ElementsAre("r2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM markup_detail"), 0);
  EXPECT_THAT(ids("SELECT id FROM markups"), ElementsAre("m2"));

  add(markup("lonely", "h1", 0, "count", kCount, "t"));
  // No linked rows is a normal case: the markup is deleted and the count is 0. Only a missing
  // markup makes it fail.
  EXPECT_EQ(delete_markup("lonely").value(), 0);
}

TEST_F(MarkupsTest, DeletingAnUnknownMarkupFailsAfterItsRowsWent) {
  add_sheet("live", "live", "h1");
  // A row left pointing at a markup that does not exist. The delete works on rows by this id
  // before it finds that there is no markup to remove.
  add_row("live", "stale", "ghost", std::nullopt, 0);
  auto r = delete_markup("ghost");
  ASSERT_FALSE(r);
  // The error arrives after the row delete has been done inside the transaction. A caller that
  // rolls back on error gets the row back; this helper commits, so the row is gone.
  EXPECT_EQ(r.error(), QwError::MarkupNotFound("ghost"));
  EXPECT_EQ(r.error().message(), "Markup not found: ghost");
  // The caller's write decides whether the row delete stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_rows"), 0);
}

// ------------------------------------------------------------- extrusion

struct ExtrusionCase {
  const char* name;
  // What the markup holds before the write. The write's answer must repeat these two values, not
  // the new ones.
  std::optional<double> stored_height, stored_wall;
  // What the caller asks for. An empty value clears the column; it does not mean "leave as it is".
  std::optional<double> height, wall;
  // What the table must hold afterwards: the requested value if it is finite and above zero, else
  // NULL.
  std::optional<double> want_height, want_wall;
  // Whether the stored pair differs after unusable values have become NULL. It is checked twice,
  // in the write's answer and through updated_at.
  bool changed;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure,
// where it would otherwise dump the struct's bytes.
void PrintTo(const ExtrusionCase& c, std::ostream* os) { *os << c.name; }

class ExtrusionWrites : public MarkupsTest, public ::testing::WithParamInterface<ExtrusionCase> {};

TEST_P(ExtrusionWrites, StoreOnlyPositiveFiniteValues) {
  const auto& c = GetParam();
  // An old, fixed time, so that a write that touches updated_at is sure to show. The data can be
  // an empty object because setting the extrusion does not need the geometry.
  auto m = markup("m", "h1", 2, "polygon", "{}", "2000-01-01 00:00:00");
  m.markup_height = c.stored_height;
  m.markup_wall_thickness = c.stored_wall;
  add(m);
  auto w = set_markup_extrusion("m", c.height, c.wall);
  ASSERT_TRUE(w);
  ASSERT_TRUE(*w);
  // The answer holds the values from before the write, the version's hash and the page, followed
  // by the changed flag.
  EXPECT_EQ(**w, (ExtrusionWrite{c.stored_height, c.stored_wall, "h1", 2, c.changed}));
  const auto row = load(conn, "h1").value().at(0);
  EXPECT_EQ(row.markup_height, c.want_height);
  EXPECT_EQ(row.markup_wall_thickness, c.want_wall);
  // An unchanged write must leave the time alone, so the comparison has to give exactly c.changed
  // in both directions.
  EXPECT_EQ(row.updated_at != "2000-01-01 00:00:00", c.changed);
}

// The smallest double above zero. It must be stored as it is: a check against some small
// threshold, or a flush to zero, would lose it.
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// Whether anything changed is judged on the cleaned values. NaN onto a NULL height becomes NULL
// onto NULL, so changed is false and the time stays; NaN onto 2.5 becomes NULL over 2.5, which is
// a change. Zero and -0.0 are not above zero, so both clear. Height and wall are cleaned
// separately: in "negative infinite wall" the height 3.0 is stored although the wall beside it is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtrusionWrites,
    ::testing::Values(
        ExtrusionCase{"height kept, wall cleared", 2.5, 0.2, 2.5, std::nullopt, 2.5, std::nullopt, true},
        ExtrusionCase{"NaN height", 2.5, 0.2, kNaN, 0.2, std::nullopt, 0.2, true},
        ExtrusionCase{"zero height", 2.5, 0.2, 0.0, 0.2, std::nullopt, 0.2, true},
        ExtrusionCase{"negative height", 2.5, 0.2, -1.0, 0.2, std::nullopt, 0.2, true},
        ExtrusionCase{"infinite height", 2.5, 0.2, kInf, 0.2, std::nullopt, 0.2, true},
        ExtrusionCase{"negative infinite wall", 2.5, 0.2, 3.0, -kInf, 3.0, std::nullopt, true},
        ExtrusionCase{"subnormal height", std::nullopt, std::nullopt, kTiny, std::nullopt, kTiny, std::nullopt, true},
        ExtrusionCase{"new values", std::nullopt, std::nullopt, 2.5, 0.2, 2.5, 0.2, true},
        ExtrusionCase{"same values", 2.5, 0.2, 2.5, 0.2, 2.5, 0.2, false},
        ExtrusionCase{"NaN onto NULL", std::nullopt, 0.2, kNaN, 0.2, std::nullopt, 0.2, false},
        ExtrusionCase{"zeros onto NULLs", std::nullopt, std::nullopt, 0.0, -0.0, std::nullopt, std::nullopt, false},
        ExtrusionCase{"only the wall differs", 2.5, 0.2, 2.5, 0.25, 2.5, 0.25, true}));

TEST_F(MarkupsTest, ExtrusionOfAnUnknownMarkupWritesNothing) {
  add(markup("m", "h1", 0, "line", kLine18, "t"));
  auto w = set_markup_extrusion("nope", 2.5, 0.2);
  // Unlike a delete, setting the extrusion of an unknown markup is no error: the result is good
  // and its optional is empty.
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  // The markup that does exist has no height, so a write that missed its id condition would show
  // up here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM markups WHERE markup_height IS NOT NULL"), 0);
}

TEST_F(MarkupsTest, ExtrusionForRowFollowsTheRowsMarkup) {
  auto m = markup("m1", "h1", 0, "line", kLine18, "t");
  m.markup_height = 3.0;
  add(m);
  add(markup("m2", "h1", 0, "line", kLine18, "t"));
  add_sheet("live", "live", "h1");
  add_row("live", "r1", "m1", std::nullopt, 0);
  add_row("live", "r2", "m2", std::nullopt, 1);
  add_row("live", "series", std::nullopt, "s1", 2);
  add_row("live", "orphan", "gone", std::nullopt, 3);
  EXPECT_EQ(markup_extrusion_for_row(conn, "r1").value(), (RowExtrusion{"m1", 3.0, std::nullopt}));
  // A pair of empty values still names its markup. That is different from the plain nullopt below,
  // which means that no markup was reached at all.
  EXPECT_EQ(markup_extrusion_for_row(conn, "r2").value(), (RowExtrusion{"m2", std::nullopt, std::nullopt}));
  // Three ways to reach no markup, all answered alike: a series row without a markup id, a row
  // whose markup is gone, and a row that does not exist.
  EXPECT_EQ(markup_extrusion_for_row(conn, "series").value(), std::nullopt);
  EXPECT_EQ(markup_extrusion_for_row(conn, "orphan").value(), std::nullopt);
  EXPECT_EQ(markup_extrusion_for_row(conn, "nope").value(), std::nullopt);
}

// ---------------------------------------------------------- linked rows

TEST_F(MarkupsTest, LinkedRowsComeBackAsTheyWereAfterADelete) {
  add(markup("m1", "h1", 0, "line", kLine18, "t"));
  add_sheet("live", "live", "h1");
  add_sheet("custom", "custom", std::nullopt);
  add_column("live", "c1", R"({"kind":"user"})", 0);
  add_column("live", "c2", R"({"kind":"user"})", 1);
  add_column("custom", "k", R"({"kind":"user"})", 0);
  LinkedCascadeSnapshot snap;
  // The first row fills every field but the session and the second leaves the format and height
  // empty, so both a value and a NULL must survive the round trip.
  snap.rows = {{"r1", "live", "m1", std::nullopt, "linked", "engine.markup", 4, "bold", 31},
               {"u1", "custom", "m1", std::nullopt, "linked", "user", 0, std::nullopt, std::nullopt}};
  // A cell of the second row listed first: every row goes in before any cell.
  snap.cells = {{"custom", "u1", "k", "=1+1", sql::Blob{'Q', 'W', 'A', 1}},
                {"live", "r1", "c1", "7", std::nullopt},
                {"live", "r1", "c2", "", std::nullopt}};
  // The first insert only sets the scene. The delete then removes these rows, and the second
  // insert must succeed with the same ids, which it could not if any of them had been left behind.
  ASSERT_TRUE(insert_linked_rows(snap));
  ASSERT_EQ(delete_markup("m1").value(), 2);
  // The delete took the markup as well, so it is put back before its rows, in the order of an
  // undo.
  add(markup("m1", "h1", 0, "line", kLine18, "t"));
  ASSERT_TRUE(insert_linked_rows(snap));

  auto rows = conn.query_all<LinkedRowSnapshot>(
      "SELECT id, worksheet_id, markup_id, session_id, link_mode, source, position, cell_format, height_px FROM "
      "worksheet_rows ORDER BY id",
      [](const sql::Statement& s) -> sql::Result<LinkedRowSnapshot> {
        // The fields are filled by position, so the select above must list its columns in the
        // order of the struct's members.
        return LinkedRowSnapshot{s.get<std::string>(0).value(),
                                 s.get<std::string>(1).value(),
                                 s.get<std::optional<std::string>>(2).value(),
                                 s.get<std::optional<std::string>>(3).value(),
                                 s.get<std::optional<std::string>>(4).value(),
                                 s.get<std::string>(5).value(),
                                 s.get<std::int64_t>(6).value(),
                                 s.get<std::optional<std::string>>(7).value(),
                                 s.get<std::optional<std::int64_t>>(8).value()};
      });
  ASSERT_TRUE(rows);
  // Whole vectors are compared, so ORDER BY id must match the order in snap.rows: r1, then u1.
  EXPECT_EQ(*rows, snap.rows);
  auto cells = conn.query_all<LinkedCellSnapshot>(
      "SELECT worksheet_id, row_id, col_id, raw, ast_blob FROM worksheet_cells ORDER BY worksheet_id, col_id",
      [](const sql::Statement& s) -> sql::Result<LinkedCellSnapshot> {
        return LinkedCellSnapshot{s.get<std::string>(0).value(), s.get<std::string>(1).value(),
                                  s.get<std::string>(2).value(), s.get<std::string>(3).value(),
                                  s.get<std::optional<sql::Blob>>(4).value()};
      });
  ASSERT_TRUE(cells);
  // The query sorts by sheet and column, which gives custom/k, live/c1, live/c2, the same order as
  // in the snapshot. The cell c2 holds an empty text, which must come back as that and not be
  // dropped.
  EXPECT_EQ(*cells, snap.cells);
}

TEST_F(MarkupsTest, LinkedRowsStopAtTheFirstFailingInsert) {
  add_sheet("live", "live", "h1");
  add_column("live", "c", R"({"kind":"user"})", 0);
  LinkedCascadeSnapshot snap;
  // The second row repeats the id of the first and so fails. The third is sound but must not be
  // tried, and neither may the cell, since cells follow after all rows.
  snap.rows = {{"r1", "live", "m1", std::nullopt, "linked", "engine.markup", 0, std::nullopt, std::nullopt},
               {"r1", "live", "m2", std::nullopt, "linked", "engine.markup", 1, std::nullopt, std::nullopt},
               {"r3", "live", "m3", std::nullopt, "linked", "engine.markup", 2, std::nullopt, std::nullopt}};
  snap.cells = {{"live", "r1", "c", "1", std::nullopt}};
  auto r = insert_linked_rows(snap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  // Only what went in before the failure is there. The function does not clean up after itself;
  // undoing the part that succeeded is left to the caller's transaction.
  EXPECT_THAT(ids("SELECT id FROM worksheet_rows"), ElementsAre("r1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheet_cells"), 0);
}

// -------------------------------------------------------------- sidecars

TEST(CountSidecar, WritesCompactDotsInTheGivenOrder) {
  auto a = markup("d2", "h1", 1, "count", kCount, "t2");
  a.quantity = 1;
  a.unit = "ea";
  auto b = markup("d1", "h1", 0, "count", kCount, "t1");
  // The later page comes first on purpose: the writer keeps the order it is given and leaves
  // sorting to the reader.
  const MarkupRow* dots[] = {&a, &b};
  // The exact text is fixed here: no spaces, keys in camel case in this order, empty values
  // written as null instead of left out, and a whole quantity written as 1.0. The markup's data is
  // itself JSON but is stored as a string, hence the escaped quotes.
  EXPECT_EQ(count_sidecar_to_json(dots),
            R"({"dots":[{"id":"d2","contentHash":"h1","page":1,"type":"count","data":"{\"type\":\"count\",)"
            R"(\"sessionId\":\"s1\"}","quantity":1.0,"unit":"ea","markupHeight":null,"markupWallThickness":null,)"
            R"("createdAt":"t2","updatedAt":"t2"},{"id":"d1","contentHash":"h1","page":0,"type":"count","data":)"
            R"("{\"type\":\"count\",\"sessionId\":\"s1\"}","quantity":null,"unit":null,"markupHeight":null,)"
            R"("markupWallThickness":null,"createdAt":"t1","updatedAt":"t1"}]})");
  // No dots still gives an object with an empty list, which has the `dots` field the reader
  // insists on.
  EXPECT_EQ(count_sidecar_to_json({}), R"({"dots":[]})");
}

TEST(CountSidecar, ReadsDotsInLoadOrder) {
  const auto d1 = markup("b", "h", 1, "count", "{}", "t1");
  const auto d2 = markup("a", "h", 1, "count", "{}", "t1");
  const auto d3 = markup("z", "h", 0, "count", "{}", "t9");
  const auto d4 = markup("c", "h", 1, "count", "{}", "t");
  const MarkupRow* dots[] = {&d1, &d2, &d3, &d4};
  auto back = count_sidecar_dots(count_sidecar_to_json(dots));
  ASSERT_TRUE(back);
  // Sorted as load() sorts: z first for its page 0 despite the latest time, then c because "t" is
  // a prefix of "t1", then a before b by id.
  EXPECT_THAT(ids_of(*back), ElementsAre("z", "c", "a", "b"));
  EXPECT_EQ((*back)[0], d3);
}

TEST(CountSidecar, AcceptsTheArrayFormAndSkipsOtherKeys) {
  const std::string dot =
      R"({"id":"d","contentHash":"h","page":0,"type":"count","data":"{}","quantity":null,"unit":null,)"
      R"("createdAt":"t","updatedAt":"t"})";
  // In the array form the outer brackets stand for the object's fields in order and the inner ones
  // for the list of dots. In the object form, unknown keys are skipped whatever they hold, before
  // or after `dots`.
  for (const std::string& text : {"[[" + dot + "]]", R"({"version":2,"dots":[)" + dot + R"(],"extra":{"a":[]}})"}) {
    auto dots = count_sidecar_dots(text);
    ASSERT_TRUE(dots) << text;
    ASSERT_EQ(dots->size(), 1u);
    EXPECT_EQ((*dots)[0].markup_height, std::nullopt);  // an absent key reads as null
  }
}

TEST(CountSidecar, UnreadableSidecarsAreSerializeErrors) {
  // The column counts the characters read when the fault is noticed. A missing field shows at the
  // closing brace: {"dot":[]} has 10 characters, so column 10. A duplicate shows at the end of the
  // second key: 11 characters come before it and "dots" with its quotes takes 6, so column 17. In
  // "not json" the second letter already breaks the word that n had begun, so column 2.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"dot":[]})", "missing field `dots` at line 1 column 10"},
      {R"({"dots":[],"dots":[]})", "duplicate field `dots` at line 1 column 17"},
      {R"({"dots":[)", "EOF while parsing a list at line 1 column 9"},
      {R"({"dots":[{"id":"d"}]})", "missing field `contentHash` at line 1 column 19"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const auto& [text, message] : cases) {
    auto r = count_sidecar_dots(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), QwError::SerializeError(message)) << text;
  }
}

// ------------------------------------------------------- load with measures

TEST_F(MarkupsTest, WithoutALiveSheetMarkupsAreMeasuredFromTheirGeometry) {
  set_imperial();
  // Scales page 0 only, so the markup on page 1 is left with nothing to measure by.
  ASSERT_TRUE(set_all_page_scales("h1", 1, 48, "ft"));
  auto line = markup("line", "h1", 0, "line", kLine18, "t1");
  line.markup_height = 2.5;  // extrusion adds entries, not a different headline
  add(line);
  auto unscaled = markup("unscaled", "h1", 1, "line", kLine18, "t1");
  // Old figures on a page without a scale. They must not be shown as a fallback: the read gives no
  // quantity and no unit.
  unscaled.quantity = 99;
  unscaled.unit = "m";
  add(unscaled);
  auto count_dot = markup("dot", "h1", 2, "count", kCount, "t0");
  // A stored 5 gives way to the measured 1 "ea". The dot lies on a page without a scale, because a
  // count does not need one.
  count_dot.quantity = 5;
  add(count_dot);
  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows);
  ASSERT_THAT(ids_of(*rows), ElementsAre("line", "unscaled", "dot"));
  // 18 points at 0.3528 mm each are 6.3504 mm on paper; times 48 that is 0.3048192 m, and divided
  // by 0.3048 it is this number of feet.
  EXPECT_EQ((*rows)[0].quantity, 1.0000629921259843);
  EXPECT_EQ((*rows)[0].unit, "ft");
  EXPECT_EQ((*rows)[0].markup_height, 2.5);
  EXPECT_EQ((*rows)[1].quantity, std::nullopt);
  EXPECT_EQ((*rows)[1].unit, std::nullopt);
  EXPECT_EQ((*rows)[2].quantity, 1.0);
  EXPECT_EQ((*rows)[2].unit, "ea");
  // The stored figures stay as they were.
  EXPECT_EQ(load(conn, "h1").value()[1].quantity, 99);
  EXPECT_TRUE(load_markups_with_measures(conn, "none").value().empty());
}

TEST_F(MarkupsTest, UnreadableDataLeavesOneMarkupWithoutMeasuresAndSaysWhich) {
  ASSERT_TRUE(set_all_page_scales("h1", 1, 48, "ft"));
  // The object is cut off after a comma, so the data does not parse. The row itself is sound and
  // must still be returned, only without figures.
  add(markup("broken", "h1", 0, "line", R"({"type":"line",)", "t1"));
  add(markup("fine", "h1", 0, "line", kLine18, "t2"));
  add(markup("text", "h1", 0, "text", R"({"type":"text"})", "t3"));
  // Has to be in place before the load, since it is there to catch the lines logged while it
  // exists.
  base::log::ScopedTestSink sink;
  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].quantity, std::nullopt);
  // No unit system is set in this test, so the scale given in feet still leads to a result in
  // metres.
  EXPECT_EQ((*rows)[1].quantity, 0.3048192);
  EXPECT_EQ((*rows)[1].unit, "m");
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 1u);  // a markup without measures but with good data says nothing
  EXPECT_THAT(lines[0], HasSubstr("WARN quarrow_lib::db::markups: load_markups_with_measures: markup broken"));
}

TEST_F(MarkupsTest, TheLiveSheetsCellsAreTheTruth) {
  auto a = markup("a", "h1", 0, "rectangle", kRect, "t1");
  // Figures in the markups table that disagree with the cells, so that a read of the wrong source
  // shows.
  a.quantity = 1;
  a.unit = "ft";
  a.markup_height = 2.5;
  a.markup_wall_thickness = 0.2;
  add(a);
  add(markup("b", "h1", 0, "line", kLine18, "t2"));
  add_live_sheet("h1");
  add_row("live", "ra", "a", std::nullopt, 0);
  add_row("live", "rb", "b", std::nullopt, 1);
  // The detail row's copy is what comes back, not the markups table's.
  add_detail_data("ra", 0, "rectangle", R"({"type":"rectangle","width":1,"height":1})", "t1");
  add_detail("rb", markup("b", "h1", 0, "line", kLine18, "t2"));
  add_cell("live", "ra", "c_q", "12.5");
  add_cell("live", "ra", "c_u", "m\u00b2");
  // The cells of the decoy columns hold 99, 98, 97 and "ft". Any of them in the result tells which
  // column was wrongly taken.
  add_cell("live", "ra", "c_tag", "99");
  add_cell("live", "ra", "c_bad", "98");
  add_cell("live", "ra", "c_lower", "97");
  add_cell("live", "ra", "c_unit_tag", "ft");
  add_cell("live", "rb", "c_q", "abc");
  add_cell("live", "rb", "c_u", "m");

  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows);
  ASSERT_THAT(ids_of(*rows), ElementsAre("a", "b"));
  // Start from the stored row and replace only what the sheet supplies: geometry from the detail
  // row, quantity and unit from the cells. Height and wall keep the values of the markups table,
  // as the sheet rows here carry neither.
  MarkupRow want_a = a;
  want_a.data = R"({"type":"rectangle","width":1,"height":1})";
  want_a.quantity = 12.5;
  want_a.unit = "m\u00b2";
  want_a.updated_at = "t1";
  EXPECT_EQ((*rows)[0], want_a);
  EXPECT_EQ((*rows)[1].quantity, std::nullopt);  // "abc" is no number
  // A quantity that cannot be read does not take the unit with it; the two cells are judged
  // separately.
  EXPECT_EQ((*rows)[1].unit, "m");
  EXPECT_EQ((*rows)[1].markup_height, std::nullopt);
}

// Through a live sheet each markup keeps the two times its detail row
// stores, and the markups come in creation order: neither the rows' order
// nor the order of the times of change.
TEST_F(MarkupsTest, ThroughALiveSheetMarkupsKeepTheirTimesAndComeInCreationOrder) {
  add_live_sheet("h1");
  struct Stored {
    const char* id;
    const char* created;
    const char* updated;
  };
  // By row position: c, a, b; created: a, b, c; updated: c, b, a.
  const Stored stored[] = {{"c", "2026-03-03 00:00:00", "2026-01-01 09:00:00"},
                           {"a", "2026-01-01 00:00:00", "2026-09-09 00:00:00"},
                           {"b", "2026-02-02 00:00:00", "2026-05-05 00:00:00"}};
  int position = 0;
  for (const Stored& s : stored) {
    add(markup(s.id, "h1", 0, "line", kLine18, s.created));
    const std::string row = std::string("r") + s.id;
    add_row("live", row, s.id, std::nullopt, position++);
    // Written out here because add_detail stores one time in both columns, and this test needs
    // them apart. The markups table has updated_at equal to created_at, so the expected times of
    // change can only come from this row.
    ASSERT_TRUE(conn.execute(
        "INSERT INTO markup_detail (row_id, page, markup_type, data, created_at, updated_at) VALUES (?1, 0, 'line', "
        "?2, ?3, ?4)",
        row, std::string(kLine18), s.created, s.updated));
  }
  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> seen;
  for (const MarkupRow& r : *rows) seen.push_back(r.id + " " + r.created_at + " " + r.updated_at);
  EXPECT_THAT(seen, ElementsAre("a 2026-01-01 00:00:00 2026-09-09 00:00:00", "b 2026-02-02 00:00:00 2026-05-05 00:00:00",
                                "c 2026-03-03 00:00:00 2026-01-01 09:00:00"));
}

TEST_F(MarkupsTest, OfTwoQuantityAndTwoUnitColumnsTheLastReadWins) {
  add(markup("a", "h1", 0, "line", kLine18, "t1"));
  add_sheet("live", "live", "h1");
  // Read in insertion order; positions run the other way so that a reader
  // keeping the first one, or ordering by position, takes the wrong column.
  add_column("live", "q_first", R"({"kind":"engine","var":"Quantity"})", 3);
  add_column("live", "u_first", R"({"kind":"engine","var":"Unit"})", 2);
  add_column("live", "q_last", R"({"kind":"engine","var":"Quantity"})", 1);
  add_column("live", "u_last", R"({"kind":"engine","var":"Unit"})", 0);
  add_row("live", "ra", "a", std::nullopt, 0);
  add_detail("ra", markup("a", "h1", 0, "line", kLine18, "t1"));
  add_cell("live", "ra", "q_first", "1");
  add_cell("live", "ra", "u_first", "m");
  add_cell("live", "ra", "q_last", "2");
  add_cell("live", "ra", "u_last", "ft");
  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Each column holds a different value, so a quantity from one pair with a unit from the other
  // would also be caught: 2 and "ft" both belong to the last columns inserted.
  EXPECT_EQ((*rows)[0].quantity, 2.0);
  EXPECT_EQ((*rows)[0].unit, "ft");
}

TEST_F(MarkupsTest, LiveQuantityTextsReadAsDecimalLiterals) {
  // The whole text must be a number. An exponent, a sign, a bare dot at either end and the words
  // for infinity are read; blanks around it, a decimal comma, hex, a formula and an exponent
  // without digits are not, and give no quantity instead of an error.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"1e3", 1000.0},         {"-0.5", -0.5},          {"+2.", 2.0},
      {".25", 0.25},           {"INF", kInf},           {"-Infinity", -kInf},
      {" 12.5", std::nullopt}, {"12.5 ", std::nullopt}, {"1,5", std::nullopt},
      {"0x10", std::nullopt},  {"=1+1", std::nullopt},  {"e5", std::nullopt}};
  add_live_sheet("h1");
  int i = 0;
  for (const auto& [raw, want] : cases) {
    const std::string id = "m" + std::to_string(i);
    // The suffix starts at 10 to keep it at two digits, from t10 to t21. The times sort as text,
    // so with t0 to t11 "t10" would come before "t2", and rows and cases would no longer match by
    // index.
    const auto m = markup(id, "h1", 0, "line", kLine18, "t" + std::to_string(10 + i));
    add(m);
    add_row("live", "r" + id, id, std::nullopt, i);
    add_detail("r" + id, m);
    add_cell("live", "r" + id, "c_q", raw);
    ++i;
  }
  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), std::size(cases));
  for (std::size_t k = 0; k < rows->size(); ++k) EXPECT_EQ((*rows)[k].quantity, cases[k].second) << cases[k].first;
}

TEST_F(MarkupsTest, CountSessionDotsComeFromTheSidecarInLoadOrder) {
  add(markup("line", "h1", 0, "line", kLine18, "t5"));
  add_live_sheet("h1");
  add_row("live", "rl", "line", std::nullopt, 0);
  add_detail("rl", markup("line", "h1", 0, "line", kLine18, "t5"));
  std::vector<MarkupRow> dots;
  for (const auto& [id, page, created] :
       {std::tuple{"d1", 0, "t1"}, std::tuple{"d2", 1, "t0"}, std::tuple{"d3", 0, "t9"}}) {
    auto d = markup(id, "h1", page, "count", kCount, created);
    d.quantity = 1;
    d.unit = "ea";
    d.markup_height = 0.5;  // as stored in the sidecar
    // The table's copy has no figures and no height. What comes back with quantity 1 and height
    // 0.5 can therefore only have been read from the sidecar.
    add(markup(id, "h1", page, "count", kCount, created));
    dots.push_back(d);
  }
  // Taken after the last push_back, because a growing vector moves its elements and would leave
  // earlier pointers dangling.
  const MarkupRow* refs[] = {&dots[0], &dots[1], &dots[2]};
  add_row("live", "rs", std::nullopt, "s1", 1);
  add_detail_data("rs", 0, "count", count_sidecar_to_json(refs), "t1");
  // The cell belongs to the series as a whole. It must not be handed to the dots, each of which
  // keeps its own quantity of 1.
  add_cell("live", "rs", "c_q", "3");

  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows);
  // Dots are merged with the other markups and not kept together: on page 0 the times are t1, t5,
  // t9, so the line lands between d1 and d3. d2 has the earliest time but lies on page 1. Its
  // place comes from its own page, although the series' detail row says page 0.
  ASSERT_THAT(ids_of(*rows), ElementsAre("d1", "line", "d3", "d2"));
  EXPECT_EQ((*rows)[0], dots[0]);
  EXPECT_EQ((*rows)[3], dots[1]);
}

// A dot stored without figures (as an agent writes a count markup) still
// counts one "ea"; a dot that carries its own figures keeps them.
TEST_F(MarkupsTest, CountDotsWithoutAQuantityCountOneEach) {
  add_live_sheet("h1");
  std::vector<MarkupRow> dots;
  for (const char* id : {"d1", "d2"}) {
    dots.push_back(markup(id, "h1", 0, "count", kCount, id));
    add(dots.back());
  }
  // Changed only after the rows went into the markups table, so these figures exist in the sidecar
  // alone.
  dots[1].quantity = 4;
  dots[1].unit = "pcs";
  const MarkupRow* refs[] = {&dots[0], &dots[1]};
  add_row("live", "rs", std::nullopt, "s1", 0);
  add_detail_data("rs", 0, "count", count_sidecar_to_json(refs), "d1");
  add_cell("live", "rs", "c_q", "2");

  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_THAT(ids_of(*rows), ElementsAre("d1", "d2"));
  // The missing quantity and unit are filled in with 1 and "ea"; the series cell, which says 2,
  // plays no part in it.
  EXPECT_EQ((*rows)[0].quantity, std::optional<double>(1.0));
  EXPECT_EQ((*rows)[0].unit, std::optional<std::string>("ea"));
  EXPECT_EQ((*rows)[1].quantity, std::optional<double>(4.0));
  EXPECT_EQ((*rows)[1].unit, std::optional<std::string>("pcs"));
}

TEST_F(MarkupsTest, MarkupsTheLiveSheetDoesNotShowAreMeasuredFromGeometry) {
  ASSERT_TRUE(set_all_page_scales("h1", 1, 48, "ft"));
  add(markup("shown", "h1", 0, "line", kLine18, "t1"));
  // Has a row on the sheet but no detail row. Like the markup without any row, it counts as not
  // shown and is measured instead.
  add(markup("no-detail", "h1", 0, "line", kLine18, "t2"));
  add(markup("no-row", "h1", 0, "rectangle", kRect, "t3"));
  // Has the earliest time of all but belongs to h2, so it would lead the list if the version were
  // not checked when the missing markups are added.
  add(markup("elsewhere", "h2", 0, "line", kLine18, "t0"));
  add_live_sheet("h1");
  add_row("live", "r1", "shown", std::nullopt, 0);
  add_row("live", "r2", "no-detail", std::nullopt, 1);
  add_detail("r1", markup("shown", "h1", 0, "line", kLine18, "t1"));
  add_cell("live", "r1", "c_q", "7");

  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows);
  ASSERT_THAT(ids_of(*rows), ElementsAre("shown", "no-detail", "no-row"));
  EXPECT_EQ((*rows)[0].quantity, 7.0);
  // There is no unit cell, and the gap stays. A markup shown on the sheet is not topped up from
  // its geometry, which would have given "m" here.
  EXPECT_EQ((*rows)[0].unit, std::nullopt);
  EXPECT_EQ((*rows)[1].quantity, 0.3048192);
  EXPECT_EQ((*rows)[1].unit, "m");
  EXPECT_EQ((*rows)[2].unit, "m\u00b2");
}

TEST_F(MarkupsTest, ADamagedSidecarSkipsItsSeriesButNotTheDocument) {
  add(markup("line", "h1", 0, "line", kLine18, "t1"));
  add(markup("d1", "h1", 0, "count", kCount, "t2"));
  add_live_sheet("h1");
  add_row("live", "rl", "line", std::nullopt, 0);
  add_detail("rl", markup("line", "h1", 0, "line", kLine18, "t1"));
  add_cell("live", "rl", "c_q", "4");
  add_row("live", "rs", std::nullopt, "s1", 1);
  // The list never ends, so the sidecar reader reports an error. The load logs it, skips this
  // series and goes on.
  add_detail_data("rs", 0, "count", R"({"dots":[)", "t2");
  base::log::ScopedTestSink sink;
  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows);
  ASSERT_THAT(ids_of(*rows), ElementsAre("line", "d1"));
  EXPECT_EQ((*rows)[0].quantity, 4.0);
  // With its series skipped, d1 counts as not shown on the sheet, so it is picked up from the
  // markups table and measured as 1 "ea".
  EXPECT_EQ((*rows)[1].quantity, 1.0);
  EXPECT_EQ((*rows)[1].unit, "ea");
  ASSERT_EQ(sink.lines().size(), 1u);
  EXPECT_THAT(sink.lines()[0], HasSubstr("WARN quarrow_lib::db::markups: load_markups_with_measures: count series row "
                                         "rs (session s1) has an unreadable sidecar"));
}

TEST_F(MarkupsTest, LiveRowsComeInPageThenCreatedAtByteOrderThenId) {
  // Inserted out of order. The creation times share a long prefix and differ
  // late, one is a proper prefix of the rest, two are equal, and one carries
  // a byte above 0x7f (ordered as unsigned bytes).
  const std::tuple<const char*, int, const char*> markups[] = {
      {"p1-late", 1, "2026-12-14T09:00:00.000001Z"}, {"high-byte", 0, "2026-12-14T09:\u00e9"},
      {"z-long-a", 0, "2026-12-14T09:00:00.000002Z"}, {"digit", 0, "2026-12-14T09:59"},
      {"tie-b", 0, "2026-12-14T09:00:00.000002Z"},    {"z-long-b", 0, "2026-12-14T09:00:00.000001Z"},
      {"prefix", 0, "2026-12-14T09"}};
  add_live_sheet("h1");
  int pos = 0;
  for (const auto& [id, page, created] : markups) {
    const auto m = markup(id, "h1", page, "line", kLine18, created);
    add(m);
    add_row("live", std::string("r-") + id, id, std::nullopt, pos++);
    add_detail(std::string("r-") + id, m);
  }
  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows);
  // On page 0 "prefix" is the start of all other times and leads. Next come the times with 09:00,
  // where the last digits put z-long-b first and the ids settle the tie between tie-b and
  // z-long-a. 09:59 follows. The accented letter starts with a byte above 0x7f, which sorts last
  // as an unsigned byte but would sort before every digit as a signed one. Page 1 closes the list.
  EXPECT_THAT(ids_of(*rows),
              ElementsAre("prefix", "z-long-b", "tie-b", "z-long-a", "digit", "high-byte", "p1-late"));
}

// Enough markups that the read's lookups outgrow their first size: each row
// still gets its own cells and extrusion, and the markups without a sheet row
// are still found missing.
TEST_F(MarkupsTest, ALargeLiveSheetGivesEachMarkupItsOwnFigures) {
  constexpr int kMarkups = 3000;
  // The product wraps around in 32 bits, which scatters the ids, so their order is not that of i:
  // i = 1 gives 9e3779b1 in front, i = 0 gives zeros. The last group holds i itself, so no two ids
  // are alike.
  auto id_of = [](int i) { return fmt::format("{:08x}-6b1f-4c2e-9d3a-{:012x}", i * 2654435761u, i); };
  add_live_sheet("h1");
  {
    // One transaction around thousands of inserts; without it SQLite would commit each statement
    // by itself, which is far slower.
    auto tx = sql::Transaction::begin(conn);
    ASSERT_TRUE(tx);
    for (int i = 0; i < kMarkups; ++i) {
      // Padded to five digits, so that text order equals number order and row i of the result is
      // markup i.
      auto m = markup(id_of(i), "h1", 0, "count", kCount, fmt::format("t{:05}", i));
      // Only even markups get a height, and each its own: 4 gets 4.5. A lookup that lands on a
      // neighbour gives a wrong value or one where none belongs.
      if (i % 2 == 0) m.markup_height = i + 0.5;
      add(m);
      // Leaves out 7, 17, 27 and so on, 300 of the 3000. They must still come back in their place
      // in the order, with the measured figures.
      if (i % 10 == 7) continue;  // not on the sheet
      const std::string row = fmt::format("row-{}", i);
      add_row("live", row, m.id, std::nullopt, i);
      add_detail(row, m);
      add_cell("live", row, "c_q", std::to_string(1000 + i));
      add_cell("live", row, "c_u", fmt::format("u{}", i));
    }
    ASSERT_TRUE(tx->commit());
  }
  auto rows = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kMarkups));
  for (int i = 0; i < kMarkups; ++i) {
    const MarkupRow& r = (*rows)[static_cast<std::size_t>(i)];
    ASSERT_EQ(r.id, id_of(i));
    EXPECT_EQ(r.markup_height, i % 2 == 0 ? std::optional(i + 0.5) : std::nullopt) << i;
    if (i % 10 == 7) {
      EXPECT_EQ(r.quantity, 1.0) << i;  // measured: a count
      EXPECT_EQ(r.unit, "ea") << i;
    } else {
      EXPECT_EQ(r.quantity, 1000.0 + i) << i;
      EXPECT_EQ(r.unit, fmt::format("u{}", i)) << i;
    }
  }
}

// A stored value of another type than the column's is a database error on
// either path, never a text made up from it.
TEST_F(MarkupsTest, ValuesOfTheWrongTypeFailTheLoad) {
  struct Case {
    const char* name;
    // Tells which path the case goes through. Without a live sheet the markups table is read and
    // measured; with one, the detail rows and cells are read too.
    bool live;
    const char* damage;
  };
  const Case cases[] = {
      {"markup data as bytes", false, "UPDATE markups SET data = CAST(data AS BLOB)"},
      {"markup created_at as bytes", false, "UPDATE markups SET created_at = CAST(created_at AS BLOB)"},
      {"markup unit as bytes", false, "UPDATE markups SET unit = CAST('m' AS BLOB)"},
      {"detail data as bytes", true, "UPDATE markup_detail SET data = CAST(data AS BLOB)"},
      {"detail updated_at as bytes", true, "UPDATE markup_detail SET updated_at = CAST(updated_at AS BLOB)"},
      {"row markup id as bytes", true, "UPDATE worksheet_rows SET markup_id = CAST(markup_id AS BLOB)"},
      {"quantity cell as bytes", true, "UPDATE worksheet_cells SET raw = CAST(raw AS BLOB) WHERE col_id = 'c_q'"},
      {"height as text", true, "UPDATE markups SET markup_height = 'tall'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the damage of the case before. Rows that refer to others go first, since foreign
    // keys are on.
    ASSERT_TRUE(conn.execute_batch(
        "DELETE FROM worksheet_cells; DELETE FROM markup_detail; DELETE FROM worksheet_rows; DELETE FROM "
        "worksheet_columns; DELETE FROM worksheets; DELETE FROM markups;"));
    const auto m = markup("m", "h1", 0, "line", kLine18, "t1");
    add(m);
    if (c.live) {
      add_live_sheet("h1");
      add_row("live", "r", "m", std::nullopt, 0);
      add_detail("r", m);
      add_cell("live", "r", "c_q", "2");
    }
    // The same load succeeds just before the damage, so the failure after it is due to that one
    // changed value.
    ASSERT_TRUE(load_markups_with_measures(conn, "h1"));
    ASSERT_TRUE(conn.execute_batch(c.damage));
    auto rows = load_markups_with_measures(conn, "h1");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), ErrorKind::Database);
    EXPECT_THAT(rows.error().detail(), HasSubstr("Invalid column type"));
  }
}

// The live path shows what the projection wrote; written from the kernel's
// figures, it must give back exactly what the geometry path computes.
TEST_F(MarkupsTest, LivePathAndGeometryPathAgree) {
  set_imperial();
  // Two different scales and a page 2 without one, so the comparison covers feet, a metric scale
  // in an imperial project, and a markup that has no figures.
  ASSERT_TRUE(apply_page_scale_patches("h1", {{0, PageScaleValue{48, "ft"}}, {1, PageScaleValue{100, "cm"}}}));
  const std::vector<MarkupRow> markups = {
      markup("m1", "h1", 0, "line", kLine18, "t1"),
      markup("m2", "h1", 1, "rectangle", kRect, "t2"),
      markup(
          "m3", "h1", 1, "polygon",
          R"({"type":"polygon","points":[{"x":194.3,"y":120.679},{"x":390.561,"y":57.949},{"x":321.529,"y":292.551}]})",
          "t3"),
      markup("m4", "h1", 0, "ellipse", R"({"type":"ellipse","rx":7.91,"ry":285.34})", "t4"),
      markup("m5", "h1", 2, "line", kLine18, "t5"),  // page without a scale
      markup("m6", "h1", 0, "text", R"({"type":"text"})", "t6"),
  };
  for (auto m : markups) {
    m.markup_height = 2.5;
    add(m);
  }
  // Must run before the live sheet exists: from then on the same call takes its figures from the
  // cells.
  auto geometry = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(geometry);

  add_live_sheet("h1");
  int pos = 0;
  for (const auto& m : *geometry) {
    add_row("live", "r-" + m.id, m.id, std::nullopt, pos++);
    // Stores the creation time as the time of change too. The rows still compare equal because
    // markup() made both times the same.
    add_detail("r-" + m.id, m);
    // The format {} writes the shortest decimal that reads back as the same double. A fixed number
    // of digits would lose bits and break the exact comparison. Where there is no figure no cell
    // is written, so m5 and m6 come back empty.
    if (m.quantity) add_cell("live", "r-" + m.id, "c_q", fmt::format("{}", *m.quantity));
    if (m.unit) add_cell("live", "r-" + m.id, "c_u", *m.unit);
  }
  auto live = load_markups_with_measures(conn, "h1");
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, *geometry);
  auto by_id = [&](const char* id) {
    for (const auto& m : *geometry)
      if (m.id == id) return m;
    return MarkupRow{};
  };
  // Equal results alone would also hold if both paths were wrong in the same way, so a few figures
  // are pinned as well.
  EXPECT_EQ(by_id("m1").quantity, 1.0000629921259843);
  EXPECT_EQ(by_id("m1").markup_height, 2.5);
  EXPECT_EQ(by_id("m3").unit, "ft\u00b2");
  EXPECT_EQ(by_id("m5").quantity, std::nullopt);  // on its unscaled page
}

// Each read of a version's markups refuses a stored text that is not UTF-8,
// naming the column: the markup table's rows, the live sheet's rows, their
// detail and cells, the count sidecar, the version and its page scales.
TEST_F(MarkupsTest, TextThatIsNotUtf8IsRefusedByEveryRead) {
  ASSERT_TRUE(set_all_page_scales("h1", 1, 48, "ft"));
  auto a = markup("a", "h1", 0, "line", kLine18, "t1");
  a.unit = "ft";
  add(a);
  add(markup("d1", "h1", 0, "count", kCount, "t2"));
  add_live_sheet("h1");
  add_row("live", "ra", "a", std::nullopt, 0);
  add_detail("ra", a);
  add_cell("live", "ra", "c_q", "12.5");
  add_row("live", "rs", std::nullopt, "s1", 1);
  const MarkupRow dot = markup("d1", "h1", 0, "count", kCount, "t2");
  const MarkupRow* refs[] = {&dot};
  add_detail_data("rs", 0, "count", count_sidecar_to_json(refs), "t2");
  // Turns a result of whatever type into one text, so that reads with different return types fit
  // the same table of cases.
  auto status = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  const auto loaded = [&] { return status(load(conn, "h1")); };
  const auto measured = [&] { return status(load_markups_with_measures(conn, "h1")); };
  struct Case {
    std::string_view damage;
    std::function<std::string()> read;
    // The index is the column's place in that reader's own select, not in the table: markup_id is
    // 1 in the live rows' query, and unit is 6 for the markups but 3 for the page scales.
    std::string_view refused;
  };
  const Case cases[] = {
      {"UPDATE markups SET type = CAST(X'6CFF' AS TEXT) WHERE id = 'a'", loaded, "index: 3, name: type"},
      {"UPDATE markups SET unit = CAST(X'66C0' AS TEXT) WHERE id = 'a'", loaded, "index: 6, name: unit"},
      {"UPDATE markups SET id = CAST(X'61FE' AS TEXT) WHERE id = 'a'", measured, "index: 0, name: id"},
      {"UPDATE worksheet_rows SET markup_id = CAST(X'61FE' AS TEXT) WHERE id = 'ra'", measured,
       "index: 1, name: markup_id"},
      {"UPDATE worksheet_rows SET session_id = CAST(X'73F8' AS TEXT) WHERE id = 'rs'", measured,
       "index: 2, name: session_id"},
      {"UPDATE markup_detail SET markup_type = CAST(X'6C80' AS TEXT) WHERE row_id = 'ra'", measured,
       "index: 4, name: markup_type"},
      {"UPDATE markup_detail SET data = CAST(X'7BED7D' AS TEXT) WHERE row_id = 'rs'", measured,
       "index: 5, name: data"},
      {"UPDATE worksheet_cells SET raw = CAST(X'31C1' AS TEXT) WHERE row_id = 'ra'", measured,
       "index: 1, name: raw"},
      {"UPDATE versions SET created_at = CAST(X'74FF' AS TEXT) WHERE content_hash = 'h1'",
       [&] { return status(versions_list_all(conn)); }, "index: 4, name: created_at"},
      {"UPDATE page_scales SET unit = CAST(X'66FF' AS TEXT)", [&] { return status(list_page_scales(conn, "h1")); },
       "index: 3, name: unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    // Checked before each damage. It shows that the data is readable again, which means that the
    // previous case was undone.
    EXPECT_EQ(c.read(), "ok");
    // Never committed, so leaving the loop body takes the damage back. The read below runs on the
    // same connection and therefore sees the change.
    auto tx = sql::Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.execute_batch(c.damage));
    EXPECT_EQ(c.read(), "Database error: Invalid UTF-8 text at " + std::string(c.refused));
  }  // each damage is rolled back with its transaction
}

}  // namespace
}  // namespace qw::app::db::markups
