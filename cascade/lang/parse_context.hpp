// Name binding for the formula parser: the read-only context through which
// cell positions become row and column ids, sheet names become sheet ids and
// bracketed column names find their column id. The maps are keyed by the
// keys of `cascade/lang/names.hpp`.
//
// The context borrows everything it reads. Layouts are seen through the small
// `LayoutView` interface so that the engine can hand its own layouts over
// without a copy; the name maps are plain hash maps that the engine (or a
// caller without an engine) fills and keeps unchanged for the parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cascade/lang/expr.hpp"

namespace qw::cascade::lang {

// One sheet's ordered row ids and column ids with their 0-based positions.
// Ids absent from the index maps do not belong to the sheet.
class LayoutView {
 public:
  virtual std::uint32_t row_count() const noexcept = 0;
  virtual std::uint32_t column_count() const noexcept = 0;
  // Preconditions: index < row_count() / column_count().
  virtual const std::string& row_id(std::uint32_t index) const = 0;
  virtual const std::string& column_id(std::uint32_t index) const = 0;
  virtual std::optional<std::uint32_t> row_index(std::string_view id) const = 0;
  virtual std::optional<std::uint32_t> column_index(std::string_view id) const = 0;

 protected:
  ~LayoutView() = default;
};

// The layouts of every sheet, by sheet id.
class LayoutLookup {
 public:
  // The sheet's layout, or nullptr when there is none.
  virtual const LayoutView* find(std::string_view sheet_id) const = 0;

 protected:
  ~LayoutLookup() = default;
};

// Hash for string-keyed maps probed with string_views.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// string -> string (sheet name -> id, column id -> label, label -> column id).
using NameMap = std::unordered_map<std::string, std::string, NameHash, std::equal_to<>>;
// sheet id -> (column id -> label).
using LabelsBySheet = std::unordered_map<std::string, NameMap, NameHash, std::equal_to<>>;

// A self-contained layout: for tests and callers that hold no engine.
class SimpleLayout final : public LayoutView {
 public:
  SimpleLayout() = default;
  SimpleLayout(std::vector<std::string> row_ids, std::vector<std::string> column_ids);

  std::uint32_t row_count() const noexcept override { return static_cast<std::uint32_t>(rows_.size()); }
  std::uint32_t column_count() const noexcept override { return static_cast<std::uint32_t>(cols_.size()); }
  const std::string& row_id(std::uint32_t i) const override { return rows_[i]; }
  const std::string& column_id(std::uint32_t i) const override { return cols_[i]; }
  std::optional<std::uint32_t> row_index(std::string_view id) const override;
  std::optional<std::uint32_t> column_index(std::string_view id) const override;

 private:
  std::vector<std::string> rows_;
  std::vector<std::string> cols_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> row_pos_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> col_pos_;
};

// A self-contained layout map over SimpleLayouts.
class SimpleLayoutMap final : public LayoutLookup {
 public:
  const LayoutView* find(std::string_view sheet_id) const override;
  void insert(std::string sheet_id, SimpleLayout layout);

 private:
  std::unordered_map<std::string, SimpleLayout, NameHash, std::equal_to<>> map_;
};

// Whether an unbound position (1-based, kept past the last of `count` rows
// or columns when the formula was parsed) now lies inside them: the sheet
// has grown over it. Position 0 is never parsed and counts as past the end.
inline bool grown_over(std::uint32_t position, std::uint32_t count) { return position >= 1 && position <= count; }

// Whether `sheet_ids` (sheet key -> id of every sheet there is) lacks
// `sheet_id`: the sheet was deleted. False when `sheet_ids` is not given.
bool sheet_gone(const NameMap* sheet_ids, std::string_view sheet_id);

// The process-wide empty layout (no rows, no columns), built on first use.
const LayoutView& empty_layout();
// The process-wide empty layout map.
const LayoutLookup& empty_layout_lookup();
const NameMap& empty_name_map();
const LabelsBySheet& empty_labels();

// The parser's read-only view of names and positions for one parse. All six
// members are borrowed and must outlive the parse; callers may point
// `home_labels` and `home_col_ids` at their own maps after construction.
struct ParseContext {
  const LayoutView* home = &empty_layout();
  const LayoutLookup* layouts = &empty_layout_lookup();
  const NameMap* sheet_ids = &empty_name_map();     // sheet_key(sheet name) -> sheet id
  const NameMap* home_labels = &empty_name_map();   // home column id -> label
  const LabelsBySheet* labels = &empty_labels();    // sheet id -> column id -> label
  const NameMap* home_col_ids = &empty_name_map();  // label_key(label) -> home column id

  // `home` given; the five maps empty. References to other sheets then fail
  // with "unknown sheet".
  static ParseContext for_home_sheet(const LayoutView& home);
  // Home layout, layouts and sheet ids given; the label maps empty.
  static ParseContext for_export(const LayoutView& home, const LayoutLookup& layouts, const NameMap& sheet_ids);
};

// Binds a 0-based position against `layout` into `out`: Bound with the id
// there, Unbound with the 1-based position past the last row or column.
void bind_cell_into(RefPart& out, const LayoutView& layout, std::uint32_t row, std::uint32_t col, bool row_abs,
                    bool col_abs);
void bind_cell_into(CrossRef& out, const LayoutView& layout, std::uint32_t row, std::uint32_t col, bool row_abs,
                    bool col_abs);

}  // namespace qw::cascade::lang
