// Column default formulas kept naming the cells they named when rows,
// columns or sheets move or go.
//
// A cell formula keeps its references bound to row and column ids in its
// stored tree; a column's default formula is stored as text, so the positions
// written in it would name other cells once rows or columns of the sheets it
// refers to move. A verb that moves them binds every default formula of the
// project to the ids at today's positions of the engine's sheets before its
// change (`bind`; positions on a sheet the engine does not hold are the
// file's), and after it stores, for each whose text would now read other
// cells (`store`), its tree printed at the new positions, recording the old
// text with its tree in the bracket so that undo restores what it named. A
// reference whose row, column or sheet is gone prints as a "#REF!" form,
// which names nothing whatever takes the name later.
//
// A reference to what does not exist yet (a row or column past its sheet's
// end, a whole column by a label no column bears) is kept by position or by
// name and computes a name error. A row or column inserted or deleted among
// the sheet's own moves such a position as it moves a row or column standing
// there; once the sheet reaches it (or a column takes the label), the
// reference binds to what stands there, as if typed at that moment, and from
// then on follows it by id. `store` does so for every default and for every
// cell tree that holds such a reference, recording the cell as it was for
// undo. Only what was bound and then deleted is gone.
//
// Under a replay (undo, redo, the revert of a change set) and a hydration
// the verbs bind nothing: the replayed entry carries the tree of each default
// its edit rewrote, restored after the entry's structural steps, printed on
// the layout and names of that moment; a shift in each step would move them
// twice. The desktop's undo and redo bind the other defaults once around the
// whole replay (`bind_for_replay`), since an entry kept across another
// program's edits moves what they name. An entry kept before the trees were
// kept carries the text alone, restored as it was. What a replay's step grows
// a sheet over (a default or a cell written past the sheet's end since the
// entry was made) binds all the same; the entry's own restores replay after
// that and win.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cascade/lang/expr.hpp"
#include "cascade/record_ops/cold_walk.hpp"
#include "cascade/verbs/bracket.hpp"
#include "cascade/verbs/verb_common.hpp"

namespace qw::cascade::verbs {

namespace detail {
class DefaultLayouts;
}  // namespace detail

// What the default `text` of a column of `sheet` names on the layouts as they
// stand, as the tree an inverse keeps beside the text; none when it is no
// formula or does not parse. A failed read fails.
[[nodiscard]] base::sql::Result<std::optional<std::vector<std::uint8_t>>> default_tree_blob(
    const engine::Engine& engine, base::sql::Connection& conn, std::string_view sheet, const std::string& text);
// The text to store for a default of `sheet` that named the tree `blob`:
// `text` while it still reads that tree, else the tree printed on the layouts
// and names as they stand. `text` itself when the blob does not decode.
[[nodiscard]] base::sql::Result<std::string> default_text_for(const engine::Engine& engine, base::sql::Connection& conn,
                                                              std::string_view sheet, const std::string& text,
                                                              std::span<const std::uint8_t> blob);

// The ids of a sheet's rows and columns before a change, kept for the
// sheets some reference holds a position past the end of.
struct AxisIds {
  std::vector<std::string> rows;
  std::vector<std::string> columns;
};
using IdsBefore = std::unordered_map<std::string, AxisIds>;

// Binds the references of `cells` (as stored, their trees holding positions
// or labels not there yet) that the change reached, on the layouts and labels
// of now; a position past the end of a sheet of `before` first moves as the
// change moved the rows and columns there. Each cell changed is stored,
// raising its sheet's generation, and its restore added to `restores`.
[[nodiscard]] VerbResult bind_reached_cells(Bracket& b, const std::vector<record_ops::ColdWalkCell>& cells,
                                            const IdsBefore& before, std::vector<record_ops::InverseOp>& restores);
// After a column takes a label: the cells waiting for a column of that label
// bind to it; their restores go in the bracket.
[[nodiscard]] VerbResult bind_cells_to_labels(Bracket& b);
// The cells kept without a tree (a formula that did not read when written)
// that name a sheet of `sheets` (id, name), read again; those that now read
// are stored bound, their restores added to `restores`.
[[nodiscard]] VerbResult bind_untreed_cells(Bracket& b, const std::vector<std::pair<std::string, std::string>>& sheets,
                                            std::vector<record_ops::InverseOp>& restores);
// After a sheet is made or takes a name: the cells whose formula named no
// sheet by it when they were written (stored without a tree) and that now
// read, bound as if typed now; their restores go in the bracket at
// `restore_at` (before the change's own inverse, so that they replay after
// it and give the cells back waiting, not renamed with the sheet).
[[nodiscard]] VerbResult bind_cells_naming_sheet(Bracket& b, std::string_view name, std::size_t restore_at);

// The layouts of the engine's sheets and, for those it does not hold, the
// file's: a walk that reads a text kept without a tree reads its positions
// on the sheets as they stand, not on an empty layout.
class FileLayouts {
 public:
  FileLayouts(const engine::Engine& engine, base::sql::Connection& conn);
  ~FileLayouts();
  FileLayouts(const FileLayouts&) = delete;
  FileLayouts& operator=(const FileLayouts&) = delete;
  [[nodiscard]] const lang::LayoutLookup& lookup() const;
  // The first read that failed: what was read from it may be short.
  [[nodiscard]] const std::optional<base::sql::Error>& failed() const;

