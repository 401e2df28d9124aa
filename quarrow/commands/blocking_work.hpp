// What a command hands to the runtime's blocking pool: it prepares on the
// worker that decoded its call (what must be read at that moment is captured
// there), and `work` then runs as one task on the blocking pool, whose result
// answers the call. A long export, bundle, folder import or change-set revert
// so keeps no worker from the other commands.
#pragma once

#include <functional>
#include <string_view>

#include "quarrow/error.hpp"

namespace qw::app::commands {

// Where the work runs: the blocking pool, or the picked-file checks' own
// smaller pool, so that however many picked files are being checked (each
// may take seconds) the other clients' imports, exports and reverts still
// find a thread.
enum class WorkPool : bool { Blocking, PickedFileCheck };

template <class T>
struct BlockingWork {
  // Opens the IO failure the call is answered with when the task cannot be
  // joined (it threw, or the pool could not run it).
  std::string_view join_text;
  std::function<QwResult<T>()> work;
  WorkPool pool = WorkPool::Blocking;
};

inline constexpr std::string_view kExportWriteJoinText = "export write worker failed to join: ";
inline constexpr std::string_view kCsvExportJoinText = "csv export worker failed to join: ";
inline constexpr std::string_view kXlsxExportJoinText = "xlsx export worker failed to join: ";
inline constexpr std::string_view kDiagnosticsJoinText = "diagnostics worker failed to join: ";
inline constexpr std::string_view kChangesetRevertJoinText = "changeset revert worker failed to join: ";
inline constexpr std::string_view kCsvPreviewJoinText = "csv preview worker failed to join: ";
inline constexpr std::string_view kCsvImportJoinText = "csv import worker failed to join: ";
inline constexpr std::string_view kSourcesAddJoinText = "source import worker failed to join: ";

}  // namespace qw::app::commands
