#include "base/switches.hpp"

#include <cstdlib>

namespace qw::base::switches {

namespace {

// Literals, so the name handed to getenv ends in a NUL.
const char* c_name(Switch s) noexcept {
  switch (s) {
    case Switch::KernelLanesOff: return "QW_KERNEL_LANES_OFF";
    case Switch::ScanToSlabOff: return "QW_SCAN_TO_SLAB_OFF";
    case Switch::ParallelScanOff: return "QW_PARALLEL_SCAN_OFF";
    case Switch::FastRoadsOff: return "QW_FAST_ROADS_OFF";
    case Switch::RowBlocksOff: return "QW_ROW_BLOCKS_OFF";
    case Switch::BulkWriteOff: return "QW_BULK_WRITE_OFF";
    case Switch::SolveReadReuseOff: return "QW_SOLVE_READ_REUSE_OFF";
    case Switch::ViewportReuseOff: return "QW_VIEWPORT_REUSE_OFF";
    case Switch::NewFilePageSizeOff: return "QW_NEW_FILE_PAGE_SIZE_OFF";
    case Switch::WatchWakeOff: return "QW_WATCH_WAKE_OFF";
    case Switch::BusyPollOff: return "QW_BUSY_POLL_OFF";
    case Switch::MarkupOrderKeptOff: return "QW_MARKUP_ORDER_KEPT_OFF";
    case Switch::LiveNotesOff: return "QW_LIVE_NOTES_OFF";
  }
  return "";
}

// One cache per switch, so each variable is read at its own first use.
template <Switch S>
bool cached() noexcept {
  static const bool value = read_env(S);
  return value;
}

}  // namespace

std::string_view env_name(Switch s) noexcept { return c_name(s); }

bool read_env(Switch s) noexcept {
  // Presence is what counts: an empty value also switches the road off.
  return std::getenv(c_name(s)) != nullptr;
}

bool on(Switch s) noexcept {
  switch (s) {
    case Switch::KernelLanesOff: return cached<Switch::KernelLanesOff>();
    case Switch::ScanToSlabOff: return cached<Switch::ScanToSlabOff>();
    case Switch::ParallelScanOff: return cached<Switch::ParallelScanOff>();
    case Switch::FastRoadsOff: return cached<Switch::FastRoadsOff>();
    case Switch::RowBlocksOff: return cached<Switch::RowBlocksOff>();
    case Switch::BulkWriteOff: return cached<Switch::BulkWriteOff>();
    case Switch::SolveReadReuseOff: return cached<Switch::SolveReadReuseOff>();
    case Switch::ViewportReuseOff: return cached<Switch::ViewportReuseOff>();
    case Switch::NewFilePageSizeOff: return cached<Switch::NewFilePageSizeOff>();
    case Switch::WatchWakeOff: return cached<Switch::WatchWakeOff>();
    case Switch::BusyPollOff: return cached<Switch::BusyPollOff>();
    case Switch::MarkupOrderKeptOff: return cached<Switch::MarkupOrderKeptOff>();
    case Switch::LiveNotesOff: return cached<Switch::LiveNotesOff>();
  }
  return false;
}

}  // namespace qw::base::switches
