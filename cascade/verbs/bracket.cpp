/*
 * Holds the inverse records and raw cell texts of one operation until it ends. close first writes
 * the staged raws through flush_staged, then files the inverses as a single entry on the bounded
 * undo or redo stack that the target selects. Raws gather in pending_ by sheet and row and are
 * taken out all at once. While an exception from the operation is unwinding, close discards both
 * instead.
 */
#include "cascade/verbs/bracket.hpp"

#include <exception>
#include <unordered_set>

#include "base/log.hpp"
#include "cascade/engine/fatal.hpp"

namespace qw::cascade {

std::string_view BracketDriver::label() const {
  switch (kind) {
    case Kind::User: return "user";
    case Kind::EngineDriven: return "engine";
    case Kind::UndoReplay: return replay_label;
    case Kind::Hydrate: return "hydrate";
  }
  return "user";
}

// ----------------------------------------------------------------- UndoLifo

namespace {
// New entries go to the back and the oldest leave from the front, so a push onto a full stack
// costs its oldest entry.
void push_bounded(std::deque<UndoEntry>& stack, UndoEntry entry) {
  stack.push_back(std::move(entry));
  while (stack.size() > UndoLifo::kCapacity) stack.pop_front();
}
std::optional<UndoEntry> pop_back(std::deque<UndoEntry>& stack) {
  if (stack.empty()) return std::nullopt;
  UndoEntry e = std::move(stack.back());
  stack.pop_back();
  return e;
}
}  // namespace

void UndoLifo::push_undo(UndoEntry entry) { push_bounded(undo_, std::move(entry)); }
void UndoLifo::push_redo(UndoEntry entry) { push_bounded(redo_, std::move(entry)); }
std::optional<UndoEntry> UndoLifo::pop_undo() { return pop_back(undo_); }
std::optional<UndoEntry> UndoLifo::pop_redo() { return pop_back(redo_); }

// ------------------------------------------------------------------ Bracket

Bracket::Bracket(BracketContext context, BracketDriver driver)
    : Bracket(context, std::move(driver), BracketTarget::Undo) {}

Bracket::Bracket(BracketContext context, BracketDriver driver, BracketTarget target)
    : driver_(std::move(driver)),
      context_(context),
      target_(target),
      exceptions_at_open_(std::uncaught_exceptions()) {}

Bracket Bracket::for_replay(BracketContext context, BracketDriver driver, BracketTarget target) {
  return Bracket(context, std::move(driver), target);
}

// The source is marked closed, so its destructor stays quiet and a close on it does nothing; the
// work then has one owner. The exception count is carried over, still measured from the original
// opening.
Bracket::Bracket(Bracket&& o) noexcept
    : driver_(std::move(o.driver_)),
      inverses_(std::move(o.inverses_)),
      context_(o.context_),
      pending_(std::move(o.pending_)),
      target_(o.target_),
      exceptions_at_open_(o.exceptions_at_open_),
      closed_(std::exchange(o.closed_, true)) {}

// Only reports lost work; nothing is flushed or filed here. Loss during unwinding is expected and
// not logged.
Bracket::~Bracket() {
  if (!closed_ && !abandoned() && (!inverses_.empty() || !pending_.empty())) {
    base::log::error(kBracketLogTarget, "bracket dropped without close; {} record(s) and {} pending row(s) discarded",
                     inverses_.size(), pending_.size());
  }
}

// Compares with the count at opening instead of zero, so a bracket opened while another exception
// is already unwinding still works: 1 then and 1 now is not abandoned, 2 now is.
bool Bracket::abandoned() const { return std::uncaught_exceptions() > exceptions_at_open_; }

void Bracket::stage_pending_raw(const lang::CellKey& key, std::string raw) {
  if (driver_.kind == BracketDriver::Kind::Hydrate) return;
  // A later raw for the same cell replaces the earlier one, so only the last is written.
  pending_[record_ops::PendingRowKey{key.sheet_id, key.row_id}].insert_or_assign(key.col, std::move(raw));
}

void Bracket::stage_pending_row(std::string_view sheet, std::string_view row,
                                std::unordered_map<std::string, std::string> cells) {
  if (driver_.kind == BracketDriver::Kind::Hydrate || cells.empty()) return;
  auto& staged = pending_[record_ops::PendingRowKey{std::string(sheet), std::string(row)}];
  // The first batch for a row is moved in whole; later ones merge by column with the newer raw
  // winning: {a: 1, b: 2} followed by {b: 3} leaves {a: 1, b: 3}.
  if (staged.empty()) {
    staged = std::move(cells);
    return;
  }
  for (auto& [col, raw] : cells) staged.insert_or_assign(col, std::move(raw));
}

std::optional<std::uint32_t> Bracket::row_position(std::string_view sheet, std::string_view row) const {
  const engine::SheetLayout* l = context_.engine.find_layout(sheet);
  if (!l) return std::nullopt;
  auto i = l->row_index(row);
  if (!i) return std::nullopt;
  // Layout indexes start at 0 and positions at 1, so the first row gives 1.
  return *i + 1;
}

std::optional<std::uint32_t> Bracket::column_position(std::string_view sheet, std::string_view col) const {
  const engine::SheetLayout* l = context_.engine.find_layout(sheet);
  if (!l) return std::nullopt;
  auto i = l->column_index(col);
  if (!i) return std::nullopt;
  return *i + 1;
}

record_ops::PendingRaws Bracket::take_pending_raws() {
  record_ops::PendingRaws out;
  // The swap leaves pending_ empty, so a second flush finds nothing to write.
  out.swap(pending_);
  return out;
}

std::expected<void, VerbError> Bracket::flush_staged() {
  record_ops::PendingRaws pending = take_pending_raws();
  if (!pending.empty()) {
    // Counted before the map is moved into the flush, for use in the warning below.
    const std::size_t total = pending.size();
    std::unordered_set<std::string> sheets;
    for (const auto& [key, cells] : pending) sheets.insert(key.sheet_id);
    auto report = record_ops::flush_pending_raws(std::move(pending), context_.conn, context_.engine);
    if (!report) {
      // The inverses go with the failed flush, so no undo entry can be filed from them later.
      inverses_.clear();
      // Another program holding the file: the flush wrote nothing and the
      // engine is as it was, so the owner can undo its own work.
      if (report.error().is_busy()) {
        return std::unexpected(VerbError(CascadeError::parse_internal("bracket flush: " + report.error().message)));
      }
      engine::fatal("bracket flush: cascade-derived raw persistence failed; LOCK_POISONED reload required: " +
                    report.error().message);
    }
    if (report->rows_dropped != 0) {
      base::log::warn(kBracketLogTarget,
                      "bracket flush: dropped {} of {} pending row(s) across {} sheet(s) (row unknown to the engine "
                      "layout, or its markup was deleted); their raws were not persisted",
                      report->rows_dropped, total, sheets.size());
    }
  }
  return {};
}

std::expected<void, VerbError> Bracket::close() {
  if (closed_) return {};
  // Set before any work, so a close whose flush failed is not run a second time.
  closed_ = true;
  if (abandoned()) {
    // The owning operation is unwinding: its work is not to be kept.
    pending_.clear();
    inverses_.clear();
    return {};
  }
  // Flushing comes before filing: if the raws could not be written, no entry reaches the stacks.
  if (auto flushed = flush_staged(); !flushed) return flushed;
  if (inverses_.empty()) return {};
  UndoEntry entry{driver_, std::move(inverses_)};
  inverses_.clear();
  // Without an undo stack the raws are still persisted, but the inverses are dropped.
  if (context_.undo == nullptr) return {};
  switch (target_) {
    case BracketTarget::Undo:
      // Only this target empties the redo stack; the other two leave its existing entries
      // available.
      context_.undo->clear_redo();
      context_.undo->push_undo(std::move(entry));
      break;
    case BracketTarget::Redo:
      context_.undo->push_redo(std::move(entry));
      break;
    case BracketTarget::UndoPreserveRedo:
      context_.undo->push_undo(std::move(entry));
      break;
  }
  return {};
}

}  // namespace qw::cascade
