/*
 * Reads the time through an atomically swappable function pointer, with the system clock when it
 * is null.
 */
#include "cascade/eval/clock.hpp"

#include <atomic>
#include <chrono>

namespace qw::cascade::eval {
namespace {

std::atomic<UnixSecondsFn> g_clock{nullptr};

}  // namespace

std::int64_t system_unix_seconds() {
  using namespace std::chrono;
  // Rounds down, so -0.5 s gives -1; duration_cast would give 0.
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

std::int64_t today_clock_seconds() {
  UnixSecondsFn fn = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : system_unix_seconds();
}

UnixSecondsFn set_today_clock(UnixSecondsFn fn) { return g_clock.exchange(fn, std::memory_order_acq_rel); }

}  // namespace qw::cascade::eval
