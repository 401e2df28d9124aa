#include "cascade/verbs/default_formula_shift.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/try.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/record_ops/cold_walk.hpp"
#include "cascade/record_ops/column_table.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "cascade/record_ops/reads.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::cascade::verbs {

namespace {

namespace ro = record_ops;

// What the parser binds a "#REF!" form's column to.
constexpr std::string_view kGoneId = "#REF!";

std::string print_on(const lang::LayoutLookup& layouts, const lang::NameMap& sheet_ids, const std::string& sheet,
                     const lang::Expr& tree) {
  lang::PrintContext pc;
  const lang::LayoutView* home = layouts.find(sheet);
  pc.home = home != nullptr ? home : &lang::empty_layout();
  pc.layouts = &layouts;
  pc.sheet_ids = &sheet_ids;
  std::string out = "=";
  lang::append_expr(out, tree, pc);
  return out;
}

// A reference to a column the change deleted, bound by id, as the text will
// hold it: the "#REF!" form, which reads back as a column no sheet has. A
// whole column or a column of the formula's own sheet prints by its name,
// which would otherwise bind again to whatever column bears it later (or to
// none, a name error), where the cell holding the same text computes #REF!.
void mark_gone_columns(lang::Expr& tree, const lang::LayoutLookup& layouts, const std::string& home_sheet) {
  const auto gone = [&](const std::string& sheet, const std::string& col_id) {
    if (col_id == kGoneId) return false;
    const lang::LayoutView* layout = layouts.find(sheet);
    return layout != nullptr && !layout->column_index(col_id);
  };
  lang::visit_preorder(tree, [&](lang::Expr& e) {
    if (auto* x = std::get_if<lang::Expr::CrossSheetRef>(&e.node)) {
      auto* w = std::get_if<lang::CrossTarget::WholeColumn>(&x->data->target.v);
      if (w != nullptr && w->col.is_bound() && gone(x->data->sheet_id, w->col.id())) {
        *w = lang::CrossTarget::WholeColumn{lang::ColBinding::bound(std::string(kGoneId)), false, {}};
      }
    } else if (auto* s = std::get_if<lang::Expr::StructuredRef>(&e.node)) {
      if (s->col_id && gone(home_sheet, *s->col_id)) {
        s->col_id = std::string(kGoneId);
        s->col_name = lang::written_key(kGoneId);
        s->display_name = std::string(kGoneId);
      }
    }
    return lang::Walk::Descend;
  });
}

VerbError walk_failed(const ro::ColdWalkError& e, std::string_view what) {
  if (const auto* q = std::get_if<ro::ColdWalkError::Sql>(&e.value())) return busy_or_gap(q->error, what);
  return VerbError(CascadeError::cold_walk(e.display()));
}

}  // namespace

namespace detail {

// The layouts, sheet names and column labels a default is read and printed
// on. Layouts are the engine's, and for a sheet the engine does not hold (the
// agent's engine holds only the sheets its change set edits, the desktop's
// those it has shown) the file's, read when first asked for; a sheet the file
// no longer has reads as one with no rows or columns, so that what named it
// prints as gone. Names and labels are the file's as stored, read again once
// the change stands.
class DefaultLayouts final : public lang::LayoutLookup {
 public:
  DefaultLayouts(const engine::Engine& engine, base::sql::Connection& conn) : engine_(&engine), conn_(&conn) {
    read_names();
  }
  // The engine and the file as they stand after the verb's change: names,
  // columns and the file's layouts are read again.
  void look_at(const engine::Engine& engine) {
    engine_ = &engine;
    labels_.clear();
    columns_by_name_.clear();
    stored_.clear();
    failed_.reset();
    read_names();
  }

  // A default of `sheet` read as the solver reads it, with the labels as
  // stored; none when it does not parse.
  std::optional<lang::Expr> parse(const std::string& sheet, const std::string& text) {
    if (text.empty() || text.front() != '=') return std::nullopt;
    auto tokens = lang::tokenize(std::string_view(text).substr(1));
    if (!tokens) return std::nullopt;
    read_columns();
    lang::ParseContext pc;
    const lang::LayoutView* home = find(sheet);
    pc.home = home != nullptr ? home : &lang::empty_layout();
    pc.layouts = this;
    pc.sheet_ids = &names_;
    pc.labels = &labels_;
    if (auto it = labels_.find(sheet); it != labels_.end()) pc.home_labels = &it->second;
    // A bracket reference to a column of its own sheet holds the column's id,
    // found by its label (an unlabelled column by its id).
    if (auto it = columns_by_name_.find(sheet); it != columns_by_name_.end()) pc.home_col_ids = &it->second;
    auto tree = lang::parse(*tokens, pc);
    if (!tree) return std::nullopt;
    return std::move(*tree);
  }

