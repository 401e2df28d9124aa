// Field-scope matching and the worksheet scope resolver on a real project file.
#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "quarrow/db/fields/field_scope.hpp"
#include "quarrow/db/worksheets/scope_resolver.hpp"
#include "tests/quarrow/support/project_file.hpp"

namespace qw::app::db {
namespace {

using cascade::engine::ScopedColumn;
using cascade::lang::ScopeFilter;
using cascade::lang::ScopeFlag;
using cascade::lang::ScopeSet;
using test_support::ProjectFile;
using Ids = std::set<std::string>;

constexpr const char* kFloor = "f-floor";  // number, version scope
constexpr const char* kDisc = "f-disc";    // text, document scope

// Documents d1 (Electrical) and d2 (electrical); versions with floors 12.5,
// "12.50", 10, "abc" and none; live sheets L1..L4 on the first four versions,
// custom sheet C1 on v1 and C2 without a version.
class Fields : public ::testing::Test {
 protected:
  void SetUp() override {
    f.field(kFloor, "floor", "number", "version");
    f.field(kDisc, "discipline", "text", "document");
    f.document("d1", R"({"f-disc":"Electrical"})");
    f.document("d2", R"({"f-disc":"electrical"})");
    f.version("v1", "d1", R"({"f-floor":12.5})");
    f.version("v2", "d1", R"({"f-floor":"12.50"})");
    f.version("v3", "d2", R"({"f-floor":10})");
    f.version("v4", "d2", R"({"f-floor":"abc"})");
    f.version("v5", "d2", std::nullopt);
    f.worksheet("L1", "live", "v1");
    f.worksheet("L2", "live", "v2");
    f.worksheet("L3", "live", "v3");
    f.worksheet("L4", "live", "v4");
    f.worksheet("C1", "custom", "v1");
    f.worksheet("C2", "custom");
  }
  ProjectFile f;
};

TEST_F(Fields, MatchingValues) {
  struct Case {
    const char* key;
    const char* value;
    Ids expected;
  };
  const Case cases[] = {
      {"floor", "12.5", {"C1", "L1", "L2"}},  // 12.5 and "12.50" by value
      {"floor", "12.50", {"C1", "L1", "L2"}},
      {"floor", "1e1", {"L3"}},
      {"floor", "+10.0", {"L3"}},
      {"floor", "0", {"L4"}},  // a text without a numeric start counts as 0
      {"floor", "7", {}},
      {"discipline", "Electrical", {"C1", "L1", "L2"}},  // every version of d1
      {"discipline", "electrical", {"L3", "L4"}},
      {"discipline", " Electrical", {}},
      {"discipline", "12.5", {}},
  };
  for (const Case& c : cases) {
    auto r = worksheets_matching_field(f.conn(), c.key, c.value);
    ASSERT_TRUE(r.has_value()) << c.key << "=" << c.value << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.key << "=" << c.value;
  }
}

TEST_F(Fields, Failures) {
  for (const char* bad : {"abc", "12,5", " 12.5", "", "1e", "."}) {
    auto r = worksheets_matching_field(f.conn(), "floor", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), FieldScopeError::not_assignable("floor", "number", bad));
  }
  EXPECT_EQ(worksheets_matching_field(f.conn(), "Floor", "1").error(), FieldScopeError::unknown_field("Floor"));
  f.exec("DROP TABLE versions");
  auto broken = worksheets_matching_field(f.conn(), "floor", "1");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, FieldScopeError::Kind::Resolver);
  EXPECT_NE(broken.error().message.find("no such table"), std::string::npos);
}

TEST(FieldScope, UnknownKeyFailsInAnEmptyProject) {
  ProjectFile f;
  EXPECT_EQ(worksheets_matching_field(f.conn(), "zone", "A").error(), FieldScopeError::unknown_field("zone"));
}