 private:
  std::unique_ptr<detail::DefaultLayouts> layouts_;
};

class DefaultFormulaShift {
 public:
  [[nodiscard]] static std::expected<DefaultFormulaShift, VerbError> bind(Bracket& b);
  // A replay's own shift, bound once before its first step and stored after
  // its last: an entry kept across another program's edits replays on a
  // layout other than the one it was made on, and the columns and rows its
  // steps put back or take out move what the defaults name. The defaults of
  // `restored` (those the entry gives back from trees of its own) are left
  // to the entry, as is a default some step of the replay rewrote.
  [[nodiscard]] static std::expected<DefaultFormulaShift, VerbError> bind_for_replay(
      Bracket& b, const std::set<std::string, std::less<>>& restored);
  // Call once the verb's change stands. The texts' inverses go in before
  // the inverses the verb pushed since `bind`, so that they replay after
  // them, on the layout their trees were bound on.
  [[nodiscard]] VerbResult store(Bracket& b) const;

 private:
  // Notes the sheets' sizes and binds every default but those of `skip`;
  // with no `skip`, also reads the cells kept past their sheets' ends. A
  // replay's step binds no default.
  static std::expected<DefaultFormulaShift, VerbError> bind_some(Bracket& b,
                                                                 const std::set<std::string, std::less<>>* skip,
                                                                 bool replay_step);
  struct Bound {
    std::string sheet;
    std::string col_id;
    std::string stored;  // the text as stored
    lang::Expr tree;
  };
  // Notes the rows and columns of every sheet the trees of `unbound_cells_`
  // and `formulas_` hold a position past the end of, as they stand.
  [[nodiscard]] VerbResult note_ids_before(Bracket& b);

  std::vector<Bound> formulas_;
  std::vector<record_ops::ColdWalkCell> unbound_cells_;  // as stored at `bind`
  IdsBefore before_;                                     // the sheets the trees of both hold a position past the end of
  std::unordered_map<std::string, std::uint64_t> sizes_;  // rows + columns of the engine's sheets at `bind`
  bool shifting_ = false;                                // false under a hydration
  std::shared_ptr<detail::DefaultLayouts> layouts_;  // set when there is a formula
  std::size_t first_inverse_ = 0;                    // the bracket's inverse count at `bind`
  bool keep_rewritten_ = false;                      // leave a default rewritten since `bind`
};

// The column default formulas as stored, read before a rename's walk
// rewrites every formula that names the old name. The walk stores its print
// of each, which need not be the text the user typed ("'Prices'!B:B" comes
// back as "Prices![:Price]"): `record_changed` then records the stored text
// of each default the walk changed, so that undo (and a revert) puts back the
// text the file had, not a reprint of it. Recorded under a replay too, so
// that undoing a redo is exact as well.
//
// The records go in before the rename's own inverse, so that they replay
// after it: the replayed rename walks again, and would otherwise reprint a
// text already put back.
//
// The cells the walk rewrote are recorded the same way where the rename's
// undo should give them back as stored (`RenameCellTexts::Kept`: the
// desktop's rename and its replays, and the agent's change sets), each with
// the tree stored beside it. The revert of a change set walks every formula
// back, the user's later ones too, and then puts back the kept texts of
// those not edited since.
enum class RenameCellTexts : bool { Reprinted, Kept };

class DefaultFormulaTexts {
 public:
  [[nodiscard]] static std::expected<DefaultFormulaTexts, VerbError> read(Bracket& b);
  // Call once the walk has run; `rename_inverse` is the index of the
  // rename's own inverse in the bracket, `cells` the cells the walk rewrote
  // as they were stored before.
  // `rename` renames a default's tree (read before the rename) as the walk
  // renames it, given the default's sheet; false when the tree does not name
  // what is renamed.
  using Rename = std::function<bool(lang::Expr&, const std::string&)>;
  [[nodiscard]] VerbResult record_changed(Bracket& b, std::size_t rename_inverse,
                                          std::vector<record_ops::ColdWalkCell> cells = {},
                                          const Rename& rename = {}) const;

 private:
  struct Stored {
    std::string col_id;
    std::string sheet;
    std::string text;
    std::optional<std::vector<std::uint8_t>> tree;  // bound before the rename
  };
  std::vector<Stored> texts_;
};

}  // namespace qw::cascade::verbs
