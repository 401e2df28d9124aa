// The atomic writer of exported files: a complete, in-memory content lands at
// the user's path through a temporary file beside it, so the destination only
// ever holds the old file or the whole new one.
//
// The temporary file is created exclusively (never an existing file, never
// through a link), renamed over the destination in one step (no removal of
// the old file first), and removed again on every failure. Blocks as long as
// the disk needs: call it on a worker thread, holding no lock of AppState.
//
// Also the guard in front of opening an exported file with the desktop's
// default application.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/blocking_work.hpp"
#include "quarrow/commands/long_work.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::commands {

// The flag a long export watches (long_work.hpp).
using ExportStop = WorkStop;

// What an export answers when the program's end stopped it: work_stopped
// "export". Nothing of it is left beside the destination, and the
// destination is as it was.
[[nodiscard]] QwError export_stopped();
// Whether `stop` is set.
[[nodiscard]] bool export_stop_requested(ExportStop stop);

// Destination without a parent: InvalidArgument "destination has no parent
// directory: <path>"; a parent that cannot be stat'ed: InvalidArgument "parent
// directory does not exist: <parent>"; a failing step: Io "create tempfile ",
// "write tempfile ", "fsync tempfile " + temporary path, or "rename " +
// temporary path + " -> " + destination, then ": " and the system's error.
// With `stop` set before the rename: export_stopped, the temporary file gone.
[[nodiscard]] QwResult<void> write_export_atomic(const std::string& destination, std::string_view bytes,
                                                 ExportStop stop = nullptr);

// Lets through only an existing regular file whose extension (after the last
// dot, ASCII case ignored) is xlsx, csv, pdf, png or gif. In order:
// InvalidArgument "refusing to open non-export file type: <path>" (decided
// from the name alone), Io "export file no longer exists: <path>",
// InvalidArgument "refusing to open a symlink: <path>" (wherever it points),
// Io "export path is not a regular file: <path>". Opens nothing.
[[nodiscard]] QwResult<void> validate_export_path(const std::string& path);

// For files that a library writes by path: the temporary path beside
// `destination` (same name form and same refusals as write_export_atomic).
[[nodiscard]] QwResult<std::string> export_temp_path(const std::string& destination);

// Called by an export body (file bytes, CSV, XLSX) once its content is
// ready and before it writes. Empty in the programs; tests hold exports
// running with it.
using ExportMidway = std::function<void()>;

// Creates `temp` exclusively and empty, lets `fill` write the whole file
// there by path, then fsyncs it and renames it over `destination`. On any
// failure, `fill`'s own included, the temporary file is removed and the
// destination left as it was. Texts of the steps as write_export_atomic;
// `stop` set before or after `fill`, or while the file goes to disk, gives
// export_stopped. `synced` (empty in the programs) is called once the file is
// on disk, before the rename.
[[nodiscard]] QwResult<void> write_export_atomic_via(const std::string& temp, const std::string& destination,
                                                     const std::function<QwResult<void>()>& fill,
                                                     ExportStop stop = nullptr, const ExportMidway& synced = {});

// export_write_file: the user interface's bytes written with
// write_export_atomic, as one task on the blocking pool (the handle's
// export_midway is called first); it stops with the program's long work.
[[nodiscard]] BlockingWork<void> export_write_file(state::AppState& app, AppHandle& handle, std::string path,
                                                   std::vector<std::uint8_t> bytes);

// export_open_path: the guard above, then the system's opener;
// its failure is Io "failed to open <path>: <opener's text>".
[[nodiscard]] QwResult<void> export_open_path(SystemOpener& opener, const std::string& path);

}  // namespace qw::app::commands
