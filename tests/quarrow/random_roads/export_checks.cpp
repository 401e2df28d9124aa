// The exports a random-roads walk checks: the workbook names the cells the
// engine names, and the CSV file puts each cell at its place.
#include "tests/quarrow/random_roads/model.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <deque>
#include <set>

#include "cascade/eval/dispatch.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/builtins.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/parse_world.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/types/changeset_inverse.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/office_suite.hpp"
#include "tests/quarrow/support/xlsx_cells.hpp"
#include "tests/quarrow/support/zip_entry.hpp"

namespace qw::app::random_roads_test {
namespace {

// ------------------------------------------------- cells a formula names

// A cell by identity: "sheet!row/column".
using CellSet = std::set<std::string>;

void add_rect(CellSet& out, const std::string& sheet, const cascade::lang::LayoutView& layout, std::uint32_t r0,
              std::uint32_t r1, std::uint32_t c0, std::uint32_t c1) {
  if (r0 > r1) std::swap(r0, r1);
  if (c0 > c1) std::swap(c0, c1);
  for (std::uint32_t r = r0; r <= r1 && r < layout.row_count(); ++r) {
    for (std::uint32_t c = c0; c <= c1 && c < layout.column_count(); ++c) {
      out.insert(sheet + "!" + layout.row_id(r) + "/" + layout.column_id(c));
    }
  }
}

// A promoted sheet as a keyed lookup reads it: its key column, and its
// columns by the name a lookup gives them.
struct LookupSheet {
  std::string id, key_col;
  std::map<std::string, std::string> cols;  // dot key of the label -> column id
};
using LookupSheets = std::map<std::string, LookupSheet>;  // canonical sheet name -> sheet

// The cells a formula tree names on `row` of `home` (`home_columns`: its
// columns by the written key of their labels). A keyed lookup names its
// sheet's key column and the column it reads, all rows, as the workbook's
// lookup does. A scoped call's sheets are resolved when the workbook is
// written: `scoped` gets the (upper-cased) column names its argument names
// (a whole column or a row expression's columns), whose cells are not
// listed, and `plain` is false when its argument names cells otherwise.
CellSet cells_named_by(const cascade::lang::Expr& tree, const std::string& home, const std::string& row,
                       const cascade::lang::LayoutLookup& layouts, const LookupSheets& lookups,
                       const std::map<std::string, std::string>& home_columns, std::set<std::string>& scoped,
                       bool& plain) {
  using cascade::lang::Expr;
  CellSet out;
  plain = true;
  const cascade::lang::LayoutView& empty = cascade::lang::empty_layout();
  const auto layout_of = [&](const std::string& sheet) -> const cascade::lang::LayoutView& {
    const auto* l = layouts.find(sheet);
    return l != nullptr ? *l : empty;
  };
  // A part past the sheet's end when it was written keeps its position and
  // names nothing, also once the sheet has grown over it.
  const auto place = [](const auto& binding, const auto& index_of) -> std::optional<std::uint32_t> {
    if (binding.is_bound()) return index_of(binding.id());
    return std::nullopt;
  };
  const auto at = [&](const std::string& sheet,
                      const auto& ref) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    const auto& l = layout_of(sheet);
    auto r = place(ref.row, [&](const std::string& id) { return l.row_index(id); });
    auto c = place(ref.col, [&](const std::string& id) { return l.column_index(id); });
    if (!r || !c) return std::nullopt;
    return std::pair{*r, *c};
  };
  const auto rect = [&](const std::string& sheet, const auto& a, const auto& b) {
    auto p = at(sheet, a);
    auto q = at(sheet, b);
    if (p && q) add_rect(out, sheet, layout_of(sheet), p->first, q->first, p->second, q->second);
  };
  const auto column = [&](const std::string& sheet, const std::string& col_id) {
    const auto& l = layout_of(sheet);
    if (auto c = l.column_index(col_id); c && l.row_count() > 0) add_rect(out, sheet, l, 0, l.row_count() - 1, *c, *c);
  };
  // A single cell names nothing once its row, column or sheet is gone, or a
  // position kept past the end has been grown over; one still past the end
  // is an ordinary error value.
  const auto cell_gone = [&](const std::string& sheet, const auto& ref) {
    const auto* l = layouts.find(sheet);
    if (l == nullptr) return true;
    const bool row = ref.row.is_bound() ? !l->row_index(ref.row.id())
                                        : cascade::lang::grown_over(ref.row.position(), l->row_count());
    const bool col = ref.col.is_bound() ? !l->column_index(ref.col.id())
                                        : cascade::lang::grown_over(ref.col.position(), l->column_count());
    return row || col;
  };
  const auto col_of = [&](const Expr::StructuredRef& s) -> std::optional<std::string> {
    if (s.col_id) return *s.col_id;
    if (auto by_name = home_columns.find(s.col_name); by_name != home_columns.end()) return by_name->second;
    return std::nullopt;
  };
  // An argument a function reading ranges takes as its error whole: a range
  // with a corner naming no cell (or its column or sheet gone), a single
  // cell gone as above.
  const auto names_nothing = [&](const Expr& arg) {
    if (const auto* r = std::get_if<Expr::Ref>(&arg.node)) return cell_gone(home, r->ref);
    if (const auto* g = std::get_if<Expr::Range>(&arg.node)) return !at(home, g->start) || !at(home, g->end);
    if (const auto* s = std::get_if<Expr::StructuredRef>(&arg.node)) {
      if (s->this_row && !s->col_id) return false;
      const auto col = col_of(*s);
      return !col || !layout_of(home).column_index(*col);
    }
    if (const auto* x = std::get_if<Expr::CrossSheetRef>(&arg.node)) {
      const cascade::lang::CrossSheetRefData& d = *x->data;
      if (layouts.find(d.sheet_id) == nullptr) return true;
      if (const auto* c = std::get_if<cascade::lang::CrossTarget::Cell>(&d.target.v))
        return cell_gone(d.sheet_id, c->ref);
      if (const auto* g = std::get_if<cascade::lang::CrossTarget::Range>(&d.target.v)) {
        return !at(d.sheet_id, g->start) || !at(d.sheet_id, g->end);
      }
      const auto& w = std::get<cascade::lang::CrossTarget::WholeColumn>(d.target.v);
      return w.col.is_bound() && !layout_of(d.sheet_id).column_index(w.col.id());
    }
    if (const auto* d = std::get_if<Expr::DotCall>(&arg.node); d && d->args.empty()) {
      const auto sheet = lookups.find(d->sheet);
      return sheet == lookups.end() || !sheet->second.cols.contains(d->col) ||
             !layout_of(sheet->second.id).column_index(sheet->second.cols.at(d->col));
    }
    return false;
  };
  // Such a call is that error whatever its other arguments hold: it names
  // no cell (the workbook writes it as the error).
  const auto taken_as_error = [&](const Expr::Call& c) {
    if (!cascade::eval::builtin_reads_ranges(c.name)) return false;
    const auto& info = cascade::lang::kBuiltins[*cascade::lang::builtin_index(c.name)];
    if (c.args.size() < info.min_args || (info.max_args && c.args.size() > *info.max_args)) return false;
    return std::ranges::any_of(c.args, names_nothing);
  };
  cascade::lang::visit_preorder(tree, [&](const Expr& n) {
    if (const auto* call = std::get_if<Expr::Call>(&n.node); call && taken_as_error(*call)) {
      return cascade::lang::Walk::Skip;
    }
    if (const auto* r = std::get_if<Expr::Ref>(&n.node)) {
      rect(home, r->ref, r->ref);
    } else if (const auto* g = std::get_if<Expr::Range>(&n.node)) {
      rect(home, g->start, g->end);
    } else if (const auto* s = std::get_if<Expr::StructuredRef>(&n.node)) {
      // A tree bound to no column id finds its column by name when computed.
      std::optional<std::string> col_id = s->col_id;
      if (auto by_name = home_columns.find(s->col_name); !col_id && by_name != home_columns.end()) {
        col_id = by_name->second;
      }
      if (col_id && s->this_row) {
        if (layout_of(home).column_index(*col_id)) out.insert(home + "!" + row + "/" + *col_id);
      } else if (col_id) {
        column(home, *col_id);
      }
    } else if (const auto* x = std::get_if<Expr::CrossSheetRef>(&n.node)) {
      const cascade::lang::CrossSheetRefData& d = *x->data;
      if (const auto* c = std::get_if<cascade::lang::CrossTarget::Cell>(&d.target.v)) {
        rect(d.sheet_id, c->ref, c->ref);
      } else if (const auto* g = std::get_if<cascade::lang::CrossTarget::Range>(&d.target.v)) {
        rect(d.sheet_id, g->start, g->end);
      } else if (const auto* w = std::get_if<cascade::lang::CrossTarget::WholeColumn>(&d.target.v);
                 w && w->col.is_bound()) {
        column(d.sheet_id, w->col.id());
      }
    } else if (const auto* d = std::get_if<Expr::DotCall>(&n.node)) {
      auto sheet = lookups.find(d->sheet);
      auto col =
          sheet == lookups.end() ? decltype(sheet->second.cols)::const_iterator{} : sheet->second.cols.find(d->col);
      if (sheet != lookups.end() && col != sheet->second.cols.end() && !sheet->second.key_col.empty()) {
        column(sheet->second.id, sheet->second.key_col);
        column(sheet->second.id, col->second);
      }
    } else if (const auto* c = std::get_if<Expr::ScopedCall>(&n.node)) {
      // On each sheet in its scope, a scoped call names the columns its
      // argument names by name: a whole column, or those of a row
      // expression ([Qty]*[Rate]). A kernel naming cells otherwise (a
      // reference, a keyed lookup) is left to the value check.
      bool by_name = c->args.size() == 1;
      if (by_name) {
        cascade::lang::visit_preorder(c->args[0], [&](const Expr& k) {
          if (const auto* s = std::get_if<Expr::StructuredRef>(&k.node)) {
            scoped.insert(s->col_name);
          } else if (!std::holds_alternative<Expr::Number>(k.node) && !std::holds_alternative<Expr::Text>(k.node) &&
                     !std::holds_alternative<Expr::Bool>(k.node) && !std::holds_alternative<Expr::Unary>(k.node) &&
                     !std::holds_alternative<Expr::Binary>(k.node) && !std::holds_alternative<Expr::Call>(k.node)) {
            by_name = false;
            return cascade::lang::Walk::Stop;
          }
          return cascade::lang::Walk::Descend;
        });
      }
      if (!by_name) plain = false;
      return cascade::lang::Walk::Skip;
    }
    return cascade::lang::Walk::Descend;
  });
  return out;
}

// The sheet name quoted at `i` ('It''s'), read past its closing quote.
std::string quoted_sheet_name(std::string_view text, std::size_t& i) {
  std::string name;
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
      name += '\'';
      ++i;
    } else if (text[i] == '\'') {
      break;
    } else {
      name += text[i];
    }
  }
  ++i;
  return name;
}

