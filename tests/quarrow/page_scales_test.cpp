// Page scales and page dimensions on real project files: reads, validated
// writes that refuse before their first statement, and the dimension write's
// transaction.
#include "quarrow/db/documents/page_scales.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/sqlite.hpp"
#include "quarrow/commands/page_dimensions.hpp"
#include "quarrow/db/documents/page_dimensions.hpp"
#include "quarrow/db/schema.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/written.hpp"

namespace qw::app::db {
namespace {

namespace sql = base::sql;
// NaN compares false with every number, so a check written only as ratio <= 0 would let it
// through; infinity passes any test for being positive. The refusal tables below use both, for
// ratios and for page sizes.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gives each test its own database file with one document and two versions: h1 with 5 known pages,
// h2 with a NULL page count. Tests write through set_dims, apply_patches and set_all, which open
// the write transaction, then read back on the same connection through scales, page_count and
// count.
class PageStoreTest : public ::testing::Test {
 protected:
  PageStoreTest() : conn(test_support::open_connection(dir_.path() / "p.qw")) {}
  void SetUp() override {
    ASSERT_TRUE(conn.execute_batch("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(test_support::write_schema(conn));
    ASSERT_TRUE(conn.execute("INSERT INTO documents (id) VALUES ('doc')"));
    // The two versions exercise the two limits of set_all: h1 is held to its own 5 pages, h2 has
    // no count to compare with and is held only to the general cap.
    add_version("h1", 5);
    add_version("h2", std::nullopt);
  }
  // An empty optional is stored as a NULL page_count, meaning the number of pages is not known
  // yet.
  void add_version(const std::string& hash, std::optional<std::int64_t> pages) {
    ASSERT_TRUE(conn.execute(
        "INSERT INTO versions (content_hash, document_id, page_count, created_at) VALUES (?1, 'doc', ?2, 'now')", hash,
        pages));
  }
  // Every stored scale of a version as "page:ratio:unit".
  std::vector<std::string> scales(const std::string& hash) {
    // The rows are not sorted here, so comparing the result with a fixed list also checks the
    // order of the read. A failed read is recorded as a test failure and then treated as an empty
    // list. The cast cuts off fractions (48.5 would show as 48), so tests that use this helper
    // need whole ratios.
    auto rows = list_page_scales(conn, hash);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<PageScale>{})) {
      EXPECT_EQ(r.content_hash, hash);
      out.push_back(std::to_string(r.page) + ":" + std::to_string(static_cast<int>(r.ratio)) + ":" + r.unit);
    }
    return out;
  }
  // The inner optional stands for a NULL column, while value() on the outer result expects the
  // query itself to succeed.
  std::optional<std::int64_t> page_count(const std::string& hash) {
    return conn
        .query_scalar<std::optional<std::int64_t>>("SELECT page_count FROM versions WHERE content_hash = ?1", hash)
        .value();
  }
  // Runs the whole command, the page inserts and the page_count update, inside one write
  // transaction. The failure tests below rely on nothing staying behind when it returns an error.
  QwResult<void> set_dims(std::string_view hash, std::int64_t pages, std::span<const PageDimInput> dims) {
    return test_support::written(conn,
                                 [&](WriteTx& tx) { return commands::page_dimensions_set(tx, hash, pages, dims); });
  }
  // Committed also when refused: a refusal must come before the first statement.
  QwResult<void> apply_patches(std::string_view hash, const std::vector<PageScalePatchEntry>& entries) {
    // If a refusal rolled back, a patch that deleted page 2 and only then met a bad entry would
    // look the same as one refused at once. Committing makes such a half-done patch visible.
    return test_support::written_even_if_failed(
        conn, [&](WriteTx& tx) { return apply_page_scale_patches(tx, hash, entries); });
  }
  QwResult<void> set_all(std::string_view hash, std::int32_t pages, double ratio, std::string_view unit) {
    return test_support::written(conn, [&](WriteTx& tx) { return set_all_page_scales(tx, hash, pages, ratio, unit); });
  }
  // A table name cannot be a bound parameter in SQL, so it is joined into the text; callers pass
  // literals.
  std::int64_t count(const char* table) {
    return conn.query_scalar<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table).value();
  }

