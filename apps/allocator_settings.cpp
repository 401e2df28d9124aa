// The allocator's settings, built into each program that links mimalloc.
//
// A large solve frees a gigabyte and more when it ends, most of it taken on
// the solve's threads and freed on others. The programs purge
// (base/memory_purge.hpp) before exports and once the last client departs,
// and what is free must then go back to the system:
// - no large OS pages: memory taken in 2 MiB pages (transparent huge pages
//   included) is pinned, never given back while one block of its segment
//   lives, which kept most of a large solve resident through the exports;
// - between purges a freed span stays committed for a second before it goes
//   back: a span taken again after it went back costs a page fault per
//   4 KiB, and on a virtual machine a fault costs more than the work done on
//   the page;
// - a purge gives back at once what it frees (what other threads freed is
//   only collected then): with the delay, it would stay until its thread next
//   allocates.
#include <mimalloc.h>

#include <mutex>

#include "base/memory_purge.hpp"

namespace {

constexpr long kDecommitDelayMs = 1000;

void purge_this_thread() {
  // The delay is the whole process's: purges on several threads at once
  // take turns, and each puts back the delay it found.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const long delay = mi_option_get(mi_option_decommit_delay);
  mi_option_set(mi_option_decommit_delay, 0);
  mi_collect(true);
  mi_option_set(mi_option_decommit_delay, delay);
}

const bool kAllocatorSet = [] {
  mi_option_set(mi_option_decommit_delay, kDecommitDelayMs);
  qw::base::set_memory_purge(&purge_this_thread);
  return true;
}();

}  // namespace
