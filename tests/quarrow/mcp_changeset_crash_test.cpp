// Crash consistency of a change set: a child process (this test binary,
// running only the child test below) applies a large change set and is
// killed with SIGKILL after a random delay. After every kill the file is
// intact and holds either the state before or the state after the change set
// (log row included), with the counter at most one behind; the next change
// set then succeeds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.hpp"
#include "base/try.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "tests/quarrow/support/schema_written.hpp"
#include "tests/quarrow/support/table_rows.hpp"
#include "tests/quarrow/support/temp_dir.hpp"

namespace qw::app::mcp {
namespace {

namespace json = base::json;
namespace sql = base::sql;
namespace fs = std::filesystem;

constexpr const char* kCrashDbEnv = "QW_CHANGESET_CRASH_DB";
constexpr int kCrashRows = 1500;

std::string crash_commands_text() {
  std::string cells;
  for (int r = 0; r < kCrashRows; ++r) {
    for (const char* col : {"a", "b"}) {
      if (!cells.empty()) cells += ',';
      cells += "{\"rowId\":\"r" + std::to_string(r) + "\",\"colId\":\"" + col + "\",\"raw\":\"" + col +
               std::to_string(r * 7) + "\"}";
    }
  }
  return R"([{"kind":"worksheets.addColumn","sheetId":"1","position":3,"colId":"c","label":"C"},
             {"kind":"worksheets.bulkSetCells","sheetId":"1","cells":[)" +
         cells + R"(]},
             {"kind":"worksheets.renameColumn","sheetId":"1","colId":"a","newName":"First"},
             {"kind":"worksheets.create","sheetId":"2","name":"Other"}])";
}

std::expected<ChangesetOutcome, ChangesetError> crash_apply(sql::Connection& conn, const std::string& text) {
  QW_ASSIGN_OR_RETURN(auto v, json::parse(text), (ChangesetError{0, "PARSE", _.message}));
  std::vector<ChangesetCommand> commands;
  for (std::size_t i = 0; i < v.as_array().size(); ++i) {
    QW_ASSIGN_OR_RETURN(auto c, parse_changeset_command(v.as_array()[i], i), ChangesetError::from(i, _));
    commands.push_back(std::move(c));
  }
  return apply_changeset(conn, commands, "bulk", std::nullopt);
}

sql::Connection crash_open(const fs::path& file) { return test_support::open_connection(file); }

// A time stamp the database wrote ("2026-12-15 00:08:46") differs between
// the reference run and the child's; any other text is kept.
std::string crash_masked(std::string_view text) {
  const bool stamp = text.size() == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
                     text[16] == ':';
  return stamp ? std::string("<time>") : std::string(text);
}

// Every table but the counter, the log row without its time stamp.
std::vector<std::string> crash_content(sql::Connection& conn) {
  auto all = test_support::every_table_rows(conn, {"mcp_external_change_seq", "mcp_changeset_log"}, crash_masked);
  all.emplace_back("== mcp_changeset_log");
  auto log = test_support::query_rows(conn,
                                      "SELECT seq, narrative_id, description, inverse_json, artifact_created,"
                                      " artifact_touched, artifact_consumed, markup_preimage, markup_id, markup_hash,"
                                      " reverted FROM mcp_changeset_log",
                                      crash_masked);
  all.insert(all.end(), log.begin(), log.end());
  return all;
}

std::int64_t crash_counter(sql::Connection& conn) {
  auto v = conn.query_scalar<std::int64_t>("SELECT seq FROM mcp_external_change_seq WHERE id = 0");
  EXPECT_TRUE(v);
  return v ? *v : -1;
}

void crash_copy(const fs::path& from, const fs::path& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix);
  fs::copy_file(from, to);
}

// The child's side: runs only when the parent names the file.
TEST(ChangesetCrashChild, ApplyLargeChangeset) {
  const char* path = std::getenv(kCrashDbEnv);
  if (path == nullptr) GTEST_SKIP() << "runs as the crash test's child only";
  auto conn = crash_open(path);
  auto out = crash_apply(conn, crash_commands_text());
  ASSERT_TRUE(out) << out.error().display();
}

