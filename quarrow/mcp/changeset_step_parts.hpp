// What the change set's steps and their runs share: a verb in its own
// bracket, the error a record-layer read reports, and the runs a run of
// like steps is applied by.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cascade/record_ops/record_op_error.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/verb_common.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp/changeset_steps.hpp"
#include "quarrow/spreadsheet/verb_error_map.hpp"

namespace qw::app::mcp {

// One structural verb in its own bracket: the bracket is closed after a
// failure as well, and the verb's error is named after its label.
template <typename Verb>
[[nodiscard]] QwResult<StepOutcome> run_step_verb(StepContext& ctx, std::string_view label, Verb&& verb) {
  cascade::Bracket b({ctx.conn, ctx.engine, &ctx.undo}, cascade::BracketDriver::user());
  cascade::verbs::VerbResult r = verb(b);
  if (auto closed = b.close(); !closed && r) r = std::unexpected(std::move(closed.error()));
  if (!r) {
    const spreadsheet::StoredNames names(ctx.conn);
    return std::unexpected(
        spreadsheet::map_verb_error(spreadsheet::VerbCommand::ChangeSet, r.error(), {.label = label, .names = &names}));
  }
  return StepOutcome{};
}

// A record layer read's failure as the step reports it: a failed statement
// with the database's own text.
[[nodiscard]] QwError read_error(const cascade::record_ops::RecordOpError& e);

// The row an insert at `position` (1-based) left there, found in SQL.
[[nodiscard]] QwResult<std::string> row_at_position(StepContext& ctx, std::string_view sheet_id,
                                                    std::uint32_t position);

// One step on its own, a fatal engine error left to the caller.
[[nodiscard]] QwResult<StepOutcome> apply_step(StepContext& ctx, const StepKind& kind);

// Insert-row steps at P, P + 1, ... of one sheet.
[[nodiscard]] std::expected<void, RunFailure> insert_row_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                                             const StepOutcomeSink& sink);
// Delete-row steps on one sheet.
[[nodiscard]] std::expected<void, RunFailure> delete_row_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                                             const StepOutcomeSink& sink);
// Set-cell steps on one sheet.
[[nodiscard]] std::expected<void, RunFailure> set_cell_run(StepContext& ctx, std::span<const ChangesetStep> run,
                                                           const StepOutcomeSink& sink);

}  // namespace qw::app::mcp
