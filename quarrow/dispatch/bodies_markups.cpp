// Markups, layers, page scales and dimensions, versions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarrow/commands/extrusion.hpp"
#include "quarrow/commands/layers.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/commands/markup_tick.hpp"
#include "quarrow/commands/page_dimensions.hpp"
#include "quarrow/commands/page_scale_commands.hpp"
#include "quarrow/commands/reconvert.hpp"
#include "quarrow/commands/versions.hpp"
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::dispatch::bodies {

namespace cmd = qw::app::commands;

// Each QW_DISPATCH_TRY must leave the body on failure, because the decoded value is dereferenced
// without a test afterwards. st holds a pointer inside an expected, hence **st for the state and
// *hash for a plain value.
void resolve_document_id(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(hash, decode_arg<std::string>(call, "contentHash"));
  answer(call, run_command(cmd::resolve_document_id(**st, *hash)));
}

// A missing contentHash is a dispatch failure and is refused with a string, whereas a failure
// inside the command comes back as an object through answer.
void markups_load(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(hash, decode_arg<std::string>(call, "contentHash"));
  answer(call, run_command(cmd::markups_load(**st, *hash)));
}

// activeSheetId may be absent or null, and both reach markup_tick as an empty optional; a value of
// another type still rejects the call.
void markups_apply_change(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(change, decode_arg<cmd::MarkupChange>(call, "change"));
  QW_DISPATCH_TRY(active, decode_optional_arg<std::string>(call, "activeSheetId"));
  answer(call, run_command(cmd::markup_tick(**st, *change, *active)));
}

// The whole list is decoded before the command runs, so one malformed change keeps the entire
// batch from starting.
void markups_apply_changes(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(changes, decode_arg<std::vector<cmd::MarkupChange>>(call, "changes"));
  QW_DISPATCH_TRY(active, decode_optional_arg<std::string>(call, "activeSheetId"));
  answer(call, run_command(cmd::markups_apply_changes_body(**st, *changes, *active)));
}

// target is handed on as plain text, so the check of which unit systems exist is left to the
// command.
void markups_reconvert_units(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(target, decode_arg<std::string>(call, "target"));
  answer(call, run_command(cmd::markups_reconvert_units(**st, *target)));
}

// For height and wall thickness a missing key and a null look the same here, so the command cannot
// tell the two apart. A 0 is different: it arrives as an optional holding 0.
void markup_extrusion_set(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "markupId"));
  QW_DISPATCH_TRY(height, decode_optional_arg<double>(call, "height"));
  QW_DISPATCH_TRY(wall, decode_optional_arg<double>(call, "wallThickness"));
  QW_DISPATCH_TRY(active, decode_optional_arg<std::string>(call, "activeSheetId"));
  answer(call, run_command(cmd::markup_extrusion_set_body(**st, *id, *height, *wall, *active)));
}

void markups_measures(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "markupId"));
  answer(call, run_command(cmd::markups_measures(**st, *id)));
}

// With no arguments to decode, the only dispatch failure left is a state that was not registered.
void layers_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(cmd::layers_list(**st)));
}

void layers_create(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(name, decode_arg<std::string>(call, "name"));
  answer(call, run_command(cmd::layers_create(**st, *name)));
}

// visible is required and carries the wanted value, not a toggle, so repeating the call asks for
// the same state.
void layers_set_visible(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(name, decode_arg<std::string>(call, "name"));
  QW_DISPATCH_TRY(visible, decode_arg<bool>(call, "visible"));
  answer(call, run_command(cmd::layers_set_visible(**st, *name, *visible)));
}

// The order of the names in the array is the message, so it is passed on untouched, duplicates
// included.
void layers_reorder(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(names, decode_arg<std::vector<std::string>>(call, "names"));
  answer(call, run_command(cmd::layers_reorder(**st, *names)));
}

// Both names are strings, so the compiler would not notice a swap: old name first, new name
// second.
void layers_rename(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(old_name, decode_arg<std::string>(call, "oldName"));
  QW_DISPATCH_TRY(new_name, decode_arg<std::string>(call, "newName"));
  answer(call, run_command(cmd::layers_rename(**st, *old_name, *new_name)));
}