  // Must stay declared before conn. Members are built in declaration order and the constructor
  // opens the database under dir_.path(); they are destroyed in reverse, so the connection goes
  // before the directory holding its file.
  test_support::TempDir dir_;
  sql::Connection conn;
};

using Patch = std::vector<PageScalePatchEntry>;

// A patch entry with a value inserts the page's scale or replaces the one it has.
PageScalePatchEntry put(std::int32_t page, double ratio, std::string unit) {
  return {page, PageScaleValue{ratio, std::move(unit)}};
}
// A patch entry with no value deletes the page's scale; this is what a null scale in the JSON form
// becomes.
PageScalePatchEntry drop(std::int32_t page) { return {page, std::nullopt}; }

TEST_F(PageStoreTest, ScalesAreListedByPageAndReadOneByOne) {
  // Written as pages 3, 0, 1 so that the expected order 0, 1, 3 has to come from the read and not
  // from the order of insertion.
  ASSERT_TRUE(apply_patches("h1", Patch{put(3, 96, "in"), put(0, 48, "ft"), put(1, 100, "m")}));
  ASSERT_TRUE(apply_patches("h2", Patch{put(0, 20, "yd")}));
  EXPECT_EQ(scales("h1"), (std::vector<std::string>{"0:48:ft", "1:100:m", "3:96:in"}));
  EXPECT_EQ(get_page_scale(conn, "h1", 3).value(), (PageScale{"h1", 3, 96, "in"}));
  // A page with no scale is a successful read holding nullopt, not an error. The h2 line asks for
  // page 1, which only h1 has, so a lookup that ignored the hash would be caught.
  EXPECT_EQ(get_page_scale(conn, "h1", 2).value(), std::nullopt);
  EXPECT_EQ(get_page_scale(conn, "h2", 1).value(), std::nullopt);
  EXPECT_TRUE(list_page_scales(conn, "unknown").value().empty());
}

TEST_F(PageStoreTest, PatchesUpsertInPlaceAndDeleteOnNull) {
  ASSERT_TRUE(apply_patches("h1", Patch{put(0, 48, "ft"), put(1, 48, "ft"), put(2, 48, "ft")}));
  // Page 1 is replaced, page 2 deleted and page 0, not named, keeps its scale. Page 4 never had
  // one, and deleting it is still a success.
  ASSERT_TRUE(apply_patches("h1", Patch{put(1, 96, "in"), drop(2), drop(4)}));
  EXPECT_EQ(scales("h1"), (std::vector<std::string>{"0:48:ft", "1:96:in"}));
  // Later entries of one patch see the earlier ones.
  ASSERT_TRUE(apply_patches("h1", Patch{drop(0), put(0, 12, "m")}));
  EXPECT_EQ(scales("h1"), (std::vector<std::string>{"0:12:m", "1:96:in"}));
  // An empty patch succeeds and changes nothing; it does not mean "remove all scales".
  ASSERT_TRUE(apply_patches("h1", Patch{}));
  EXPECT_EQ(scales("h1"), (std::vector<std::string>{"0:12:m", "1:96:in"}));
}

// One patch that must be refused, with the exact message expected inside the InvalidArgument
// error.
struct RefusedPatch {
  const char* name;
  Patch patch;
  const char* message;
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const RefusedPatch& c, std::ostream* os) { *os << c.name; }

class RefusedPatches : public PageStoreTest, public ::testing::WithParamInterface<RefusedPatch> {};

TEST_P(RefusedPatches, RefuseBeforeWritingAnything) {
  // Pages 0 and 2 are stored and page 1 is free, so a valid entry carried out before the refusal
  // would show. With drop(2) followed by put(-1), for instance, only "0:48:ft" would be left.
  ASSERT_TRUE(apply_patches("h1", Patch{put(0, 48, "ft"), put(2, 48, "ft")}));
  auto r = apply_patches("h1", GetParam().patch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::InvalidArgument(GetParam().message));
  EXPECT_EQ(scales("h1"), (std::vector<std::string>{"0:48:ft", "2:48:ft"}));
}

constexpr const char* kPageMsg = "page_scales patch page must be >= 0";
constexpr const char* kRatioMsg = "page_scales patch ratio must be a positive finite number";
constexpr const char* kUnitMsg = "page_scales patch unit must be non-empty";

// Several cases put a valid entry ahead of the bad one, which catches code that checks and writes
// entry by entry. A unit made only of blanks, tabs or newlines counts as empty. The last case
// breaks all three rules at once and must report the page.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPatches,
    ::testing::Values(RefusedPatch{"negative page after a delete", Patch{drop(2), put(-1, 48, "ft")}, kPageMsg},
                      RefusedPatch{"negative page with null scale", Patch{put(1, 48, "ft"), drop(-1)}, kPageMsg},
                      RefusedPatch{"ratio 0", Patch{drop(0), put(1, 0, "ft")}, kRatioMsg},
                      RefusedPatch{"negative ratio", Patch{put(1, -48, "ft")}, kRatioMsg},
                      RefusedPatch{"NaN ratio", Patch{drop(2), put(1, kNaN, "ft")}, kRatioMsg},
                      RefusedPatch{"infinite ratio", Patch{put(1, kInf, "ft")}, kRatioMsg},
                      RefusedPatch{"empty unit", Patch{drop(0), put(1, 48, "")}, kUnitMsg},
                      RefusedPatch{"three blanks", Patch{put(1, 48, "   ")}, kUnitMsg},
                      RefusedPatch{"tab and newline", Patch{put(1, 48, "\t\n")}, kUnitMsg},
                      // The first failing entry decides the message.
                      RefusedPatch{"unit before a later page", Patch{put(1, 48, " "), put(-3, 48, "ft")}, kUnitMsg},
                      RefusedPatch{"page before its own ratio", Patch{put(-1, kNaN, "")}, kPageMsg}));

