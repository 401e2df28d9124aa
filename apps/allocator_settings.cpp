// The allocator's settings, built into each program that links mimalloc.
//
// A solve of a large sheet asks for tens of megabytes of fresh memory. Taken
// in 4 KiB pages, each page costs a fault on first touch, and on a virtual
// machine a fault costs more than the solve's own work on the page. Taken in
// 2 MiB pages (where the system grants them), the same memory costs a few
// hundred faults instead of thousands.
#include <mimalloc.h>

#include "base/memory_purge.hpp"

namespace {

const bool kAllocatorSet = [] {
  mi_option_enable(mi_option_large_os_pages);
  // What a departed client's queues held goes back to the system, not only
  // to the allocator's free lists.
  qw::base::set_memory_purge(+[] { mi_collect(true); });
  return true;
}();

}  // namespace