// Without reassignTo the command receives an empty optional, which is distinct from an empty
// string sent by the caller.
void layers_delete(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(name, decode_arg<std::string>(call, "name"));
  QW_DISPATCH_TRY(reassign, decode_optional_arg<std::string>(call, "reassignTo"));
  answer(call, run_command(cmd::layers_delete(**st, *name, *reassign)));
}

void layers_normalize_default(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(cmd::layers_normalize_default(**st)));
}

void page_scales_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(hash, decode_arg<std::string>(call, "contentHash"));
  answer(call, run_command(cmd::page_scales_list(**st, *hash)));
}

// page is decoded as a signed 32-bit integer, so zero and negative numbers pass this step and
// reach the command.
void page_scale_get(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(hash, decode_arg<std::string>(call, "contentHash"));
  QW_DISPATCH_TRY(page, decode_arg<std::int32_t>(call, "page"));
  answer(call, run_command(cmd::page_scale_get(**st, *hash, *page)));
}

// The record is the only argument, so the document and page it applies to must be carried inside
// it.
void page_scale_set(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(scale, decode_arg<db::PageScale>(call, "scale"));
  answer(call, run_command(cmd::page_scale_set(**st, *scale)));
}

// Four arguments are decoded in the order in which the command takes them; the first that fails
// ends the call, so a bad hash hides a bad ratio.
void page_scale_set_all(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(hash, decode_arg<std::string>(call, "contentHash"));
  QW_DISPATCH_TRY(page_count, decode_arg<std::int32_t>(call, "pageCount"));
  QW_DISPATCH_TRY(ratio, decode_arg<double>(call, "ratio"));
  QW_DISPATCH_TRY(unit, decode_arg<std::string>(call, "unit"));
  answer(call, run_command(cmd::page_scale_set_all(**st, *hash, *page_count, *ratio, *unit)));
}

// One hash is passed for the whole list, and an empty array decodes well and reaches the command
// as an empty vector.
void page_scales_restore(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(hash, decode_arg<std::string>(call, "contentHash"));
  QW_DISPATCH_TRY(entries, decode_arg<std::vector<db::PageScalePatchEntry>>(call, "entries"));
  answer(call, run_command(cmd::page_scales_restore(**st, *hash, *entries)));
}

// pageCount is read as 64 bits here and as 32 bits in page_scale_set_all; each has to match the
// type declared for its key in table.cpp.
void page_dimensions_set(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(hash, decode_arg<std::string>(call, "contentHash"));
  QW_DISPATCH_TRY(page_count, decode_arg<std::int64_t>(call, "pageCount"));
  QW_DISPATCH_TRY(dims, decode_arg<std::vector<db::PageDimInput>>(call, "dims"));
  answer(call, run_command(cmd::page_dimensions_set(**st, *hash, *page_count, *dims)));
}

void page_dimensions_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(hash, decode_arg<std::string>(call, "contentHash"));
  answer(call, run_command(cmd::page_dimensions_list(**st, *hash)));
}

void versions_for_document(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(hash, decode_arg<std::string>(call, "contentHash"));
  answer(call, run_command(cmd::versions_for_document(**st, *hash)));
}

void versions_list_all(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(cmd::versions_list_all(**st)));
}

// The two hashes play different roles, source before target, and both are strings, so keep this
// order when editing.
void versions_link(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(source, decode_arg<std::string>(call, "sourceHash"));
  QW_DISPATCH_TRY(target, decode_arg<std::string>(call, "targetHash"));
  answer(call, run_command(cmd::versions_link(**st, *source, *target)));
}

void versions_unlink(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(hash, decode_arg<std::string>(call, "contentHash"));
  answer(call, run_command(cmd::versions_unlink(**st, *hash)));
}

// Addressed by document id, unlike versions_for_document and versions_unlink, which take a content
// hash; the hashes travel as an ordered list.
void versions_reorder(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(document_id, decode_arg<std::string>(call, "documentId"));
  QW_DISPATCH_TRY(hashes, decode_arg<std::vector<std::string>>(call, "orderedHashes"));
  answer(call, run_command(cmd::versions_reorder(**st, *document_id, *hashes)));
}

}  // namespace qw::app::dispatch::bodies
