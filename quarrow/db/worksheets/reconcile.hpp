// Column reconciliation of live sheets: brings a live sheet's columns in line
// with the properties its version's markups carry.
//
// - every property key in use (a non-null `meta` value on some markup, plus
//   the caller's extra keys) gets an `engine_tag` column, except the reserved
//   "Quantity", "Type", "Page", "Unit" and names the sheet's engine or
//   engine_tag columns already have;
// - `engine_tag` columns named after a property schema take its label;
// - positions are renumbered 0..n-1 with every engine column first, then the
//   engine_tag columns, then the user columns, each group in its former order.
//
// Columns are never deleted, their sources never rewritten, cells never
// touched. The sheet's generation is raised only when something was written,
// so a run over an aligned sheet is a pure read.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

// In a savepoint of the write: all or nothing, so that a failure leaves no
// half-ordered sheet behind in a write that commits what its operation left
// standing. True when anything was written.
[[nodiscard]] QwResult<bool> reconcile_columns(WriteTx& tx, std::string_view sheet_id, std::string_view content_hash,
                                               const std::set<std::string>& extra_keys = {});

// One write's knowledge that every property key the markups of `sheet_id`
// carry has its column already, but for the markups in `changed`, the only
// ones the write may give new keys. While it lives (on this thread), a
// reconcile of that sheet reads the keys of those markups alone, not of the
// whole drawing: the columns it leaves are the same. A full reconcile of the
// sheet inside it gives it that knowledge from then on. With the switch
// QW_LIVE_NOTES_OFF (or the scope below) every reconcile reads every markup.
class KnownKeysScope {
 public:
  KnownKeysScope(std::string sheet_id, bool known, std::vector<std::string> changed);
  ~KnownKeysScope();
  KnownKeysScope(const KnownKeysScope&) = delete;
  KnownKeysScope& operator=(const KnownKeysScope&) = delete;

  // Whether every key in use has its column as the write stands now.
  bool known() const noexcept { return known_; }

 private:
  friend struct KnownKeysAccess;
  std::string sheet_;
  bool known_ = false;
  std::vector<std::string> changed_;
  KnownKeysScope* outer_ = nullptr;
};

// Whether the markup commands' notes of a live sheet (the keys known above,
// the rows a drawing projects) are left unused: QW_LIVE_NOTES_OFF, or the
// scope below.
[[nodiscard]] bool live_notes_off() noexcept;

class LiveNotesOffScope {
 public:
  explicit LiveNotesOffScope(bool off) noexcept;
  ~LiveNotesOffScope();
  LiveNotesOffScope(const LiveNotesOffScope&) = delete;
  LiveNotesOffScope& operator=(const LiveNotesOffScope&) = delete;

 private:
  int previous_;
};

}  // namespace qw::app::db