// The cells a workbook formula of sheet `home` names, read from its A1
// references: `first_row` is the workbook row of layout position 0,
// `sheet_ids` takes a sheet name as the workbook writes it to its id. An
// unknown sheet names "?name"; a reference with a gone part ("A#REF!",
// "A1:A#REF!") names nothing.
CellSet cells_named_in_text(std::string_view text, const std::string& home, std::uint32_t first_row,
                            const std::map<std::string, std::string>& sheet_ids,
                            const cascade::lang::LayoutLookup& layouts) {
  CellSet out;
  const auto ident = [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' || ch == '.' || ch == '$';
  };
  struct Part {
    std::uint32_t col = 0;  // 1-based; 0 none
    std::uint32_t row = 0;  // 1-based; 0 none
  };
  // `$`? letters `$`? digits?, from `i`.
  const auto part = [&](std::size_t& i) {
    Part p;
    std::size_t j = i;
    if (j < text.size() && text[j] == '$') ++j;
    const std::size_t letters = j;
    while (j < text.size() && std::isupper(static_cast<unsigned char>(text[j])) != 0)
      p.col = p.col * 26 + static_cast<std::uint32_t>(text[j++] - 'A' + 1);
    if (j == letters || j - letters > 3) return Part{};
    if (j < text.size() && text[j] == '$') ++j;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) != 0)
      p.row = p.row * 10 + static_cast<std::uint32_t>(text[j++] - '0');
    i = j;
    return p;
  };
  const auto reference = [&](std::size_t& i, const std::string& sheet) {
    std::size_t j = i;
    Part a = part(j);
    if (a.col == 0) return false;
    Part b = a;
    if (j < text.size() && text[j] == ':') {
      std::size_t k = j + 1;
      b = part(k);
      if (b.col == 0 || (a.row == 0) != (b.row == 0)) return false;
      j = k;
    } else if (a.row == 0) {
      return false;
    }
    if (j < text.size() && (ident(text[j]) || text[j] == '(')) return false;
    i = j;
    auto id = sheet_ids.find(sheet);
    if (!sheet.empty() && id == sheet_ids.end()) {
      out.insert("?" + sheet);
      return true;
    }
    const std::string sheet_id = sheet.empty() ? home : id->second;
    const auto* layout = layouts.find(sheet_id);
    if (layout == nullptr) return true;
    const std::uint32_t r0 = a.row == 0 ? 0 : a.row - first_row;
    const std::uint32_t r1 = a.row == 0 ? (layout->row_count() == 0 ? 0 : layout->row_count() - 1) : b.row - first_row;
    if ((a.row != 0 && (a.row < first_row || b.row < first_row)) || (a.row == 0 && layout->row_count() == 0))
      return true;
    add_rect(out, sheet_id, *layout, r0, r1, a.col - 1, b.col - 1);
    return true;
  };
  for (std::size_t i = 0; i < text.size();) {
    const char ch = text[i];
    if (ch == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] == '"' && (i + 1 >= text.size() || text[i + 1] != '"')) break;
        if (text[i] == '"') ++i;
      }
      ++i;
    } else if (ch == '\'') {
      const std::string name = quoted_sheet_name(text, i);
      if (i < text.size() && text[i] == '!') {
        ++i;
        (void)reference(i, name);
      }
    } else if ((std::isalpha(static_cast<unsigned char>(ch)) != 0 || ch == '_' || ch == '$') &&
               (i == 0 || !ident(text[i - 1]))) {
      std::size_t j = i;
      while (j < text.size() && ident(text[j])) ++j;
      if (j < text.size() && text[j] == '!' && ch != '$') {
        std::size_t k = j + 1;
        (void)reference(k, std::string(text.substr(i, j - i)));
        i = k;
      } else if ((i > 0 && text[i - 1] == ':') || !reference(i, std::string())) {
        // After a ":" stands the second half of a range whose first half
        // is gone ("A#REF!:A3"): the range names nothing.
        i = j;
      }
    } else {
      ++i;
    }
  }
  return out;
}

