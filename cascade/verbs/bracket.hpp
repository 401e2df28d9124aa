// Brackets and the undo stacks.
//
// A `Bracket` is one undoable unit of work over the engine and the project
// database. Verbs append the inverse records of what they change and stage
// the raw cell texts their change leaves to be stored; `close()` flushes the
// staged raws (record_ops/flush.hpp) and pushes one `UndoEntry` built from the
// inverse records onto the `UndoLifo`. The owner closes the bracket before it
// commits its transaction; the bracket never begins or ends one itself.
//
// Guarantees:
// - A bracket that records nothing pushes nothing and leaves the redo stack.
// - A bracket closed (or dropped unclosed) while an exception unwinds its
//   owner writes nothing and pushes nothing.
// - A flush refused because another connection holds the database (busy or
//   locked) writes nothing and pushes nothing: `close()` returns the refusal,
//   and the owner, whose verbs' work then stands without its raws, rolls its
//   transaction back and brings the engine back in line with the file.
// - Any other failed flush throws engine::FatalError ("bracket flush: ...
//   LOCK_POISONED reload required: <database error>"); what the flush wrote is
//   rolled back and no entry is pushed. The exception leaving the runner's
//   section poisons the engine lock, so nothing uses the engine before a reload.
// - Each stack holds at most 200 entries; the oldest goes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/flush.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "cascade/verbs/verb_error.hpp"

namespace qw::cascade {

// Log readers filter on the target's exact text, so it must not change.
inline constexpr std::string_view kBracketLogTarget = "rezidiruriz_orovivu::bracket";

// Who opened a bracket.
struct BracketDriver {
  enum class Kind : std::uint8_t { User, EngineDriven, UndoReplay, Hydrate };
  Kind kind = Kind::User;
  std::string replay_label;  // UndoReplay only: the origin label of the entry replayed

  static BracketDriver user() { return {Kind::User, {}}; }
  static BracketDriver engine_driven() { return {Kind::EngineDriven, {}}; }
  static BracketDriver undo_replay(std::string label) { return {Kind::UndoReplay, std::move(label)}; }
  static BracketDriver hydrate() { return {Kind::Hydrate, {}}; }

  // "user", "engine", the carried label, "hydrate".
  std::string_view label() const;
  bool operator==(const BracketDriver&) const = default;
};

enum class BracketTarget : std::uint8_t { Undo, Redo, UndoPreserveRedo };

struct UndoEntry {
  BracketDriver origin;
  std::vector<record_ops::InverseOp> ops;
};

class UndoLifo {
 public:
  static constexpr std::size_t kCapacity = 200;

  void push_undo(UndoEntry entry);
  void push_redo(UndoEntry entry);
  std::optional<UndoEntry> pop_undo();
  std::optional<UndoEntry> pop_redo();
  void clear_redo() { redo_.clear(); }
  void clear() {
    undo_.clear();
    redo_.clear();
  }

  // Oldest at the front, newest at the back.
  const std::deque<UndoEntry>& undo_stack() const { return undo_; }
  const std::deque<UndoEntry>& redo_stack() const { return redo_; }

 private:
  std::deque<UndoEntry> undo_;
  std::deque<UndoEntry> redo_;
};

// What a bracket works over, lent for its whole life. Without `undo` the entry
// built at close is discarded.
struct BracketContext {
  base::sql::Connection& conn;
  engine::Engine& engine;
  UndoLifo* undo = nullptr;
};

class Bracket {
 public:
  Bracket(BracketContext context, BracketDriver driver);  // target Undo
  static Bracket for_replay(BracketContext context, BracketDriver driver, BracketTarget target);
  Bracket(Bracket&&) noexcept;
  Bracket& operator=(Bracket&&) = delete;
  Bracket(const Bracket&) = delete;
  Bracket& operator=(const Bracket&) = delete;
  // An unclosed bracket is discarded: nothing written, nothing pushed.
  ~Bracket();

  void push_inverse(record_ops::InverseOp op) { inverses_.push_back(std::move(op)); }
  // Records the raw for the cell (a later raw replaces an earlier one);
  // a Hydrate bracket discards it.
  void stage_pending_raw(const lang::CellKey& key, std::string raw);
  // The same for each cell of one row, taking the map whole when the row has
  // nothing staged yet (no copy per cell).
  void stage_pending_row(std::string_view sheet, std::string_view row,
                         std::unordered_map<std::string, std::string> cells);
  // 1-based positions in the engine's current layout, or none.
  std::optional<std::uint32_t> row_position(std::string_view sheet, std::string_view row) const;
  std::optional<std::uint32_t> column_position(std::string_view sheet, std::string_view col) const;

  // Flush, then push the entry. Runs once; later calls do nothing. Fails
  // only when the flush was refused busy: `Cascade` ("bracket flush: " + the
  // database's text), nothing written, nothing pushed.
  [[nodiscard]] std::expected<void, VerbError> close();

  // Writes the raws staged so far, as close() does, keeping the inverse
  // records for the entry that close() pushes: a long unit of work hands its
  // raws over in parts instead of holding them all to the end. Fails as
  // close() does, and then the records are dropped too.
  [[nodiscard]] std::expected<void, VerbError> flush_staged();

  // For callers that persist the raws themselves inside their transaction.
  record_ops::PendingRaws take_pending_raws();

  const BracketDriver& driver() const { return driver_; }
  BracketTarget target() const { return target_; }
  base::sql::Connection& connection() { return context_.conn; }
  engine::Engine& engine() { return context_.engine; }
  const engine::Engine& engine() const { return context_.engine; }
  std::vector<record_ops::InverseOp>& inverses() { return inverses_; }
  const record_ops::PendingRaws& pending_raws() const { return pending_; }
  bool closed() const { return closed_; }

 private:
  Bracket(BracketContext context, BracketDriver driver, BracketTarget target);
  bool abandoned() const;

  BracketDriver driver_;
  std::vector<record_ops::InverseOp> inverses_;
  BracketContext context_;
  record_ops::PendingRaws pending_;
  BracketTarget target_;
  int exceptions_at_open_;
  bool closed_ = false;
};

}  // namespace qw::cascade
