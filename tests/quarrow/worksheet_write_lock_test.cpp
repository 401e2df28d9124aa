// Store operations that read before they write, run while another connection
// is writing: they wait for the other writer (the connection's busy timeout)
// and then succeed, instead of failing busy because their snapshot went stale.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/sqlite.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/reconcile.hpp"
#include "tests/quarrow/support/written.hpp"
#include "tests/quarrow/support/worksheet_project.hpp"

namespace qw::app::db {
namespace {

// A second connection that holds the write lock and commits a change of its
// own a little later.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& path, std::string key) {
    auto c = base::sql::Connection::open(path, base::sql::OpenMode::ReadWrite);
    if (!c) throw std::runtime_error(c.error().message);
    conn_.emplace(std::move(*c));
    auto begin = conn_->execute_batch("BEGIN IMMEDIATE");
    if (!begin) throw std::runtime_error(begin.error().message);
    auto wrote = conn_->execute("INSERT INTO project (key, value) VALUES (?1, 'x')", key);
    if (!wrote) throw std::runtime_error(wrote.error().message);
    committer_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      committed_ = conn_->execute_batch("COMMIT").has_value();
    });
  }
  ~OtherWriter() { join(); }
  bool join() {
    if (committer_.joinable()) committer_.join();
    return committed_;
  }

 private:
  std::optional<base::sql::Connection> conn_;
  std::thread committer_;
  bool committed_ = false;
};

class WriteLockTest : public test_support::WorksheetProject {
 protected:
  std::string path() const { return (dir_.path() / "p.qw").string(); }
};

TEST_F(WriteLockTest, ReadThenWriteOperationsWaitForAnotherWriter) {
  document("d", "Doc");
  version("h1", "d");
  version("h2", "d", 1);
  sheet("custom", "Custom");
  sheet("live", "Live", "live", "h2");
  markup("m1", "h2", 0, "polygon", R"({"meta":{"Phase":"A"}})");
  ASSERT_TRUE(conn.busy_timeout(10'000));

  struct Case {
    const char* name;
    std::function<bool()> run;  // true on success; failures are printed
  };
  const auto ok = [](const auto& r) {
    if (!r) ADD_FAILURE() << r.error().debug();
    return r.has_value();
  };
  const Case cases[] = {
      {"ensure_live creates a sheet",
       [&] { return ok(test_support::written(conn, [&](db::WriteTx& tx) { return ensure_live(tx, "h1"); })); }},
      {"apply_preset",
       [&] {
         return ok(test_support::written(conn, [&](db::WriteTx& tx) { return apply_preset(tx, "default", "custom"); }));
       }},
      {"reconcile_columns",
       [&] {
         auto r =
             test_support::written(conn, [&](app::db::WriteTx& tx) { return reconcile_columns(tx, "live", "h2"); });
         return ok(r) && *r;  // it did write
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OtherWriter other(path(), c.name);
    EXPECT_TRUE(c.run());
    EXPECT_TRUE(other.join());
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM project WHERE key = ?1", c.name).value_or(-1), 1);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM worksheets WHERE kind = 'live' AND content_hash = 'h1'"), 1);
  EXPECT_GT(count("SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = 'custom'"), 0);
}

}  // namespace
}  // namespace qw::app::db
