// Timing marks: an in-memory recorder of diagnostics for the hot paths of the
// desktop program (markup tick, watcher tick, sheet switch, edits, pastes,
// project close).
//
// A path records named timestamps (marks), named numbers (counts) and free
// texts (notes) into a `TraceLog`. The application holds at most one recorder
// in a `RecorderSlot`, empty unless a developer installs one; while it is empty
// every recording site does nothing beyond copying the empty handle.
//
// Call-site protocol:
//   if (auto rec = slot.handle()) rec->mark("watcher_tick.start");
// Take the handle once at the start of a path and record through it, also
// under the runners' locks: both locks here are leaf locks, held only to copy
// the handle or to append one entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/poison_mutex.hpp"

namespace qw::app {

class TraceLog {
 public:
  using Clock = std::chrono::steady_clock;

  struct Mark {
    std::string name;
    Clock::time_point at;
  };
  struct Count {
    std::string name;
    std::uint64_t value;
  };
  struct Note {
    std::string text;
  };
  using Entry = std::variant<Mark, Count, Note>;

  // Reads the monotonic clock first, so the wait for the lock is not timed.
  void mark(std::string_view name);
  void count(std::string_view name, std::uint64_t value);
  void note(std::string_view text);

  // A copy of every entry in the order they were appended (for developer
  // tooling and tests; the program itself never reads them).
  std::vector<Entry> entries() const;

 private:
  void append(Entry entry);

  // A poisoned lock is taken over: the list keeps what it holds and recording
  // goes on, since the entries are only diagnostics.
  mutable base::PoisonMutex<std::vector<Entry>> entries_;
};

// The application's recorder slot: a mutex over an optional shared handle.
class RecorderSlot {
 public:
  // A new handle to the installed recorder, or null. The slot's lock is held
  // only while the handle is copied.
  std::shared_ptr<TraceLog> handle() const;
  // Installs `recorder` (null empties the slot); returns the previous one.
  std::shared_ptr<TraceLog> install(std::shared_ptr<TraceLog> recorder);

 private:
  mutable base::PoisonMutex<std::shared_ptr<TraceLog>> slot_;
};

}  // namespace qw::app
