// The allocator's settings, built into each program that links mimalloc.
//
// A solve of a large sheet frees tens of megabytes that the next solve asks
// for again. mimalloc hands freed pages back to the system 25 ms after they
// fall free; touching such a page again costs a page fault per 4 KiB, which on
// a virtual machine costs more than the solve's own work on it. Kept for a
// second, they serve the next solve instead.
#include <mimalloc.h>

namespace {

const bool kAllocatorSet = [] {
  mi_option_set(mi_option_decommit_delay, 1000);
  return true;
}();

}  // namespace
