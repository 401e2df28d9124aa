// Bringing the Spreadsheet (engine and undo history) in step with the project
// file after another program committed to it. Each worksheet's generation
// rises with every change to it, and the Spreadsheet keeps the stamps of the
// last moment it matched the file; so a catch-up reloads only the sheets whose
// stamp moved (or that came or went), and keeps the others with the undo
// entries that touch nothing else. Without stamps, or when the services
// cannot reload single sheets, the whole Spreadsheet is reset and reloaded.
//
// Nothing here takes a lock or opens a transaction; the caller holds the
// engine for writing and the connection. When to catch up (the stamps, the
// external-change counter, the runner) is the application state's.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "quarrow/error.hpp"
#include "quarrow/state/services.hpp"
#include "quarrow/state/sheet_stamps.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::spreadsheet {

// The sheets whose stamps differ between `before` and `now`.
struct SheetMoves {
  std::vector<std::string> moved;  // changed, renamed or new
  std::vector<std::string> gone;
  bool names_changed = false;  // a sheet came, went or was renamed
  // The name keys the moved sheets bear now, with their sheets: a step
  // that brings a name back finds it taken only among these, as every
  // other sheet's name is the one the steps were recorded beside.
  std::map<std::string, std::string, std::less<>> names_taken;
  bool empty() const { return moved.empty() && gone.empty(); }
};
SheetMoves sheet_moves(const state::SheetStamps& before, const state::SheetStamps& now);

// Drops from both stacks every entry that touches a moved or gone sheet, or
// whose target cannot be told to be on a kept sheet (markups; columns and rows
// the engine does not place), and every entry below it: a stack keeps only
// the entries above its first dropped one. When names changed, entries that
// bring a sheet name back (a sheet's restore or rename) go as well. Run
// before the engine forgets the moved sheets: columns and rows are placed by
// its layouts.
void drop_undo_of_moved(state::Spreadsheet& sheet, const SheetMoves& moves);

// The engine's promoted sheets that lookups reach on a moved or gone sheet,
// keyed as lookups name them. Taken before the moved sheets are read again.
using LookupTargets = cascade::engine::IdMap<cascade::engine::PromotedSheet>;
LookupTargets lookups_into(const cascade::engine::Engine& engine, const SheetMoves& moves);

// After the moved sheets were read again: drops from both stacks every entry
// that restores a formula text reaching a moved sheet which, typed again on
// the file as it stands, no longer reads as the tree stored beside it (a
// sheet or column renamed), and every entry below it. Restored, such a text
// would compute from its tree while showing, and on its next edit reading,
// a name that is no longer there. A lookup holds its target by name: an
// entry goes when a formula or default it restores holds a lookup that
// reached, in `lookups_before`, another column than it reaches now.
void drop_undo_with_stale_texts(state::Spreadsheet& sheet, base::sql::Connection& conn, const SheetMoves& moves,
                                const LookupTargets& lookups_before);

// Resets the Spreadsheet and loads every sheet, then notes the stamps.
[[nodiscard]] QwResult<void> reload_spreadsheet(state::Spreadsheet& sheet, base::sql::Connection& conn,
                                                state::ProjectServices& services);

// Catches up with what another program committed: only the moved sheets when
// the Spreadsheet knows its stamps and the services can reload single sheets,
// else the whole of it. On a failure the Spreadsheet is left reset.
[[nodiscard]] QwResult<void> catch_up_spreadsheet(state::Spreadsheet& sheet, base::sql::Connection& conn,
                                                  state::ProjectServices& services);

// The services' loading of the Spreadsheet done by this folder: the metadata
// preload, the reload of single sheets, and the catch-up over them. The
// programs' services and the fixtures that load real sheets derive from it;
// a fixture may still override the preload or the reload to fail on cue.
class LoadingServices : public state::ProjectServices {
 public:
  [[nodiscard]] QwResult<void> preload_metadata(cascade::engine::Engine& engine, base::sql::Connection& conn) override;
  [[nodiscard]] QwResult<bool> reload_sheets(cascade::engine::Engine& engine, base::sql::Connection& conn,
                                             std::span<const std::string> moved,
                                             std::span<const std::string> gone) override;
  [[nodiscard]] QwResult<void> reload_spreadsheet(state::Spreadsheet& sheet, base::sql::Connection& conn) override;
  [[nodiscard]] QwResult<void> catch_up_spreadsheet(state::Spreadsheet& sheet, base::sql::Connection& conn) override;
};

}  // namespace qw::app::spreadsheet