// A formula cell of a worksheet part: its A1 address, formula and cached value.
struct XlsxFormula {
  std::string address, formula, value;
};
std::vector<XlsxFormula> xlsx_formulas(const std::string& xml) {
  std::vector<XlsxFormula> out;
  for (std::size_t at = xml.find("<c r=\""); at != std::string::npos; at = xml.find("<c r=\"", at + 1)) {
    const std::size_t name = at + 6;
    const std::string address = xml.substr(name, xml.find('"', name) - name);
    const std::size_t end = std::min(xml.find("</c>", at), xml.find("<c r=\"", at + 1));
    const std::size_t f = xml.find("<f>", at);
    if (f == std::string::npos || f > end) continue;
    const std::size_t f_end = xml.find("</f>", f);
    std::string value;
    if (const std::size_t v = xml.find("<v>", f_end); v < end) {
      value = test_support::xlsx_read_unescape(std::string_view(xml).substr(v + 3, xml.find("</v>", v) - v - 3));
    }
    out.push_back(XlsxFormula{
        address, test_support::xlsx_read_unescape(std::string_view(xml).substr(f + 3, f_end - f - 3)), value});
  }
  return out;
}

// Whether the value a workbook keeps for a formula cell is the engine's (its
// value_text): numbers to the digits both write, errors by their token.
// Texts and booleans are not compared.
bool cached_value_matches(const std::string& cached, const std::string& engine) {
  // A value the workbook has no form for (#CYCLE!) is not kept.
  if (cached.empty()) return true;
  if (is_error_text(engine)) return cached == engine.substr(0, engine.find(' '));
  const auto number = [](const std::string& t) -> std::optional<double> {
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0') return std::nullopt;
    return v;
  };
  const auto b = number(engine);
  if (!b) return true;
  const auto a = number(cached);
  return a && std::abs(*a - *b) <= 1e-9 * std::max({1.0, std::abs(*a), std::abs(*b)});
}

