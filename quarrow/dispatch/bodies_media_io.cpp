// Export files, CSV and XLSX exports: the writing (and for the sheets, the
// solve) is one task on the blocking pool, so a long export keeps no worker
// from the other commands.
#include <string>
#include <utility>

#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::dispatch::bodies {

namespace cmd = qw::app::commands;

namespace {

// The closure keeps the bare handle pointer and is called from a task, so the handle must outlive
// every export still running.
cmd::ExportMidway media_io_midway(cmd::AppHandle* handle) {
  return [handle] { handle->export_midway(); };
}

}  // namespace

// Path and bytes are moved into the task because the body may return before the write has run. The
// call goes with them, so the empty return value is not an answer; the task gives it.
Handed<void> export_write_file(const DispatchContext& ctx, CommandCall& call, std::string path, Bytes bytes) {
  answer_blocking<void>(ctx, call, kExportWriteJoinText,
                        [handle = ctx.app, path = std::move(path), bytes = std::move(bytes)] {
                          return run_command(cmd::export_write_file(path, bytes, media_io_midway(handle)));
                        });
  return {};
}

QwResult<void> export_open_path(const DispatchContext& ctx, std::string path) {
  return cmd::export_open_path(ctx.app->opener(), path);
}

Handed<void> csv_export(const DispatchContext& ctx, CommandCall& call, state::AppState& st, std::string worksheet_id,
                        std::string path, cmd::CsvExportOptions options) {
  // A pointer is taken so that the closure can be copied and still refer to the same state.
  state::AppState* app = &st;
  // project_path is read while the closure is built, before the task is queued, so the export
  // keeps the path as it was when the command was handed on.
  answer_blocking<void>(ctx, call, kCsvExportJoinText,
                        [app, handle = ctx.app, project_path = app->project_path(), id = std::move(worksheet_id),
                         path = std::move(path), options = std::move(options)] {
                          return run_command(cmd::export_worksheet_csv(*app, project_path, id, path, options.dialect,
                                                                       options.write_bom, media_io_midway(handle)));
                        });
  return {};
}

Handed<void> worksheets_export_xlsx(const DispatchContext& ctx, CommandCall& call, state::AppState& st,
                                    cmd::XlsxExportRequest request) {
  state::AppState* app = &st;
  // The project path is captured early as in csv_export; the request moves whole, so the task owns
  // all that it reads besides state and handle.
  answer_blocking<void>(ctx, call, kXlsxExportJoinText,
                        [app, handle = ctx.app, project_path = app->project_path(), request = std::move(request)] {
                          return run_command(cmd::export_xlsx(*app, project_path, request, media_io_midway(handle)));
                        });
  return {};
}

}  // namespace qw::app::dispatch::bodies
