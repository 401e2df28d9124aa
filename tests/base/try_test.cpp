#include "base/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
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

}  // namespace
