// Log facade: records with a level and a target (named after the module that
// writes them, e.g. "quarrow_lib::error"). The level check runs before any
// formatting, so a disabled record costs one atomic load.
//
// One sink is installed per process; tests install a TestSink that records lines.
//
// Threads: every function may be called from any thread. The level is an
// atomic and the installed sink is swapped under a lock, so a record written
// while another thread replaces the sink reaches the old or the new one. A
// Sink's write() is called from many threads at once and guards its own state.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qw::base::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
std::string_view level_name(Level l);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& r) = 0;
};

// The most verbose level that reaches the sink; Off without a sink.
Level max_level();
void set_max_level(Level l);
// Installs `sink` (nullptr removes it); returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

inline bool enabled(Level l) {
  extern std::atomic<int> g_max_level;
  return static_cast<int>(l) <= g_max_level.load(std::memory_order_relaxed);
}

void write(Level l, std::string_view target, std::string_view message);

// How many records were written in this process (those of an enabled
// level), whatever the sink: work that may skip a step compares it before and
// after to learn whether that step's lines would be missed.
std::uint64_t records_written();

template <typename... Args>
void log(Level l, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(l)) return;
  write(l, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}

// Records every line as "LEVEL target: message". Installing it through
// ScopedTestSink sets the level to Trace and restores the previous sink after.
class TestSink final : public Sink {
 public:
  void write(const Record& r) override;
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScopedTestSink {
 public:
  explicit ScopedTestSink(Level level = Level::Trace);
  ~ScopedTestSink();
  ScopedTestSink(const ScopedTestSink&) = delete;
  ScopedTestSink& operator=(const ScopedTestSink&) = delete;
  TestSink& sink() { return *sink_; }
  std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  std::shared_ptr<TestSink> sink_;
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

}  // namespace qw::base::log