// "B7" -> (row 7, column index 1).
std::pair<std::uint32_t, std::uint32_t> a1_place(std::string_view address) {
  std::uint32_t col = 0, row = 0;
  for (char ch : address) {
    if (std::isupper(static_cast<unsigned char>(ch)) != 0) col = col * 26 + static_cast<std::uint32_t>(ch - 'A' + 1);
    if (std::isdigit(static_cast<unsigned char>(ch)) != 0) row = row * 10 + static_cast<std::uint32_t>(ch - '0');
  }
  return {row, col - 1};
}

}  // namespace

namespace {

// The workbook's sheet names, as it writes them, to the ids of `ids` (its
// sheets in that order).
std::map<std::string, std::string> workbook_sheet_ids(const std::string& path, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  const std::string book_xml = test_support::zip_entry_text(path, "xl/workbook.xml");
  std::size_t k = 0;
  for (std::size_t p = book_xml.find("<sheet name=\""); p != std::string::npos && k < ids.size();
       p = book_xml.find("<sheet name=\"", p + 1), ++k) {
    const std::size_t name = p + 13;
    out[test_support::xlsx_read_unescape(std::string_view(book_xml).substr(name, book_xml.find('"', name) - name))] =
        ids[k];
  }
  return out;
}

// The promoted sheets keyed lookups read.
LookupSheets lookup_sheets(Connection& conn) {
  LookupSheets lookups;
  for (const auto& [sheet_id, name] : rows_of<std::pair<std::string, std::string>>(
           conn, "SELECT id, name FROM worksheets WHERE is_lookup_table = 1", [](const base::sql::Statement& st) {
             return std::pair{text_at(st, 0), text_at(st, 1)};
           })) {
    LookupSheet& l = lookups[cascade::lang::sheet_key(name)];
    l.id = sheet_id;
    // The key is the column flagged so, else the first.
    bool flagged = false;
    for (const auto& [col, label, key] : rows_of<std::tuple<std::string, std::string, bool>>(
             conn,
             "SELECT id, coalesce(label, ''), is_key FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position",
             [](const base::sql::Statement& st) {
               return std::tuple{text_at(st, 0), text_at(st, 1), text_at(st, 2) == "1"};
             },
             sheet_id)) {
      if ((key && !flagged) || l.key_col.empty()) l.key_col = col;
      flagged = flagged || key;
      if (!label.empty()) l.cols.try_emplace(cascade::lang::dot_key(label), col);
    }
  }
  return lookups;
}

// The tree the engine computes for a cell: the stored one, else the raw or
// the column's default parsed; `text` gets the formula's text.
std::optional<cascade::lang::Expr> engine_tree(Connection& conn, spreadsheet::ParseWorld& world, const std::string& id,
                                               const std::string& row_id, const std::string& col_id,
                                               std::string& text) {
  auto stored = rows_of<std::pair<std::string, std::vector<std::uint8_t>>>(
      conn, "SELECT raw, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3",
      [](const base::sql::Statement& st) {
        std::vector<std::uint8_t> blob;
        if (!st.is_null(1)) {
          const auto b = st.blob_at(1);
          blob.assign(b.begin(), b.end());
        }
        return std::pair{text_at(st, 0), std::move(blob)};
      },
      id, row_id, col_id);
  std::optional<cascade::lang::Expr> tree;
  if (!stored.empty()) {
    text = stored[0].first;
    if (!stored[0].second.empty()) {
      if (auto t = cascade::lang::decode_ast_blob(std::span<const std::uint8_t>(stored[0].second)))
        tree = std::move(*t);
    }
  } else {
    auto d = rows_of<std::string>(
        conn, "SELECT coalesce(default_formula, '') FROM worksheet_columns WHERE id = ?1",
        [](const base::sql::Statement& st) { return text_at(st, 0); }, col_id);
    if (!d.empty()) text = d[0];
  }
  if (!tree && text.starts_with("=")) {
    auto tokens = cascade::lang::tokenize(std::string_view(text).substr(1));
    if (tokens) {
      if (auto ctx = world.context_for(id, *tokens)) {
        if (auto t = cascade::lang::parse(*tokens, *ctx)) tree = std::move(*t);
      }
    }
  }
  return tree;
}

// What one sheet's workbook formulas are checked against.
struct WorkbookSheet {
  const Sheet& sheet;
  const cascade::lang::LayoutView& layout;
  std::map<std::string, std::string> values;  // row/column -> the engine's value
};

// What the whole workbook's formulas are checked against.
struct Workbook {
  Connection& conn;
  spreadsheet::ParseWorld& world;
  std::map<std::string, std::string> sheet_ids;     // workbook name -> sheet id
  LookupSheets lookups;                             // the promoted sheets keyed lookups read
  std::map<std::string, std::string> column_names;  // column id -> written key of its label, as a scoped call names it
};

// One workbook formula of `ws` at `address` (with the value the workbook
// keeps for it, `cached`) names the cells the engine's tree names.
std::optional<std::string> xlsx_formula_differs(Workbook& book, WorkbookSheet& ws, const XlsxFormula& f,
                                                std::string& invariant) {
  const auto [row, col] = a1_place(f.address);
  if (row < 2 || row - 2 >= ws.layout.row_count() || col >= ws.layout.column_count()) return std::nullopt;
  const std::string& id = ws.sheet.id;
  const std::string row_id = ws.layout.row_id(row - 2);
  const std::string col_id = ws.layout.column_id(col);
  std::string text;
  const auto tree = engine_tree(book.conn, book.world, id, row_id, col_id, text);
  if (!tree) return std::nullopt;  // a value written as a formula yielding it, or a text that does not parse
  const std::string& value = ws.values[row_id + "/" + col_id];
  const std::string where =
      fmt::format("{}!{}/{} ({}) holds {}, exported as {}", ws.sheet.name, row_id, col_id, f.address, text, f.formula);
  bool plain = true;
  std::set<std::string> scoped;
  std::map<std::string, std::string> home_columns;  // written key of a label -> column id
  for (const Column& c : ws.sheet.cols) home_columns.try_emplace(cascade::lang::written_key(c.label), c.id);
  const CellSet engine = cells_named_by(*tree, id, row_id, book.world, book.lookups, home_columns, scoped, plain);
  if (!plain) {
    // What it names is not read back: the value the workbook keeps for the
    // cell must be the engine's.
    invariant = "the XLSX export computes what the engine computes";
    if (cached_value_matches(f.value, value)) return std::nullopt;
    return fmt::format("{} with the value {}; the engine computes {}", where, f.value, value);
  }
  invariant = "the XLSX export names the cells the engine names";
  // A reference the workbook cannot hold is written as the error in its
  // place: its value must be the engine's (a cycle has no form there).
  if (is_error_text(f.formula) && f.formula.find_first_of("(:") == std::string::npos) {
    invariant = "the XLSX export computes what the engine computes";
    if (cached_value_matches(f.value, value) || value.starts_with("#CYCLE!")) return std::nullopt;
    return fmt::format("{} with the value {}; the engine computes {}", where, f.value, value);
  }
  const CellSet exported = cells_named_in_text(f.formula, id, 2, book.sheet_ids, book.world);
  std::vector<std::string> only_engine, only_export;
  std::set_difference(engine.begin(), engine.end(), exported.begin(), exported.end(), std::back_inserter(only_engine));
  std::set_difference(exported.begin(), exported.end(), engine.begin(), engine.end(), std::back_inserter(only_export));
  // A scoped call's columns are those of its name on the sheets in its
  // scope when the workbook was written.
  std::erase_if(only_export, [&](const std::string& cell) {
    auto name = book.column_names.find(cell.substr(cell.rfind('/') + 1));
    return name != book.column_names.end() && scoped.contains(name->second);
  });
  if (!only_engine.empty() || !only_export.empty()) {
    return fmt::format("{}: only the engine names {}, only the export names {}", where, fmt::join(only_engine, " "),
                       fmt::join(only_export, " "));
  }
  // The value the workbook keeps for the cell is the engine's (for a scoped
  // call, it also tells which sheets its columns are on).
  if (!cached_value_matches(f.value, value)) {
    invariant = "the XLSX export computes what the engine computes";
    return fmt::format("{} with the value {}; the engine computes {}", where, f.value, value);
  }
  return std::nullopt;
}

// The CSV file of `sheet`: each cell's text at its row and column.
std::optional<Violation> check_csv(state::AppState& state, const std::string& file, Connection& conn,
                                   const Sheet& sheet, std::size_t at) {
  auto grid = commands::read_csv_export_grid(state, file, sheet.id);
  if (!grid) return Violation{"the CSV export reads", sheet.name + ": " + grid.error().message(), at};
  // Stored formulas as the engine shows them (from their trees); the cells
  // a column default fills, by its text.
  auto cells = spreadsheet::solve_sheet_snapshot(conn, sheet.id, nullptr, true);
  auto shown = spreadsheet::solve_sheet_snapshot_shown(conn, sheet.id, nullptr);
  if (!cells || !shown) return std::nullopt;
  const auto& glayout = grid->layout();
  const std::size_t ncols = grid->columns().size();
  std::vector<std::string> want(grid->raws().size());
  for (const auto* list : {&*cells, &*shown}) {
    for (const auto& c : *list) {
      const auto r = glayout.row_index(c.key.row_id);
      std::optional<std::size_t> col;
      for (std::size_t j = 0; j < ncols; ++j) {
        if (grid->columns()[j].id == c.key.col) col = j;
      }
      if (!r || !col || *r * ncols + *col >= want.size()) continue;
      want[*r * ncols + *col] = c.raw;
    }
  }
  for (std::size_t p = 0; p < want.size(); ++p) {
    if (grid->raws()[p] != want[p]) {
      return Violation{"the CSV export writes each cell at its place",
                       fmt::format("{} row {} column {}: exported {}, the file holds {}", sheet.name, p / ncols + 1,
                                   column_letter(p % ncols), grid->raws()[p], want[p]),
                       at};
    }
  }
  return std::nullopt;
}

}  // namespace

