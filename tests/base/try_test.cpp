#include "base/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Wide {
  std::string text;
};
struct Narrow {
  std::string text;
};
// A wider error type takes a narrower one, as the application's error takes the database's.
struct Wider {
  Wider(Narrow n) : text("wrapped " + n.text) {}  // NOLINT: converting on purpose
  std::string text;
};

std::expected<int, Narrow> number(bool ok) {
  if (ok) return 7;
  return std::unexpected(Narrow{"no number"});
}
std::expected<void, Narrow> step(bool ok) {
  if (ok) return {};
  return std::unexpected(Narrow{"step failed"});
}
std::expected<std::unique_ptr<int>, Narrow> owned(bool ok) {
  if (ok) return std::make_unique<int>(5);
  return std::unexpected(Narrow{"nothing owned"});
}

std::expected<int, Wider> sum(bool first, bool second, bool third) {
  QW_TRY(step(first));
  QW_ASSIGN_OR_RETURN(int n, number(second));
  QW_ASSIGN_OR_RETURN(auto p, owned(third));
  return n + *p;
}

TEST(Try, EachStepReturnsItsOwnErrorOrHandsOnItsValue) {
  struct Case {
    bool first, second, third;
    std::string error;  // empty: 12 expected
  };
  const Case cases[] = {
      {true, true, true, ""},
      {false, true, true, "wrapped step failed"},
      {true, false, true, "wrapped no number"},
      {true, true, false, "wrapped nothing owned"},
      {false, false, false, "wrapped step failed"},
  };
  for (const Case& c : cases) {
    auto r = sum(c.first, c.second, c.third);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, 12);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// A named expected the caller still holds keeps its error after the early return.
TEST(Try, ANamedResultKeepsItsErrorAndATemporaryIsMovedFrom) {
  std::expected<void, Wide> held = std::unexpected(Wide{std::string(64, 'x')});
  auto forward = [&]() -> std::expected<int, Wide> {
    QW_TRY(held);
    return 1;
  };
  auto r = forward();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, std::string(64, 'x'));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().text, std::string(64, 'x'));
}

// The macro is one statement: an else after it belongs to the caller's if.
TEST(Try, AFollowingElseBindsToTheCallersIf) {
  auto pick = [](bool outer, bool ok) -> std::expected<int, Narrow> {
    if (outer)
      QW_TRY(step(ok));
    else
      return 2;
    return 1;
  };
  EXPECT_EQ(pick(true, true).value(), 1);
  EXPECT_EQ(pick(false, true).value(), 2);
  EXPECT_EQ(pick(false, false).value(), 2);
  EXPECT_EQ(pick(true, false).error().text, "step failed");
}

// The expression is evaluated once.
TEST(Try, TheExpressionIsEvaluatedOnce) {
  int calls = 0;
  auto count = [&]() -> std::expected<int, Narrow> {
    ++calls;
    return calls;
  };
  auto run = [&]() -> std::expected<std::vector<int>, Narrow> {
    QW_TRY(count());
    QW_ASSIGN_OR_RETURN(int second, count());
    return std::vector<int>{second};
  };
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r->at(0), 2);
}

// With an error expression the function returns that expression's value,
// built from the error (`_`) only when there is one.
TEST(Try, AnErrorExpressionReplacesTheErrorAndRunsOnlyOnFailure) {
  int built = 0;
  auto label = [&](const Narrow& e) {
    ++built;
    return Wide{"while summing: " + e.text};
  };
  auto run = [&](bool first, bool second) -> std::expected<std::pair<int, int>, Wide> {
    QW_TRY(step(first), label(_));
    QW_ASSIGN_OR_RETURN(int n, number(second), label(_));
    QW_ASSIGN_OR_RETURN(auto pair, (std::expected<std::pair<int, int>, Narrow>(std::pair<int, int>{n, n + 1})),
                        Wide{"never"});
    return pair;
  };
  struct Case {
    bool first, second;
    std::string error;  // empty: the pair (7, 8)
    int built;
  };
  const Case cases[] = {
      {true, true, "", 0},
      {false, true, "while summing: step failed", 1},
      {true, false, "while summing: no number", 1},
  };
  for (const Case& c : cases) {
    built = 0;
    auto r = run(c.first, c.second);
    EXPECT_EQ(built, c.built);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, (std::pair<int, int>{7, 8}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// The error form is one statement too, and leaves a named result's error in place.
TEST(Try, TheErrorFormIsOneStatementAndKeepsANamedError) {
  std::expected<void, Narrow> held = std::unexpected(Narrow{"held"});
  auto pick = [&](bool outer) -> std::expected<int, Wide> {
    if (outer)
      QW_TRY(held, Wide{"outer: " + _.text});
    else
      return 2;
    return 1;
  };
  EXPECT_EQ(pick(false).value(), 2);
  EXPECT_EQ(pick(true).error().text, "outer: held");
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().text, "held");
}

}  // namespace
