// The allocator's settings, built into each program that links mimalloc.
//
// A solve of a large sheet asks for tens of megabytes of fresh memory. Taken
// in 4 KiB pages, each page costs a fault on first touch, and on a virtual
// machine a fault costs more than the solve's own work on the page. Taken in
// 2 MiB pages (where the system grants them), the same memory costs a few
// hundred faults instead of thousands.
#include <mimalloc.h>

namespace {

const bool kAllocatorSet = [] {
  mi_option_enable(mi_option_large_os_pages);
  return true;
}();

}  // namespace