// (7) the exports name the cells the engine names. The workbook restates
// each formula from its tree: its A1 references, read back on the grid the
// workbook writes (labels on row 1, layout position p on row p + 2), name
// the cells the tree names. The CSV file puts each cell's text at its row and
// column.
std::optional<Violation> World::check_exports(const Model& m, std::size_t at) {
  Connection conn = open();
  spreadsheet::ParseWorld world(conn);
  commands::XlsxExportRequest request;
  for (const Sheet& s : m.sheets) {
    if (!world.load(s.id)) return Violation{"the file's sheets load", s.id, at};
    if (!s.cols.empty()) request.worksheet_ids.push_back(s.id);
  }
  request.path = (dir_.path() / "export.xlsx").string();
  {
    auto book = commands::build_xlsx_workbook(conn, request);
    if (!book) return Violation{"the XLSX export builds", book.error().message(), at};
    if (auto saved = book->save(); !saved) return Violation{"the XLSX export saves", saved.error().message(), at};
  }
  Workbook book{conn, world, workbook_sheet_ids(request.path, request.worksheet_ids), {}, {}};
  for (const Sheet& s : m.sheets) {
    for (const Column& c : s.cols) book.column_names[c.id] = cascade::lang::written_key(c.label);
  }
  book.lookups = lookup_sheets(conn);
  for (std::size_t i = 0; i < request.worksheet_ids.size(); ++i) {
    const std::string& id = request.worksheet_ids[i];
    const auto* layout = world.find(id);
    if (layout == nullptr) continue;
    WorkbookSheet ws{*m.find(id), *layout, {}};
    if (auto cells = spreadsheet::solve_sheet_snapshot(conn, id, nullptr, true)) {
      for (const auto& c : *cells) ws.values[c.key.row_id + "/" + c.key.col] = value_text(c.value);
    }
    const std::string xml = test_support::zip_entry_text(request.path, fmt::format("xl/worksheets/sheet{}.xml", i + 1));
    for (const XlsxFormula& f : xlsx_formulas(xml)) {
      std::string invariant;
      if (auto d = xlsx_formula_differs(book, ws, f, invariant)) return Violation{invariant, *d, at};
    }
    if (auto v = check_csv(state_, file().string(), conn, ws.sheet, at)) return v;
  }
  return check_office(m, request.path, request.worksheet_ids, at);
}