TEST_F(PageStoreTest, SetAllCoversExactlyTheFirstPagesAndRemovesTheRest) {
  ASSERT_TRUE(apply_patches("h1", Patch{put(1, 96, "in"), put(4, 96, "in")}));
  ASSERT_TRUE(apply_patches("h2", Patch{put(0, 20, "yd")}));
  // Page 1 is overwritten, pages 0 and 2 are added and page 4, beyond the count, is removed. The
  // scale of h2 must survive, so the delete has to be limited to one version.
  ASSERT_TRUE(set_all("h1", 3, 48, "ft"));
  EXPECT_EQ(scales("h1"), (std::vector<std::string>{"0:48:ft", "1:48:ft", "2:48:ft"}));
  EXPECT_EQ(scales("h2"), (std::vector<std::string>{"0:20:yd"}));
  // The whole document (h1 has 5 pages).
  ASSERT_TRUE(set_all("h1", 5, 100, "m"));
  // A count equal to the document's 5 pages is accepted; the refusal table below covers 6.
  EXPECT_EQ(scales("h1").size(), 5u);
  // Zero and negative counts are not refused: no page is covered, so every scale goes. Page 0 is
  // written again in each round so that the empty result comes from this call and not from the
  // round before.
  for (std::int32_t none : {0, -1}) {
    ASSERT_TRUE(apply_patches("h1", Patch{put(0, 48, "ft")}));
    ASSERT_TRUE(set_all("h1", none, 48, "ft"));
    EXPECT_TRUE(scales("h1").empty()) << none;
  }
}

// One refused call of set_all. The hash selects the limit that applies: h1 has 5 pages, h2 an
// unknown number.
struct RefusedSetAll {
  const char* name;
  const char* hash;
  std::int32_t pages;
  double ratio;
  const char* unit;
  const char* message;
};

void PrintTo(const RefusedSetAll& c, std::ostream* os) { *os << c.name; }

class RefusedSetAlls : public PageStoreTest, public ::testing::WithParamInterface<RefusedSetAll> {};

TEST_P(RefusedSetAlls, RefuseBeforeDeletingAnything) {
  // Both versions get a scale because the case decides which one is addressed, and the last check
  // reads that one.
  ASSERT_TRUE(apply_patches("h1", Patch{put(0, 96, "in")}));
  ASSERT_TRUE(apply_patches("h2", Patch{put(0, 96, "in")}));
  const auto& c = GetParam();
  auto r = set_all(c.hash, c.pages, c.ratio, c.unit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::InvalidArgument(c.message));
  EXPECT_EQ(scales(c.hash), (std::vector<std::string>{"0:96:in"}));
}

