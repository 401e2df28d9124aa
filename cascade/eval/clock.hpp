// The wall clock TODAY reads, replaceable for tests.
//
// The clock answers whole seconds since 1970-01-01 00:00:00 UTC (negative
// before it). The default reads the system clock.
#pragma once

#include <cstdint>

namespace qw::cascade::eval {

using UnixSecondsFn = std::int64_t (*)();

std::int64_t system_unix_seconds();

// The clock TODAY uses now.
std::int64_t today_clock_seconds();

// Replaces the clock; returns the previous one. Pass nullptr for the system clock.
UnixSecondsFn set_today_clock(UnixSecondsFn fn);

// Pins the clock for the life of the object (tests).
class ScopedTodayClock {
 public:
  explicit ScopedTodayClock(UnixSecondsFn fn) : previous_(set_today_clock(fn)) {}
  ~ScopedTodayClock() { set_today_clock(previous_); }
  ScopedTodayClock(const ScopedTodayClock&) = delete;
  ScopedTodayClock& operator=(const ScopedTodayClock&) = delete;

 private:
  UnixSecondsFn previous_;
};

}  // namespace qw::cascade::eval
