// Test support: sibling read connections with another program's write
// committed between two of their opens, whatever the threads' timing.
//
// The first sibling asked for pins its snapshot with one read; the write then
// commits on a connection of its own, and that first sibling is handed back
// only once a second one has been asked for. Every later sibling opens after
// the write, so a parallel read that asks for two or more siblings always
// holds two states of the file. A wait that runs out (a minute) hands the
// sibling back anyway: the test then fails on what it checks instead of
// hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sqlite.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/parallel_scan.hpp"

namespace qw::test_support {

class WriteBetweenSiblings {
 public:
  WriteBetweenSiblings(std::string path, std::string write_sql)
      : state_(std::make_shared<State>(std::move(path), std::move(write_sql))) {}

  // Safe to call from several threads at once, as the solver does.
  cascade::solver::WorkerConnectionFactory factory() const {
    return [s = state_]() -> std::optional<base::sql::Connection> {
      std::unique_lock lock(s->mu);
      const int call = ++s->asked;
      s->cv.notify_all();
      if (call > 1) {
        s->cv.wait_for(lock, kWait, [&] { return s->written; });
        lock.unlock();
        return cascade::solver::open_sibling_read_connection(s->path);
      }
      lock.unlock();
      auto first = cascade::solver::open_sibling_read_connection(s->path);
      // One read pins the snapshot from before the write.
      EXPECT_TRUE(first && first->query_scalar<std::int64_t>("SELECT count(*) FROM worksheets").has_value());
      auto writer = base::sql::Connection::open(s->path);
      EXPECT_TRUE(writer.has_value());
      if (writer) {
        auto wrote = writer->execute_batch(s->write_sql);
        EXPECT_TRUE(wrote.has_value()) << wrote.error().message;
      }
      lock.lock();
      s->written = true;
      s->cv.notify_all();
      s->cv.wait_for(lock, kWait, [&] { return s->asked > 1; });
      return first;
    };
  }

  int asked() const {
    std::lock_guard lock(state_->mu);
    return state_->asked;
  }

 private:
  static constexpr std::chrono::seconds kWait{60};
  struct State {
    State(std::string p, std::string w) : path(std::move(p)), write_sql(std::move(w)) {}
    const std::string path, write_sql;
    std::mutex mu;
    std::condition_variable cv;
    int asked = 0;
    bool written = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace qw::test_support