// The negative ratio comes with a count of 0, so the ratio is checked even when no page would be
// written. For h1 the limit is its own count (6 > 5); for h2 it is the fixed cap (100001 >
// 100000), which also stops the largest 32-bit count.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSetAlls,
    ::testing::Values(
        RefusedSetAll{"NaN ratio", "h1", 2, kNaN, "ft", "page_scale_set_all ratio must be a positive finite number"},
        RefusedSetAll{"ratio 0", "h1", 2, 0, "ft", "page_scale_set_all ratio must be a positive finite number"},
        RefusedSetAll{"negative ratio", "h1", 0, -1, "ft", "page_scale_set_all ratio must be a positive finite number"},
        RefusedSetAll{"infinite ratio", "h1", 2, kInf, "ft",
                      "page_scale_set_all ratio must be a positive finite number"},
        RefusedSetAll{"blank unit", "h1", 2, 48, "  ", "page_scale_set_all unit must be non-empty"},
        RefusedSetAll{"more pages than the document", "h1", 6, 48, "ft",
                      "page_scale_set_all page count 6 exceeds the document's 5 page(s)"},
        RefusedSetAll{"unknown page count above the cap", "h2", 100001, 48, "ft",
                      "page_scale_set_all page count 100001 exceeds the limit of 100000"},
        RefusedSetAll{"huge count", "h2", std::numeric_limits<std::int32_t>::max(), 48, "ft",
                      "page_scale_set_all page count 2147483647 exceeds the limit of 100000"}));

TEST_F(PageStoreTest, SetAllWithUnknownPageCountIsCappedNotRefused) {
  // Seven is more than h1 could take, but h2 has no stored count, so only the cap applies and all
  // seven pages are written.
  ASSERT_TRUE(set_all("h2", 7, 48, "ft"));
  EXPECT_EQ(scales("h2").size(), 7u);
}

TEST_F(PageStoreTest, WritesForAVersionThatIsNotStoredFailInsideTheCallersTransaction) {
  {
    // The arguments themselves are valid, so the error is of kind Database and not
    // InvalidArgument: it is the missing versions row that makes the write fail.
    auto r = set_all("nope", 2, 48, "ft");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  }
  auto r = apply_patches("nope", Patch{put(0, 48, "ft")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count("page_scales"), 0);
}

TEST(PageScaleRecords, WireForms) {
  // Doubles are written with a decimal point even when whole, so 48 becomes 48.0, and the key
  // order is fixed.
  EXPECT_EQ(base::json::to_string(PageScale{"h", 2, 48, "ft"}),
            R"({"contentHash":"h","page":2,"ratio":48.0,"unit":"ft"})");
  // The second entry has its keys in reverse order and a whole number as ratio; both must be
  // accepted on reading.
  auto patch = base::json::from_text<std::vector<PageScalePatchEntry>>(
      R"([{"page":1,"scale":null},{"scale":{"unit":"m","ratio":100},"page":0}])");
  ASSERT_TRUE(patch);
  EXPECT_EQ(*patch, (Patch{drop(1), put(0, 100, "m")}));
  auto dims = base::json::from_text<std::vector<PageDimInput>>(R"([{"page":0,"pageW":612,"pageH":792.5}])");
  ASSERT_TRUE(dims);
  EXPECT_EQ(*dims, (std::vector<PageDimInput>{{0, 612, 792.5}}));
  EXPECT_EQ(base::json::to_string(PageDim{3, 612, 792}), R"({"page":3,"pageW":612.0,"pageH":792.0})");
}

// ----------------------------------------------------------- dimensions

using Dims = std::vector<PageDimInput>;

// One refused dimension write, with the page count announced, the rows sent and the exact message
// expected.
struct RefusedDims {
  const char* name;
  const char* hash;
  std::int64_t pages;
  Dims dims;
  const char* message;
};

void PrintTo(const RefusedDims& c, std::ostream* os) { *os << c.name; }

class RefusedDimensions : public PageStoreTest, public ::testing::WithParamInterface<RefusedDims> {};

TEST_P(RefusedDimensions, RefuseWithTheFirstFailureAndWriteNothing) {
  const auto& c = GetParam();
  // The validator alone and the full command must give the same error, so a caller can check first
  // and get the answer the write would give.
  auto v = validate_page_dims(c.hash, c.pages, c.dims);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), QwError::InvalidArgument(c.message));
  auto r = set_dims(c.hash, c.pages, c.dims);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QwError::InvalidArgument(c.message));
  EXPECT_EQ(count("page_dimensions"), 0);
  EXPECT_EQ(page_count("h1"), 5);
}