TEST(FieldScope, AFieldIdCannotChangeTheStatement) {
  ProjectFile f;
  // An id that, spliced into the SQL text, would end the path and match
  // every worksheet.
  f.field(R"(x') IS NOT NULL OR 1=1 OR ('")", "zone", "text", "version");
  f.document("d", "{}");
  f.version("v", "d", "{}");
  f.worksheet("w", "live", "v");
  auto r = worksheets_matching_field(f.conn(), "zone", "A");
  EXPECT_TRUE(!r.has_value() || r->empty());
}

ScopeSet scope_of(std::vector<ScopeFilter> filters) { return ScopeSet::from_filters(filters); }

class Resolver : public Fields {
 protected:
  void SetUp() override {
    Fields::SetUp();
    f.worksheet("10", "custom");
    // Qty on L1, L3, C1, C2 and "10"; "Fläche" on C2.
    int n = 0;
    for (const char* s : {"L1", "L3", "C1", "C2", "10"}) f.column("q" + std::to_string(++n), s, "Qty", 0);
    f.column("price", "L1", "Price", 1);
    f.column("flaeche", "C2", "Fläche", 1);
    f.column("unlabelled", "L2", std::nullopt, 0);
  }

  std::vector<ScopedColumn> resolve(std::string_view home, const ScopeSet& scope, std::string_view name) {
    auto r = DbScopeResolver(f.conn()).resolve(home, scope, name);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : std::vector<ScopedColumn>{};
  }
};

TEST_F(Resolver, FlagsChooseTheSheets) {
  using V = std::vector<ScopedColumn>;
  EXPECT_EQ(resolve("C1", {}, "QTY"), (V{{"C1", "q3"}}));
  EXPECT_EQ(resolve("L2", {}, "QTY"), V{});  // the home sheet has no Qty
  EXPECT_EQ(resolve("C1", scope_of({ScopeFilter::flag(ScopeFlag::This)}), "QTY"), (V{{"C1", "q3"}}));
  // Every sheet with the column, in byte order of the ids ("10" before "C1").
  const V all{{"10", "q5"}, {"C1", "q3"}, {"C2", "q4"}, {"L1", "q1"}, {"L3", "q2"}};
  EXPECT_EQ(resolve("C1", scope_of({ScopeFilter::flag(ScopeFlag::Project)}), "QTY"), all);
  EXPECT_EQ(resolve("C1", scope_of({ScopeFilter::flag(ScopeFlag::Project), ScopeFilter::flag(ScopeFlag::This)}),
                    "QTY"),
            all);
  // Live sheets only: the custom home sheet is not among them.
  EXPECT_EQ(resolve("C1", scope_of({ScopeFilter::flag(ScopeFlag::Live)}), "QTY"), (V{{"L1", "q1"}, {"L3", "q2"}}));
  EXPECT_EQ(resolve("L1", scope_of({ScopeFilter::flag(ScopeFlag::Orphan)}), "QTY"),
            (V{{"10", "q5"}, {"C1", "q3"}, {"C2", "q4"}}));
  // A contradiction reads nothing, not even an unknown field.
  EXPECT_EQ(resolve("C1",
                    scope_of({ScopeFilter::flag(ScopeFlag::Live), ScopeFilter::flag(ScopeFlag::Orphan),
                              ScopeFilter::predicate("nope", "1")}),
                    "QTY"),
            V{});
}

TEST_F(Resolver, PredicatesIntersectAndFilterByKind) {
  using V = std::vector<ScopedColumn>;
  EXPECT_EQ(resolve("C2", scope_of({ScopeFilter::predicate("floor", "12.5")}), "QTY"),
            (V{{"C1", "q3"}, {"L1", "q1"}}));
  EXPECT_EQ(resolve("C2", scope_of({ScopeFilter::predicate("floor", "12.5"), ScopeFilter::flag(ScopeFlag::Live)}),
                    "QTY"),
            (V{{"L1", "q1"}}));
  EXPECT_EQ(resolve("C2", scope_of({ScopeFilter::predicate("floor", "12.5"), ScopeFilter::flag(ScopeFlag::Orphan)}),
                    "QTY"),
            (V{{"C1", "q3"}}));
  EXPECT_EQ(resolve("C2",
                    scope_of({ScopeFilter::predicate("discipline", "Electrical"),
                              ScopeFilter::predicate("floor", "12.50")}),
                    "PRICE"),
            (V{{"L1", "price"}}));
  // An empty intersection stops before later keys are looked up.
  EXPECT_EQ(resolve("C2",
                    scope_of({ScopeFilter::predicate("discipline", "none"), ScopeFilter::predicate("zzz", "1")}),
                    "QTY"),
            V{});
}

