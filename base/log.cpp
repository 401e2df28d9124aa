/*
 * Holds the process's sink and configured level under one mutex and publishes an effective level
 * in an atomic, which is 0 while no sink is installed. Loggers filter on that atomic without
 * locking; write() does not check the level again, it counts the record and passes it on.
 */
#include "base/log.hpp"

namespace qw::base::log {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

namespace {
std::mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;
// Kept even without a sink: after set_max_level(Debug) alone g_max_level stays 0, and a later
// set_sink publishes 4.
Level g_configured = Level::Info;
}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "OFF";
}

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

void set_max_level(Level l) {
  std::lock_guard lock(g_sink_mu);
  g_configured = l;
  g_max_level.store(g_sink ? static_cast<int>(l) : 0, std::memory_order_relaxed);
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_sink_mu);
  auto prev = std::move(g_sink);
  g_sink = std::move(sink);
  g_max_level.store(g_sink ? static_cast<int>(g_configured) : 0, std::memory_order_relaxed);
  return prev;
}

namespace {
std::atomic<std::uint64_t> g_records_written{0};
}  // namespace

std::uint64_t records_written() { return g_records_written.load(std::memory_order_relaxed); }

void write(Level l, std::string_view target, std::string_view message) {
  g_records_written.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = g_sink;
  }
  // Called after the lock is released, so a slow sink blocks no other thread here and may log
  // itself; the copied pointer keeps a just-replaced sink alive.
  if (sink) sink->write(Record{l, target, message});
}

void TestSink::write(const Record& r) {
  std::string line(level_name(r.level));
  line += ' ';
  line += r.target;
  line += ": ";
  line += r.message;
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> TestSink::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void TestSink::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

ScopedTestSink::ScopedTestSink(Level level) : sink_(std::make_shared<TestSink>()) {
  {
    // The lock ends with this block because set_sink takes the same non-recursive mutex.
    std::lock_guard lock(g_sink_mu);
    previous_level_ = g_configured;
  }
  previous_ = set_sink(sink_);
  set_max_level(level);
}

ScopedTestSink::~ScopedTestSink() {
  set_sink(previous_);
  set_max_level(previous_level_);
}

}  // namespace qw::base::log
