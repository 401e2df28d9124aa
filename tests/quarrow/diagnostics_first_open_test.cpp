// Two diagnostics bundles built at once as the first zips of a process.
//
// libzip fills two statics on its first open, one after the other and without
// a lock; an open that reads them in between fails with "Read-only archive".
// The window is a few instructions wide, so this file widens it: it defines
// zip_source_make_command_bitmap, which libzip calls through its own symbol
// table and the program's definition therefore replaces, and lets a test
// hold the first open right between the two statics. Unarmed, the definition
// computes what libzip's does.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "quarrow/commands/diagnostics.hpp"

namespace {

std::atomic<void (*)()> g_diag_write_bitmap_hook{nullptr};

// The bitmap libzip's first open computes second: what a writable source
// must support.
constexpr zip_int64_t kDiagWriteSupportNeeded =
    ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_BEGIN_WRITE) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_COMMIT_WRITE) |
    ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ROLLBACK_WRITE) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_SEEK_WRITE) |
    ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_TELL_WRITE) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_REMOVE);

}  // namespace

extern "C" zip_int64_t zip_source_make_command_bitmap(zip_source_cmd_t cmd0, ...) {
  zip_int64_t bitmap = ZIP_SOURCE_MAKE_COMMAND_BITMASK(cmd0);
  va_list ap;
  va_start(ap, cmd0);
  for (int cmd = va_arg(ap, int); cmd >= 0; cmd = va_arg(ap, int)) bitmap |= ZIP_SOURCE_MAKE_COMMAND_BITMASK(cmd);
  va_end(ap);
  if (bitmap == kDiagWriteSupportNeeded) {
    if (auto* hook = g_diag_write_bitmap_hook.load()) hook();
  }
  return bitmap;
}

namespace qw::app::commands {
namespace {

struct DiagFirstOpen {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool second_done = false;
};
DiagFirstOpen* g_diag_first_open = nullptr;

// Inside the first open, between the two statics: lets the second bundle run
// and waits for it. An open that waits its turn cannot finish while this one
// is held, so the wait is bounded; its end lets the first open go on.
void diag_hold_first_open() {
  DiagFirstOpen& s = *g_diag_first_open;
  std::unique_lock lock(s.mu);
  s.held = true;
  s.cv.notify_all();
  s.cv.wait_for(lock, std::chrono::seconds(2), [&] { return s.second_done; });
}

// Runs in a fresh process. 0 when both bundles were built.
int diag_two_first_bundles() {
  DiagFirstOpen state;
  g_diag_first_open = &state;
  g_diag_write_bitmap_hook.store(&diag_hold_first_open);
  const std::string no_logs = "/nonexistent-diagnostics-logs";
  std::optional<QwResult<DiagnosticsZip>> first;
  std::thread first_thread([&] { first.emplace(build_diagnostics_zip("info\n", no_logs, std::nullopt)); });
  bool held = false;
  {
    std::unique_lock lock(state.mu);
    held = state.cv.wait_for(lock, std::chrono::seconds(30), [&] { return state.held; });
  }
  g_diag_write_bitmap_hook.store(nullptr);
  if (!held) {
    first_thread.join();
    std::fputs("the first open never computed its bitmaps: a zip was opened before\n", stderr);
    return 2;
  }
  const QwResult<DiagnosticsZip> second = build_diagnostics_zip("info\n", no_logs, std::string("[1]"));
  {
    const std::lock_guard lock(state.mu);
    state.second_done = true;
    state.cv.notify_all();
  }
  first_thread.join();
  int failed = 0;
  const QwResult<DiagnosticsZip>* results[] = {&*first, &second};
  for (const QwResult<DiagnosticsZip>* r : results) {
    if (!*r) {
      std::fprintf(stderr, "%s\n", r->error().message().c_str());
      failed = 1;
    }
  }
  return failed;
}

using DiagnosticsFirstOpenDeathTest = ::testing::Test;

TEST_F(DiagnosticsFirstOpenDeathTest, TwoBundlesStartedTogetherAsTheFirstZipsBothSucceed) {
  // The threadsafe style runs the statement in a new process, where libzip
  // has not opened anything yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(diag_two_first_bundles()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qw::app::commands