namespace {

// The suite's value of a cell against the engine's (its value_text): errors
// by their token, numbers to nine digits, texts as they are. An empty
// engine value (shown as 0 or nothing) is not compared, nor a cycle.
std::optional<std::string> office_differs(const test_support::XlsxCell& c, const std::string& engine) {
  // A cycle has no form in a workbook: each suite shows its own error.
  if (engine.empty() || engine.starts_with("#CYCLE!")) return std::nullopt;
  const std::string got = c.value.value_or("");
  if (is_error_text(engine)) {
    const std::string token = engine.substr(0, engine.find(' '));
    if (c.type == "e" && got == token) return std::nullopt;
    return got.empty() ? std::string("nothing") : got;
  }
  if (engine.starts_with("'")) {
    if (c.type != "e" && c.type != "n" && got == engine.substr(1)) return std::nullopt;
    return got;
  }
  char* end = nullptr;
  const double want = std::strtod(engine.c_str(), &end);
  if (*end != '\0') return std::nullopt;  // booleans
  if (c.type == "n" || c.type.empty()) {
    char* gend = nullptr;
    const double v = std::strtod(got.c_str(), &gend);
    if (!got.empty() && *gend == '\0' && std::abs(v - want) <= 1e-9 * std::max({1.0, std::abs(v), std::abs(want)}))
      return std::nullopt;
  }
  return got.empty() ? std::string("nothing") : got;
}

}  // namespace

