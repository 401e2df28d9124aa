// Property schemas, field definitions and field values.
#include <optional>
#include <string>
#include <vector>

#include "quarrow/commands/fields.hpp"
#include "quarrow/dispatch/bodies.hpp"
#include "quarrow/state/ops_project_data.hpp"

namespace qw::app::dispatch::bodies {

namespace cmd = qw::app::commands;
using TextList = std::vector<std::string>;

// The decoded state is dereferenced twice in `**st`, once for the decode result and once for the
// pointer it holds, while decoded arguments need one `*`. The outcome goes back through `call`,
// which is why these functions return void.
void property_schemas_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(state::property_schemas_list(**st)));
}

// Arguments are decoded one by one in the order written, before the command is called, so a
// request with several bad keys stops at the first and creates nothing. The key strings are the
// caller's camelCase names, such as `schemaType`, and must match what it sends.
void property_schemas_create(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(label, decode_arg<std::string>(call, "label"));
  QW_DISPATCH_TRY(schema_type, decode_arg<std::string>(call, "schemaType"));
  QW_DISPATCH_TRY(options, decode_arg<TextList>(call, "options"));
  answer(call, run_command(cmd::property_schemas_create(**st, *label, *schema_type, *options)));
}

// Takes the fields of create plus the id that picks the schema. None is decoded as optional, so
// changing just the label still means sending the type and the whole option list.
void property_schemas_update(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "id"));
  QW_DISPATCH_TRY(label, decode_arg<std::string>(call, "label"));
  QW_DISPATCH_TRY(schema_type, decode_arg<std::string>(call, "schemaType"));
  QW_DISPATCH_TRY(options, decode_arg<TextList>(call, "options"));
  answer(call, run_command(cmd::property_schemas_update(**st, *id, *label, *schema_type, *options)));
}

// Carries a single option, so the caller need not resend the list that property_schemas_update
// takes.
void property_schemas_add_option(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "id"));
  QW_DISPATCH_TRY(option, decode_arg<std::string>(call, "option"));
  answer(call, run_command(cmd::property_schemas_add_option(**st, *id, *option)));
}

void property_schemas_delete(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(id, decode_arg<std::string>(call, "id"));
  answer(call, run_command(cmd::property_schemas_delete(**st, *id)));
}

// The order of `ids` is itself the request; the list is handed on exactly as decoded, with
// duplicates or an empty list left for the command to judge.
void property_schemas_reorder(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(ids, decode_arg<TextList>(call, "ids"));
  answer(call, run_command(cmd::property_schemas_reorder(**st, *ids)));
}

// Looked up by content hash, not by a schema id as in the edits above.
void property_schemas_meta_keys(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(content_hash, decode_arg<std::string>(call, "contentHash"));
  answer(call, run_command(state::property_schemas_meta_keys(**st, *content_hash)));
}

void field_defs_list(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  answer(call, run_command(state::field_defs_list(**st)));
}

// Scope is given here at creation; field_defs_update does not take it, and a later change goes
// through field_defs_flip_scope.
void field_defs_create(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(key, decode_arg<std::string>(call, "key"));
  QW_DISPATCH_TRY(label, decode_arg<std::string>(call, "label"));
  QW_DISPATCH_TRY(field_type, decode_arg<std::string>(call, "fieldType"));
  QW_DISPATCH_TRY(options, decode_arg<TextList>(call, "options"));
  QW_DISPATCH_TRY(scope, decode_arg<std::string>(call, "scope"));
  answer(call, run_command(cmd::field_defs_create(**st, *key, *label, *field_type, *options, *scope)));
}

// Here `key` selects the definition and is not itself editable; renaming it is the work of
// field_defs_update_key.
void field_defs_update(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(key, decode_arg<std::string>(call, "key"));
  QW_DISPATCH_TRY(label, decode_arg<std::string>(call, "label"));
  QW_DISPATCH_TRY(field_type, decode_arg<std::string>(call, "fieldType"));
  QW_DISPATCH_TRY(options, decode_arg<TextList>(call, "options"));
  answer(call, run_command(cmd::field_defs_update(**st, *key, *label, *field_type, *options)));
}

// Does not ask whether values exist under the key; a caller that wants to know calls
// field_defs_has_values beforehand.
void field_defs_delete(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(key, decode_arg<std::string>(call, "key"));
  answer(call, run_command(cmd::field_defs_delete(**st, *key)));
}

// The key is what the other field_defs calls address a definition by, so a rename has to carry
// both the old and the new one.
void field_defs_update_key(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(old_key, decode_arg<std::string>(call, "oldKey"));
  QW_DISPATCH_TRY(new_key, decode_arg<std::string>(call, "newKey"));
  answer(call, run_command(cmd::field_defs_update_key(**st, *old_key, *new_key)));
}

// Goes straight to the state layer, whereas property_schemas_reorder passes through the commands
// layer.
void field_defs_reorder(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(keys, decode_arg<TextList>(call, "keys"));
  answer(call, run_command(state::field_defs_reorder(**st, *keys)));
}

// The target scope is sent explicitly, so repeating a request asks for the same scope again and
// does not toggle it back.
void field_defs_flip_scope(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(key, decode_arg<std::string>(call, "key"));
  QW_DISPATCH_TRY(new_scope, decode_arg<std::string>(call, "newScope"));
  answer(call, run_command(cmd::field_defs_flip_scope(**st, *key, *new_scope)));
}

// Takes neither scope nor target id: the question is about the key as a whole.
void field_defs_has_values(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(key, decode_arg<std::string>(call, "key"));
  answer(call, run_command(state::field_defs_has_values(**st, *key)));
}

// Scope and target id together name whose values are read; no key is taken, unlike in fields_set.
void fields_get(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(scope, decode_arg<std::string>(call, "scope"));
  QW_DISPATCH_TRY(target_id, decode_arg<std::string>(call, "targetId"));
  answer(call, run_command(state::fields_get(**st, *scope, *target_id)));
}

void fields_set(const DispatchContext& ctx, CommandCall& call) {
  QW_DISPATCH_TRY(st, decode_state(ctx, call));
  QW_DISPATCH_TRY(scope, decode_arg<std::string>(call, "scope"));
  QW_DISPATCH_TRY(target_id, decode_arg<std::string>(call, "targetId"));
  QW_DISPATCH_TRY(key, decode_arg<std::string>(call, "key"));
  // Decoded as optional, so a request without a value still reaches the command; `*value_json` is
  // then an empty optional. A present value is passed on as text and is not parsed here.
  QW_DISPATCH_TRY(value_json, decode_optional_arg<std::string>(call, "valueJson"));
  answer(call, run_command(cmd::fields_set(**st, *scope, *target_id, *key, *value_json)));
}

}  // namespace qw::app::dispatch::bodies
