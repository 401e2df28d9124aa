// Engine: the formula engine's in-memory registry of the open project's
// worksheets. For every loaded sheet it knows the layout (row and column
// order), the upper-cased name that formulas resolve against, the promoted
// lookup-table entry, the upper-cased column labels, the SQL row counts and the
// provenance of markup-fed rows. It computes no values. The database holds the
// truth; the record operations keep the engine in step with it.
//
// Guarantees:
// - Layouts are held under shared handles and never changed while shared: a
//   holder of an earlier handle (a binder, a solve) keeps an unchanged layout.
// - Unknown sheets, rows and keys read as empty layouts, zero counts or none;
//   nothing here returns an error. A repeated id in a row or column list is
//   fatal, as is a label-cache mutex poisoned by an earlier failure.
// - Counts saturate at 0 and 4294967295.
// - The engine is a cheap value to copy (per-sheet data sits behind shared
//   handles), so a caller can keep a copy and put it back to undo a change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/poison_mutex.hpp"
#include "cascade/engine/id_hash.hpp"
#include "cascade/engine/layout.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/printer.hpp"

namespace qw::cascade::engine {

template <typename V>
using IdMap = std::unordered_map<std::string, V, IdHash, std::equal_to<>>;

using LayoutHandle = std::shared_ptr<const SheetLayout>;
// The name maps use the parser's map types so that parse contexts borrow them.
// Upper-cased label -> column id.
using ColumnDisplays = lang::NameMap;
// Sheet id -> (column id -> upper-cased label).
using AllColumnDisplays = lang::LabelsBySheet;

struct PromotedSheet {
  std::string sheet_id;
  std::string key_col;
  IdMap<std::string> labels;  // lang::dot_key(label) -> column id
  bool operator==(const PromotedSheet&) const = default;
};

struct RowCounts {
  std::uint32_t sql_rows = 0;
  std::uint32_t sql_markup_rows = 0;
  bool operator==(const RowCounts&) const = default;
};

// Which markup or count session an engine.markup row projects.
struct RowProvenance {
  enum class Kind : std::uint8_t { Markup, Session };
  Kind kind = Kind::Markup;
  std::string id;

  static RowProvenance markup(std::string id) { return {Kind::Markup, std::move(id)}; }
  static RowProvenance session(std::string id) { return {Kind::Session, std::move(id)}; }
  bool is_markup() const { return kind == Kind::Markup; }
  bool operator==(const RowProvenance&) const = default;
};

using ProvenanceMap = IdMap<RowProvenance>;

// Also the parser's LayoutLookup over the registered layouts.
class Engine final : public lang::LayoutLookup {
 public:
  Engine() = default;
  Engine(const Engine& other);
  Engine& operator=(const Engine& other);
  // A moved-from engine is empty and fully usable (destroy, assign, register).
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  ~Engine();

  // ---- layouts
  // An independent copy; an empty layout for an unknown sheet.
  SheetLayout layout_of(std::string_view sheet) const;
  // A shared, never-changing handle to the registered layout (an empty layout
  // for an unknown sheet, not registered).
  LayoutHandle layout_handle(std::string_view sheet) const;
  // The registered layout in place, or nullptr; no copy.
  const SheetLayout* find_layout(std::string_view sheet) const;
  // The layout for writing: registered empty when absent, copied first when shared.
  SheetLayout& layout_mut(std::string_view sheet);
  void set_rows(std::string_view sheet, std::vector<std::string> rows);
  void set_markup_rows(std::string_view sheet, std::vector<std::string> rows, ProvenanceMap provenance);
  void set_columns(std::string_view sheet, std::vector<std::string> cols);
  std::uint32_t count_rows(std::string_view sheet) const;
  std::span<const std::string> row_ids(std::string_view sheet) const;
  std::span<const std::string> column_ids(std::string_view sheet) const;
  std::optional<std::uint32_t> row_position(std::string_view sheet, std::string_view row) const;
  bool cell_in_layout(std::string_view sheet, std::string_view row, std::string_view col) const;
  const IdMap<LayoutHandle>& layouts() const { return layouts_; }
  const lang::LayoutView* find(std::string_view sheet) const override { return find_layout(sheet); }

  // ---- names
  void register_sheet(std::string_view name, std::string_view sheet);
  void unregister_sheet_name(std::string_view name);
  const lang::NameMap& sheets_by_name() const { return sheets_by_name_; }
  const IdMap<std::string>& sheet_names_by_id() const { return sheet_names_by_id_; }

  // ---- promoted sheets (keyed by the sheet name upper-cased)
  void set_promoted_sheet(std::string key, PromotedSheet entry);
  const PromotedSheet* promoted_sheet(std::string_view key) const;
  void remove_promoted_sheet(std::string_view key);
  const IdMap<PromotedSheet>& promoted_sheets() const { return promoted_sheets_; }

  // ---- column labels
  void set_column_displays(std::string_view sheet, ColumnDisplays displays);
  void remove_column_displays(std::string_view sheet);
  const ColumnDisplays* column_displays(std::string_view sheet) const;
  // Sheet id -> (column id -> upper-cased label), built once per label change.
  std::shared_ptr<const AllColumnDisplays> all_col_displays() const;

  // ---- row counts
  void set_row_counts(std::string_view sheet, std::uint32_t sql_rows, std::uint32_t sql_markup_rows);
  RowCounts row_counts(std::string_view sheet) const;
  void increment_row_counts(std::string_view sheet, bool is_markup);
  void increment_markup_row_counts(std::string_view sheet) { increment_row_counts(sheet, true); }
  void decrement_row_counts(std::string_view sheet, bool is_markup);
  void forget_row_state(std::string_view sheet);

  // ---- row provenance
  std::optional<RowProvenance> row_provenance(std::string_view sheet, std::string_view row) const;
  void remove_row_provenance(std::string_view sheet, std::string_view row);
  bool has_provenance(std::string_view sheet) const;

  // ---- formula text
  // Each item's formula (drag-fill, paste) with its references shifted by
  // (dr, dc) against the sheet's layout; a text that does not start with "="
  // or does not parse comes back unchanged. Read-only.
  std::vector<std::string> shift_refs(std::string_view sheet, std::span<const lang::ShiftRefItem> items) const;

 private:
  using LabelCache = std::shared_ptr<const AllColumnDisplays>;
  void clear_label_cache();
  // The cache's value and poison mark taken over from `other` (copy or move).
  void adopt_label_cache(const Engine& other, bool move);
  void prune_provenance(std::string_view sheet, const std::vector<std::string>& rows);

  IdMap<LayoutHandle> layouts_;
  lang::NameMap sheets_by_name_;
  IdMap<std::string> sheet_names_by_id_;
  IdMap<PromotedSheet> promoted_sheets_;
  IdMap<ColumnDisplays> col_displays_;
  IdMap<RowCounts> row_counts_;
  IdMap<std::shared_ptr<const ProvenanceMap>> row_provenance_;  // copy-on-write per sheet
  // Built lazily by all_col_displays, possibly from several readers at once.
  mutable base::PoisonMutex<LabelCache> label_cache_;
};

}  // namespace qw::cascade::engine