// The workbook recalculated by an office suite computes what the engine
// computes, on the workbooks of a sample of the walk's steps (the step's
// own draw picks them, so that a shrunk walk recomputes the same ones). A
// formula calling a function the installed suite does not compute (found
// once by a probe workbook) is left to the check of the cells it names.
std::optional<Violation> World::check_office(const Model& m, const std::string& path,
                                             const std::vector<std::string>& ids, std::size_t at) {
  if (office_draw_ % kOfficeEvery != 0) return std::nullopt;
  const auto& functions = test_support::office::computed_functions();
  if (!functions.error.empty()) return Violation{"the office suite recomputes the workbook", functions.error, at};
  auto recomputed = test_support::office::recompute({path});
  if (!recomputed) return Violation{"the office suite recomputes the workbook", recomputed.error(), at};
  const std::vector<test_support::XlsxSheetRead>* office = &recomputed->front();
  ++office_books_;
  const auto written = test_support::read_xlsx_book(path);
  Connection conn = open();
  // The cells whose formulas call a function the suite lacks, and every
  // formula reading one of them, however far down: the suite's answer for
  // those is its own.
  spreadsheet::ParseWorld world(conn);
  for (const std::string& id : ids) (void)world.load(id);
  const auto sheet_ids = workbook_sheet_ids(path, ids);
  const auto identity = [&](std::size_t k, std::pair<std::uint32_t, std::uint32_t> place) -> std::string {
    const auto* layout = world.find(ids[k]);
    if (layout == nullptr || place.first < 2 || place.first - 2 >= layout->row_count() ||
        place.second >= layout->column_count())
      return {};
    return ids[k] + "!" + layout->row_id(place.first - 2) + "/" + layout->column_id(place.second);
  };
  CellSet lacking;
  std::vector<std::pair<std::string, CellSet>> reads;  // each formula cell and what it names
  for (std::size_t k = 0; k < ids.size() && k < written.size(); ++k) {
    for (const auto& [place, c] : written[k].cells) {
      if (!c.formula) continue;
      const std::string self = identity(k, place);
      if (self.empty()) continue;
      const auto calls = test_support::office::features_used(*c.formula);
      if (!std::ranges::all_of(calls, [&](const std::string& f) { return functions.computed.contains(f); })) {
        lacking.insert(self);
        continue;
      }
      reads.emplace_back(self, cells_named_in_text(*c.formula, ids[k], 2, sheet_ids, world));
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [self, named] : reads) {
      if (lacking.contains(self)) continue;
      if (std::ranges::any_of(named, [&](const std::string& cell) { return lacking.contains(cell); })) {
        lacking.insert(self);
        grew = true;
      }
    }
  }
  // Every exported cell's value by identity, for the rule below.
  std::map<std::string, std::string> engine_values;
  for (const std::string& id : ids) {
    if (auto cells = spreadsheet::solve_sheet_snapshot(conn, id, nullptr, true)) {
      for (const auto& c : *cells) engine_values[id + "!" + c.key.row_id + "/" + c.key.col] = value_text(c.value);
    }
  }
  // Where the cells a criteria function adds or averages hold errors of more
  // than one kind, the program gives the first one, this suite the last: so
  // long as the suite's error is one those cells hold (a cycle's being the
  // suite's own), it is the same answer.
  const auto another_named_error = [&](const std::string& formula, std::size_t k, const test_support::XlsxCell& theirs,
                                       const std::string& engine) {
    if (theirs.type != "e" || !is_error_text(engine) || !theirs.value) return false;
    const auto calls = test_support::office::features_used(formula);
    if (!std::ranges::any_of(std::initializer_list<const char*>{"SUMIF", "SUMIFS", "AVERAGEIF", "AVERAGEIFS"},
                             [&](const char* f) { return calls.contains(f); })) {
      return false;
    }
    return std::ranges::any_of(cells_named_in_text(formula, ids[k], 2, sheet_ids, world), [&](const std::string& cell) {
      const auto v = engine_values.find(cell);
      return v != engine_values.end() &&
             (v->second.substr(0, v->second.find(' ')) == *theirs.value || v->second.starts_with("#CYCLE!"));
    });
  };
  for (std::size_t k = 0; k < ids.size() && k < office->size() && k < written.size(); ++k) {
    const Sheet* s = m.find(ids[k]);
    auto layout = spreadsheet::read_sheet_layout_ids(conn, ids[k]);
    auto cells = spreadsheet::solve_sheet_snapshot(conn, ids[k], nullptr, true);
    if (s == nullptr || !layout || !cells) continue;
    std::map<std::string, std::string> values;
    for (const auto& c : *cells) values[c.key.row_id + "/" + c.key.col] = value_text(c.value);
    for (const auto& [place, c] : written[k].cells) {
      if (!c.formula || lacking.contains(identity(k, place))) continue;
      const auto [row, col] = place;
      if (row < 2 || row - 2 >= layout->row_count() || col >= layout->column_count()) continue;
      const auto it = values.find(std::string(layout->row_id(row - 2)) + "/" + std::string(layout->column_id(col)));
      if (it == values.end()) continue;
      const auto o = (*office)[k].cells.find(place);
      if (o == (*office)[k].cells.end()) continue;
      if (auto d = office_differs(o->second, it->second);
          d && !another_named_error(*c.formula, k, o->second, it->second)) {
        return Violation{"the workbook recalculated by an office suite computes what the engine computes",
                         fmt::format("{}!{}{} ={}: the office suite computes {}, the engine {}", s->name,
                                     column_letter(col), row, *c.formula, *d, it->second),
                         at};
      }
    }
  }
  return std::nullopt;
}

}  // namespace qw::app::random_roads_test
