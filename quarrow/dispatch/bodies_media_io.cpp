// Media, stamps, signatures, export files, CSV and .bpx imports, XLSX export.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/bpx.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/commands/export.hpp"
#include "quarrow/commands/media.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/db/documents/saved_media.hpp"
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/state/ops_project_data.hpp"

namespace qw::app::dispatch::bodies {

namespace cmd = qw::app::commands;
using ByteList = std::vector<std::uint8_t>;

namespace {

// A byte array read straight from the argument object: an image is millions
// of elements, and the generic reader goes through their text. Only arrays of
// plain integers 0 to 255 take this path; anything else is left to the
// generic reader, so failures read as for every other argument.
std::expected<ByteList, std::string> media_io_decode_bytes(const CommandCall& call, std::string_view key) {
  auto found = find_arg(call, key);
  if (found && *found != nullptr && (*found)->is_array()) {
    const auto& items = (*found)->as_array();
    ByteList out;
    out.reserve(items.size());
    for (const base::json::Value& item : items) {
      if (!item.is_number() || item.as_number().kind != base::json::Number::Kind::U64 || item.as_number().u > 255) {
        return decode_arg<ByteList>(call, key);
      }
      out.push_back(static_cast<std::uint8_t>(item.as_number().u));
    }
    return out;
  }
  return decode_arg<ByteList>(call, key);
}

cmd::ExportMidway media_io_midway(cmd::AppHandle* handle) {
  return [handle] { handle->export_midway(); };
}

}  // namespace

void image_import(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(path, decode_arg<std::string>(call, "path"));
  answer(call, run_command(cmd::image_import(**st, *path)));
}

void media_import_bytes(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(bytes, media_io_decode_bytes(call, "bytes"));
  answer(call, run_command(cmd::media_import_bytes(**st, *bytes)));
}

void stamps_save(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(stamp, decode_arg<db::SavedStamp>(call, "stamp"));
  answer(call, run_command(state::stamps_save(**st, *stamp)));
}

void stamps_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(state::stamps_list(**st)));
}

void stamps_delete(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "stampId"));
  answer(call, run_command(state::stamps_delete(**st, *id)));
}

void signatures_save(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(signature, decode_arg<db::SavedSignature>(call, "signature"));
  answer(call, run_command(state::signatures_save(**st, *signature)));
}

void signatures_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(state::signatures_list(**st)));
}

void signatures_delete(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "signatureId"));
  answer(call, run_command(state::signatures_delete(**st, *id)));
}

// The three exports are decoded and prepared on the worker; the writing (and
// for the sheets, the solve) is one task on the blocking pool, so a long
// export keeps no worker from the other commands.
void export_write_file(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(path, decode_arg<std::string>(call, "path"));
  QW_DISPATCH_TRY(bytes, media_io_decode_bytes(call, "bytes"));
  answer_blocking<void>(ctx, call, kExportWriteJoinText,
                        [handle = ctx.app, path = std::move(*path), bytes = std::move(*bytes)] {
                          return run_command(cmd::export_write_file(path, bytes, media_io_midway(handle)));
                        });
}

void export_open_path(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(path, decode_arg<std::string>(call, "path"));
  answer(call, run_command(cmd::export_open_path(ctx.app->opener(), *path)));
}

void csv_import_preview(const DispatchContext&, CommandCall& call) {
  QW_DISPATCH_TRY(path, decode_arg<std::string>(call, "path"));
  answer(call, run_command(cmd::csv_import_preview(*path)));
}

void csv_import_commit(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(path, decode_arg<std::string>(call, "path"));
  QW_DISPATCH_TRY(options, decode_arg<cmd::CsvImportOptions>(call, "options"));
  answer(call, run_command(cmd::csv_import(**st, *path, *options)));
}

void csv_export(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(worksheet_id, decode_arg<std::string>(call, "worksheetId"));
  QW_DISPATCH_TRY(path, decode_arg<std::string>(call, "path"));
  QW_DISPATCH_TRY(options, decode_arg<cmd::CsvExportOptions>(call, "options"));
  state::AppState* app = *st;
  answer_blocking<void>(ctx, call, kCsvExportJoinText,
                        [app, handle = ctx.app, project_path = app->project_path(), id = std::move(*worksheet_id),
                         path = std::move(*path), options = *options] {
                          return run_command(cmd::export_worksheet_csv(*app, project_path, id, path, options.dialect,
                                                                       options.write_bom, media_io_midway(handle)));
                        });
}

void bpx_import_preview(const DispatchContext&, CommandCall& call) {
  QW_DISPATCH_TRY(path, decode_arg<std::string>(call, "path"));
  answer(call, run_command(cmd::bpx_import_preview(*path)));
}

void bpx_import_commit(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(path, decode_arg<std::string>(call, "path"));
  QW_DISPATCH_TRY(options, decode_arg<cmd::BpxImportOptions>(call, "options"));
  answer(call, run_command(cmd::bpx_import_columns_as_preset(**st, *path, *options)));
}

void worksheets_export_xlsx(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(request, decode_arg<cmd::XlsxExportRequest>(call, "request"));
  state::AppState* app = *st;
  answer_blocking<void>(ctx, call, kXlsxExportJoinText,
                        [app, handle = ctx.app, project_path = app->project_path(), request = std::move(*request)] {
                          return run_command(cmd::export_xlsx(*app, project_path, request, media_io_midway(handle)));
                        });
}

}  // namespace qw::app::dispatch::bodies