  // The names a tree holds of the sheets and columns it binds by id, set to
  // those they bear now: a tree kept across renames prints what it names.
  void rename_to_current(lang::Expr& tree, const std::string& home_sheet) {
    read_columns();
    const auto& sheet_names = sheet_names_;
    const auto label_of = [&](const std::string& sheet, const std::string& col_id) -> const std::string* {
      auto s = labels_.find(sheet);
      if (s == labels_.end()) return nullptr;
      auto c = s->second.find(col_id);
      return c == s->second.end() ? nullptr : &c->second;
    };
    lang::visit_preorder(tree, [&](lang::Expr& e) {
      if (auto* x = std::get_if<lang::Expr::CrossSheetRef>(&e.node)) {
        lang::CrossSheetRefData& d = *x->data;
        if (auto it = sheet_names.find(d.sheet_id); it != sheet_names.end()) {
          const std::string key = lang::sheet_key(it->second);
          // A name typed in another case still names the sheet: kept as typed.
          if (key != d.sheet_name) {
            d.sheet_name = key;
            d.display_sheet = it->second;
          }
        }
        auto* w = std::get_if<lang::CrossTarget::WholeColumn>(&d.target.v);
        if (w != nullptr && w->col.is_bound() && !w->display_col.empty() && w->display_col != w->col.id()) {
          if (const std::string* label = label_of(d.sheet_id, w->col.id())) w->display_col = *label;
        }
      } else if (auto* d = std::get_if<lang::Expr::DotCall>(&e.node)) {
        // A lookup names its sheet and column by name: printed as they are stored.
        auto id = names_.find(d->sheet);
        if (id == names_.end()) return lang::Walk::Descend;
        if (auto it = sheet_names.find(id->second);
            it != sheet_names.end() && lang::sheet_key(it->second) == d->sheet) {
          d->display_sheet = it->second;
        }
        if (auto cols = labels_.find(id->second); cols != labels_.end()) {
          for (const auto& [col_id, label] : cols->second) {
            if (lang::dot_key(label) == d->col && lang::dot_key(d->display_col) == d->col) {
              d->display_col = label;
              break;
            }
          }
        }
      } else if (auto* s = std::get_if<lang::Expr::StructuredRef>(&e.node)) {
        if (s->col_id) {
          const std::string* label = label_of(home_sheet, *s->col_id);
          if (label != nullptr && *label != s->display_name) {
            s->display_name = *label;
            s->col_name = lang::written_key(*label);
          }
        }
      }
      return lang::Walk::Descend;
    });
  }

  // Every sheet there is, by name key.
  const lang::NameMap& sheet_ids() const { return names_; }
  // Whether the file has the sheet.
  bool has_sheet(const std::string& sheet) const { return sheet_names_.contains(sheet); }

  // The column of `sheet` a whole column written `name` binds to now, as the
  // parser binds it (the leftmost of a repeated label; a column without a
  // label by its id); none when no column bears the name.
  std::optional<std::string> column_named(const std::string& sheet, std::string_view name) {
    read_columns();
    auto labels = labels_.find(sheet);
    if (labels == labels_.end()) return std::nullopt;
    const std::string key = lang::written_key(name);
    const lang::LayoutView* layout = find(sheet);
    const std::string* best = nullptr;
    std::uint32_t best_pos = 0;
    for (const auto& [col_id, label] : labels->second) {
      if (!lang::has_written_key(label, key)) continue;
      const std::optional<std::uint32_t> pos = layout ? layout->column_index(col_id) : std::nullopt;
      const std::uint32_t p = pos ? *pos : std::numeric_limits<std::uint32_t>::max();
      if (best == nullptr || p < best_pos || (p == best_pos && col_id < *best)) {
        best = &col_id;
        best_pos = p;
      }
    }
    if (best != nullptr) return *best;
    if (layout == nullptr) return std::nullopt;
    for (std::uint32_t i = 0; i < layout->column_count(); ++i) {
      const std::string& id = layout->column_id(i);
      if (!labels->second.contains(id) && lang::has_written_key(id, key)) return id;
    }
    return std::nullopt;
  }

  // The first read that failed since the last look: what was read from it
  // may be short.
  const std::optional<base::sql::Error>& failed() const { return failed_; }

