// The process-wide switches that turn a faster road off, all read here.
//
// Each is on when its variable is present in the environment, whatever its
// value (the empty one included), and is read once per process, on its first
// use; later changes to the environment are not seen. The modules whose road
// a switch turns off say what it does and offer any in-process override.
#pragma once

#include <string_view>

namespace qw::base::switches {

enum class Switch {
  KernelLanesOff,      // QW_KERNEL_LANES_OFF
  ScanToSlabOff,       // QW_SCAN_TO_SLAB_OFF
  ParallelScanOff,     // QW_PARALLEL_SCAN_OFF
  FastRoadsOff,        // QW_FAST_ROADS_OFF
  RowBlocksOff,        // QW_ROW_BLOCKS_OFF
  BulkWriteOff,        // QW_BULK_WRITE_OFF
  SolveReadReuseOff,   // QW_SOLVE_READ_REUSE_OFF
  ViewportReuseOff,    // QW_VIEWPORT_REUSE_OFF
  NewFilePageSizeOff,  // QW_NEW_FILE_PAGE_SIZE_OFF
  WatchWakeOff,        // QW_WATCH_WAKE_OFF
  BusyPollOff,         // QW_BUSY_POLL_OFF
  MarkupOrderKeptOff,  // QW_MARKUP_ORDER_KEPT_OFF
  LiveNotesOff,        // QW_LIVE_NOTES_OFF
};

// The environment variable of the switch.
std::string_view env_name(Switch s) noexcept;

// Cached for the life of the process.
bool on(Switch s) noexcept;

// Reads the environment now, uncached; the rule on() applies.
bool read_env(Switch s) noexcept;

}  // namespace qw::base::switches