TEST_F(Resolver, TheFirstFailingPredicateInKeyOrderIsReported) {
  DbScopeResolver r(f.conn());
  // Keys are walked in byte order: "a_zone" before "floor".
  auto e = r.resolve("C1", scope_of({ScopeFilter::predicate("floor", "abc"), ScopeFilter::predicate("a_zone", "1")}),
                     "QTY");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), FieldScopeError::unknown_field("a_zone"));
  auto n = r.resolve("C1", scope_of({ScopeFilter::predicate("floor", "abc"), ScopeFilter::predicate("zone", "1")}),
                     "QTY");
  EXPECT_EQ(n.error(), FieldScopeError::not_assignable("floor", "number", "abc"));
  f.exec("DROP TABLE worksheet_columns");
  auto q = r.resolve("C1", {}, "QTY");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind, FieldScopeError::Kind::Resolver);
  EXPECT_EQ(q.error().text().rfind("scope resolver: ", 0), 0u);
}

TEST_F(Resolver, LabelsCompareWithFullUnicodeUpperCase) {
  using V = std::vector<ScopedColumn>;
  EXPECT_EQ(resolve("C2", {}, base::unicode::to_upper("Fläche")), (V{{"C2", "flaeche"}}));
  EXPECT_EQ(resolve("C2", {}, "QTY"), (V{{"C2", "q4"}}));
  EXPECT_EQ(resolve("C2", {}, "Qty"), V{});  // the engine passes upper-case names
  EXPECT_EQ(find_column_by_label(f.conn(), "L2", "").value(), std::nullopt);  // NULL labels never match
}

TEST_F(Resolver, EqualLabelsFindTheFirstColumnByPosition) {
  // Inserted out of position order, so neither insertion order nor the
  // later of two equal labels can pass for the rule.
  f.worksheet("dup", "custom");
  f.column("late", "dup", "Area", 2);
  f.column("blank", "dup", "   ", 0);
  f.column("early", "dup", " area ", 1);
  EXPECT_EQ(find_column_by_label(f.conn(), "dup", "AREA").value(), std::optional<std::string>("early"));
  EXPECT_EQ(find_column_by_label(f.conn(), "dup", "").value(), std::nullopt);  // blank labels have no key
}

TEST(ScopeResolverScale, MoreCandidatesThanHostParameters) {
  ProjectFile f;
  f.field("f", "zone", "text", "version");
  f.document("d", "{}");
  // 33,000 live sheets on their own versions: past SQLite's default limit of
  // 32,766 host parameters.
  const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 32999) ";
  f.exec("INSERT INTO versions (content_hash, document_id, created_at, fields) " + numbers +
         "SELECT 'v' || i, 'd', 'now', '{\"f\":\"A\"}' FROM n");
  f.exec("INSERT INTO worksheets (id, name, kind, content_hash, created_at, updated_at) " + numbers +
         "SELECT 'w' || i, 'Sheet ' || i, 'live', 'v' || i, 'now', 'now' FROM n");
  f.column("c", "w32999", "Qty", 0);
  auto r = resolve_scope_columns(
      f.conn(), "w0", scope_of({ScopeFilter::predicate("zone", "A"), ScopeFilter::flag(ScopeFlag::Live)}), "QTY");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (std::vector<ScopedColumn>{{"w32999", "c"}}));
}

}  // namespace
}  // namespace qw::app::db