// The hash is checked first (the blank one also has a count of -1), then the sign of the count,
// then the number of rows, then the rows in order. The upper bound in "outside 0..2" is exclusive:
// with 2 pages, page 2 is refused. As the number of rows must equal the count, and no page may
// repeat or fall outside, accepted rows name each page from 0 to count - 1 exactly once.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDimensions,
    ::testing::Values(
        RefusedDims{"empty hash", "", 1, Dims{{0, 612, 792}}, "page_dimensions_set: content_hash must not be empty"},
        RefusedDims{"blank hash", " \t", -1, Dims{}, "page_dimensions_set: content_hash must not be empty"},
        RefusedDims{"negative count", "h1", -1, Dims{}, "page_dimensions_set: page_count must be non-negative, got -1"},
        RefusedDims{"fewer entries", "h1", 2, Dims{{0, 612, 792}},
                    "page_dimensions_set: expected 2 page row(s) to match page_count, got 1"},
        RefusedDims{"more entries", "h1", 0, Dims{{0, 612, 792}},
                    "page_dimensions_set: expected 0 page row(s) to match page_count, got 1"},
        RefusedDims{"page past the end", "h1", 2, Dims{{0, 612, 792}, {2, 612, 792}},
                    "page_dimensions_set: page 2 is outside 0..2"},
        RefusedDims{"negative page", "h1", 2, Dims{{-1, 612, 792}, {1, 612, 792}},
                    "page_dimensions_set: page -1 is outside 0..2"},
        RefusedDims{"duplicate page", "h1", 2, Dims{{0, 612, 792}, {0, 612, 792}},
                    "page_dimensions_set: duplicate page 0"},
        RefusedDims{"zero width", "h1", 2, Dims{{0, 612, 792}, {1, 0, 792}},
                    "page_dimensions_set: page 1 dimensions must be finite and positive, got 0x792"},
        RefusedDims{"negative height", "h1", 1, Dims{{0, 612.5, -0.25}},
                    "page_dimensions_set: page 0 dimensions must be finite and positive, got 612.5x-0.25"},
        RefusedDims{"NaN width", "h1", 1, Dims{{0, kNaN, 792}},
                    "page_dimensions_set: page 0 dimensions must be finite and positive, got NaNx792"},
        RefusedDims{"infinite height", "h1", 1, Dims{{0, 612, kInf}},
                    "page_dimensions_set: page 0 dimensions must be finite and positive, got 612xinf"},
        // The range check of an entry comes before its size check, and an
        // earlier entry's failure before a later one's.
        RefusedDims{"range before size", "h1", 1, Dims{{1, 0, 0}}, "page_dimensions_set: page 1 is outside 0..1"},
        RefusedDims{"size before a later duplicate", "h1", 2, Dims{{0, -1, 1}, {0, 612, 792}},
                    "page_dimensions_set: page 0 dimensions must be finite and positive, got -1x1"}));