// Everything the child needs is made before fork(): other threads of this
// process may hold locks, so the child only redirects its output and execs.
pid_t crash_spawn(const fs::path& db) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The child runs its one test whatever shard the parent runs in.
    if (entry.starts_with("GTEST_") || entry.starts_with(kCrashDbEnv)) continue;
    env.emplace_back(entry);
  }
  env.push_back(std::string(kCrashDbEnv) + "=" + db.string());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"/proc/self/exe", "--gtest_filter=ChangesetCrashChild.ApplyLargeChangeset", nullptr};
  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    if (quiet >= 0) {
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
    }
    execve("/proc/self/exe", const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  if (quiet >= 0) close(quiet);
  return pid;
}

TEST(ChangesetCrash, KilledChildLeavesTheProjectBeforeOrAfter) {
  test_support::TempDir dir;
  const fs::path pristine = dir.path() / "pristine.qw";
  {
    auto conn = crash_open(pristine);
    ASSERT_TRUE(test_support::write_schema(conn));
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES ('1', 'Items', 'custom', 'c', 'u');"
        "INSERT INTO worksheet_columns (id, worksheet_id, label, source, position) VALUES ('a', '1', 'A', '{\"kind\":\"user\"}', 0);"
        "INSERT INTO worksheet_columns (id, worksheet_id, label, source, position) VALUES ('b', '1', 'B', '{\"kind\":\"user\"}', 1);"));
    for (int r = 0; r < kCrashRows; ++r) {
      ASSERT_TRUE(conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, source, position) VALUES (?1, '1', "
                               "'user', ?2)",
                               "r" + std::to_string(r), r));
    }
  }
  std::vector<std::string> before, after;
  std::int64_t counter_before = 0;
  {
    auto conn = crash_open(pristine);
    before = crash_content(conn);
    counter_before = crash_counter(conn);
  }
  const fs::path reference = dir.path() / "after.qw";
  crash_copy(pristine, reference);
  {
    auto conn = crash_open(reference);
    ASSERT_TRUE(crash_apply(conn, crash_commands_text()));
    after = crash_content(conn);
  }
  ASSERT_NE(before, after);

  // How long a whole child run takes, start-up included.
  const fs::path work = dir.path() / "work.qw";
  crash_copy(pristine, work);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t full = crash_spawn(work);
  ASSERT_GT(full, 0);
  int status = 0;
  ASSERT_EQ(waitpid(full, &status, 0), full);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto run_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);

  std::mt19937 rng(20261214);
  // Most of a run is the process starting; aim at its later part.
  std::uniform_int_distribution<long> delay(static_cast<long>(run_ms.count() / 3),
                                            static_cast<long>(run_ms.count() * 11 / 10));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int kills = 0, saw_before = 0, saw_after = 0;
  while (kills < 4 || std::chrono::steady_clock::now() < deadline) {
    if (kills >= 40) break;
    crash_copy(pristine, work);
    const pid_t child = crash_spawn(work);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ++kills;

    auto conn = crash_open(work);
    auto check = conn.query_scalar<std::string>("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, "ok");
    const auto content = crash_content(conn);
    const std::int64_t counter = crash_counter(conn);
    if (content == before) {
      ++saw_before;
      EXPECT_EQ(counter, counter_before);
    } else {
      if (content != after) {
        for (std::size_t i = 0; i < std::min(content.size(), after.size()); ++i) {
          if (content[i] != after[i]) {
            ADD_FAILURE() << "first difference: " << content[i] << " vs " << after[i];
            break;
          }
        }
      }
      ASSERT_EQ(content, after) << "kill " << kills << " left a state that is neither before nor after";
      ++saw_after;
      EXPECT_TRUE(counter == counter_before || counter == counter_before + 1) << counter;
    }
    auto next = crash_apply(conn, R"([{"kind":"worksheets.setCell","sheetId":"1","rowId":"r0","colId":"b",
                                        "raw":"next"}])");
    ASSERT_TRUE(next) << next.error().display();
  }
  EXPECT_EQ(saw_before + saw_after, kills);
  RecordProperty("kills", kills);
  RecordProperty("before", saw_before);
  RecordProperty("after", saw_after);
}

}  // namespace
}  // namespace qw::app::mcp
