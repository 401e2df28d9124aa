/*
 * Keeps per-sheet data in maps keyed by sheet id, with a name map, its reverse and a
 * promoted-sheet map keyed by upper-cased name beside them. Layouts and provenance sit behind
 * shared handles: a copied engine shares them, and a writer either replaces the handle or clones
 * the data first when another holder exists. Column labels are stored as label to column, and
 * their inverse is built on demand under a lock and dropped when labels change. shift_refs brings
 * these together, lending layouts, names and labels to the formula parser and printer for one
 * call.
 */
#include "cascade/engine/engine.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "cascade/engine/fatal.hpp"
#include "cascade/lang/names.hpp"

namespace qw::cascade::engine {

namespace {
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
}  // namespace

Engine::Engine(const Engine& other)
    : layouts_(other.layouts_),
      sheets_by_name_(other.sheets_by_name_),
      sheet_names_by_id_(other.sheet_names_by_id_),
      promoted_sheets_(other.promoted_sheets_),
      col_displays_(other.col_displays_),
      row_counts_(other.row_counts_),
      row_provenance_(other.row_provenance_) {
  // The cache is guarded by a mutex, so it is taken over under lock here and not in the
  // initialiser list.
  adopt_label_cache(other, false);
}

Engine& Engine::operator=(const Engine& other) {
  if (this != &other) {
    // The copy is made in full before anything is replaced: if copying throws, this engine keeps
    // its old state.
    Engine copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Engine::Engine(Engine&& other) noexcept
    : layouts_(std::move(other.layouts_)),
      sheets_by_name_(std::move(other.sheets_by_name_)),
      sheet_names_by_id_(std::move(other.sheet_names_by_id_)),
      promoted_sheets_(std::move(other.promoted_sheets_)),
      col_displays_(std::move(other.col_displays_)),
      row_counts_(std::move(other.row_counts_)),
      row_provenance_(std::move(other.row_provenance_)) {
  adopt_label_cache(other, true);
}

Engine& Engine::operator=(Engine&& other) noexcept {
  // Without this test a self-move would lock the same cache twice in adopt_label_cache.
  if (this != &other) {
    layouts_ = std::move(other.layouts_);
    sheets_by_name_ = std::move(other.sheets_by_name_);
    sheet_names_by_id_ = std::move(other.sheet_names_by_id_);
    promoted_sheets_ = std::move(other.promoted_sheets_);
    col_displays_ = std::move(other.col_displays_);
    row_counts_ = std::move(other.row_counts_);
    row_provenance_ = std::move(other.row_provenance_);
    adopt_label_cache(other, true);
  }
  return *this;
}

Engine::~Engine() = default;

// Takes the cached labels and the poison mark together, holding both locks. A copy shares the
// built map; a move leaves null behind.
void Engine::adopt_label_cache(const Engine& other, bool move) {
  auto theirs = other.label_cache_.lock();
  auto mine = label_cache_.lock();
  *mine = move ? std::exchange(*theirs, nullptr) : *theirs;
  // Assigning a healthy engine lifts the mark from a poisoned one, and a copy of a poisoned engine
  // is as unusable for labels as its source.
  if (theirs.was_poisoned()) {
    label_cache_.mark_poisoned();
  } else {
    label_cache_.clear_poison();
  }
  // The moved-from engine holds no maps any more; its cache starts afresh.
  if (move) other.label_cache_.clear_poison();
}

// ------------------------------------------------------------------ layouts

SheetLayout Engine::layout_of(std::string_view sheet) const {
  const SheetLayout* l = find_layout(sheet);
  return l ? *l : SheetLayout();
}

// Holding the handle raises the use count, so a later layout_mut works on a clone. For an unknown
// sheet the empty layout is detached: registering the sheet later does not change it.
LayoutHandle Engine::layout_handle(std::string_view sheet) const {
  auto it = layouts_.find(sheet);
  if (it != layouts_.end()) return it->second;
  return std::make_shared<SheetLayout>();
}

// The pointer is borrowed and does not count as a holder: replacing the layout through set_rows or
// set_columns can free it.
const SheetLayout* Engine::find_layout(std::string_view sheet) const {
  auto it = layouts_.find(sheet);
  return it == layouts_.end() ? nullptr : it->second.get();
}

// With one handle held elsewhere the use count is 2, so the layout is cloned and that holder keeps
// the old one; at 1 it is edited in place. Do not keep the reference across copying the engine or
// taking a handle, or later edits would show through the shared layout.
SheetLayout& Engine::layout_mut(std::string_view sheet) {
  auto it = layouts_.find(sheet);
  if (it == layouts_.end()) {
    it = layouts_.emplace(std::string(sheet), std::make_shared<SheetLayout>()).first;
  } else if (it->second.use_count() > 1) {
    it->second = std::make_shared<SheetLayout>(*it->second);
  }
  // Sole owner of a layout this engine created: changing it cannot be seen by
  // anyone else.
  return const_cast<SheetLayout&>(*it->second);
}

namespace {
// Edits a copy and then swaps in a new handle, so the half not being set (columns for set_rows,
// rows for set_columns) carries over and earlier handles stay as they were.
template <typename Edit>
void replace_layout(IdMap<LayoutHandle>& layouts, std::string_view sheet, Edit&& edit) {
  auto it = layouts.find(sheet);
  SheetLayout next = it == layouts.end() ? SheetLayout() : *it->second;
  edit(next);  // may be fatal; the registered layout is untouched then
  auto handle = std::make_shared<SheetLayout>(std::move(next));
  if (it == layouts.end()) {
    layouts.emplace(std::string(sheet), std::move(handle));
  } else {
    it->second = std::move(handle);
  }
}
}  // namespace

void Engine::set_rows(std::string_view sheet, std::vector<std::string> rows) {
  // Must come before the move of rows below: pruning reads the list that the layout then takes
  // over.
  prune_provenance(sheet, rows);
  replace_layout(layouts_, sheet, [&](SheetLayout& l) { l.set_rows(std::move(rows)); });
}

void Engine::set_markup_rows(std::string_view sheet, std::vector<std::string> rows, ProvenanceMap provenance) {
  replace_layout(layouts_, sheet, [&](SheetLayout& l) { l.set_rows(std::move(rows)); });
  // The given provenance replaces the old one whole; nothing is merged.
  if (provenance.empty()) {
    if (auto it = row_provenance_.find(sheet); it != row_provenance_.end()) row_provenance_.erase(it);
  } else {
    row_provenance_.insert_or_assign(std::string(sheet), std::make_shared<ProvenanceMap>(std::move(provenance)));
  }
}

void Engine::set_columns(std::string_view sheet, std::vector<std::string> cols) {
  replace_layout(layouts_, sheet, [&](SheetLayout& l) { l.set_columns(std::move(cols)); });
}

std::uint32_t Engine::count_rows(std::string_view sheet) const {
  const SheetLayout* l = find_layout(sheet);
  return l ? l->row_count() : 0;
}

std::span<const std::string> Engine::row_ids(std::string_view sheet) const {
  const SheetLayout* l = find_layout(sheet);
  return l ? std::span<const std::string>(l->rows()) : std::span<const std::string>();
}

std::span<const std::string> Engine::column_ids(std::string_view sheet) const {
  const SheetLayout* l = find_layout(sheet);
  return l ? std::span<const std::string>(l->cols()) : std::span<const std::string>();
}

std::optional<std::uint32_t> Engine::row_position(std::string_view sheet, std::string_view row) const {
  const SheetLayout* l = find_layout(sheet);
  return l ? l->row_index(row) : std::nullopt;
}

bool Engine::cell_in_layout(std::string_view sheet, std::string_view row, std::string_view col) const {
  const SheetLayout* l = find_layout(sheet);
  return l && l->contains_row(row) && l->contains_column(col);
}

// -------------------------------------------------------------------- names

void Engine::register_sheet(std::string_view name, std::string_view sheet) {
  std::string upper = lang::sheet_key(name);
  // A sheet holds at most one name, the one its reverse entry gives: dropping
  // that entry's name costs one lookup, not a walk over every sheet.
  if (auto it = sheet_names_by_id_.find(sheet); it != sheet_names_by_id_.end()) {
    // The name is dropped only if it still leads to this sheet, so a name held by another sheet
    // stays.
    if (auto held = sheets_by_name_.find(it->second); held != sheets_by_name_.end() && held->second == sheet) {
      sheets_by_name_.erase(held);
    }
    sheet_names_by_id_.erase(it);
  }
  // If COSTS belongs to s1 and s2 registers it, s1 loses its reverse entry here and the forward
  // entry is overwritten below, which keeps the two maps inverse.
  if (auto it = sheets_by_name_.find(upper); it != sheets_by_name_.end()) {
    // The earlier holder of the name keeps everything but its name.
    if (auto rev = sheet_names_by_id_.find(it->second); rev != sheet_names_by_id_.end()) sheet_names_by_id_.erase(rev);
  }
  sheets_by_name_.insert_or_assign(upper, std::string(sheet));
  sheet_names_by_id_.insert_or_assign(std::string(sheet), std::move(upper));
}

void Engine::unregister_sheet_name(std::string_view name) {
  const std::string upper = lang::sheet_key(name);
  if (auto it = sheets_by_name_.find(upper); it != sheets_by_name_.end()) {
    if (auto rev = sheet_names_by_id_.find(it->second); rev != sheet_names_by_id_.end()) sheet_names_by_id_.erase(rev);
    sheets_by_name_.erase(it);
  }
  remove_promoted_sheet(upper);
}

// --------------------------------------------------------- promoted sheets

void Engine::set_promoted_sheet(std::string key, PromotedSheet entry) {
  promoted_sheets_.insert_or_assign(std::move(key), std::move(entry));
}

const PromotedSheet* Engine::promoted_sheet(std::string_view key) const {
  auto it = promoted_sheets_.find(key);
  return it == promoted_sheets_.end() ? nullptr : &it->second;
}

void Engine::remove_promoted_sheet(std::string_view key) {
  if (auto it = promoted_sheets_.find(key); it != promoted_sheets_.end()) promoted_sheets_.erase(it);
}

// ------------------------------------------------------------ column labels

void Engine::clear_label_cache() {
  // Readers that already hold the map keep it; only the next all_col_displays call builds anew.
  auto cache = label_cache_.lock();
  if (cache.was_poisoned()) fatal("poisoned all_col_displays_cache");
  cache->reset();
}

void Engine::set_column_displays(std::string_view sheet, ColumnDisplays displays) {
  auto it = col_displays_.find(sheet);
  if (it != col_displays_.end() && it->second == displays) return;
  col_displays_.insert_or_assign(std::string(sheet), std::move(displays));
  clear_label_cache();
}

void Engine::remove_column_displays(std::string_view sheet) {
  if (auto it = col_displays_.find(sheet); it != col_displays_.end()) col_displays_.erase(it);
  clear_label_cache();
}

const ColumnDisplays* Engine::column_displays(std::string_view sheet) const {
  auto it = col_displays_.find(sheet);
  return it == col_displays_.end() ? nullptr : &it->second;
}

std::shared_ptr<const AllColumnDisplays> Engine::all_col_displays() const {
  // An exception while building leaves the mutex poisoned (PoisonMutex marks it).
  auto cache = label_cache_.lock();
  if (cache.was_poisoned()) fatal("poisoned all_col_displays_cache");
  // The lock is held through the build, so readers arriving together get one shared map and do not
  // each build their own.
  if (*cache) return *cache;
  auto built = std::make_shared<AllColumnDisplays>();
  for (const auto& [sheet, labels] : col_displays_) {
    auto& inverted = (*built)[sheet];
    // Turns QTY -> c1 into c1 -> QTY. If two labels name one column, the one visited last wins.
    for (const auto& [label, col] : labels) inverted.insert_or_assign(col, label);
  }
  *cache = std::move(built);
  return *cache;
}

// --------------------------------------------------------------- row counts

void Engine::set_row_counts(std::string_view sheet, std::uint32_t sql_rows, std::uint32_t sql_markup_rows) {
  row_counts_.insert_or_assign(std::string(sheet), RowCounts{sql_rows, sql_markup_rows});
}

RowCounts Engine::row_counts(std::string_view sheet) const {
  auto it = row_counts_.find(sheet);
  return it == row_counts_.end() ? RowCounts{} : it->second;
}

void Engine::increment_row_counts(std::string_view sheet, bool is_markup) {
  auto it = row_counts_.find(sheet);
  if (it == row_counts_.end()) it = row_counts_.emplace(std::string(sheet), RowCounts{}).first;
  // A markup row counts in both fields: from (5, 2) it gives (6, 3), any other row (6, 2).
  if (it->second.sql_rows < kMaxCount) ++it->second.sql_rows;
  if (is_markup && it->second.sql_markup_rows < kMaxCount) ++it->second.sql_markup_rows;
}

void Engine::decrement_row_counts(std::string_view sheet, bool is_markup) {
  auto it = row_counts_.find(sheet);
  if (it == row_counts_.end()) return;
  // At 0 the field stays 0; unsigned subtraction would wrap to 4294967295.
  if (it->second.sql_rows > 0) --it->second.sql_rows;
  if (is_markup && it->second.sql_markup_rows > 0) --it->second.sql_markup_rows;
}

void Engine::forget_row_state(std::string_view sheet) {
  if (auto it = row_counts_.find(sheet); it != row_counts_.end()) row_counts_.erase(it);
  if (auto it = row_provenance_.find(sheet); it != row_provenance_.end()) row_provenance_.erase(it);
}

// ----------------------------------------------------------- row provenance

std::optional<RowProvenance> Engine::row_provenance(std::string_view sheet, std::string_view row) const {
  auto it = row_provenance_.find(sheet);
  if (it == row_provenance_.end()) return std::nullopt;
  auto r = it->second->find(row);
  if (r == it->second->end()) return std::nullopt;
  return r->second;
}

// Presence is enough because an empty map is never stored: set_markup_rows, remove_row_provenance
// and prune_provenance each erase the entry instead.
bool Engine::has_provenance(std::string_view sheet) const { return row_provenance_.contains(sheet); }

void Engine::remove_row_provenance(std::string_view sheet, std::string_view row) {
  auto it = row_provenance_.find(sheet);
  if (it == row_provenance_.end() || !it->second->contains(row)) return;
  // The row is known to be present, so at size 1 it is the last and the whole entry goes.
  if (it->second->size() == 1) {
    row_provenance_.erase(it);
    return;
  }
  // A copied engine may share this map; cloning first keeps the row in that copy.
  if (it->second.use_count() > 1) it->second = std::make_shared<ProvenanceMap>(*it->second);
  // Sole owner of a map this engine created as non-const.
  auto& map = const_cast<ProvenanceMap&>(*it->second);
  map.erase(map.find(row));
}

void Engine::prune_provenance(std::string_view sheet, const std::vector<std::string>& rows) {
  auto it = row_provenance_.find(sheet);
  if (it == row_provenance_.end()) return;
  // The views point into rows, which must stay unchanged meanwhile. With provenance for r1 and r2
  // and rows r2, r3, only r2 is kept.
  std::unordered_set<std::string_view> keep(rows.begin(), rows.end());
  auto next = std::make_shared<ProvenanceMap>();
  for (const auto& [row, prov] : *it->second) {
    if (keep.contains(row)) next->emplace(row, prov);
  }
  if (next->empty()) {
    row_provenance_.erase(it);
  } else {
    it->second = std::move(next);
  }
}

// ------------------------------------------------------------ formula text

std::vector<std::string> Engine::shift_refs(std::string_view sheet, std::span<const lang::ShiftRefItem> items) const {
  const lang::LayoutView* home = find_layout(sheet);
  if (home == nullptr) home = &lang::empty_layout();
  // Held for the whole call: the parse context keeps only raw pointers into this map.
  auto labels = all_col_displays();
  lang::ParseContext parse_ctx;
  parse_ctx.home = home;
  parse_ctx.layouts = this;
  parse_ctx.sheet_ids = &sheets_by_name_;
  parse_ctx.labels = labels.get();
  if (auto it = labels->find(sheet); it != labels->end()) parse_ctx.home_labels = &it->second;
  lang::PrintContext print_ctx;
  print_ctx.home = home;
  print_ctx.layouts = this;
  return lang::shift_raw_formulas(items, parse_ctx, print_ctx, *home, *this);
}

}  // namespace qw::cascade::engine
