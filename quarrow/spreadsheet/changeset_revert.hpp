// The revert of an agent's change set: takes one recorded change set back
// from the inverse records the agent server stored with it, in one write of
// its own on the project connection (db::in_own_write), and marks it
// reverted.
//
// Guarantees:
// - Only the newest change set still standing can be reverted; reverted ones
//   never block an older one. The check is made before the write and again
//   inside it, where it decides.
// - All or nothing: any failure after the write began rolls every change
//   back, the reverted mark included.
// - Never overwrites later work: before anything is written, every cell the
//   inverse restores must still hold what the change set left there; a cell
//   edited since refuses the revert (RevertBlocked, naming the sheet, the
//   column label and the row position). Records stored without those values
//   are not checked.
// - A sheet the change set deleted comes back from its inverse, with the
//   change set's edits on it undone.
// - The user's engine and undo stacks are never touched: cell inverses are
//   replayed on a scratch engine loaded (inside the write) with the
//   sheets they name, and on scratch stacks.
// - A change set holding a step no record takes back (a version link) is
//   refused, naming the step, before anything is written.
// - The external-change counter is bumped inside the same write: a
//   bump that fails rolls the revert back.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/verb_error.hpp"
#include "quarrow/error.hpp"
#include "quarrow/log_targets.hpp"
#include "quarrow/types/changeset_inverse.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}

namespace qw::app::spreadsheet {

struct RevertCheck {
  enum class Kind : std::uint8_t { Revertable, Blocked, AlreadyReverted, NoSuchSeq };
  Kind kind = Kind::Revertable;
  std::int64_t later = 0;  // Blocked: the standing change sets committed after it
  friend bool operator==(const RevertCheck&, const RevertCheck&) = default;
};

[[nodiscard]] QwResult<RevertCheck> check_revertable(base::sql::Connection& conn, std::int64_t seq);

// Carries out one side inverse (markup, field value or property schema) in
// the write, keeping the scratch engine's markup rows in step.
[[nodiscard]] QwResult<void> apply_side_inverse(cascade::engine::Engine& engine, cascade::UndoLifo& stacks,
                                                db::WriteTx& write, const SideInverse& side);

// The refusal of a change set holding a step no revert takes back.
[[nodiscard]] QwError irreversible_refusal(const side::Irreversible& step, std::int64_t seq);

// Reverts change set `seq`; returns the external-change counter's new value.
// `conn` holds no transaction: the checks before the write take no lock.
[[nodiscard]] QwResult<std::int64_t> revert_changeset(base::sql::Connection& conn, std::int64_t seq);

}  // namespace qw::app::spreadsheet