TEST_F(PageStoreTest, DimensionsKeepTheFirstReportWhilePageCountTakesTheLast) {
  // The rows arrive as page 1, then page 0, which is allowed, as the list below comes back by
  // page.
  ASSERT_TRUE(set_dims("h1", 2, Dims{{1, 792, 612}, {0, 612, 792}}));
  EXPECT_EQ(page_count("h1"), 2);
  // Pages 0 and 1 already have sizes, so their 100x100 is ignored and only page 2 is added, while
  // page_count still moves from 2 to 3.
  ASSERT_TRUE(set_dims("h1", 3, Dims{{0, 100, 100}, {1, 100, 100}, {2, 595.5, 842}}));
  EXPECT_EQ(page_count("h1"), 3);
  EXPECT_EQ(commands::page_dimensions_list(conn, "h1").value(),
            (std::vector<PageDim>{{0, 612, 792}, {1, 792, 612}, {2, 595.5, 842}}));
  // A count of 0 with no rows is valid. It sets page_count to 0 but deletes no size, so the three
  // rows remain.
  ASSERT_TRUE(set_dims("h1", 0, Dims{}));
  EXPECT_EQ(page_count("h1"), 0);
  EXPECT_EQ(commands::page_dimensions_list(conn, "h1").value().size(), 3u);
  EXPECT_TRUE(commands::page_dimensions_list(conn, "h2").value().empty());
}

TEST_F(PageStoreTest, DimensionsListRefusesABlankHash) {
  // A blank hash is an error for this read, whereas a real version without sizes, such as h2 in
  // the test above, gives an empty list.
  for (const char* hash : {"", "  "}) {
    auto r = commands::page_dimensions_list(conn, hash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QwError::InvalidArgument("page_dimensions_list: content_hash must not be empty"));
  }
}

TEST_F(PageStoreTest, ADimensionWriteForAnUnknownVersionLeavesNothingBehind) {
  // The rows pass validation, so the failure comes from the database after the transaction has
  // begun; the checks below make sure it was also ended.
  auto r = set_dims("nope", 2, Dims{{0, 612, 792}, {1, 612, 792}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count("page_dimensions"), 0);
  EXPECT_FALSE(conn.in_transaction());
}

// Fails each statement of the write in turn (the insert of page k, then the
// page-count update): the version is left exactly as before every time.
TEST_F(PageStoreTest, AFailingStatementRollsTheWholeDimensionWriteBack) {
  // A row of another version makes the expected count 1 instead of 0, which shows that undoing the
  // write for h1 leaves h2 alone.
  ASSERT_TRUE(set_dims("h2", 1, Dims{{0, 612, 792}}));
  // RAISE(ABORT) undoes only the statement that fired it and leaves the transaction open. When the
  // trigger for page 2 fires, pages 0 and 1 are already inserted and disappear only if the whole
  // transaction is rolled back. The last trigger fails the update after all three inserts.
  const std::vector<std::string> triggers = {
      "CREATE TEMP TRIGGER fault BEFORE INSERT ON page_dimensions WHEN NEW.page = 0 BEGIN SELECT RAISE(ABORT, "
      "'refused'); END;",
      "CREATE TEMP TRIGGER fault BEFORE INSERT ON page_dimensions WHEN NEW.page = 1 BEGIN SELECT RAISE(ABORT, "
      "'refused'); END;",
      "CREATE TEMP TRIGGER fault BEFORE INSERT ON page_dimensions WHEN NEW.page = 2 BEGIN SELECT RAISE(ABORT, "
      "'refused'); END;",
      "CREATE TEMP TRIGGER fault BEFORE UPDATE OF page_count ON versions BEGIN SELECT RAISE(ABORT, 'refused'); END;"};
  for (const auto& trigger : triggers) {
    SCOPED_TRACE(trigger);
    ASSERT_TRUE(conn.execute_batch(trigger));
    auto r = set_dims("h1", 3, Dims{{0, 612, 792}, {1, 612, 792}, {2, 612, 792}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QwError::Database("refused"));
    EXPECT_EQ(count("page_dimensions"), 1);  // h2's page only
    EXPECT_EQ(page_count("h1"), 5);
    EXPECT_FALSE(conn.in_transaction());
    // All four triggers share one name, so each must go before the next can be created, and the
    // last one before the final write.
    ASSERT_TRUE(conn.execute_batch("DROP TRIGGER temp.fault"));
  }
  // The same write succeeds once no trigger is left, so the failures above came from the triggers
  // and not from its arguments. Three rows of h1 and one of h2 make 4.
  ASSERT_TRUE(set_dims("h1", 3, Dims{{0, 612, 792}, {1, 612, 792}, {2, 612, 792}}));
  EXPECT_EQ(count("page_dimensions"), 4);
}

}  // namespace
}  // namespace qw::app::db