  const lang::LayoutView* find(std::string_view sheet_id) const override {
    if (const lang::LayoutView* held = engine_->find(sheet_id)) return held;
    auto it = stored_.find(sheet_id);
    if (it == stored_.end()) {
      std::optional<engine::SheetLayout> layout;
      auto rows = engine::row_ids_in_order(*conn_, sheet_id, engine::IdText::AsStored);
      auto cols = engine::column_ids_in_order(*conn_, sheet_id, engine::IdText::AsStored);
      if (rows && cols) {
        layout.emplace(std::move(*rows), std::move(*cols));
      } else {
        failed_ = failed_ ? failed_ : !rows ? rows.error() : cols.error();
      }
      it = stored_.emplace(std::string(sheet_id), std::move(layout)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  void read_names() {
    names_ = engine_->sheets_by_name();
    sheet_names_.clear();
    auto stored = engine::read_sheet_ids(*conn_);
    if (!stored) return note(stored.error());
    for (auto& [key, id] : *stored) {
      names_.emplace(key, id);
      if (sheet_names_.contains(id)) continue;
      auto name = ro::read_sheet_name(*conn_, id);
      if (!name) {
        const auto* db = name.error().get_if<ro::RecordOpError::Database>();
        note(db != nullptr ? db->error : base::sql::Error{base::sql::Error::kMisuse, "sheet name read", {}});
        continue;
      }
      sheet_names_.emplace(id, std::move(*name));
    }
  }
  void note(const base::sql::Error& e) {
    if (!failed_) failed_ = e;
  }

  // Every sheet's column labels and its columns by name, once per look.
  void read_columns() {
    if (!labels_.empty() || names_.empty()) return;
    for (const auto& [name, id] : names_) {
      if (labels_.contains(id)) continue;
      auto shape = engine::read_sheet_shape(*conn_, id, engine::ShapeParts::columns_only());
      if (!shape) {
        note(shape.error());
        labels_.emplace(id, lang::NameMap{});
        continue;
      }
      lang::NameMap by_name = std::move(shape->column_by_label);
      for (const engine::ShapeColumn& c : shape->columns) engine::index_unlabelled(by_name, c.label, c.id);
      labels_.emplace(id, std::move(shape->display_labels));
      columns_by_name_.emplace(id, std::move(by_name));
    }
  }

  const engine::Engine* engine_;
  base::sql::Connection* conn_;
  lang::NameMap names_;
  std::unordered_map<std::string, std::string> sheet_names_;  // sheet id -> name as stored
  mutable std::map<std::string, std::optional<engine::SheetLayout>, std::less<>> stored_;
  mutable std::optional<base::sql::Error> failed_;  // the first read that failed
  lang::LabelsBySheet labels_;           // sheet id -> (column id -> label as stored)
  lang::LabelsBySheet columns_by_name_;  // sheet id -> (name -> column id)
};

}  // namespace detail

namespace {

std::vector<std::uint8_t> blob_of(const lang::Expr& tree) {
  const std::string bytes = lang::encode_ast_blob(tree);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// The text that names what `tree` named: `text` while it still reads that
// tree, else the tree printed with the names and positions of now, a gone
// reference in its "#REF!" form.
std::string text_for(detail::DefaultLayouts& layouts, const std::string& sheet, const std::string& text,
                     lang::Expr tree) {
  layouts.rename_to_current(tree, sheet);
  mark_gone_columns(tree, layouts, sheet);
  // Compared by what it binds to, not by its print, since a whole column
  // prints by its name whatever letters it stands at now.
  if (auto again = layouts.parse(sheet, text)) {
    layouts.rename_to_current(*again, sheet);
    if (*again == tree) return text;
  }
  return print_on(layouts, layouts.sheet_ids(), sheet, tree);
}

// How many references a text prints in their gone form.
std::size_t gone_forms(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find(kGoneId); at != std::string_view::npos; at = text.find(kGoneId, at + 1)) ++n;
  return n;
}

// Calls `fn(sheet id, part)` for every row and column pair of `tree` (a
// formula of `home`) that names a single cell or a corner of a rectangle.
template <typename E, typename Fn>
void for_each_cell_part(E& tree, const std::string& home, Fn&& fn) {
  lang::visit_preorder(tree, [&](auto& e) {
    if (auto* r = std::get_if<lang::Expr::Ref>(&e.node)) {
      fn(home, r->ref);
    } else if (auto* g = std::get_if<lang::Expr::Range>(&e.node)) {
      fn(home, g->start);
      fn(home, g->end);
    } else if (auto* x = std::get_if<lang::Expr::CrossSheetRef>(&e.node)) {
      if (auto* c = std::get_if<lang::CrossTarget::Cell>(&x->data->target.v)) {
        fn(x->data->sheet_id, c->ref);
      } else if (auto* q = std::get_if<lang::CrossTarget::Range>(&x->data->target.v)) {
        fn(x->data->sheet_id, q->start);
        fn(x->data->sheet_id, q->end);
      }
    }
    return lang::Walk::Descend;
  });
}

// The sheets `tree` holds a row or column past the end of.
void past_end_sheets(const lang::Expr& tree, const std::string& home, std::set<std::string, std::less<>>& out) {
  for_each_cell_part(tree, home, [&](const std::string& sheet, const auto& p) {
    if (!p.row.is_bound() || !p.col.is_bound()) out.insert(sheet);
  });
}

// Whether `tree` (a formula of `home`) holds a reference to what did not
// exist when it was read: a position past a sheet's end or a whole column by
// a label no column bore.
bool waits(const lang::Expr& tree, const std::string& home) {
  bool out = false;
  for_each_cell_part(tree, home, [&](const std::string&, const auto& p) {
    if (!p.row.is_bound() || !p.col.is_bound()) out = true;
  });
  if (out) return true;
  lang::visit_preorder(tree, [&](const lang::Expr& e) {
    const auto* x = std::get_if<lang::Expr::CrossSheetRef>(&e.node);
    if (x == nullptr) return lang::Walk::Descend;
    const auto* w = std::get_if<lang::CrossTarget::WholeColumn>(&x->data->target.v);
    if (w != nullptr && !w->col.is_bound()) out = true;
    return lang::Walk::Descend;
  });
  return out;
}

// How far a position past the end of a sheet's rows (or columns) moves with
// the change from `before` to `now`: on by one for each one inserted among the
// sheet's own, back by one for each deleted. Those appended after the last of
// its own move nothing: they reach the position. A replay taking an append
// back (`taking_back`) gives the position back as it was before the append:
// those it deletes after the last that stays move nothing either.
std::int64_t moved_by(const std::vector<std::string>& before, const lang::LayoutView& now, bool rows,
                      bool taking_back) {
  std::int64_t deleted = 0;
  std::int64_t trailing = 0;  // deleted after the last kept one so far
  std::int64_t kept = 0;
  std::int64_t last = -1;
  for (const std::string& id : before) {
    const std::optional<std::uint32_t> at = rows ? now.row_index(id) : now.column_index(id);
    if (!at) {
      ++deleted;
      ++trailing;
    } else {
      ++kept;
      trailing = 0;
      last = std::max<std::int64_t>(last, *at);
    }
  }
  const std::int64_t inserted = last < 0 ? 0 : last + 1 - kept;
  return inserted - (taking_back ? deleted - trailing : deleted);
}

// Moves an unbound position by `by` and binds it once `now` reaches it; true
// when the binding changed.
template <typename B>
bool reach_axis(B& b, std::int64_t by, const lang::LayoutView& now, bool rows) {
  if (b.is_bound() || b.position() == 0) return false;
  const std::int64_t at = static_cast<std::int64_t>(b.position()) + by;
  if (at < 1) return false;
  const std::uint32_t count = rows ? now.row_count() : now.column_count();
  if (at <= static_cast<std::int64_t>(count)) {
    const auto i = static_cast<std::uint32_t>(at - 1);
    b = B::bound(rows ? now.row_id(i) : now.column_id(i));
    return true;
  }
  if (at == static_cast<std::int64_t>(b.position())) return false;
  b = B::unbound(static_cast<std::uint32_t>(std::min<std::int64_t>(at, std::numeric_limits<std::uint32_t>::max())));
  return true;
}

// Binds what `tree` (a formula of `home`) names that now exists: positions
// past a sheet's end (moved first as the change moved that sheet's rows and
// columns, for the sheets of `before`), whole columns of another sheet and
// labels of `home` by a label no column bore. True when the tree changed.
// `taking_back` as for `moved_by`.
bool reach(lang::Expr& tree, const std::string& home, const IdsBefore& before, detail::DefaultLayouts& now,
           bool taking_back = false) {
  struct Moves {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
  };
  std::unordered_map<std::string, Moves> moves;
  bool changed = false;
  for_each_cell_part(tree, home, [&](const std::string& sheet, auto& p) {
    if (p.row.is_bound() && p.col.is_bound()) return;
    const lang::LayoutView* layout = now.find(sheet);
    if (layout == nullptr) return;
    auto it = moves.find(sheet);
    if (it == moves.end()) {
      Moves m;
      // A deleted sheet moves nothing: its undo gives the rows back.
      if (auto was = before.find(sheet); was != before.end() && now.has_sheet(sheet)) {
        m = Moves{moved_by(was->second.rows, *layout, true, taking_back),
                  moved_by(was->second.columns, *layout, false, taking_back)};
      }
      it = moves.emplace(sheet, m).first;
    }
    if (reach_axis(p.row, it->second.rows, *layout, true)) changed = true;
    if (reach_axis(p.col, it->second.columns, *layout, false)) changed = true;
  });
  lang::visit_preorder(tree, [&](lang::Expr& e) {
    // A label of the formula's own sheet no column bore when it was written.
    if (auto* s = std::get_if<lang::Expr::StructuredRef>(&e.node)) {
      if (s->col_id) return lang::Walk::Descend;
      if (auto id = now.column_named(home, s->display_name)) {
        s->col_id = std::move(*id);
        changed = true;
      }
      return lang::Walk::Descend;
    }
    auto* x = std::get_if<lang::Expr::CrossSheetRef>(&e.node);
    if (x == nullptr) return lang::Walk::Descend;
    auto* w = std::get_if<lang::CrossTarget::WholeColumn>(&x->data->target.v);
    if (w == nullptr || w->col.is_bound() || w->display_col.empty()) return lang::Walk::Descend;
    if (auto id = now.column_named(x->data->sheet_id, w->display_col)) {
      w->col = lang::ColBinding::bound(std::move(*id));
      changed = true;
    }
    return lang::Walk::Descend;
  });
  return changed;
}

// Stores `cell` with `tree`, keeping its text where the text reads that tree
// now (it binds as if typed at this moment), and records its restore.
VerbResult store_cell_tree(Bracket& b, detail::DefaultLayouts& layouts, const ro::ColdWalkCell& cell,
                           const lang::Expr& tree, std::vector<ro::InverseOp>& restores) {
  std::string raw = cell.raw;
  auto again = layouts.parse(cell.worksheet_id, cell.raw);
  if (!again || !(*again == tree)) raw = print_on(layouts, layouts.sheet_ids(), cell.worksheet_id, tree);
  if (layouts.failed()) return std::unexpected(busy_or_gap(*layouts.failed(), "_waiting_cells_read"));
  QW_TRY(ro::rewrite_cell_formula(b.connection(), cell, raw, lang::encode_ast_blob(tree)),
         walk_failed(_, "_waiting_cells_write"));
  restores.emplace_back(
      ro::inverse::restore_cell(lang::CellKey(cell.worksheet_id, cell.row_id, cell.col_id), cell.raw, cell.ast_blob));
  return {};
}

VerbResult raise_generations(Bracket& b, const std::set<std::string, std::less<>>& sheets) {
  for (const std::string& sheet : sheets) {
    QW_TRY(ro::sheet_table::raise_generation(b.connection(), sheet), busy_or_gap(_, "_raise_generation"));
  }
  return {};
}

// Whether a formula's text may name the sheet whose key is `key`: as
// written, or quoted with its apostrophes doubled.
bool may_name_sheet(std::string_view raw, const std::string& key) {
  const std::string text = lang::written_key(raw);
  if (text.find(key) != std::string::npos) return true;
  if (key.find('\'') == std::string::npos) return false;
  std::string quoted;
  for (char c : key) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  return text.find(quoted) != std::string::npos;
}

}  // namespace

VerbResult bind_reached_cells(Bracket& b, const std::vector<ro::ColdWalkCell>& cells, const IdsBefore& before,
                              std::vector<ro::InverseOp>& restores) {
  if (cells.empty()) return {};
  std::optional<detail::DefaultLayouts> layouts;
  std::set<std::string, std::less<>> sheets;
  for (const ro::ColdWalkCell& cell : cells) {
    if (!cell.ast_blob) continue;
    auto tree = lang::decode_ast_blob(std::span<const std::uint8_t>(*cell.ast_blob));
    // A tree that does not decode is read from the cell's text.
    if (!tree) continue;
    if (!layouts) layouts.emplace(b.engine(), b.connection());
    const bool reached = reach(*tree, cell.worksheet_id, before, *layouts);
    if (layouts->failed()) return std::unexpected(busy_or_gap(*layouts->failed(), "_waiting_cells_read"));
    if (!reached) continue;
    QW_TRY(store_cell_tree(b, *layouts, cell, *tree, restores));
    sheets.insert(cell.worksheet_id);
  }
  return raise_generations(b, sheets);
}

VerbResult bind_cells_to_labels(Bracket& b) {
  if (b.driver().kind == BracketDriver::Kind::Hydrate) return {};
  QW_ASSIGN_OR_RETURN(auto cells, ro::load_cells_with_unbound_positions(b.connection()),
                      VerbError(CascadeError::parse_internal("unbound cells read: " + _.display())));
  std::vector<ro::InverseOp> restores;
  QW_TRY(bind_reached_cells(b, cells, IdsBefore{}, restores));
  for (ro::InverseOp& op : restores) b.push_inverse(std::move(op));
  return {};
}

VerbResult bind_untreed_cells(Bracket& b, const std::vector<std::pair<std::string, std::string>>& sheets_named,
                              std::vector<ro::InverseOp>& restores) {
  QW_ASSIGN_OR_RETURN(auto cells, ro::load_formula_cells_without_trees(b.connection()),
                      VerbError(CascadeError::parse_internal("formula cells read: " + _.display())));
  if (cells.empty()) return {};
  std::vector<std::string> keys;
  for (const auto& named : sheets_named) keys.push_back(lang::sheet_key(named.second));
  std::optional<detail::DefaultLayouts> layouts;
  std::set<std::string, std::less<>> sheets;
  for (const ro::ColdWalkCell& cell : cells) {
    if (!std::ranges::any_of(keys, [&](const std::string& k) { return may_name_sheet(cell.raw, k); })) continue;
    if (!layouts) layouts.emplace(b.engine(), b.connection());
    auto tree = layouts->parse(cell.worksheet_id, cell.raw);
    if (layouts->failed()) return std::unexpected(busy_or_gap(*layouts->failed(), "_waiting_cells_read"));
    if (!tree) continue;
    QW_TRY(store_cell_tree(b, *layouts, cell, *tree, restores));
    sheets.insert(cell.worksheet_id);
  }
  return raise_generations(b, sheets);
}

FileLayouts::FileLayouts(const engine::Engine& engine, base::sql::Connection& conn)
    : layouts_(std::make_unique<detail::DefaultLayouts>(engine, conn)) {}
FileLayouts::~FileLayouts() = default;
const lang::LayoutLookup& FileLayouts::lookup() const { return *layouts_; }
const std::optional<base::sql::Error>& FileLayouts::failed() const { return layouts_->failed(); }

VerbResult bind_cells_naming_sheet(Bracket& b, std::string_view name, std::size_t restore_at) {
  if (b.driver().kind == BracketDriver::Kind::Hydrate) return {};
  std::vector<ro::InverseOp> restores;
  QW_TRY(bind_untreed_cells(b, {{std::string(), std::string(name)}}, restores));
  auto& inverses = b.inverses();
  inverses.insert(inverses.begin() + static_cast<std::ptrdiff_t>(std::min(restore_at, inverses.size())),
                  std::make_move_iterator(restores.begin()), std::make_move_iterator(restores.end()));
  return {};
}

base::sql::Result<std::optional<std::vector<std::uint8_t>>> default_tree_blob(const engine::Engine& engine,
                                                                              base::sql::Connection& conn,
                                                                              std::string_view sheet,
                                                                              const std::string& text) {
  detail::DefaultLayouts layouts(engine, conn);
  auto tree = layouts.parse(std::string(sheet), text);
  if (layouts.failed()) return std::unexpected(*layouts.failed());
  if (!tree) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(blob_of(*tree));
}

base::sql::Result<std::string> default_text_for(const engine::Engine& engine, base::sql::Connection& conn,
                                                std::string_view sheet, const std::string& text,
                                                std::span<const std::uint8_t> blob) {
  auto tree = lang::decode_ast_blob(blob);
  if (!tree) return text;
  detail::DefaultLayouts layouts(engine, conn);
  // A tree kept while a position lay past its sheet's end, given back once
  // something else has grown the sheet over it, binds to what stands there
  // now, as the cells holding the same position did when it was reached.
  (void)reach(*tree, std::string(sheet), IdsBefore{}, layouts);
  std::string out = text_for(layouts, std::string(sheet), text, std::move(*tree));
  if (layouts.failed()) return std::unexpected(*layouts.failed());
  return out;
}

std::expected<DefaultFormulaShift, VerbError> DefaultFormulaShift::bind(Bracket& b) {
  const auto kind = b.driver().kind;
  if (kind == BracketDriver::Kind::Hydrate) {
    DefaultFormulaShift shift;
    shift.first_inverse_ = b.inverses().size();
    return shift;
  }
  // A replay's steps leave the defaults to the replay's own shift and to the
  // trees its entry keeps: a shift in each step would move them twice (a
  // sheet put back column by column, then row by row, under its defaults).
  // Only what a step grows its sheet over is stored gone, as anywhere else
  // (the entry's own restores replay after it, and win).
  return bind_some(b, nullptr, kind == BracketDriver::Kind::UndoReplay);
}

std::expected<DefaultFormulaShift, VerbError> DefaultFormulaShift::bind_for_replay(
    Bracket& b, const std::set<std::string, std::less<>>& restored) {
  auto shift = bind_some(b, &restored, false);
  if (shift) shift->keep_rewritten_ = true;
  return shift;
}

std::expected<DefaultFormulaShift, VerbError> DefaultFormulaShift::bind_some(
    Bracket& b, const std::set<std::string, std::less<>>* skip, bool replay_step) {
  DefaultFormulaShift shift;
  shift.first_inverse_ = b.inverses().size();
  const engine::Engine& engine = b.engine();
  shift.shifting_ = true;
  for (const auto& [id, name] : engine.sheet_names_by_id()) {
    if (const lang::LayoutView* l = engine.find(id)) shift.sizes_.emplace(id, l->row_count() + l->column_count());
  }
  // Around a whole replay its steps have stored the cells they grew over.
  if (skip == nullptr) {
    // Read before the change, while a failed read still leaves nothing to undo.
    QW_ASSIGN_OR_RETURN(shift.unbound_cells_, ro::load_cells_with_unbound_positions(b.connection()),
                        VerbError(CascadeError::parse_internal("unbound cells read: " + _.display())));
  }
  // Mid-replay a default's text may be one restored for the layout the
  // replay ends on: its defaults are bound around the whole replay.
  // A replay's step moves no position past the end: the entry's own
  // restores give such cells back as they were on the layout it ends on.
  if (replay_step) return shift;
  QW_ASSIGN_OR_RETURN(auto formulas, ro::load_default_formulas(b.connection()),
                      VerbError(CascadeError::parse_internal("default formulas read: " + _.display())));
  if (formulas.empty()) {
    QW_TRY(shift.note_ids_before(b));
    return shift;
  }
  shift.layouts_ = std::make_shared<detail::DefaultLayouts>(engine, b.connection());
  for (ro::ColdWalkCell& f : formulas) {
    if (skip != nullptr && skip->contains(f.col_id)) continue;
    auto tree = shift.layouts_->parse(f.worksheet_id, f.raw);
    // A formula that does not parse names no cell: it stays as typed.
    if (!tree) continue;
    shift.formulas_.push_back(
        Bound{std::move(f.worksheet_id), std::move(f.col_id), std::move(f.raw), std::move(*tree)});
  }
  QW_TRY(shift.note_ids_before(b));
  return shift;
}

VerbResult DefaultFormulaShift::note_ids_before(Bracket& b) {
  std::set<std::string, std::less<>> sheets;
  for (const ro::ColdWalkCell& cell : unbound_cells_) {
    if (!cell.ast_blob) continue;
    if (auto tree = lang::decode_ast_blob(std::span<const std::uint8_t>(*cell.ast_blob))) {
      past_end_sheets(*tree, cell.worksheet_id, sheets);
    }
  }
  for (const Bound& f : formulas_) past_end_sheets(f.tree, f.sheet, sheets);
  if (sheets.empty()) return {};
  std::optional<detail::DefaultLayouts> own;
  detail::DefaultLayouts* layouts = layouts_.get();
  if (layouts == nullptr) layouts = &own.emplace(b.engine(), b.connection());
  for (const std::string& sheet : sheets) {
    const lang::LayoutView* l = layouts->find(sheet);
    if (l == nullptr) continue;
    AxisIds ids;
    ids.rows.reserve(l->row_count());
    for (std::uint32_t i = 0; i < l->row_count(); ++i) ids.rows.push_back(l->row_id(i));
    ids.columns.reserve(l->column_count());
    for (std::uint32_t i = 0; i < l->column_count(); ++i) ids.columns.push_back(l->column_id(i));
    before_.emplace(sheet, std::move(ids));
  }
  if (layouts->failed()) return std::unexpected(busy_or_gap(*layouts->failed(), "_past_end_layouts_read"));
  return {};
}

VerbResult DefaultFormulaShift::store(Bracket& b) const {
  std::vector<ro::InverseOp> restores;
  // The cells bound here are given back after the change is taken back: on
  // the layout before it they read as typed, past the end again.
  std::vector<ro::InverseOp> cell_restores;
  if (shifting_) {
    QW_TRY(bind_reached_cells(b, unbound_cells_, before_, cell_restores));
    // A formula that could not be read while a sheet was too small for it
    // (a rectangle past its end) is read again once that sheet has grown.
    std::vector<std::pair<std::string, std::string>> grown;  // id, name
    for (const auto& [id, name] : b.engine().sheet_names_by_id()) {
      const lang::LayoutView* l = b.engine().find(id);
      if (l == nullptr) continue;
      // A sheet new to the engine was loaded, not grown.
      auto was = sizes_.find(id);
      if (was != sizes_.end() && l->row_count() + l->column_count() > was->second) grown.emplace_back(id, name);
    }
    if (!grown.empty()) {
      QW_TRY(bind_untreed_cells(b, grown, cell_restores));
    }
  }
  std::set<std::string> sheets;
  if (!formulas_.empty()) layouts_->look_at(b.engine());
  std::unordered_map<std::string, std::string> now;  // column id -> text, when `keep_rewritten_`
  if (keep_rewritten_ && !formulas_.empty()) {
    QW_ASSIGN_OR_RETURN(auto formulas, ro::load_default_formulas(b.connection()),
                        VerbError(CascadeError::parse_internal("default formulas read: " + _.display())));
    for (ro::ColdWalkCell& f : formulas) now.emplace(std::move(f.col_id), std::move(f.raw));
  }
  for (const Bound& f : formulas_) {
    if (keep_rewritten_) {
      // Gone with its column, or rewritten by a step that knew better (a
      // rename's walk back): not this shift's to move.
      auto it = now.find(f.col_id);
      if (it == now.end() || it->second != f.stored) continue;
    }
    lang::Expr tree = f.tree;
    // A replay's shift only ever takes edits back or puts them again.
    (void)reach(tree, f.sheet, before_, *layouts_, keep_rewritten_);
    std::string after = text_for(*layouts_, f.sheet, f.stored, std::move(tree));
    if (layouts_->failed()) return std::unexpected(busy_or_gap(*layouts_->failed(), "_default_formulas_read"));
    if (after == f.stored) continue;
    // What a replay takes out is what its own edit made: a default that
    // would gain a gone form read it only through a position past the end,
    // which it reads again once the sheet shrinks back.
    if (keep_rewritten_ && gone_forms(after) > gone_forms(f.stored)) continue;
    // A column the change deleted takes its default with it; the column's
    // own snapshot gives the default back when the delete is undone.
    QW_ASSIGN_OR_RETURN(auto stands, ro::column_exists_on_sheet(b.connection(), f.sheet, f.col_id), read_failed(_));
    if (!stands) continue;
    if (auto r = ro::column_table::set_default_formula(b.connection(), f.col_id, after); !r) {
      return std::unexpected(busy_or_gap(r.error(), "_set_default_formula"));
    }
    ro::inverse::UpdateColumnMetadata undo{f.col_id, {}, {}, {}, {}};
    undo.old_default_formula.emplace(f.stored);
    undo.old_default_tree.emplace(blob_of(f.tree));
    restores.emplace_back(std::move(undo));
    sheets.insert(f.sheet);
  }
  // Before the change's own inverses, so that they replay after them: the
  // trees then print on the layout they were bound on.
  auto& inverses = b.inverses();
  inverses.insert(inverses.begin() + static_cast<std::ptrdiff_t>(std::min(first_inverse_, inverses.size())),
                  std::make_move_iterator(restores.begin()), std::make_move_iterator(restores.end()));
  for (ro::InverseOp& op : cell_restores) b.push_inverse(std::move(op));
  for (const std::string& sheet : sheets) {
    QW_TRY(ro::sheet_table::raise_generation(b.connection(), sheet), busy_or_gap(_, "_raise_generation"));
  }
  return {};
}

std::expected<DefaultFormulaTexts, VerbError> DefaultFormulaTexts::read(Bracket& b) {
  QW_ASSIGN_OR_RETURN(auto formulas, ro::load_default_formulas(b.connection()),
                      VerbError(CascadeError::parse_internal("default formulas read: " + _.display())));
  DefaultFormulaTexts out;
  out.texts_.reserve(formulas.size());
  std::optional<detail::DefaultLayouts> layouts;
  for (ro::ColdWalkCell& f : formulas) {
    if (!layouts) layouts.emplace(b.engine(), b.connection());
    std::optional<std::vector<std::uint8_t>> tree;
    if (auto parsed = layouts->parse(f.worksheet_id, f.raw)) tree = blob_of(*parsed);
    if (layouts->failed()) return std::unexpected(busy_or_gap(*layouts->failed(), "_default_formulas_read"));
    out.texts_.push_back(Stored{std::move(f.col_id), std::move(f.worksheet_id), std::move(f.raw), std::move(tree)});
  }
  return out;
}

VerbResult DefaultFormulaTexts::record_changed(Bracket& b, std::size_t rename_inverse,
                                               std::vector<ro::ColdWalkCell> cells, const Rename& rename) const {
  std::vector<ro::InverseOp> restores;
  restores.reserve(cells.size());
  for (ro::ColdWalkCell& c : cells) {
    restores.emplace_back(ro::inverse::restore_cell(
        lang::CellKey(std::move(c.worksheet_id), std::move(c.row_id), std::move(c.col_id)), std::move(c.raw),
        std::move(c.ast_blob)));
  }
  std::unordered_map<std::string, std::string> now;
  if (!texts_.empty()) {
    QW_ASSIGN_OR_RETURN(auto formulas, ro::load_default_formulas(b.connection()),
                        VerbError(CascadeError::parse_internal("default formulas read: " + _.display())));
    for (ro::ColdWalkCell& f : formulas) now.emplace(std::move(f.col_id), std::move(f.raw));
  }
  // The walk rewrites a formula into a formula: every default it changed is
  // read again. It reads a default on the layouts its engine holds and skips
  // one it cannot read there, and prints a name by the key it matched; each
  // default is therefore renamed again from the tree it was read to before
  // the rename, on the file's layouts, and printed with names as stored.
  std::optional<detail::DefaultLayouts> layouts;
  for (const Stored& s : texts_) {
    auto it = now.find(s.col_id);
    if (it == now.end()) continue;
    if (rename && s.tree) {
      if (auto tree = lang::decode_ast_blob(std::span<const std::uint8_t>(*s.tree)); tree && rename(*tree, s.sheet)) {
        if (!layouts) layouts.emplace(b.engine(), b.connection());
        const std::string text = text_for(*layouts, s.sheet, s.text, std::move(*tree));
        if (layouts->failed()) return std::unexpected(busy_or_gap(*layouts->failed(), "_default_formulas_read"));
        if (text != it->second) {
          if (auto r = ro::column_table::set_default_formula(b.connection(), s.col_id, text); !r) {
            return std::unexpected(busy_or_gap(r.error(), "_set_default_formula"));
          }
          it->second = text;
        }
      }
    }
    if (it->second == s.text) {
      // The same text may read what the change made: a default that waited
      // for the name binds by it now, and an undo must give it back waiting
      // rather than renamed along with what it bound to.
      if (!layouts) layouts.emplace(b.engine(), b.connection());
      auto again = layouts->parse(s.sheet, s.text);
      if (layouts->failed()) return std::unexpected(busy_or_gap(*layouts->failed(), "_default_formulas_read"));
      if (!again) continue;
      if (s.tree) {
        auto before = lang::decode_ast_blob(std::span<const std::uint8_t>(*s.tree));
        if (!before || !waits(*before, s.sheet) || *before == *again) continue;
      }
    }
    ro::inverse::UpdateColumnMetadata undo{s.col_id, {}, {}, {}, {}};
    undo.old_default_formula.emplace(s.text);
    if (s.tree) undo.old_default_tree.emplace(*s.tree);
    restores.emplace_back(std::move(undo));
  }
  auto& inverses = b.inverses();
  inverses.insert(inverses.begin() + static_cast<std::ptrdiff_t>(std::min(rename_inverse, inverses.size())),
                  std::make_move_iterator(restores.begin()), std::make_move_iterator(restores.end()));
  return {};
}

}  // namespace qw::cascade::verbs
