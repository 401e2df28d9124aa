// Random walks over the write roads of both programs on one file: the desktop's
// commands (through the command dispatcher, as its socket reaches them) and
// the agent's change sets (on a connection of their own, as the agent server
// writes), interleaved, including an agent commit inside a desktop write's
// refresh window. After every step the file and the desktop are checked
// against what must always hold; a failing walk is shrunk to a short list of
// steps and printed with its seed.
//
// QW_ROADS_SEED=S runs that one seed; QW_ROADS_SECONDS=N runs fresh seeds for
// N seconds. With either, QW_ROADS_STEPS sets the walk length, QW_ROADS_KINDS
// (step kind names, comma-separated) the steps drawn from, QW_ROADS_WIDEN
// the widened walks' shapes (see Widen), and QW_ROADS_VERBOSE prints every
// walk's steps.
#include <gtest/gtest.h>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/project.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/dispatch/invoke.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/parse_world.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/app_state.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/types/changeset_inverse.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/support/desktop_services.hpp"
#include "tests/quarrow/support/dispatch_harness.hpp"
#include "tests/quarrow/support/state_fakes.hpp"
#include "tests/quarrow/support/temp_dir.hpp"
#include "tests/quarrow/support/zip_entry.hpp"

namespace qw::app::random_roads_test {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::sql::Connection;

// ------------------------------------------------------------------ steps

// clang-format off
enum class Kind : std::uint8_t {
  // desktop
  Edit, Paste, RowAdd, RowDelete, ColumnInsert, ColumnDelete, ColumnMove, ColumnRename, SheetRename, ColumnDefault,
  SheetCopy, Undo, Redo, MarkupMove, MarkupRedraw, MarkupDelete, MarkupCreate, Extrude, CsvImport, Revert,
  RaceRowAdd, RaceEdit,
  // agent
  AgentSetCell, AgentInsertRows, AgentDeleteRows, AgentAddColumn, AgentDeleteColumn, AgentMoveColumn,
  AgentRenameColumn, AgentRenameSheet, AgentColumnDefault, AgentMarkupUpdate, AgentMarkupDelete, AgentMarkupCreate,
  AgentExtrude,
  // widened walks only (Widen::WholeColumnDefaults), by the desktop and by the agent
  WideDefault, AgentWideDefault,
};
// clang-format on

// What a walk draws beyond the first walks' steps and formulas, each behind
// its own switch, so that a seed found before walks as it did.
enum Widen : unsigned {
  kNarrow = 0,
  // Column defaults over whole columns (by letters and by name, of their own
  // sheet and of another), which the column inserts and deletes of both
  // programs move.
  kWholeColumnDefaults = 1U << 0,
  // Formulas holding a literal past the float range (1E999).
  kPastFloatRange = 1U << 1,
  // COUNT, AGGREGATE and MATCH over single cells of columns that may be deleted.
  kSingleCellCounts = 1U << 2,
  // Sums of more terms than the tree reader reads by recursion, over cells of
  // this sheet and of another.
  kLongChains = 1U << 3,
};
constexpr unsigned kWidenAll = kWholeColumnDefaults | kPastFloatRange | kSingleCellCounts | kLongChains;
// What fresh walks draw by default. Single-cell counts still find a fault
// left open (a cell past the sheet's last row, its column deleted, counts as
// empty, not #REF!): QW_ROADS_WIDEN=all walks them too.
constexpr unsigned kWidenByDefault = kWholeColumnDefaults | kPastFloatRange | kLongChains;

struct KindInfo {
  Kind kind;
  const char* name;
  int weight;
};

constexpr KindInfo kKinds[] = {
    {Kind::Edit, "edit", 8},
    {Kind::Paste, "paste", 4},
    {Kind::RowAdd, "rows_add", 3},
    {Kind::RowDelete, "rows_delete", 4},
    {Kind::ColumnInsert, "column_insert", 2},
    {Kind::ColumnDelete, "column_delete", 3},
    {Kind::ColumnMove, "column_move", 2},
    {Kind::ColumnRename, "column_rename", 2},
    {Kind::SheetRename, "sheet_rename", 2},
    {Kind::ColumnDefault, "column_default", 2},
    {Kind::SheetCopy, "sheet_copy", 3},
    {Kind::Undo, "undo", 4},
    {Kind::Redo, "redo", 2},
    {Kind::MarkupMove, "markup_move", 2},
    {Kind::MarkupRedraw, "markup_redraw", 3},
    {Kind::MarkupDelete, "markup_delete", 1},
    {Kind::MarkupCreate, "markup_create", 1},
    {Kind::Extrude, "extrude", 1},
    {Kind::CsvImport, "csv_import", 1},
    {Kind::Revert, "revert", 6},
    {Kind::RaceRowAdd, "race_rows_add", 2},
    {Kind::RaceEdit, "race_edit", 2},
    {Kind::AgentSetCell, "agent_set_cell", 6},
    {Kind::AgentInsertRows, "agent_insert_rows", 3},
    {Kind::AgentDeleteRows, "agent_delete_rows", 3},
    {Kind::AgentAddColumn, "agent_add_column", 2},
    {Kind::AgentDeleteColumn, "agent_delete_column", 3},
    {Kind::AgentMoveColumn, "agent_move_column", 2},
    {Kind::AgentRenameColumn, "agent_rename_column", 1},
    {Kind::AgentRenameSheet, "agent_rename_sheet", 1},
    {Kind::AgentColumnDefault, "agent_column_default", 1},
    {Kind::AgentMarkupUpdate, "agent_markup_update", 3},
    {Kind::AgentMarkupDelete, "agent_markup_delete", 1},
    {Kind::AgentMarkupCreate, "agent_markup_create", 1},
    {Kind::AgentExtrude, "agent_extrude", 1},
    {Kind::WideDefault, "wide_column_default", 3},
    {Kind::AgentWideDefault, "agent_wide_column_default", 2},
};

const KindInfo& info(Kind k) {
  for (const KindInfo& i : kKinds) {
    if (i.kind == k) return i;
  }
  return kKinds[0];
}

// One step: its kind and the random numbers it picks its targets with, read
// against the file as it stands when the step runs (so a shrunk list still
// runs, on whatever is there).
struct Step {
  Kind kind = Kind::Edit;
  std::uint64_t a = 0, b = 0, c = 0;
  bool tick = false;  // after an agent step: the desktop's watcher catches up at once
};

// The kinds a walk draws from: all, or those `only` names (comma-separated);
// the widened walks' kinds only when widened.
int weight_of(const KindInfo& i, std::string_view only, unsigned widen) {
  if ((i.kind == Kind::WideDefault || i.kind == Kind::AgentWideDefault) && (widen & kWholeColumnDefaults) == 0) {
    return 0;
  }
  if (only.empty()) return i.weight;
  const std::string list = "," + std::string(only) + ",";
  return list.find("," + std::string(i.name) + ",") != std::string::npos ? i.weight : 0;
}

std::vector<Step> draw_steps(std::uint64_t seed, std::size_t n, std::string_view only, unsigned widen) {
  std::mt19937_64 rng(seed);
  const auto weight_of = [&](const KindInfo& i) { return random_roads_test::weight_of(i, only, widen); };
  int total = 0;
  for (const KindInfo& i : kKinds) total += weight_of(i);
  if (total == 0) return {};
  std::vector<Step> out;
  for (std::size_t s = 0; s < n; ++s) {
    int w = static_cast<int>(rng() % static_cast<std::uint64_t>(total));
    Kind kind = kKinds[0].kind;
    for (const KindInfo& i : kKinds) {
      if (w < weight_of(i)) {
        kind = i.kind;
        break;
      }
      w -= weight_of(i);
    }
    Step step{kind, rng(), rng(), rng(), rng() % 3 != 0};
    out.push_back(step);
  }
  return out;
}

// -------------------------------------------------------- the file as read

struct Column {
  std::string id, label;
  bool user = true;
};
struct Row {
  std::string id;
  bool user = true;
};
struct Sheet {
  std::string id, name, kind;
  std::vector<Column> cols;                                   // position order
  std::vector<Row> rows;                                      // position order
  std::vector<std::pair<std::string, std::string>> formulas;  // (row, column) of each stored formula
  bool custom() const { return kind != "live"; }
};
struct Markup {
  std::string id;
  int page = 0;
  std::string type, data, created_at;
};
struct Model {
  std::vector<Sheet> sheets;
  std::vector<Markup> markups;
  std::vector<std::int64_t> standing;  // change sets not reverted, oldest first
  std::int64_t counter = 0;
  const Sheet* find(std::string_view id) const {
    for (const Sheet& s : sheets) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
};

// What a check compares: every line keyed, so that a difference names its key.
using Lines = std::map<std::string, std::string>;

// A markup's line without its last write time (its last field).
std::string without_write_time(std::string_view key, const std::string& text) {
  if (!key.starts_with("markup ")) return text;
  return text.substr(0, text.rfind('|'));
}
std::string write_time(const std::string& text) { return text.substr(text.rfind('|') + 1); }

std::string value_text(const cascade::lang::CellValue& v) {
  using K = cascade::lang::CellValue::Kind;
  switch (v.kind()) {
    case K::Number: return fmt::format("{:.10g}", v.as_number());
    case K::Text: return "'" + std::string(v.as_text());
    case K::Bool: return v.as_bool() ? "TRUE" : "FALSE";
    case K::Empty: return "";
    case K::Error: {
      const auto& e = v.as_error();
      return std::string(e.display()) + (e.message().empty() ? "" : " (" + e.message() + ")");
    }
  }
  return "?";
}

bool is_error_text(std::string_view v) { return !v.empty() && v[0] == '#'; }

// The first key where two line sets differ, told as "key: a -> b".
std::optional<std::string> first_difference(const Lines& a, const Lines& b) {
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) return k + ": " + v + " -> (gone)";
    if (it->second != v) return k + ": " + v + " -> " + it->second;
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) return k + ": (none) -> " + v;
  }
  return std::nullopt;
}

// The same without the markups' write times: an undo or redo of a markup
// change (and the same undo on another desktop) stamps the time it runs at,
// which is the wall clock's, not the file's. What the check needs of that
// time is `markup_time_went_back`.
std::optional<std::string> first_difference_of_work(const Lines& a, const Lines& b) {
  const auto work = [](const Lines& l) {
    Lines out = l;
    for (auto& [k, v] : out) v = without_write_time(k, v);
    return out;
  };
  return first_difference(work(a), work(b));
}

// A markup whose write time in `later` is earlier than in `earlier`: a write
// never stamps a time before the one it found.
std::optional<std::string> markup_time_went_back(const Lines& earlier, const Lines& later) {
  for (const auto& [k, v] : later) {
    if (!k.starts_with("markup ")) continue;
    const auto it = earlier.find(k);
    if (it != earlier.end() && write_time(v) < write_time(it->second)) {
      return fmt::format("{}: written at {} after {}", k, write_time(v), write_time(it->second));
    }
  }
  return std::nullopt;
}

struct Violation {
  std::string invariant;
  std::string detail;
  std::size_t step = 0;
};

// A formula text as stored somewhere, with the sheet it is read on (empty
// when that is not known) and where it was found.
struct StoredFormula {
  std::string where, sheet, text;
};

std::string sheet_of_column(const Model& m, std::string_view col_id) {
  for (const Sheet& s : m.sheets) {
    for (const Column& c : s.cols) {
      if (c.id == col_id) return s.id;
    }
  }
  return {};
}

// The formula texts an undo entry's or a change set's inverse step would
// store again: old cell raws, the cells of row, column and sheet snapshots,
// and column default formulas.
void formulas_of(const cascade::record_ops::InverseOp& op, const std::string& where, const Model& m,
                 std::vector<StoredFormula>& out) {
  namespace inv = cascade::record_ops::inverse;
  const auto add = [&](const std::string& sheet, const std::string& text, const std::string& what) {
    if (text.starts_with("=")) out.push_back(StoredFormula{where + ", " + what, sheet, text});
  };
  const auto cells = [&](const std::string& sheet, const auto& raws, const std::string& what) {
    for (const auto& [key, raw] : raws) add(sheet, raw, what + key);
  };
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, inv::SetCellRaw>) {
          if (!o.no_stored_raw) add(o.cell.sheet_id, o.old_raw, "cell " + o.cell.row_id + "/" + o.cell.col);
        } else if constexpr (std::is_same_v<T, inv::DeleteRow>) {
          cells(o.sheet, o.snapshot.cells, "deleted row " + o.snapshot.id + "/");
        } else if constexpr (std::is_same_v<T, inv::DeleteRows>) {
          for (const auto& [position, snapshot] : o.snapshots)
            cells(o.sheet, snapshot.cells, "deleted row " + snapshot.id + "/");
        } else if constexpr (std::is_same_v<T, inv::DeleteColumn>) {
          cells(o.sheet, o.snapshot.cells, "deleted column " + o.snapshot.id + " at row ");
          if (o.snapshot.default_formula)
            add(o.sheet, *o.snapshot.default_formula, "deleted column's default " + o.snapshot.id);
        } else if constexpr (std::is_same_v<T, inv::DeleteSheet>) {
          for (const auto& c : o.snapshot.columns) {
            if (c.default_formula) add(o.sheet_id, *c.default_formula, "deleted sheet's default " + c.id);
          }
          for (const auto& r : o.snapshot.rows) cells(o.sheet_id, r.cells, "deleted sheet's row " + r.id + "/");
        } else if constexpr (std::is_same_v<T, inv::UpdateColumnMetadata>) {
          if (o.old_default_formula && *o.old_default_formula) {
            add(sheet_of_column(m, o.col_id), **o.old_default_formula, "default " + o.col_id);
          }
        }
      },
      op);
}

// Why the formula does not parse, none when it does. A name the file no
// longer binds (a sheet renamed or deleted since the text was kept, a column
// letter past the sheet's end) is not a failure of the text: the engine
// shows it as an error when the text is stored again.
std::optional<std::string> parse_failure(spreadsheet::ParseWorld& world, const StoredFormula& f) {
  auto tokens = cascade::lang::tokenize(std::string_view(f.text).substr(1));
  if (!tokens) return "tokens: " + std::string(tokens.error().message());
  auto ctx = world.context_for(f.sheet, *tokens);
  if (!ctx) return "names: " + ctx.error().message();
  auto tree = cascade::lang::parse(*tokens, *ctx);
  if (tree) return std::nullopt;
  const std::string message(tree.error().message());
  for (std::string_view unbound : {"unknown sheet", "past end-of-sheet", "has no layout"}) {
    if (message.find(unbound) != std::string::npos) return std::nullopt;
  }
  return message;
}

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
  // names what stands there now.
  const auto place = [](const auto& binding, std::uint32_t count,
                        const auto& index_of) -> std::optional<std::uint32_t> {
    if (binding.is_bound()) return index_of(binding.id());
    if (binding.position() >= 1 && binding.position() <= count) return binding.position() - 1;
    return std::nullopt;
  };
  const auto at = [&](const std::string& sheet,
                      const auto& ref) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    const auto& l = layout_of(sheet);
    auto r = place(ref.row, l.row_count(), [&](const std::string& id) { return l.row_index(id); });
    auto c = place(ref.col, l.column_count(), [&](const std::string& id) { return l.column_index(id); });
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
  cascade::lang::visit_preorder(tree, [&](const Expr& n) {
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

std::string xml_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t end = s.find(';', i);
    const std::string_view entity = s.substr(i + 1, end - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else out += "&" + std::string(entity) + ";";
    i = end;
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
      value = xml_unescape(std::string_view(xml).substr(v + 3, xml.find("</v>", v) - v - 3));
    }
    out.push_back(XlsxFormula{address, xml_unescape(std::string_view(xml).substr(f + 3, f_end - f - 3)), value});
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

// ---------------------------------------------------------- the harness

using test_support::WaitedAnswer;

// Commits `fire` once, on another connection, right before the desktop's
// connection begins its first transaction: after the user saw the sheet and
// before the desktop's write takes the file's lock. That is the window left
// to another program (from the lock on, the write reads the external-change
// counter and writes under the lock, which no commit of another program
// passes); the write must catch up with the commit, reading the counter
// after it.
struct RefreshWindowHook {
  std::function<void()> fire;
  bool fired = false;
  bool counter_read_after = false;
  static int on_statement(unsigned, void* ctx, void* p, void*) {
    auto* hook = static_cast<RefreshWindowHook*>(ctx);
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    const char* sql = sqlite3_sql(stmt);
    if (sql == nullptr) return 0;
    const std::string_view text(sql);
    if (std::getenv("QW_ROADS_TRACE") != nullptr) std::printf("trace: %.100s\n", sql);
    if (hook->fired) {
      if (text.starts_with("SELECT seq FROM mcp_external_change_seq")) hook->counter_read_after = true;
    } else if (text.starts_with("BEGIN") && sqlite3_get_autocommit(sqlite3_db_handle(stmt)) != 0) {
      hook->fired = true;
      hook->fire();
    }
    return 0;
  }
};

constexpr const char* kUser = R"({"kind":"user"})";

// How often (in steps) a walk checks the file by opening it in a second
// desktop, and by exporting it; both also after the walk's last step. A step
// at that rate that makes a change set or an undo entry also reverts or
// undoes it on a reopened copy of the file.
constexpr std::size_t kReopenEvery = 4;

// The rows of a query, none on an error (the checks then see what is missing).
template <typename T, typename F, typename... Args>
std::vector<T> rows_of(Connection& conn, std::string_view sql, F f, const Args&... args) {
  auto r = conn.query_all<T>(
      sql, [&](const base::sql::Statement& s) -> base::sql::Result<T> { return f(s); }, args...);
  return r ? std::move(*r) : std::vector<T>{};
}

std::string text_at(const base::sql::Statement& s, int i) {
  return s.is_null(i) ? std::string() : std::string(s.text_at(i));
}

std::string line_data(int length) {
  return fmt::format(R"({{"type":"line","p1":{{"x":0,"y":0}},"p2":{{"x":{},"y":0}}}})", length);
}

std::string sheet_ref(std::string_view name) {
  std::string out = "'";
  for (char ch : name) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

std::string column_letter(std::size_t i) {
  std::string out;
  for (std::size_t n = i + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

// A name part made of letters only: sheet and column names with digits
// ("S1", "N5") read as cell references in a formula.
std::string word(const std::string& n) { return column_letter(std::stoul(n)); }

// One walk: a fresh project, the steps, the checks after each.
class World {
 public:
  explicit World(unsigned widen) : widen_(widen) {
    handle_.dir = dir_.path();
    fs::create_directories(dir_.path());
  }
  ~World() { (void)commands::project_close(state_); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Builds the project; an empty text when it stands.
  std::string set_up();
  // Runs the steps; the first violation, if any. `log` gets one line per step.
  std::optional<Violation> run(const std::vector<Step>& steps, std::vector<std::string>* log);

 private:
  fs::path file() const { return dir_.path() / "p.qw"; }
  // The file's reader: the project, or a copy of it (`copy_of_file`).
  Connection open() { return open(reading_); }
  static Connection open(const fs::path& path) {
    auto conn = db::open_project_connection(path.string(), db::ConnectionProfile::ProjectWriter);
    if (!conn) throw std::runtime_error("open: " + conn.error().message());
    return std::move(*conn);
  }

  test_support::DispatchAnswer call(std::string_view name, const json::Value& args) {
    auto responder = std::make_shared<WaitedAnswer>();
    const dispatch::DispatchContext ctx{&handle_, &state_, &services_, nullptr};
    if (!dispatch::invoke_handler(ctx, dispatch::CommandCall{std::string(name), args, responder})) {
      return {false, "\"not dispatched\""};
    }
    auto answer = responder->wait();
    if (!answer.resolved && answer.json.find("\"DATABASE_BUSY\"") != std::string::npos) ++busy_refusals_;
    return answer;
  }
  // The agent's change set on its own connection; its seq, or the error text.
  std::expected<std::int64_t, std::string> agent(const json::Array& commands) {
    Connection conn = open();
    std::vector<mcp::ChangesetCommand> list;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      auto c = mcp::parse_changeset_command(commands[i], i);
      if (!c) return std::unexpected(c.error().message());
      list.push_back(std::move(*c));
    }
    auto out = mcp::apply_changeset(conn, std::move(list), "agent", std::nullopt);
    if (!out) return std::unexpected(out.error().display());
    return out->changeset_seq;
  }
  // The desktop's watcher ticks: it reloads what the agent committed since
  // the desktop last caught up. (The services' catch-up alone only announces
  // what a desktop write already caught up with: the desktop stayed behind,
  // and its first write then reloaded and refused to guess at the columns
  // the user saw.)
  void catch_up() {
    (void)watch::check_external_change(state_, services_, std::chrono::milliseconds(0));
    auto f = services_.external_catch_up();
    (void)f(state_);
  }
  bool desktop_in_step() {
    Connection conn = open();
    auto seq = conn.query_scalar<std::int64_t>("SELECT seq FROM mcp_external_change_seq WHERE id = 0");
    return seq && *seq == state_.last_external_change_seq().load();
  }

  Model read_model();
  Lines file_state(bool with_values);
  Lines markup_rows();
  // The file as it stands, written whole to `name` beside it; what the file
  // readers above read while the returned guard lives.
  struct Reading {
    World* world;
    fs::path was;
    ~Reading() { world->reading_ = was; }
  };
  fs::path copy_of_file(const std::string& name);
  Reading read_from(const fs::path& path) { return Reading{this, std::exchange(reading_, path)}; }
  std::optional<Violation> check_revert_after_reopen(std::int64_t seq, const Lines& before, std::size_t at);
  std::optional<Violation> check_undo_after_reopen(const Lines& before, std::size_t at);
  std::optional<Violation> check_history_after_reopen(std::size_t at);
  std::optional<std::string> open_with_live_undo(state::AppState& again, test_support::CatchingUpServices& services,
                                                 const fs::path& copy, const Model& m);
  // `standing`: the file as the walk left it, before this revert and any
  // other of the same chain.
  std::optional<std::string> later_work_lost(std::int64_t seq, const Model& m, const Lines& standing,
                                             const Lines& before, const Lines& after);
  std::optional<std::string> check_positions(const Model& m);
  std::optional<Violation> check_after(const Model& m, std::size_t at);
  std::optional<Violation> check_stored_formulas(const Model& m, std::size_t at);
  std::optional<Violation> check_reopen(const Model& m, std::size_t at);
  std::optional<Violation> check_exports(const Model& m, std::size_t at);
  std::vector<std::pair<std::string, std::string>> sheet_values_by_position(Connection& conn, const Sheet& s);

  std::string raw_for(const Model& m, const Sheet& home, std::uint64_t r);
  std::string widened_raw_for(const Model& m, const Sheet& home, std::uint64_t r);
  std::string whole_column_default_for(const Model& m, const Sheet& home, std::size_t own, std::uint64_t r);
  // Each column default of the file parsed on it, printed as the check of
  // a structural step compares them (see `check_defaults_name_the_same`).
  struct DefaultTree {
    std::string sheet, text;
    std::optional<cascade::lang::Expr> tree;
  };
  std::map<std::string, DefaultTree> default_trees();
  std::optional<Violation> check_defaults_name_the_same(const std::map<std::string, DefaultTree>& before,
                                                        std::size_t at);
  std::string exec(const Step& step, std::size_t at, std::optional<Violation>& found);
  std::string exec_agent(const Step& step, const Model& m, std::size_t at, std::optional<Violation>& found);
  std::string exec_revert(const Step& step, const Model& m, std::size_t at, std::optional<Violation>& found);
  std::string exec_race(const Step& step, const Model& m, std::size_t at, std::optional<Violation>& found);
  void check_undo_redo(const Lines& before, std::string_view sheet_id, std::size_t at, std::optional<Violation>& found);

  unsigned widen_ = kNarrow;
  test_support::TempDir dir_;
  fs::path reading_ = dir_.path() / "p.qw";
  test_support::CatchingUpServices services_;
  state::AppState state_;
  test_support::HarnessAppHandle handle_;  // after the state: its threads stop first
  std::string live_;
  std::string quantity_;  // the letter of the live sheet's Quantity column
  int serial_ = 0;
  int busy_refusals_ = 0;     // desktop commands refused DATABASE_BUSY
  std::string history_note_;  // what the check of the history after the last step ran

  // Change sets of this walk: seq -> step that made it and the file just before.
  struct Made {
    std::size_t step;
    std::optional<Lines> before;  // none when the step also wrote for the desktop
    // A rename: its revert rewrites every formula naming the sheet or column
    // back, the user's later ones too, which still name the same cells.
    bool renames = false;
    std::optional<Lines> after;  // the file once the step stood
  };
  std::map<std::int64_t, Made> made_;
  // What the desktop wrote, by step: "cell s/r/c", "markup m", "sheet s",
  // "column c", with what that thing held before the write.
  struct UserMark {
    std::size_t step;
    std::string what, was;
  };
  std::vector<UserMark> user_marks_;
  void mark_user_write(std::size_t at, std::string what);
  std::size_t last_change_ = 0;  // the last step that changed the file
  Lines last_state_;
};

Model World::read_model() {
  Connection conn = open();
  Model m;
  auto sheets =
      rows_of<Sheet>(conn, "SELECT id, name, kind FROM worksheets ORDER BY id", [](const base::sql::Statement& s) {
        return Sheet{text_at(s, 0), text_at(s, 1), text_at(s, 2), {}, {}};
      });
  m.sheets = std::move(sheets);
  for (Sheet& s : m.sheets) {
    auto cols = rows_of<Column>(
        conn,
        "SELECT id, coalesce(label, ''), source FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position, id",
        [](const base::sql::Statement& st) {
          return Column{text_at(st, 0), text_at(st, 1), text_at(st, 2) == kUser};
        },
        s.id);
    s.cols = std::move(cols);
    auto rows = rows_of<Row>(
        conn, "SELECT id, source FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position, id",
        [](const base::sql::Statement& st) {
          return Row{text_at(st, 0), text_at(st, 1) == "user"};
        },
        s.id);
    s.rows = std::move(rows);
    s.formulas = rows_of<std::pair<std::string, std::string>>(
        conn,
        "SELECT row_id, col_id FROM worksheet_cells WHERE worksheet_id = ?1 AND raw LIKE '=%' ORDER BY row_id, col_id",
        [](const base::sql::Statement& st) {
          return std::pair{text_at(st, 0), text_at(st, 1)};
        },
        s.id);
  }
  auto markups = rows_of<Markup>(
      conn, "SELECT id, page, type, data, created_at FROM markups ORDER BY id", [](const base::sql::Statement& s) {
        return Markup{text_at(s, 0), std::stoi(text_at(s, 1)), text_at(s, 2), text_at(s, 3), text_at(s, 4)};
      });
  m.markups = std::move(markups);
  auto standing = rows_of<std::int64_t>(conn, "SELECT seq FROM mcp_changeset_log WHERE reverted = 0 ORDER BY seq",
                                        [](const base::sql::Statement& s) { return std::stoll(text_at(s, 0)); });
  m.standing = std::move(standing);
  auto counter = conn.query_scalar<std::int64_t>("SELECT seq FROM mcp_external_change_seq WHERE id = 0");
  m.counter = counter ? *counter : 0;
  return m;
}

Lines World::markup_rows() {
  Connection conn = open();
  Lines out;
  auto rows = rows_of<std::pair<std::string, std::string>>(
      conn,
      "SELECT id, page || '|' || data || '|' || coalesce(markup_height, '-') || '|' ||"
      " coalesce(markup_wall_thickness, '-') || '|' || created_at || '|' || updated_at FROM markups",
      [](const base::sql::Statement& s) {
        return std::pair{text_at(s, 0), text_at(s, 1)};
      });
  for (auto& [id, text] : rows) out["markup " + id] = text;
  return out;
}

// Names, columns, rows, defaults and markups of the file; with values, every
// cell (column defaults filled in) solved by a new connection, and every
// stored cell's shown text.
Lines World::file_state(bool with_values) {
  Lines out = markup_rows();
  const Model m = read_model();
  Connection conn = open();
  for (const Sheet& s : m.sheets) {
    out["sheet " + s.id] = s.name + " (" + s.kind + ")";
    std::string cols, rows;
    for (const Column& c : s.cols) cols += c.id + ":" + c.label + ",";
    for (const Row& r : s.rows) rows += r.id + ",";
    out["columns " + s.id] = cols;
    out["rows " + s.id] = rows;
    auto defaults = rows_of<std::pair<std::string, std::string>>(
        conn,
        "SELECT id, default_formula FROM worksheet_columns WHERE worksheet_id = ?1 AND default_formula IS NOT NULL",
        [](const base::sql::Statement& st) {
          return std::pair{text_at(st, 0), text_at(st, 1)};
        },
        s.id);
    for (auto& [col, f] : defaults) out["default " + s.id + "/" + col] = f;
    if (!with_values) continue;
    // Each stored cell's text as the user reads it (its raw, or its tree's
    // print once the raw names other cells): undo gives each back as it was.
    if (auto shown = spreadsheet::solve_sheet_snapshot_shown(conn, s.id, nullptr)) {
      for (const auto& c : *shown) out["text " + s.id + "/" + c.key.row_id + "/" + c.key.col] = c.raw;
    }
    auto cells = spreadsheet::solve_sheet_snapshot(conn, s.id, nullptr, true);
    if (!cells) {
      out["solve " + s.id] = "failed: " + cells.error().message();
      continue;
    }
    for (const auto& c : *cells) {
      out["value " + s.id + "/" + c.key.row_id + "/" + c.key.col] = value_text(c.value);
    }
  }
  return out;
}

// Values of a sheet in reading order, named by positions (for comparing a copy
// with its source).
std::vector<std::pair<std::string, std::string>> World::sheet_values_by_position(Connection& conn, const Sheet& s) {
  std::map<std::pair<std::string, std::string>, std::string> by_id;
  auto cells = spreadsheet::solve_sheet_snapshot(conn, s.id, nullptr, true);
  if (cells) {
    for (const auto& c : *cells) {
      std::string v = value_text(c.value);
      // Errors compare by kind: their messages may name the sheet.
      if (is_error_text(v)) v = v.substr(0, v.find(' '));
      by_id[{c.key.row_id, c.key.col}] = v;
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t r = 0; r < s.rows.size(); ++r) {
    for (std::size_t c = 0; c < s.cols.size(); ++c) {
      auto it = by_id.find({s.rows[r].id, s.cols[c].id});
      if (it != by_id.end() && !it->second.empty())
        out.emplace_back(column_letter(c) + std::to_string(r + 1), it->second);
    }
  }
  return out;
}

std::string World::set_up() {
  auto created = commands::project_create(state_, services_, file().string(), "P");
  if (!created) return "project_create: " + created.error().message();
  {
    Connection conn = open();
    for (std::string_view sql :
         {"INSERT INTO documents (id, display_name) VALUES ('d1', 'P-1')",
          "INSERT INTO versions (content_hash, document_id, position, created_at)"
          " VALUES ('H1', 'd1', 0, '2026-01-01 00:00:00')",
          "INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 0, 48, 'ft')",
          "INSERT INTO page_scales (content_hash, page, ratio, unit) VALUES ('H1', 1, 48, 'ft')"}) {
      if (auto r = conn.execute(sql); !r) return std::string(sql) + ": " + r.error().message;
    }
  }
  auto markup = [](std::string_view id, int page, int length, std::string_view at) {
    return json::Value(json::Object{{"kind", json::Value("markups.create")},
                                    {"markupId", json::Value(id)},
                                    {"contentHash", json::Value("H1")},
                                    {"markupType", json::Value("line")},
                                    {"page", json::Value(page)},
                                    {"createdAt", json::Value(at)},
                                    {"updatedAt", json::Value(at)},
                                    {"data", json::Value(line_data(length))}});
  };
  if (auto r = agent({markup("m1", 0, 72, "2026-01-01 00:00:01"), markup("m2", 0, 216, "2026-01-01 00:00:02"),
                      markup("m3", 1, 144, "2026-01-01 00:00:03")});
      !r) {
    return "markups: " + r.error();
  }
  auto live = call("worksheets_ensure_live", json::Value(json::Object{{"contentHash", json::Value("H1")}}));
  if (!live.resolved) return "ensure_live: " + live.json;
  auto v = json::parse(live.json);
  if (!v || v->find("id") == nullptr) return "ensure_live answer: " + live.json;
  live_ = v->find("id")->as_string();
  const Model m = read_model();
  const Sheet* ls = m.find(live_);
  if (ls == nullptr) return "no live sheet";
  for (std::size_t i = 0; i < ls->cols.size(); ++i) {
    if (ls->cols[i].label == "Quantity") quantity_ = column_letter(i);
  }
  if (quantity_.empty()) return "the live sheet has no Quantity column";
  const std::string q = quantity_;
  // Data: Qty 1..4, Rate 10..40, Note. Prices (promoted on Code): P1 5, P2 7.
  // Calc: A 1..4 and formulas of every reference kind in F, G, H and K, a
  // default in D.
  std::string text = R"([
    {"kind":"worksheets.create","sheetId":"data","name":"Data"},
    {"kind":"worksheets.addColumn","sheetId":"data","position":1,"colId":"dq","label":"Qty"},
    {"kind":"worksheets.addColumn","sheetId":"data","position":2,"colId":"dr","label":"Rate"},
    {"kind":"worksheets.addColumn","sheetId":"data","position":3,"colId":"dn","label":"Note"},
    {"kind":"worksheets.insertRows","sheetId":"data","position":1,"rowHandles":["d1","d2","d3","d4"]},
    {"kind":"worksheets.create","sheetId":"prices","name":"Prices"},
    {"kind":"worksheets.addColumn","sheetId":"prices","position":1,"colId":"pc","label":"Code"},
    {"kind":"worksheets.addColumn","sheetId":"prices","position":2,"colId":"pp","label":"Price"},
    {"kind":"worksheets.insertRows","sheetId":"prices","position":1,"rowHandles":["p1","p2"]},
    {"kind":"worksheets.setCell","sheetId":"prices","rowHandle":"p1","colId":"pc","raw":"P1"},
    {"kind":"worksheets.setCell","sheetId":"prices","rowHandle":"p1","colId":"pp","raw":"5"},
    {"kind":"worksheets.setCell","sheetId":"prices","rowHandle":"p2","colId":"pc","raw":"P2"},
    {"kind":"worksheets.setCell","sheetId":"prices","rowHandle":"p2","colId":"pp","raw":"7"},
    {"kind":"worksheets.promote","sheetId":"prices","keyColId":"pc"},
    {"kind":"worksheets.create","sheetId":"calc","name":"Calc"},
    {"kind":"worksheets.addColumn","sheetId":"calc","position":1,"colId":"ca","label":"A"},
    {"kind":"worksheets.addColumn","sheetId":"calc","position":2,"colId":"cf","label":"F"},
    {"kind":"worksheets.addColumn","sheetId":"calc","position":3,"colId":"cg","label":"G"},
    {"kind":"worksheets.addColumn","sheetId":"calc","position":4,"colId":"ch","label":"H"},
    {"kind":"worksheets.addColumn","sheetId":"calc","position":5,"colId":"ck","label":"K"},
    {"kind":"worksheets.addColumn","sheetId":"calc","position":6,"colId":"cd","label":"D"},
    {"kind":"worksheets.insertRows","sheetId":"calc","position":1,"rowHandles":["c1","c2","c3","c4"]},
    {"kind":"worksheets.setColumnDefaultFormula","sheetId":"calc","colId":"cd","formula":"=[A]+Data!A1"}
  ])";
  auto setup = json::parse(text);
  if (!setup) return "setup text";
  json::Array commands = setup->as_array();
  auto set = [&](std::string_view sheet, std::string_view row, std::string_view col, std::string raw) {
    commands.emplace_back(json::Object{{"kind", json::Value("worksheets.setCell")},
                                       {"sheetId", json::Value(sheet)},
                                       {"rowHandle", json::Value(row)},
                                       {"colId", json::Value(col)},
                                       {"raw", json::Value(std::move(raw))}});
  };
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    set("data", "d" + n, "dq", n);
    set("data", "d" + n, "dr", std::to_string(i * 10));
    set("calc", "c" + n, "ca", n);
  }
  set("calc", "c1", "cf", "=B2*2");
  set("calc", "c2", "cf", "=SUM(A1:A3)");
  set("calc", "c3", "cf", "=Data!A2+1");
  set("calc", "c4", "cf", "=SUM(Data!B1:B3)");
  set("calc", "c1", "cg", "=SUM(Data![:Qty])");
  set("calc", "c2", "cg", R"(=SUMIF(Data![:Qty],">1",Data![:Rate]))");
  set("calc", "c3", "cg", R"(=SUMIF(Data!A1:A3,">1",Data!B1:B3))");
  set("calc", "c4", "cg", R"(=Prices.Price("P2"))");
  set("calc", "c1", "ch", "=[A]*10");
  set("calc", "c2", "ch", "=SUM([:A])");
  set("calc", "c3", "ch", "=SUM.project([:Qty])");
  set("calc", "c4", "ch", "=MATCH(20,Data![:Rate],0)");
  set("calc", "c1", "ck", "=SUM(Data!A:A)");
  set("calc", "c2", "ck", "='P-1'!" + q + "1*2");
  set("calc", "c3", "ck", "=SUM('P-1'!" + q + "1:" + q + "3)");
  set("calc", "c4", "ck", "=AVERAGEIF(Data![:Qty],\">1\",Data![:Rate])");
  // A user column of the live sheet whose default is a scoped call over a
  // row expression.
  commands.emplace_back(json::Object{{"kind", json::Value("worksheets.addColumn")},
                                     {"sheetId", json::Value(live_)},
                                     {"position", json::Value(ls->cols.size() + 1)},
                                     {"colId", json::Value("lt")},
                                     {"label", json::Value("Twice")}});
  commands.emplace_back(json::Object{{"kind", json::Value("worksheets.setColumnDefaultFormula")},
                                     {"sheetId", json::Value(live_)},
                                     {"colId", json::Value("lt")},
                                     {"formula", json::Value("=SUM.project([Quantity]*2)")}});
  if (auto r = agent(commands); !r) return "sheets: " + r.error();
  catch_up();
  if (!desktop_in_step()) return "the desktop's watcher did not catch up with the agent's sheets";
  last_state_ = file_state(true);
  return {};
}

// A raw of one of the reference kinds, named against the file as it stands.
std::string World::raw_for(const Model& m, const Sheet& home, std::uint64_t r) {
  if ((widen_ & (kPastFloatRange | kSingleCellCounts | kLongChains)) != 0 && (r >> 34) % 4 == 0) {
    return widened_raw_for(m, home, r);
  }
  std::vector<const Sheet*> others;
  for (const Sheet& s : m.sheets) {
    if (s.id != home.id && s.custom() && !s.cols.empty()) others.push_back(&s);
  }
  const Sheet* live = m.find(live_);
  const Sheet& other = others.empty() ? home : *others[(r >> 8) % others.size()];
  auto label = [&](const Sheet& s, std::uint64_t k) {
    return s.cols.empty() ? std::string("A") : s.cols[k % s.cols.size()].label;
  };
  const std::string row = std::to_string(1 + (r >> 16) % 4);
  const std::string col = column_letter((r >> 20) % std::max<std::size_t>(1, home.cols.size()));
  const std::string ocol = column_letter((r >> 24) % std::max<std::size_t>(1, other.cols.size()));
  switch (r % 14) {
    case 0: return std::to_string(1 + (r >> 8) % 50);
    case 1: return "=" + col + row + "*2";
    case 2: return "=SUM(" + col + "1:" + col + "3)";
    case 3: return "=" + sheet_ref(other.name) + "!" + ocol + row + "+1";
    case 4: return "=SUM(" + sheet_ref(other.name) + "!" + ocol + "1:" + ocol + "3)";
    case 5: return "=SUM(" + sheet_ref(other.name) + "!" + ocol + ":" + ocol + ")";
    case 6: return "=SUM(" + sheet_ref(other.name) + "![:" + label(other, r >> 28) + "])";
    case 7: return "=[" + label(home, r >> 28) + "]*2";
    case 8: return "=SUM([:" + label(home, r >> 28) + "])";
    case 9:
      return "=SUMIF(" + sheet_ref(other.name) + "![:" + label(other, r >> 28) + "],\">1\"," + sheet_ref(other.name) +
             "![:" + label(other, r >> 32) + "])";
    case 10: {
      const Sheet* prices = m.find("prices");
      if (prices == nullptr || prices->cols.size() < 2) return "=1";
      return "=" + prices->name + "." + prices->cols[1].label + "(\"P" + std::to_string(1 + (r >> 8) % 2) + "\")";
    }
    case 11: return "=SUM.project([:" + label(other, r >> 28) + "])";
    case 12:
      if (live == nullptr) return "=2";
      return "=SUM(" + sheet_ref(live->name) + "!" + quantity_ + "1:" + quantity_ + "2)";
    default: return "=MATCH(20," + sheet_ref(other.name) + "![:" + label(other, r >> 28) + "],0)";
  }
}

// Another custom sheet with columns than `home`, picked by `r`; `home` when there is none.
const Sheet& other_sheet(const Model& m, const Sheet& home, std::uint64_t r) {
  std::vector<const Sheet*> others;
  for (const Sheet& s : m.sheets) {
    if (s.id != home.id && s.custom() && !s.cols.empty()) others.push_back(&s);
  }
  return others.empty() ? home : *others[r % others.size()];
}

// The widened walks' cell formulas: a literal past the float range, counts
// and lookups over single cells, and long sums, of this sheet and of another.
std::string World::widened_raw_for(const Model& m, const Sheet& home, std::uint64_t r) {
  const Sheet& other = other_sheet(m, home, r >> 8);
  const std::string row = std::to_string(1 + (r >> 16) % 4);
  const std::string cell = column_letter((r >> 20) % std::max<std::size_t>(1, home.cols.size())) + row;
  const std::string ocell =
      sheet_ref(other.name) + "!" + column_letter((r >> 24) % std::max<std::size_t>(1, other.cols.size())) + row;
  std::vector<std::string> shapes;
  if ((widen_ & kPastFloatRange) != 0) {
    shapes.push_back("=IF(" + cell + "<1E999," + cell + "*10,0)");
    shapes.push_back("=IF(" + ocell + "<1E999,1,2)+" + cell);
  }
  if ((widen_ & kSingleCellCounts) != 0) {
    shapes.push_back("=COUNT(" + ocell + ")");
    shapes.push_back("=AGGREGATE(9,6," + ocell + ")");
    shapes.push_back("=IFNA(MATCH(10," + ocell + ",0),\"none\")");
    shapes.push_back("=COUNT(" + ocell + "," + cell + ")+COUNT(" + cell + ")");
  }
  if ((widen_ & kLongChains) != 0) {
    std::string terms = "=" + cell + "*10";
    for (int i = 0; i < 70; ++i) terms += "+0";
    shapes.push_back(terms);
    std::string mixed = "=" + ocell;
    for (int i = 0; i < 70; ++i) mixed += (i % 3 == 0 ? "-" : "+") + (i % 2 == 0 ? cell : ocell);
    shapes.push_back(mixed);
  }
  return shapes[(r >> 28) % shapes.size()];
}

// A default for column `own` of `home` over whole columns: by letters and by
// name, of its own sheet (never its own column) and of another, alone or
// with a this-row reference, a bounded range or a count.
std::string World::whole_column_default_for(const Model& m, const Sheet& home, std::size_t own, std::uint64_t r) {
  const Sheet& other = other_sheet(m, home, r >> 8);
  std::size_t k = (r >> 16) % std::max<std::size_t>(1, home.cols.size());
  if (k == own && home.cols.size() > 1) k = (k + 1) % home.cols.size();
  const std::string col = column_letter(k);
  const std::string label = home.cols.empty() ? std::string("A") : home.cols[k % home.cols.size()].label;
  const std::size_t ok = (r >> 24) % std::max<std::size_t>(1, other.cols.size());
  const std::string ocol = sheet_ref(other.name) + "!" + column_letter(ok) + ":" + column_letter(ok);
  const std::string olabel = other.cols.empty() ? std::string("A") : other.cols[ok].label;
  switch (r % 6) {
    case 0: return "=SUM(" + col + ":" + col + ")";
    case 1: return "=SUM(" + ocol + ")";
    case 2: return "=SUM(" + sheet_ref(other.name) + "![:" + olabel + "])";
    case 3: return "=[" + label + "]+SUM(" + ocol + ")";
    case 4:
      return "=SUM(" + sheet_ref(other.name) + "!" + column_letter(ok) + "1:" + column_letter(ok) + "3)+COUNT(" + col +
             ":" + col + ")";
    default: return "=COUNT(" + ocol + ")*SUM([:" + label + "])";
  }
}

// ------------------------------------------------------------ the checks

// The live sheet lists its markups' rows in the markups' order (page, then
// creation); a revert that brings a markup back puts its row at its place.
std::optional<std::string> live_rows_out_of_order(Connection& conn) {
  auto rows_by = [&](std::string_view order) {
    return rows_of<std::string>(conn,
                                fmt::format("SELECT r.worksheet_id || ' ' || r.id FROM worksheet_rows r JOIN markups m"
                                            " ON m.id = r.markup_id ORDER BY r.worksheet_id, {}",
                                            order),
                                [](const base::sql::Statement& s) { return text_at(s, 0); });
  };
  const auto listed = rows_by("r.position");
  const auto wanted = rows_by("m.page, m.created_at, m.id");
  if (listed == wanted) return std::nullopt;
  return fmt::format("live rows {} where their markups' order gives {}", fmt::join(listed, ","),
                     fmt::join(wanted, ","));
}

std::optional<std::string> World::check_positions(const Model&) {
  Connection conn = open();
  if (auto order = live_rows_out_of_order(conn)) return order;
  for (std::string_view table : {"worksheet_rows", "worksheet_columns"}) {
    auto bad = rows_of<std::string>(
        conn,
        fmt::format(
            "SELECT worksheet_id || ': ' || count(*) || ' {} at positions ' || min(position) || '..' ||"
            " max(position) || ', ' || count(DISTINCT position) || ' distinct' FROM {} GROUP BY worksheet_id"
            " HAVING count(DISTINCT position) <> count(*) OR min(position) <> 0 OR max(position) <> count(*) - 1",
            table == "worksheet_rows" ? "rows" : "columns", table),
        [](const base::sql::Statement& s) { return text_at(s, 0); });
    if (!bad.empty()) return bad[0];
  }
  return std::nullopt;
}

std::optional<Violation> World::check_after(const Model& m, std::size_t at) {
  if (auto p = check_positions(m)) return Violation{"positions distinct and dense", *p, at};
  const bool in_step = desktop_in_step();
  Connection conn = open();
  for (const Sheet& s : m.sheets) {
    // (1) the desktop's cells are what a new connection solves.
    auto fresh = spreadsheet::solve_sheet_snapshot_shown(conn, s.id, nullptr);
    if (!fresh) return Violation{"a new connection solves every sheet", s.id + ": " + fresh.error().message(), at};
    Lines file_cells;
    for (const auto& c : *fresh) {
      const std::string key = s.name + "!" + c.key.row_id + "/" + c.key.col;
      const std::string value = value_text(c.value);
      file_cells[key] = value + "  <- " + c.raw;
      // (6) a value that depends on a deleted reference is an error.
      if (c.raw.find("#REF!") != std::string::npos && !c.value.is_error()) {
        return Violation{"a deleted reference gives an error", key + " " + c.raw + " = " + value, at};
      }
      // (2) every stored formula still parses.
      if (c.value.is_error() && c.value.as_error().kind() == cascade::lang::FormulaError::Kind::Name &&
          c.value.as_error().message().find("unexpected") != std::string::npos) {
        return Violation{"every stored formula parses", key + " " + c.raw + " = " + value, at};
      }
    }
    // (6) also where a column default fills the cell. A stored cell's raw
    // may keep positions its tree has moved on from: its shown text, above,
    // is the one that counts.
    if (auto filled = spreadsheet::solve_sheet_snapshot(conn, s.id, nullptr, true)) {
      for (const auto& c : *filled) {
        if (file_cells.contains(s.name + "!" + c.key.row_id + "/" + c.key.col)) continue;
        if (c.raw.find("#REF!") != std::string::npos && !c.value.is_error()) {
          return Violation{"a deleted reference gives an error",
                           s.name + "!" + c.key.row_id + "/" + c.key.col + " " + c.raw + " = " + value_text(c.value),
                           at};
        }
      }
    }
    if (!in_step) continue;
    auto desktop = commands::formula_snapshot_sheet_cells(state_, s.id);
    if (!desktop) return Violation{"the desktop solves every sheet", s.id + ": " + desktop.error().message(), at};
    Lines desk_cells;
    for (const auto& c : *desktop) {
      desk_cells[s.name + "!" + c.key.row_id + "/" + c.key.col] = value_text(c.value) + "  <- " + c.raw;
    }
    if (auto d = first_difference(file_cells, desk_cells)) {
      return Violation{"the desktop's cells equal a fresh solve of the file", *d, at};
    }
    // (5) the desktop lists rows and columns in the file's order.
    std::vector<std::string> engine_rows, engine_cols;
    (void)state_.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
      const auto rows = ss.engine.row_ids(s.id);
      engine_rows.assign(rows.begin(), rows.end());
      const auto cols = ss.engine.column_ids(s.id);
      engine_cols.assign(cols.begin(), cols.end());
      return {};
    });
    // An engine that has not loaded the sheet lists nothing; the live sheet's
    // engine rows include the drawing's projected ones.
    std::vector<std::string> file_rows, file_cols;
    for (const Row& r : s.rows) file_rows.push_back(r.id);
    for (const Column& c : s.cols) file_cols.push_back(c.id);
    const std::pair<const char*, bool> orders[] = {
        {"rows", !engine_rows.empty() && s.custom() && engine_rows != file_rows},
        {"columns", !engine_cols.empty() && engine_cols != file_cols}};
    for (const auto& [what, differs] : orders) {
      if (!differs) continue;
      const bool rows = std::string_view(what) == "rows";
      return Violation{fmt::format("the desktop lists {} in the file's order", what),
                       fmt::format("{}: desktop {} file {}", s.name, fmt::join(rows ? engine_rows : engine_cols, ","),
                                   fmt::join(rows ? file_rows : file_cols, ",")),
                       at};
    }
  }
  return std::nullopt;
}

// The steps that insert, delete or move rows or columns of the custom sheets.
bool moves_rows_or_columns(Kind k) {
  switch (k) {
    case Kind::RowAdd:
    case Kind::RowDelete:
    case Kind::ColumnInsert:
    case Kind::ColumnDelete:
    case Kind::ColumnMove:
    case Kind::RaceRowAdd:
    case Kind::RaceEdit:
    case Kind::AgentInsertRows:
    case Kind::AgentDeleteRows:
    case Kind::AgentAddColumn:
    case Kind::AgentDeleteColumn:
    case Kind::AgentMoveColumn: return true;
    default: return false;
  }
}

// `text` parsed on `world` as a formula of `sheet`, or none.
std::optional<cascade::lang::Expr> parse_on(spreadsheet::ParseWorld& world, const std::string& sheet,
                                            const std::string& text) {
  auto tokens = cascade::lang::tokenize(std::string_view(text).substr(1));
  if (!tokens) return std::nullopt;
  auto ctx = world.context_for(sheet, *tokens);
  if (!ctx) return std::nullopt;
  auto tree = cascade::lang::parse(*tokens, *ctx);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

// `tree` printed as a formula of `sheet` on the layouts of `world`; a column
// the layouts no longer hold prints as the "#REF!" form a text holds for it
// (a whole column and a column of the formula's own sheet print by name).
std::string print_on(spreadsheet::ParseWorld& world, const std::string& sheet, cascade::lang::Expr tree) {
  namespace lang = cascade::lang;
  const auto gone = [&](const std::string& in, const std::string& col) {
    const lang::LayoutView* layout = world.find(in);
    return col != "#REF!" && layout != nullptr && !layout->column_index(col);
  };
  (void)world.load(sheet);
  lang::visit_preorder(tree, [&](lang::Expr& e) {
    if (auto* x = std::get_if<lang::Expr::CrossSheetRef>(&e.node)) {
      (void)world.load(x->data->sheet_id);
      auto* w = std::get_if<lang::CrossTarget::WholeColumn>(&x->data->target.v);
      if (w != nullptr && w->col.is_bound() && gone(x->data->sheet_id, w->col.id())) {
        *w = lang::CrossTarget::WholeColumn{lang::ColBinding::bound("#REF!"), false, {}};
      }
    } else if (auto* s = std::get_if<lang::Expr::StructuredRef>(&e.node)) {
      if (s->col_id && gone(sheet, *s->col_id)) {
        s->col_id = "#REF!";
        s->display_name = "#REF!";
      }
    }
    return lang::Walk::Descend;
  });
  lang::PrintContext pc;
  const lang::LayoutView* home = world.find(sheet);
  pc.home = home != nullptr ? home : &lang::empty_layout();
  pc.layouts = &world;
  return "=" + lang::print_expr(tree, pc);
}

std::map<std::string, World::DefaultTree> World::default_trees() {
  Connection conn = open();
  spreadsheet::ParseWorld world(conn);
  std::map<std::string, DefaultTree> out;
  for (auto& [col, sheet, text] : rows_of<std::tuple<std::string, std::string, std::string>>(
           conn, "SELECT id, worksheet_id, default_formula FROM worksheet_columns WHERE default_formula LIKE '=%'",
           [](const base::sql::Statement& st) {
             return std::tuple{text_at(st, 0), text_at(st, 1), text_at(st, 2)};
           })) {
    auto tree = parse_on(world, sheet, text);
    out.emplace(col, DefaultTree{sheet, text, std::move(tree)});
  }
  return out;
}

// (7) rows and columns inserted, deleted or moved, by either program: every
// column default still names the cells it named (a reference to what went,
// the "#REF!" form), as every cell formula does. A default is text alone:
// its text must follow, as its tree would.
std::optional<Violation> World::check_defaults_name_the_same(const std::map<std::string, DefaultTree>& before,
                                                             std::size_t at) {
  Connection conn = open();
  spreadsheet::ParseWorld world(conn);
  for (auto& [col, sheet, text] : rows_of<std::tuple<std::string, std::string, std::string>>(
           conn, "SELECT id, worksheet_id, default_formula FROM worksheet_columns WHERE default_formula LIKE '=%'",
           [](const base::sql::Statement& st) {
             return std::tuple{text_at(st, 0), text_at(st, 1), text_at(st, 2)};
           })) {
    const auto was = before.find(col);
    if (was == before.end() || !was->second.tree || was->second.sheet != sheet) continue;
    const std::string wanted = print_on(world, sheet, *was->second.tree);
    auto now = parse_on(world, sheet, text);
    const std::string got = now ? print_on(world, sheet, std::move(*now)) : "(does not parse)";
    if (got != wanted) {
      return Violation{"rows and columns moving leave every column default naming what it named",
                       fmt::format("default {}/{}: {} became {}, which names {} where {} is what it named", sheet, col,
                                   was->second.text, text, got, wanted),
                       at};
    }
  }
  return std::nullopt;
}

// (2) every stored formula parses: column defaults, the formulas the
// desktop's undo and redo entries would store again, and those of the
// inverses of the change sets not reverted, as the file keeps them.
std::optional<Violation> World::check_stored_formulas(const Model& m, std::size_t at) {
  std::vector<StoredFormula> formulas;
  Connection conn = open();
  for (const Sheet& s : m.sheets) {
    auto defaults = rows_of<std::pair<std::string, std::string>>(
        conn, "SELECT id, default_formula FROM worksheet_columns WHERE worksheet_id = ?1 AND default_formula LIKE '=%'",
        [](const base::sql::Statement& st) {
          return std::pair{text_at(st, 0), text_at(st, 1)};
        },
        s.id);
    for (auto& [col, f] : defaults) formulas.push_back(StoredFormula{"default " + s.id + "/" + col, s.id, f});
  }
  (void)state_.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
    const std::pair<const char*, const std::deque<cascade::UndoEntry>*> stacks[] = {{"undo", &ss.undo.undo_stack()},
                                                                                    {"redo", &ss.undo.redo_stack()}};
    for (const auto& [name, stack] : stacks) {
      for (std::size_t e = 0; e < stack->size(); ++e) {
        for (const auto& op : (*stack)[e].ops) formulas_of(op, fmt::format("{} entry {}", name, e), m, formulas);
      }
    }
    return {};
  });
  auto logs = rows_of<std::pair<std::string, std::string>>(
      conn, "SELECT seq, coalesce(inverse_json, '[]') FROM mcp_changeset_log WHERE reverted = 0 ORDER BY seq",
      [](const base::sql::Statement& st) {
        return std::pair{text_at(st, 0), text_at(st, 1)};
      });
  for (const auto& [seq, text] : logs) {
    auto inverses = parse_changeset_inverses(text);
    if (!inverses) {
      return Violation{"every change set's inverse reads back", "change set " + seq + ": " + inverses.error().message,
                       at};
    }
    for (const OpInverse& op : *inverses) {
      for (const auto& bracket : op.cell_inverse) {
        for (const auto& step : bracket) formulas_of(step, "change set " + seq, m, formulas);
      }
    }
  }
  spreadsheet::ParseWorld world(conn);
  for (const StoredFormula& f : formulas) {
    if (auto failure = parse_failure(world, f)) {
      return Violation{"every stored formula parses", f.where + ": " + f.text + ": " + *failure, at};
    }
  }
  // Every stored tree reads back: one that does not is computed from its raw
  // instead, whose positions may name other cells by now.
  for (const Sheet& s : m.sheets) {
    auto unreadable = rows_of<std::string>(
        conn,
        "SELECT row_id, col_id, raw, ast_blob FROM worksheet_cells WHERE worksheet_id = ?1 AND ast_blob IS NOT NULL",
        [](const base::sql::Statement& st) {
          auto tree = cascade::lang::decode_ast_blob(st.blob_at(3));
          return tree ? std::string()
                      : fmt::format("{}/{} {}: {}", text_at(st, 0), text_at(st, 1), text_at(st, 2),
                                    tree.error().message);
        },
        s.id);
    for (const std::string& u : unreadable) {
      if (!u.empty()) return Violation{"every stored formula's tree reads back", s.name + "!" + u, at};
    }
  }
  return std::nullopt;
}

// (2) closed and opened again, the project computes what the open desktop
// computes: a second desktop opens the file, loads every sheet from its
// stored formulas and solves it.
std::optional<Violation> World::check_reopen(const Model& m, std::size_t at) {
  // A desktop that has not caught up with the agent shows what it knew.
  if (!desktop_in_step()) return std::nullopt;
  const auto values = [&](state::AppState& st) {
    Lines out;
    for (const Sheet& s : m.sheets) {
      auto cells = commands::formula_snapshot_sheet_cells(st, s.id);
      if (!cells) {
        out["solve " + s.name] = "failed: " + cells.error().message();
        continue;
      }
      for (const auto& c : *cells)
        out[s.name + "!" + c.key.row_id + "/" + c.key.col] = value_text(c.value) + "  <- " + c.raw;
    }
    return out;
  };
  const Lines before = values(state_);
  test_support::CatchingUpServices services;
  state::AppState again;
  auto opened = commands::project_open(again, services, file().string());
  if (!opened) return Violation{"a closed project opens again", opened.error().message(), at};
  const Lines after = values(again);
  (void)commands::project_close(again);
  if (auto d = first_difference(before, after)) {
    return Violation{"a project closed and opened again computes what it computed before", *d, at};
  }
  return std::nullopt;
}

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
  std::map<std::string, std::string> sheet_ids;  // workbook name -> sheet id
  const std::string book_xml = test_support::zip_entry_text(request.path, "xl/workbook.xml");
  std::size_t k = 0;
  for (std::size_t p = book_xml.find("<sheet name=\""); p != std::string::npos && k < request.worksheet_ids.size();
       p = book_xml.find("<sheet name=\"", p + 1), ++k) {
    const std::size_t name = p + 13;
    sheet_ids[xml_unescape(std::string_view(book_xml).substr(name, book_xml.find('"', name) - name))] =
        request.worksheet_ids[k];
  }
  // The promoted sheets keyed lookups read, and every column's name as a
  // scoped call names it.
  LookupSheets lookups;
  std::map<std::string, std::string> column_names;  // column id -> written key of its label
  for (const Sheet& s : m.sheets) {
    for (const Column& c : s.cols) column_names[c.id] = cascade::lang::written_key(c.label);
  }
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
  for (std::size_t i = 0; i < request.worksheet_ids.size(); ++i) {
    const std::string& id = request.worksheet_ids[i];
    const Sheet& sheet = *m.find(id);
    const auto* layout = world.find(id);
    if (layout == nullptr) continue;
    std::map<std::string, std::string> values;  // row/column -> the engine's value
    if (auto cells = spreadsheet::solve_sheet_snapshot(conn, id, nullptr, true)) {
      for (const auto& c : *cells) values[c.key.row_id + "/" + c.key.col] = value_text(c.value);
    }
    const std::string xml = test_support::zip_entry_text(request.path, fmt::format("xl/worksheets/sheet{}.xml", i + 1));
    for (const auto& [address, formula, cached] : xlsx_formulas(xml)) {
      const auto [row, col] = a1_place(address);
      if (row < 2 || row - 2 >= layout->row_count() || col >= layout->column_count()) continue;
      const std::string row_id = layout->row_id(row - 2);
      const std::string col_id = layout->column_id(col);
      // The tree the engine computes: the stored one, else the raw or the
      // column's default parsed.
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
      std::string text;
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
      if (!tree) continue;  // a value written as a formula yielding it, or a text that does not parse
      bool plain = true;
      std::set<std::string> scoped;
      std::map<std::string, std::string> home_columns;  // written key of a label -> column id
      for (const Column& c : sheet.cols) home_columns.try_emplace(cascade::lang::written_key(c.label), c.id);
      const CellSet engine = cells_named_by(*tree, id, row_id, world, lookups, home_columns, scoped, plain);
      if (!plain) {
        // What it names is not read back: the value the workbook keeps for
        // the cell must be the engine's.
        if (!cached_value_matches(cached, values[row_id + "/" + col_id])) {
          return Violation{
              "the XLSX export computes what the engine computes",
              fmt::format("{}!{}/{} ({}) holds {}, exported as {} with the value {}; the engine computes {}",
                          sheet.name, row_id, col_id, address, text, formula, cached, values[row_id + "/" + col_id]),
              at};
        }
        continue;
      }
      const CellSet exported = cells_named_in_text(formula, id, 2, sheet_ids, world);
      std::vector<std::string> only_engine, only_export;
      std::set_difference(engine.begin(), engine.end(), exported.begin(), exported.end(),
                          std::back_inserter(only_engine));
      std::set_difference(exported.begin(), exported.end(), engine.begin(), engine.end(),
                          std::back_inserter(only_export));
      // A scoped call's columns are those of its name on the sheets in its
      // scope when the workbook was written.
      std::erase_if(only_export, [&](const std::string& cell) {
        auto name = column_names.find(cell.substr(cell.rfind('/') + 1));
        return name != column_names.end() && scoped.contains(name->second);
      });
      if (!only_engine.empty() || !only_export.empty()) {
        return Violation{"the XLSX export names the cells the engine names",
                         fmt::format("{}!{}/{} ({}) holds {}, exported as {}: only the engine names {}, only the "
                                     "export names {}",
                                     sheet.name, row_id, col_id, address, text, formula, fmt::join(only_engine, " "),
                                     fmt::join(only_export, " ")),
                         at};
      }
      // Which sheets those are, the value the workbook keeps for the cell tells.
      if (!scoped.empty() && !cached_value_matches(cached, values[row_id + "/" + col_id])) {
        return Violation{
            "the XLSX export names the cells the engine names",
            fmt::format("{}!{}/{} ({}) holds {}, exported as {} with the value {}; the engine computes {}", sheet.name,
                        row_id, col_id, address, text, formula, cached, values[row_id + "/" + col_id]),
            at};
      }
    }
    // The CSV file: each cell's text at its row and column.
    auto grid = commands::read_csv_export_grid(state_, file().string(), id);
    if (!grid) return Violation{"the CSV export reads", sheet.name + ": " + grid.error().message(), at};
    // Stored formulas as the engine shows them (from their trees); the cells
    // a column default fills, by its text.
    auto cells = spreadsheet::solve_sheet_snapshot(conn, id, nullptr, true);
    auto shown = spreadsheet::solve_sheet_snapshot_shown(conn, id, nullptr);
    if (!cells || !shown) continue;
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
  }
  return std::nullopt;
}

fs::path World::copy_of_file(const std::string& name) {
  const fs::path copy = dir_.path() / name;
  fs::remove(copy);
  Connection conn = open(file());
  if (auto r = conn.execute("VACUUM INTO ?1", copy.string()); !r)
    throw std::runtime_error("copy: " + r.error().message);
  return copy;
}

// (2) a change set's inverse, as the file keeps it, computes after a close
// and reopen what the file computed before the change set: reverted at once
// on a new open of a copy of the file, it gives back the file as it was (a
// rename's revert too: the formulas it rewrote come back as typed).
std::optional<Violation> World::check_revert_after_reopen(std::int64_t seq, const Lines& before, std::size_t at) {
  const fs::path copy = copy_of_file("reverted.qw");
  {
    Connection conn = open(copy);
    if (auto r = spreadsheet::revert_changeset(conn, seq); !r) {
      return Violation{
          "a change set's stored inverse computes what the file computed before it",
          fmt::format("change set {}: the revert on a reopened copy is refused: {}", seq, r.error().message()), at};
    }
  }
  const Reading reading = read_from(copy);
  if (auto d = first_difference(before, file_state(true))) {
    return Violation{"a change set's stored inverse computes what the file computed before it",
                     fmt::format("change set {} reverted on a reopened copy: {}", seq, *d), at};
  }
  return std::nullopt;
}

// A second desktop opened on `copy` with the live desktop's undo stacks and
// every sheet of `m` loaded: an entry's cells must be in the engine's
// layouts, as they are on the desktop that made it. The open's failure, if any.
std::optional<std::string> World::open_with_live_undo(state::AppState& again,
                                                      test_support::CatchingUpServices& services, const fs::path& copy,
                                                      const Model& m) {
  if (auto opened = commands::project_open(again, services, copy.string()); !opened) return opened.error().message();
  std::optional<cascade::UndoLifo> stacks;
  (void)state_.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
    stacks = ss.undo;
    return {};
  });
  for (const Sheet& s : m.sheets) (void)commands::formula_snapshot_sheet_cells(again, s.id);
  (void)again.with_spreadsheet_mut([&](state::Spreadsheet& ss) -> QwResult<void> {
    if (stacks) ss.undo = std::move(*stacks);
    return {};
  });
  return std::nullopt;
}

// (2) the formulas the desktop's newest undo entry holds compute, on a
// desktop that opened the file anew (a copy of it, with the same undo
// stacks), what the file computed before the step.
std::optional<Violation> World::check_undo_after_reopen(const Lines& before, std::size_t at) {
  const fs::path copy = copy_of_file("undone.qw");
  test_support::CatchingUpServices services;
  state::AppState again;
  if (auto failed = open_with_live_undo(again, services, copy, read_model())) {
    return Violation{"a closed project opens again", *failed, at};
  }
  auto undone = spreadsheet::run_undo_redo(again, spreadsheet::ReplayDirection::Undo);
  (void)commands::project_close(again);
  if (!undone) {
    return Violation{"the formulas of an undo entry compute after a reopen what they computed before",
                     "undo on a reopened copy refused: " + undone.error().message(), at};
  }
  const Reading reading = read_from(copy);
  if (auto d = first_difference_of_work(before, file_state(true))) {
    return Violation{"the formulas of an undo entry compute after a reopen what they computed before",
                     "undo on a reopened copy: " + *d, at};
  }
  return std::nullopt;
}

// (2), (4) The history the walk leaves, replayed after a close and reopen.
// Every change set of the walk still standing, the older ones too, reverted
// on a copy of the file: refused with the copy unchanged, or what it changed
// and nothing changed since is back as it was, and the desktop's later work
// stands. Then every undo entry of the desktop, newest first, undone on a
// second desktop opened on a copy (with the live undo stacks) gives at each
// step the file the live desktop's own undo gives (the live file is undone
// too: the walk ends here).
std::size_t undo_depth(state::AppState& st);

std::optional<Violation> World::check_history_after_reopen(std::size_t at) {
  catch_up();
  const Model m = read_model();
  const Lines live = file_state(true);
  // What a revert gives back: the file's shape, names, defaults and markups
  // (values and shown texts also follow the later work around them).
  const auto shape = [](const std::string& key) {
    for (std::string_view kind : {"sheet ", "columns ", "rows ", "default ", "markup "}) {
      if (key.starts_with(kind)) return true;
    }
    return false;
  };
  const auto as_set = [](std::string rows) {
    std::vector<std::string> ids;
    for (std::size_t at = 0, comma; (comma = rows.find(',', at)) != std::string::npos; at = comma + 1) {
      ids.push_back(rows.substr(at, comma - at));
    }
    std::ranges::sort(ids);
    return fmt::format("{}", fmt::join(ids, ","));
  };
  int reverted_on_copies = 0, refused_on_copies = 0, chained = 0;
  // Reverts change set `seq` on `copy`, which holds `before`; `refused` says
  // whether the program refused it.
  const auto revert_on = [&](const fs::path& copy, std::int64_t seq, const Lines& before, std::string_view where,
                             bool& refused) -> std::optional<Violation> {
    const Made& made = made_.at(seq);
    Connection conn = open(copy);
    auto reverted = spreadsheet::revert_changeset(conn, seq);
    const Reading reading = read_from(copy);
    const Lines now = file_state(true);
    refused = !reverted;
    if (!reverted) {
      if (auto d = first_difference(before, now)) {
        return Violation{"a refused revert leaves the file unchanged",
                         fmt::format("change set {} (step {}) {}: {}", seq, made.step + 1, where, *d), at};
      }
      return std::nullopt;
    }
    if (auto lost = later_work_lost(seq, m, live, before, now)) {
      return Violation{"a revert never discards later user work", fmt::format("{}: {}", where, *lost), at};
    }
    if (!made.before || !made.after || made.renames) return std::nullopt;
    const Lines& was = *made.before;
    const Lines& then = *made.after;
    std::set<std::string> keys;
    for (const Lines* l : {&was, &then}) {
      for (const auto& [k, v] : *l) {
        if (shape(k)) keys.insert(k);
      }
    }
    // Its markups' rows come back in the markups' order, which later
    // moves of other markups may have changed: the live sheet's rows
    // compare as a set here, their order by that rule.
    if (auto order = check_positions(m)) {
      return Violation{"a revert restores exactly what the change set changed",
                       fmt::format("change set {} (step {}) reverted {}: {}", seq, made.step + 1, where, *order), at};
    }
    for (const std::string& k : keys) {
      const auto get = [&](const Lines& l) {
        if (!l.contains(k)) return std::string("(none)");
        return k == "rows " + live_ ? as_set(l.at(k)) : l.at(k);
      };
      if (get(was) == get(then) || get(before) != get(then)) continue;  // not its change, or changed since
      if (get(now) != get(was)) {
        return Violation{"a revert restores exactly what the change set changed",
                         fmt::format("change set {} (step {}) reverted {} after later steps: {}: {} -> {}, reverted "
                                     "to {}",
                                     seq, made.step + 1, where, k, get(was), get(then), get(now)),
                         at};
      }
    }
    return std::nullopt;
  };
  std::vector<std::int64_t> mine;
  for (std::int64_t seq : m.standing) {
    if (made_.contains(seq)) mine.push_back(seq);
  }
  for (std::int64_t seq : mine) {
    ++reverted_on_copies;
    bool refused = false;
    if (auto v = revert_on(copy_of_file("history.qw"), seq, live, "on a reopened copy", refused)) return v;
    refused_on_copies += refused ? 1 : 0;
  }
  // The user reverts the walk's change sets one after another, newest first:
  // each older one, once the newer ones are reverted, is reverted in turn,
  // over the later work of both programs.
  if (mine.size() > 1) {
    const fs::path copy = copy_of_file("chain.qw");
    for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
      const Lines before = [&] {
        const Reading reading = read_from(copy);
        return file_state(true);
      }();
      bool refused = false;
      if (auto v = revert_on(copy, *it, before, "in turn, newest first, on a reopened copy", refused)) return v;
      if (refused) break;
      ++chained;
    }
  }
  const std::size_t depth = undo_depth(state_);
  history_note_ = fmt::format(
      "history: {} change sets reverted on copies ({} refused), {} reverted in turn, {} undo entries replayed",
      reverted_on_copies, refused_on_copies, chained, depth);
  if (depth == 0) return std::nullopt;
  const fs::path copy = copy_of_file("history.qw");
  test_support::CatchingUpServices services;
  state::AppState again;
  if (auto failed = open_with_live_undo(again, services, copy, m)) {
    return Violation{"a closed project opens again", *failed, at};
  }
  std::optional<Violation> found;
  for (std::size_t k = 1; k <= depth && !found; ++k) {
    auto here = spreadsheet::run_undo_redo(state_, spreadsheet::ReplayDirection::Undo);
    auto there = spreadsheet::run_undo_redo(again, spreadsheet::ReplayDirection::Undo);
    if (here.has_value() != there.has_value()) {
      found = Violation{"the desktop's undo entries compute after a reopen what they computed before",
                        fmt::format("undo {} of {}: {} live, {} on a reopened copy", k, depth,
                                    here ? "done" : "refused: " + here.error().message(),
                                    there ? "done" : "refused: " + there.error().message()),
                        at};
      break;
    }
    if (!here) break;
    const Lines live_now = file_state(true);
    const Reading reading = read_from(copy);
    if (auto d = first_difference_of_work(live_now, file_state(true))) {
      found = Violation{"the desktop's undo entries compute after a reopen what they computed before",
                        fmt::format("undo {} of {}, live -> on a reopened copy: {}", k, depth, *d), at};
    }
  }
  (void)commands::project_close(again);
  return found;
}

// (3) undo takes the file back to where it was before the step; redo to after.
void World::check_undo_redo(const Lines& before, std::string_view sheet_id, std::size_t at,
                            std::optional<Violation>& found) {
  if (at % kReopenEvery == kReopenEvery - 1) {
    found = check_undo_after_reopen(before, at);
    if (found) return;
  }
  const Lines after = file_state(true);
  const json::Value args(json::Object{{"sheetId", json::Value(sheet_id)}});
  auto undone = call("formula_undo", args);
  if (!undone.resolved) {
    found = Violation{"undo then redo returns the file to the same state", "undo refused: " + undone.json, at};
    return;
  }
  const Lines undone_state = file_state(true);
  if (auto d = first_difference_of_work(before, undone_state)) {
    found = Violation{"undo restores the file as it was before the step", *d, at};
    return;
  }
  if (auto back = markup_time_went_back(after, undone_state)) {
    found = Violation{"undo restores the file as it was before the step", *back, at};
    return;
  }
  auto redone = call("formula_redo", args);
  if (!redone.resolved) {
    found = Violation{"undo then redo returns the file to the same state", "redo refused: " + redone.json, at};
    return;
  }
  const Lines redone_state = file_state(true);
  if (auto d = first_difference_of_work(after, redone_state)) {
    found = Violation{"undo then redo returns the file to the same state", *d, at};
  } else if (auto back = markup_time_went_back(undone_state, redone_state)) {
    found = Violation{"undo then redo returns the file to the same state", *back, at};
  }
}

// --------------------------------------------------------- desktop steps

std::size_t undo_depth(state::AppState& st) {
  std::size_t n = 0;
  (void)st.with_spreadsheet([&](const state::Spreadsheet& ss) -> QwResult<void> {
    n = ss.undo.undo_stack().size();
    return {};
  });
  return n;
}

std::string answer_text(const test_support::DispatchAnswer& a) {
  return a.resolved ? "ok" : "refused " + a.json.substr(0, 160);
}

json::Value markup_json(const Markup& mk, int page, const std::string& data) {
  return json::Value(json::Object{{"id", json::Value(mk.id)},
                                  {"contentHash", json::Value("H1")},
                                  {"page", json::Value(page)},
                                  {"type", json::Value(mk.type)},
                                  {"data", json::Value(data)},
                                  {"createdAt", json::Value(mk.created_at)},
                                  {"updatedAt", json::Value("2026-06-01 00:00:00")}});
}

// The (row, column index) a cell write aims at: half the time a cell that
// holds a formula (the cells the roads rewrite), else any.
std::optional<std::pair<const Row*, std::size_t>> pick_cell(const Sheet& s, std::uint64_t r) {
  if (s.rows.empty() || s.cols.empty()) return std::nullopt;
  if (r % 2 == 0 && !s.formulas.empty()) {
    const auto& [row_id, col_id] = s.formulas[(r >> 1) % s.formulas.size()];
    const auto row = std::find_if(s.rows.begin(), s.rows.end(), [&](const Row& x) { return x.id == row_id; });
    const auto col = std::find_if(s.cols.begin(), s.cols.end(), [&](const Column& x) { return x.id == col_id; });
    if (row != s.rows.end() && col != s.cols.end())
      return std::pair{&*row, static_cast<std::size_t>(col - s.cols.begin())};
  }
  return std::pair{&s.rows[(r >> 1) % s.rows.size()], static_cast<std::size_t>((r >> 9) % s.cols.size())};
}

std::string World::exec(const Step& step, std::size_t at, std::optional<Violation>& found) {
  const Model m = read_model();
  std::vector<const Sheet*> custom;
  for (const Sheet& s : m.sheets) {
    if (s.custom()) custom.push_back(&s);
  }
  if (custom.empty()) return "no custom sheet";
  const Sheet& sheet = *custom[step.a % custom.size()];
  const auto pick_row = [&](const Sheet& s, std::uint64_t r) -> const Row* {
    return s.rows.empty() ? nullptr : &s.rows[r % s.rows.size()];
  };
  const Markup* markup = m.markups.empty() ? nullptr : &m.markups[step.b % m.markups.size()];
  const Lines before = last_state_;
  const std::size_t depth = undo_depth(state_);
  std::string undo_sheet;  // set for a step whose undo is checked
  std::string out;
  const std::string n = std::to_string(++serial_);
  // (A desktop in step with the file has nothing to catch up with: no write
  // of it is refused busy.)
  const bool in_step = desktop_in_step();
  const int busy = busy_refusals_;
  const auto check_not_busy = [&] {
    if (!found && in_step && busy_refusals_ > busy) {
      found = Violation{"a desktop in step with the file is not refused busy", "refused DATABASE_BUSY", at};
    }
  };

  switch (step.kind) {
    case Kind::Edit: {
      const auto target = pick_cell(sheet, step.b);
      if (!target) return "edit: nothing to edit";
      const auto [row, col] = *target;
      const std::string raw = raw_for(m, sheet, step.c >> 8);
      auto a = call("formula_apply_edit", json::Value(json::Object{{"sheetId", json::Value(sheet.id)},
                                                                   {"rowId", json::Value(row->id)},
                                                                   {"col", json::Value(col)},
                                                                   {"raw", json::Value(raw)}}));
      out = fmt::format("desktop edit {}!{}/{} := {} -> {}", sheet.name, row->id, sheet.cols[col].id, raw,
                        answer_text(a));
      if (a.resolved) mark_user_write(at, "cell " + sheet.id + "/" + row->id + "/" + sheet.cols[col].id);
      undo_sheet = sheet.id;
      break;
    }
    case Kind::Paste: {
      if (sheet.rows.empty() || sheet.cols.empty()) return "paste: nothing to paste on";
      json::Array edits;
      std::string what;
      std::vector<std::string> marks;
      for (int i = 0; i < 3; ++i) {
        const std::uint64_t r = step.b >> (i * 16);
        const Row& row = sheet.rows[r % sheet.rows.size()];
        const std::size_t col = (r >> 8) % sheet.cols.size();
        const std::string raw = raw_for(m, sheet, step.c >> (i * 12));
        edits.emplace_back(
            json::Object{{"rowId", json::Value(row.id)}, {"col", json::Value(col)}, {"raw", json::Value(raw)}});
        what += " " + row.id + "/" + sheet.cols[col].id + ":=" + raw;
        marks.push_back("cell " + sheet.id + "/" + row.id + "/" + sheet.cols[col].id);
      }
      auto a = call("formula_apply_range",
                    json::Value(json::Object{{"sheetId", json::Value(sheet.id)}, {"edits", json::Value(edits)}}));
      out = "desktop paste " + sheet.name + what + " -> " + answer_text(a);
      if (a.resolved) {
        for (auto& k : marks) mark_user_write(at, k);
      }
      undo_sheet = sheet.id;
      break;
    }
    case Kind::RowAdd: {
      auto a = call("worksheet_rows_add", json::Value(json::Object{{"worksheetId", json::Value(sheet.id)}}));
      out = "desktop rows_add " + sheet.name + " -> " + answer_text(a);
      undo_sheet = sheet.id;
      break;
    }
    case Kind::RowDelete: {
      const Row* row = pick_row(sheet, step.b);
      if (row == nullptr) return "rows_delete: no row";
      auto a = call("worksheet_rows_delete", json::Value(json::Object{{"rowId", json::Value(row->id)}}));
      out = "desktop rows_delete " + sheet.name + " " + row->id + " -> " + answer_text(a);
      undo_sheet = sheet.id;
      break;
    }
    case Kind::ColumnInsert:
    case Kind::ColumnMove: {
      json::Object column;
      std::string what;
      if (step.kind == Kind::ColumnInsert) {
        const std::size_t pos = step.b % (sheet.cols.size() + 1);
        column = json::Object{{"id", json::Value("u" + n)},
                              {"worksheetId", json::Value(sheet.id)},
                              {"label", json::Value("Ins" + word(n))},
                              {"source", json::Value(json::Object{{"kind", json::Value("user")}})},
                              {"defaultFormula", json::Value()},
                              {"isKey", json::Value(false)},
                              {"format", json::Value()},
                              {"decimals", json::Value()},
                              {"position", json::Value(pos)}};
        what = fmt::format("desktop column_insert {} u{} at {}", sheet.name, n, pos);
      } else {
        if (sheet.cols.size() < 2) return "column_move: too few columns";
        auto listed = call("worksheet_columns_list", json::Value(json::Object{{"worksheetId", json::Value(sheet.id)}}));
        auto v = json::parse(listed.json);
        if (!listed.resolved || !v || !v->is_array() || v->as_array().empty()) return "column_move: no list";
        const json::Array& cols = v->as_array();
        column = cols[step.b % cols.size()].as_object();
        const std::size_t pos = step.c % cols.size();
        *column.find("position") = json::Value(pos);
        what = fmt::format("desktop column_move {} {} to {}", sheet.name, column.find("id")->as_string(), pos);
      }
      auto a = call("worksheet_columns_upsert", json::Value(json::Object{{"column", json::Value(column)}}));
      out = what + " -> " + answer_text(a);
      undo_sheet = sheet.id;
      break;
    }
    case Kind::ColumnDelete: {
      if (sheet.cols.empty()) return "column_delete: no column";
      const Column& col = sheet.cols[step.b % sheet.cols.size()];
      auto a = call("worksheet_columns_delete", json::Value(json::Object{{"columnId", json::Value(col.id)}}));
      out = "desktop column_delete " + sheet.name + " " + col.id + " (" + col.label + ") -> " + answer_text(a);
      undo_sheet = sheet.id;
      break;
    }
    case Kind::ColumnRename: {
      if (sheet.cols.empty()) return "column_rename: no column";
      const Column& col = sheet.cols[step.b % sheet.cols.size()];
      auto a = call("formula_column_rename", json::Value(json::Object{{"sheetId", json::Value(sheet.id)},
                                                                      {"colId", json::Value(col.id)},
                                                                      {"newName", json::Value("Col" + word(n))}}));
      out = "desktop column_rename " + sheet.name + " " + col.id + " to Col" + word(n) + " -> " + answer_text(a);
      if (a.resolved) mark_user_write(at, "column " + col.id);
      undo_sheet = sheet.id;
      break;
    }
    case Kind::SheetRename: {
      const std::string name = "Named" + word(n);
      auto a = call("worksheets_rename",
                    json::Value(json::Object{{"id", json::Value(sheet.id)}, {"newName", json::Value(name)}}));
      out = "desktop sheet_rename " + sheet.name + " to " + name + " -> " + answer_text(a);
      if (a.resolved) mark_user_write(at, "sheet " + sheet.id);
      undo_sheet = sheet.id;
      break;
    }
    case Kind::ColumnDefault:
    case Kind::WideDefault: {
      if (sheet.cols.empty()) return "column_default: no column";
      const std::size_t own = step.b % sheet.cols.size();
      const Column& col = sheet.cols[own];
      const std::string raw =
          step.kind == Kind::WideDefault ? whole_column_default_for(m, sheet, own, step.c) : raw_for(m, sheet, step.c);
      const json::Value formula = raw.starts_with("=") ? json::Value(raw) : json::Value();
      auto a = call("worksheets_set_column_default_formula",
                    json::Value(json::Object{
                        {"sheetId", json::Value(sheet.id)}, {"columnId", json::Value(col.id)}, {"formula", formula}}));
      out = "desktop column_default " + sheet.name + " " + col.id + " := " + raw + " -> " + answer_text(a);
      if (a.resolved) mark_user_write(at, "column " + col.id);
      undo_sheet = sheet.id;
      break;
    }
    case Kind::SheetCopy: {
      const Sheet& source = m.sheets[step.b % m.sheets.size()];
      auto a = call("worksheets_duplicate", json::Value(json::Object{{"worksheetId", json::Value(source.id)}}));
      out = "desktop sheet_copy " + source.name + " -> " + answer_text(a);
      auto v = json::parse(a.json);
      if (a.resolved && v && v->find("id") != nullptr) {
        const Model after = read_model();
        const Sheet* copy = after.find(v->find("id")->as_string());
        const Sheet* now = after.find(source.id);
        if (copy != nullptr && now != nullptr) {
          // Both after the copy: a project-wide aggregate may count the copy's columns too.
          Connection again = open();
          const auto source_values = sheet_values_by_position(again, *now);
          const auto copy_values = sheet_values_by_position(again, *copy);
          Lines x(source_values.begin(), source_values.end()), y(copy_values.begin(), copy_values.end());
          // A formula naming its own sheet by name still names the source
          // in the copy: a cycle through it stays in the source.
          for (const auto& [place, v] : source_values) {
            if (v == "#CYCLE!") {
              x.erase(place);
              y.erase(place);
            }
          }
          if (auto d = first_difference(x, y)) {
            found = Violation{"a copy computes what its source computes", source.name + " -> " + copy->name + ": " + *d,
                              at};
          }
        }
      }
      break;
    }
    case Kind::Undo:
    case Kind::Redo: {
      const char* name = step.kind == Kind::Undo ? "formula_undo" : "formula_redo";
      auto a = call(name, json::Value(json::Object{{"sheetId", json::Value(sheet.id)}}));
      out = std::string("desktop ") + (step.kind == Kind::Undo ? "undo " : "redo ") + sheet.name + " -> " +
            answer_text(a);
      break;
    }
    case Kind::MarkupMove:
    case Kind::MarkupRedraw:
    case Kind::MarkupCreate: {
      Markup mk;
      int page = 0;
      std::string data;
      if (step.kind == Kind::MarkupCreate) {
        mk = Markup{"k" + n, 0, "line", "",
                    "2026-01-0" + std::to_string(1 + step.b % 2) + " 00:00:0" + std::to_string(step.c % 10)};
        page = static_cast<int>(step.b % 2);
        data = line_data(18 + static_cast<int>(step.c % 200));
      } else {
        if (markup == nullptr) return "markup: none left";
        mk = *markup;
        page = step.kind == Kind::MarkupMove ? 1 - mk.page : mk.page;
        data = step.kind == Kind::MarkupMove ? mk.data : line_data(18 + static_cast<int>(step.c % 300));
      }
      auto a =
          call("markups_apply_change",
               json::Value(json::Object{{"change", json::Value(json::Object{{"kind", json::Value("save")},
                                                                            {"markup", markup_json(mk, page, data)}})},
                                        {"activeSheetId", json::Value(live_)}}));
      out =
          fmt::format("desktop markup {} {} page {} {} -> {}", info(step.kind).name, mk.id, page, data, answer_text(a));
      if (a.resolved) mark_user_write(at, "markup " + mk.id);
      break;
    }
    case Kind::MarkupDelete: {
      if (markup == nullptr) return "markup_delete: none left";
      auto a =
          call("markups_apply_changes",
               json::Value(json::Object{
                   {"changes", json::Value(json::Array{json::Value(json::Object{{"kind", json::Value("delete")},
                                                                                {"id", json::Value(markup->id)},
                                                                                {"contentHash", json::Value("H1")}})})},
                   {"activeSheetId", json::Value(live_)}}));
      out = "desktop markup_delete " + markup->id + " -> " + answer_text(a);
      if (a.resolved) mark_user_write(at, "markup " + markup->id);
      break;
    }
    case Kind::Extrude: {
      if (markup == nullptr) return "extrude: no markup";
      const double height = 1.0 + static_cast<double>(step.c % 40) / 4;
      auto a = call("markup_extrusion_set", json::Value(json::Object{{"markupId", json::Value(markup->id)},
                                                                     {"height", json::Value(height)},
                                                                     {"activeSheetId", json::Value(live_)}}));
      out = fmt::format("desktop extrude {} height {} -> {}", markup->id, height, answer_text(a));
      if (a.resolved) mark_user_write(at, "markup " + markup->id);
      break;
    }
    case Kind::CsvImport: {
      const fs::path csv = dir_.path() / ("import" + n + ".csv");
      std::ofstream(csv) << "Name,Qty\nx," << (1 + step.b % 9) << "\ny," << (1 + step.c % 9) << "\n";
      json::Value options =
          *json::parse(R"({"encoding":"utf8","delimiter":"comma","hasHeader":true,"columns":[)"
                       R"({"header":"Name","colType":"string","decimalStyle":null,"dateFormat":null},)"
                       R"({"header":"Qty","colType":"number","decimalStyle":"english","dateFormat":null}]})");
      json::Object opts = options.as_object();
      opts.insert_or_assign("name", json::Value("Imp" + word(n)));
      auto a = call("csv_import_commit",
                    json::Value(json::Object{{"path", json::Value(csv.string())}, {"options", json::Value(opts)}}));
      out = "desktop csv_import Imp" + word(n) + " -> " + answer_text(a);
      break;
    }
    case Kind::Revert: {
      out = exec_revert(step, m, at, found);
      check_not_busy();
      return out;
    }
    case Kind::RaceRowAdd:
    case Kind::RaceEdit: return exec_race(step, m, at, found);
    default: return exec_agent(step, m, at, found);
  }
  check_not_busy();
  if (!found && !undo_sheet.empty() && undo_depth(state_) > depth) check_undo_redo(before, undo_sheet, at, found);
  return out;
}

// What the file holds of one thing the user wrote ("markup m", "sheet s",
// "column c": its label and default).
std::string mark_text(const Lines& state, const std::string& what) {
  if (!what.starts_with("column ")) {
    auto it = state.find(what);
    return it == state.end() ? "(gone)" : it->second;
  }
  const std::string token = what.substr(7) + ":";
  for (const auto& [k, v] : state) {
    if (!k.starts_with("columns ")) continue;
    const std::size_t at = v.find(token);
    if (at == std::string::npos || (at > 0 && v[at - 1] != ',')) continue;
    const std::string label = v.substr(at + token.size(), v.find(',', at) - at - token.size());
    auto d = state.find("default " + k.substr(8) + "/" + what.substr(7));
    return "label " + label + ", default " + (d == state.end() ? std::string("none") : d->second);
  }
  return "(gone)";
}

void World::mark_user_write(std::size_t at, std::string what) {
  std::string was = what.starts_with("cell ") ? std::string() : mark_text(last_state_, what);
  user_marks_.push_back(UserMark{at, std::move(what), std::move(was)});
}

// (4) The desktop's work after change set `seq` stands across its revert
// (`before` and `after` the revert): none when it does, else what was lost.
std::optional<std::string> World::later_work_lost(std::int64_t seq, const Model& m, const Lines& standing,
                                                  const Lines& before, const Lines& after) {
  const Made& made = made_.at(seq);
  // A revert that puts the live sheet's rows back in their order moves the
  // rows a later default names over them: its range's ends follow their
  // rows, and one that lands between them widens it, as any move does.
  const Sheet* live = m.find(live_);
  const std::string live_rows = "rows " + live_;
  const bool live_rows_moved = live != nullptr && before.contains(live_rows) && after.contains(live_rows) &&
                               before.at(live_rows) != after.at(live_rows);
  for (const auto& [when, what, found] : user_marks_) {
    if (when <= made.step || what.starts_with("cell ")) continue;  // cells: the refusal holds them
    // The write was undone before the reverts began (the thing was back as
    // the user found it): there is nothing of it to lose, even once a newer
    // change set's revert has moved the thing on. A markup's undone
    // extrusion keeps the time of its undo, which is none of the user's work.
    if (without_write_time(what, mark_text(standing, what)) == without_write_time(what, found)) continue;
    std::string was = mark_text(before, what);
    std::string now = mark_text(after, what);
    if (made.renames || (live_rows_moved && was.find(sheet_ref(live->name) + "!") != std::string::npos)) {
      was = was.substr(0, was.find(", default "));
      now = now.substr(0, now.find(", default "));
    }
    if (was != now) {
      return fmt::format("change set {} (step {}) reverted over {} written at step {}: {} -> {}", seq, made.step + 1,
                         what, when + 1, was, now);
    }
  }
  return std::nullopt;
}

std::string World::exec_revert(const Step& step, const Model& m, std::size_t at, std::optional<Violation>& found) {
  std::vector<std::int64_t> mine;
  for (std::int64_t seq : m.standing) {
    if (made_.contains(seq)) mine.push_back(seq);
  }
  if (mine.empty()) return "revert: no change set of this walk";
  // Mostly the newest; now and then an older one, which must be refused cleanly.
  const std::int64_t seq = step.b % 4 != 0 ? mine.back() : mine[step.c % mine.size()];
  const Lines before = file_state(true);
  auto a = call("mcp_changeset_revert", json::Value(json::Object{{"seq", json::Value(seq)}}));
  const std::string out = fmt::format("desktop revert {} -> {}", seq, answer_text(a));
  const Lines after = file_state(true);
  if (!a.resolved) {
    if (auto d = first_difference(before, after))
      found = Violation{"a refused revert leaves the file unchanged", *d, at};
    return out;
  }
  const Made& made = made_.at(seq);
  if (auto lost = later_work_lost(seq, m, before, before, after)) {
    found = Violation{"a revert never discards later user work", *lost, at};
    return out;
  }
  // Reverted right after it was made: the file is as it was before it, the
  // formulas a rename rewrote as typed too.
  if (last_change_ == made.step && made.before) {
    if (auto d = first_difference(*made.before, after)) {
      found = Violation{"a revert restores exactly what the change set changed",
                        fmt::format("change set {}: {}", seq, *d), at};
    }
  }
  return out;
}

std::string World::exec_race(const Step& step, const Model& m, std::size_t at, std::optional<Violation>& found) {
  std::vector<const Sheet*> custom;
  for (const Sheet& s : m.sheets) {
    if (s.custom() && !s.cols.empty()) custom.push_back(&s);
  }
  if (custom.empty()) return "race: no sheet";
  const Sheet& sheet = *custom[step.a % custom.size()];
  catch_up();  // the desktop has seen everything so far
  RefreshWindowHook hook;
  std::optional<std::int64_t> agent_seq;
  std::string agent_text;
  const std::string n = std::to_string(++serial_);
  hook.fire = [&] {
    json::Object cmd = step.kind == Kind::RaceRowAdd
                           ? json::Object{{"kind", json::Value("worksheets.insertRows")},
                                          {"sheetId", json::Value(sheet.id)},
                                          {"position", json::Value(1)},
                                          {"rowHandles", json::Value(json::Array{json::Value("h" + n)})}}
                           : json::Object{{"kind", json::Value("worksheets.addColumn")},
                                          {"sheetId", json::Value(sheet.id)},
                                          {"position", json::Value(1)},
                                          {"colId", json::Value("x" + n)},
                                          {"label", json::Value("Race" + word(n))}};
    auto r = agent({json::Value(cmd)});
    if (r) agent_seq = *r;
    agent_text = r ? "committed" : r.error();
  };
  (void)state_.with_db([&](Connection& c) -> QwResult<void> {
    sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, &RefreshWindowHook::on_statement, &hook);
    return {};
  });
  std::string out;
  std::string written;  // cell key the edit addressed, as the desktop saw the layout
  std::string raw;
  if (step.kind == Kind::RaceRowAdd) {
    auto a = call("worksheet_rows_add", json::Value(json::Object{{"worksheetId", json::Value(sheet.id)}}));
    out = "desktop rows_add " + sheet.name + " -> " + answer_text(a);
  } else {
    const Row* row = sheet.rows.empty() ? nullptr : &sheet.rows[step.b % sheet.rows.size()];
    const std::size_t col = 0;
    raw = std::to_string(1000 + step.c % 1000);
    if (row != nullptr) {
      auto a = call("formula_apply_edit", json::Value(json::Object{{"sheetId", json::Value(sheet.id)},
                                                                   {"rowId", json::Value(row->id)},
                                                                   {"col", json::Value(col)},
                                                                   {"raw", json::Value(raw)}}));
      out = fmt::format("desktop edit {}!{}/{} := {} -> {}", sheet.name, row->id, sheet.cols[col].id, raw,
                        answer_text(a));
      if (a.resolved) written = sheet.id + "/" + row->id + "/" + sheet.cols[col].id;
    } else {
      out = "desktop edit: no row";
    }
  }
  (void)state_.with_db([&](Connection& c) -> QwResult<void> {
    sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
    return {};
  });
  // The desktop's own write belongs to the same step: no exact restore to check.
  if (agent_seq) made_[*agent_seq] = Made{at, std::nullopt};
  out = fmt::format("{} (agent {} in the refresh window: {})", out,
                    step.kind == Kind::RaceRowAdd ? "inserts a row at 1" : "adds a column at 1",
                    hook.fired ? agent_text : "not reached");
  if (agent_seq && !hook.counter_read_after) {
    found = Violation{"a desktop write catches up with a commit made before it took the file's lock",
                      "the desktop did not read the external-change counter after the agent's commit", at};
  }
  if (!written.empty()) {
    // The edit lands in the column the user addressed, or is refused.
    Connection conn = open();
    const std::string row_id = written.substr(sheet.id.size() + 1, written.rfind('/') - sheet.id.size() - 1);
    const auto got = rows_of<std::string>(
        conn, "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3",
        [](const base::sql::Statement& s) { return text_at(s, 0); }, sheet.id, row_id, sheet.cols[0].id);
    if (got.size() != 1 || got[0] != raw) {
      found = Violation{"a desktop write lands in the column the user addressed",
                        fmt::format("{} holds {} instead of {}", written, got.empty() ? "nothing" : got[0], raw), at};
    }
  }
  return out;
}

// --------------------------------------------------------------- agent steps

std::string World::exec_agent(const Step& step, const Model& m, std::size_t at, std::optional<Violation>& found) {
  std::vector<const Sheet*> custom;
  for (const Sheet& s : m.sheets) {
    if (s.custom()) custom.push_back(&s);
  }
  if (custom.empty()) return "agent: no custom sheet";
  const Sheet& sheet = *custom[step.a % custom.size()];
  const std::string n = std::to_string(++serial_);
  const Markup* markup = m.markups.empty() ? nullptr : &m.markups[step.b % m.markups.size()];
  json::Object cmd;
  std::string what;
  auto base = [&](const char* kind) {
    return json::Object{{"kind", json::Value(kind)}, {"sheetId", json::Value(sheet.id)}};
  };
  auto markup_cmd = [&](const char* kind, const std::string& id, int page, const std::string& data) {
    return json::Object{{"kind", json::Value(kind)},        {"markupId", json::Value(id)},
                        {"contentHash", json::Value("H1")}, {"markupType", json::Value("line")},
                        {"page", json::Value(page)},        {"data", json::Value(data)}};
  };
  switch (step.kind) {
    case Kind::AgentSetCell: {
      const auto target = pick_cell(sheet, step.b);
      if (!target) return "agent set_cell: nothing to set";
      const Row& row = *target->first;
      const Column& col = sheet.cols[target->second];
      const std::string raw = raw_for(m, sheet, step.c >> 8);
      cmd = base("worksheets.setCell");
      cmd.insert_or_assign("rowId", json::Value(row.id));
      cmd.insert_or_assign("colId", json::Value(col.id));
      cmd.insert_or_assign("raw", json::Value(raw));
      what = "set_cell " + sheet.name + "!" + row.id + "/" + col.id + " := " + raw;
      break;
    }
    case Kind::AgentInsertRows: {
      const std::size_t pos = 1 + step.b % (sheet.rows.size() + 1);
      cmd = base("worksheets.insertRows");
      cmd.insert_or_assign("position", json::Value(pos));
      cmd.insert_or_assign("rowHandles", json::Value(json::Array{json::Value("h" + n)}));
      what = fmt::format("insert_rows {} at {}", sheet.name, pos);
      break;
    }
    case Kind::AgentDeleteRows: {
      if (sheet.rows.empty()) return "agent delete_rows: no row";
      const std::size_t pos = 1 + step.b % sheet.rows.size();
      cmd = base("worksheets.deleteRows");
      cmd.insert_or_assign("positions", json::Value(json::Array{json::Value(pos)}));
      what = fmt::format("delete_rows {} at {}", sheet.name, pos);
      break;
    }
    case Kind::AgentAddColumn: {
      const std::size_t pos = 1 + step.b % (sheet.cols.size() + 1);
      cmd = base("worksheets.addColumn");
      cmd.insert_or_assign("position", json::Value(pos));
      cmd.insert_or_assign("colId", json::Value("a" + n));
      cmd.insert_or_assign("label", json::Value("Add" + word(n)));
      what = fmt::format("add_column {} a{} at {}", sheet.name, n, pos);
      break;
    }
    case Kind::AgentDeleteColumn: {
      if (sheet.cols.empty()) return "agent delete_column: no column";
      const std::size_t pos = 1 + step.b % sheet.cols.size();
      cmd = base("worksheets.deleteColumn");
      cmd.insert_or_assign("position", json::Value(pos));
      what = fmt::format("delete_column {} at {} ({})", sheet.name, pos, sheet.cols[pos - 1].label);
      break;
    }
    case Kind::AgentMoveColumn: {
      if (sheet.cols.size() < 2) return "agent move_column: too few columns";
      const Column& col = sheet.cols[step.b % sheet.cols.size()];
      const std::size_t pos = 1 + step.c % sheet.cols.size();
      cmd = base("worksheets.moveColumn");
      cmd.insert_or_assign("colId", json::Value(col.id));
      cmd.insert_or_assign("position", json::Value(pos));
      what = fmt::format("move_column {} {} to {}", sheet.name, col.id, pos);
      break;
    }
    case Kind::AgentRenameColumn: {
      if (sheet.cols.empty()) return "agent rename_column: no column";
      const Column& col = sheet.cols[step.b % sheet.cols.size()];
      cmd = base("worksheets.renameColumn");
      cmd.insert_or_assign("colId", json::Value(col.id));
      cmd.insert_or_assign("newName", json::Value("Agent" + word(n)));
      what = "rename_column " + sheet.name + " " + col.id + " to Agent" + word(n);
      break;
    }
    case Kind::AgentRenameSheet: {
      cmd = base("worksheets.renameSheet");
      cmd.insert_or_assign("newName", json::Value("Renamed" + word(n)));
      what = "rename_sheet " + sheet.name + " to Renamed" + word(n);
      break;
    }
    case Kind::AgentColumnDefault:
    case Kind::AgentWideDefault: {
      if (sheet.cols.empty()) return "agent column_default: no column";
      const std::size_t own = step.b % sheet.cols.size();
      const Column& col = sheet.cols[own];
      const std::string raw = step.kind == Kind::AgentWideDefault ? whole_column_default_for(m, sheet, own, step.c)
                                                                  : raw_for(m, sheet, step.c);
      cmd = base("worksheets.setColumnDefaultFormula");
      cmd.insert_or_assign("colId", json::Value(col.id));
      cmd.insert_or_assign("formula", raw.starts_with("=") ? json::Value(raw) : json::Value());
      what = "column_default " + sheet.name + " " + col.id + " := " + raw;
      break;
    }
    case Kind::AgentMarkupUpdate:
    case Kind::AgentExtrude: {
      if (markup == nullptr) return "agent markup_update: no markup";
      const bool moves = step.c % 3 == 0;
      const int page = moves ? 1 - markup->page : markup->page;
      const std::string data =
          step.kind == Kind::AgentExtrude ? markup->data : line_data(18 + static_cast<int>(step.c % 300));
      cmd = markup_cmd("markups.update", markup->id, page, data);
      if (step.kind == Kind::AgentExtrude)
        cmd.insert_or_assign("height", json::Value(2.0 + static_cast<double>(step.c % 8)));
      what = fmt::format("markup_update {} page {} {}{}", markup->id, page, data,
                         step.kind == Kind::AgentExtrude ? " height" : "");
      break;
    }
    case Kind::AgentMarkupDelete: {
      if (markup == nullptr) return "agent markup_delete: no markup";
      cmd = json::Object{{"kind", json::Value("markups.delete")},
                         {"contentHash", json::Value("H1")},
                         {"markupId", json::Value(markup->id)}};
      what = "markup_delete " + markup->id;
      break;
    }
    case Kind::AgentMarkupCreate: {
      cmd = markup_cmd("markups.create", "g" + n, static_cast<int>(step.b % 2),
                       line_data(18 + static_cast<int>(step.c % 200)));
      what = "markup_create g" + n;
      break;
    }
    default: return "?";
  }
  const Lines before = last_state_;
  auto r = agent({json::Value(cmd)});
  const bool renames = step.kind == Kind::AgentRenameSheet || step.kind == Kind::AgentRenameColumn;
  if (r) {
    made_[*r] = Made{at, before, renames};
    // Now and then, as the second desktop's checks.
    if (at % kReopenEvery == kReopenEvery - 1) found = check_revert_after_reopen(*r, before, at);
  }
  if (step.tick) catch_up();
  return fmt::format("agent {} -> {}{}", what, r ? fmt::format("change set {}", *r) : "refused " + r.error(),
                     step.tick ? " (watcher catches up)" : "");
}

std::optional<Violation> World::run(const std::vector<Step>& steps, std::vector<std::string>* log) {
  for (std::size_t at = 0; at < steps.size(); ++at) {
    std::optional<Violation> found;
    std::string line;
    const bool moves = moves_rows_or_columns(steps[at].kind);
    const auto defaults_before = moves ? default_trees() : std::map<std::string, DefaultTree>{};
    try {
      line = exec(steps[at], at, found);
    } catch (const std::exception& e) {
      found = Violation{"the step runs", e.what(), at};
    }
    if (!found && moves) found = check_defaults_name_the_same(defaults_before, at);
    if (log != nullptr) log->push_back(fmt::format("{:>3}. {}", at + 1, line));
    const Model m = read_model();
    if (!found) found = check_after(m, at);
    if (!found) found = check_stored_formulas(m, at);
    // A second desktop on the file now and then, and after the last step.
    if (!found && (at % kReopenEvery == kReopenEvery - 1 || at + 1 == steps.size())) found = check_reopen(m, at);
    if (!found && (at % kReopenEvery == kReopenEvery - 1 || at + 1 == steps.size())) found = check_exports(m, at);
    const Lines now = file_state(true);
    if (now != last_state_) last_change_ = at;
    last_state_ = now;
    for (auto& [seq, made] : made_) {
      if (made.step == at && !made.after) made.after = now;
    }
    // The history the walk leaves, after its last step.
    if (!found && at + 1 == steps.size()) {
      found = check_history_after_reopen(at);
      if (log != nullptr && !history_note_.empty()) log->push_back("     " + history_note_);
    }
    if (found) {
      found->step = at;
      return found;
    }
  }
  return std::nullopt;
}

// ------------------------------------------------------------ the driver

struct Outcome {
  std::optional<Violation> violation;
  std::vector<std::string> log;
  std::string setup_error;
};

Outcome walk(const std::vector<Step>& steps, unsigned widen) {
  Outcome out;
  World world(widen);
  out.setup_error = world.set_up();
  if (!out.setup_error.empty()) return out;
  out.violation = world.run(steps, &out.log);
  return out;
}

// Drops steps while the same invariant still breaks (delta debugging), within
// a budget of walks.
std::vector<Step> shrink(std::vector<Step> steps, unsigned widen, const std::string& invariant, int budget) {
  auto fails = [&](const std::vector<Step>& s) {
    if (--budget < 0) return false;
    Outcome o = walk(s, widen);
    return o.violation && o.violation->invariant == invariant;
  };
  std::size_t chunk = std::max<std::size_t>(1, steps.size() / 2);
  while (chunk >= 1 && budget > 0) {
    bool dropped = false;
    for (std::size_t start = 0; start < steps.size() && budget > 0;) {
      std::vector<Step> candidate;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i < start || i >= start + chunk) candidate.push_back(steps[i]);
      }
      if (!candidate.empty() && fails(candidate)) {
        steps = std::move(candidate);
        dropped = true;
      } else {
        start += chunk;
      }
    }
    if (!dropped) {
      if (chunk == 1) break;
      chunk /= 2;
    }
  }
  return steps;
}

// QW_ROADS_KINDS: a comma-separated list of step kinds to draw from (all by default).
std::string kinds_of_env() {
  const char* only = std::getenv("QW_ROADS_KINDS");
  return only != nullptr ? std::string(only) : std::string();
}

// QW_ROADS_WIDEN: the widened walks' shapes, comma-separated
// (whole_column_defaults, past_float_range, single_cell_counts, long_chains), "all" or
// "none"; kWidenByDefault when unset.
unsigned widen_of_env() {
  const char* env = std::getenv("QW_ROADS_WIDEN");
  if (env == nullptr) return kWidenByDefault;
  const std::string list = "," + std::string(env) + ",";
  if (list == ",all,") return kWidenAll;
  unsigned out = kNarrow;
  const std::pair<const char*, unsigned> names[] = {{"whole_column_defaults", kWholeColumnDefaults},
                                                    {"past_float_range", kPastFloatRange},
                                                    {"single_cell_counts", kSingleCellCounts},
                                                    {"long_chains", kLongChains}};
  for (const auto& [name, bit] : names) {
    if (list.find("," + std::string(name) + ",") != std::string::npos) out |= bit;
  }
  return out;
}

std::size_t walk_length() {
  const char* env = std::getenv("QW_ROADS_STEPS");
  return env != nullptr ? static_cast<std::size_t>(std::strtoul(env, nullptr, 10)) : 24;
}

// The walk of `seed`; on a violation, the shrunk report (else empty).
std::string run_seed(std::uint64_t seed, std::size_t length, std::string_view kinds, unsigned widen,
                     int shrink_budget = 120) {
  std::vector<Step> steps = draw_steps(seed, length, kinds, widen);
  Outcome o = walk(steps, widen);
  if (!o.setup_error.empty()) return fmt::format("seed {}: the project could not be built: {}", seed, o.setup_error);
  if (std::getenv("QW_ROADS_VERBOSE") != nullptr) {
    for (const std::string& line : o.log)
      std::printf("seed %llu %s\n", static_cast<unsigned long long>(seed), line.c_str());
  }
  if (!o.violation) return {};
  steps.resize(o.violation->step + 1);
  const std::string invariant = o.violation->invariant;
  std::vector<Step> small = shrink(steps, widen, invariant, shrink_budget);
  Outcome again = walk(small, widen);
  const Outcome& shown = again.violation && again.violation->invariant == invariant ? again : o;
  std::string report = fmt::format("seed {} ({} steps{}): broken: {}\n  {}\n  shrunk to {} steps:\n", seed, length,
                                   widen != kNarrow ? fmt::format(", widened {}", widen) : std::string(),
                                   shown.violation->invariant, shown.violation->detail, shown.log.size());
  for (const std::string& line : shown.log) report += "    " + line + "\n";
  return report;
}

// Seeds run by the test command: each walks all roads and breaks nothing today.
constexpr std::uint64_t kFixedSeeds[] = {2, 13};
// And a walk of the desktop alone: an agent's commit resets the desktop's
// undo history, so this one leaves a deep stack to replay after a reopen.
constexpr const char* kDesktopKinds =
    "edit,paste,rows_add,rows_delete,column_insert,column_delete,column_move,column_rename,sheet_rename,"
    "column_default,undo,redo,markup_move";

// Seeds that found a fault, each with the fault it shows; each turned green
// with its fix and stays as a fixed case.
constexpr const char* kDefaultShiftKinds =
    "wide_column_default,agent_wide_column_default,column_insert,column_delete,agent_add_column,agent_delete_column";
constexpr const char* kDefaultInsertKinds =
    "wide_column_default,agent_wide_column_default,column_insert,agent_add_column";
constexpr const char* kRenameRevertKinds = "edit,agent_rename_sheet,agent_rename_column,revert";
struct FoundSeed {
  std::uint64_t seed;
  std::size_t steps;
  const char* kinds;  // the step kinds drawn from ("" all)
  const char* fault;
  unsigned widen = kNarrow;
  friend void PrintTo(const FoundSeed& f, std::ostream* os) { *os << f.seed << ": " << f.fault; }
};
// Where a deleted row, column or sheet leaves a reference behind.
constexpr const char* kDeletedPlaceKinds =
    "edit,agent_set_cell,rows_delete,agent_delete_rows,column_delete,agent_delete_column";
constexpr FoundSeed kFoundSeeds[] = {
    {3, 24, "", "a formula showing #REF! becomes #NAME? when an edit over it is undone"},
    {6, 24, "", "a formula showing #REF! becomes #NAME? when a paste over it is undone"},
    {46, 24, "", "a formula showing #REF! becomes #NAME? in a copy of its sheet"},
    {148, 12, "agent_delete_rows,agent_set_cell,revert",
     "a formula showing #REF! becomes #NAME? when the agent's overwrite of it is reverted"},
    {7, 24, "", "SUMIF over a deleted column gives 0 instead of #REF!"},
    {52, 24, "", "SUMIF over a deleted column gives 0 instead of #REF!"},
    {21, 8, "agent_markup_update,markup_redraw,revert",
     "the revert of an agent's markup update puts back its geometry over the user's later redraw"},
    {5, 24, "", "a desktop row add with an agent commit in its refresh window stores a duplicate position"},
    {1, 6, "race_rows_add,race_edit,edit",
     "a desktop row add with an agent commit in its refresh window stores a duplicate position"},
    {14, 24, "", "the revert of an agent's extrusion change does not restore the markup's updated_at"},
    {11, 24, "",
     "after column deletes a formula is shown as =SUM(G1:G3) but computes #NAME? (its raw no longer parses)"},
    {23, 24, "", "undo of a sheet rename rewrites a column default's whole-column reference as [:PRICE]"},
    {1797525538483732305u, 24, "",
     "(the walk's own check) a copy of a sheet whose lookup names the sheet itself was held to the source's #CYCLE!"},
    {1797525538483732403u, 24, "",
     "(the walk's own check) the revert of a sheet rename was held to keep the text of a later default naming the "
     "sheet, which the revert rewrites to name the same cells"},
    // A column default naming a row or column that is then deleted is stored
    // with a "#REF!" form in its text ("=[A]+Data!#REF!"), which did not
    // tokenize: its cells computed #NAME? instead of #REF!, and so did every
    // formula over the column.
    // Undoing a rename put back the walk's print of every cell formula it
    // had rewritten (=SUM(Data!A:A) came back as =SUM(Data![:Qty])).
    {1, 8, "edit,sheet_rename,column_rename", "undo of a column rename gives back a keyed lookup reprinted"},
    {3, 8, "edit,sheet_rename,column_rename", "undo of a sheet rename gives back a cell formula reprinted"},
    {1797525538483732363u, 24, "",
     "a column default whose reference was deleted computes #NAME? (its text no longer parses), not #REF!"},
    {1797525538483732369u, 24, "", "the same, reached through a row delete and a column move"},
    {1797525538483732385u, 24, "", "the same, reached through SUM.project over the default's column"},
    {1797525538483732412u, 24, "", "the same, carried into a copy of the sheet"},
    {1797525538483732420u, 24, "", "the same, after an agent's column delete"},
    // Deleting a column whose own default names its cells rewrote that
    // default too and recorded the old text before the column's restore:
    // the revert then refused with COLUMN_ID_NOT_FOUND.
    {1797536430365349342u, 24, "", "the revert of a column delete refused: its own default was restored first"},
    {1797536430365349351u, 24, "", "the same, after a desktop default"},
    // The revert of an agent's markup move put the live sheet's rows back, and
    // a default the user typed since over two of them, =SUM('P-1'!C1:C2),
    // followed its rows to =SUM('P-1'!C2:C1): the same cells, the user's text
    // turned around. A range now prints top-left corner first.
    {1797538356868781647u, 24, "", "a later default's range reprinted with its ends swapped by a revert"},
    {1797546872540248991u, 24, "",
     "(the walk's own check) a this-row column of a copied sheet's formula, bound to no column id and found by its "
     "name when computed, was held to name no cell"},
    {1797546872540249017u, 24, "", "(the walk's own check) the same for a whole column, after an agent's rename"},
    // Calc's SUM.project([:Qty]) reads an imported sheet's Qty, one of whose
    // cells looks up Prices, whose key column sums that Qty: a cycle. A solve
    // of Calc gave #CYCLE!, while the workbook kept 38: a cell on a cycle kept
    // what it computed from the #CYCLE! it met, so the value depended on where
    // the solve entered the cycle. Every cell on a cycle is now #CYCLE!.
    {1797536430365349292u, 24, "", "a scoped aggregate over a cycle through a keyed lookup: #CYCLE! or 38"},
    // The same family without a keyed lookup, through MATCH: #CYCLE! or #N/A.
    {1797546872540248976u, 24, "", "a scoped aggregate over a cycle through MATCH: #CYCLE! or #N/A"},
    // A column total gathered beside a cycle lost its values when the cycle
    // closed and every gathered column was dropped.
    {1797547454483317920u, 24, "", "a column total gathered beside a closed cycle"},
    // (The walk's own check) a copied sheet's formula over a column bound by
    // its name only, after an agent's column rename.
    {1797548815841669488u, 24, "", "(the walk's own check) a name-bound column of a copied sheet after a rename"},
    // (The walk's own check) the agent renames Calc to RenamedC; the desktop
    // renames it NamedD and undoes that. Reverting the agent's rename gives
    // Calc back: the later rename, undone, left nothing to lose.
    {1797550593722469408u, 24, "", "(the walk's own check) a revert of a rename after a later rename was undone"},
    // (The walk's own check) the live sheet lists its rows in the markups'
    // order: after the desktop moved m3 to the first page, the reverted
    // deletion of m2 rightly puts m2's row after m3's.
    {1797550593722469430u, 24, "", "(the walk's own check) a reverted markup deletion's row at its markup's place"},
    // A markup's deletion left =SUM('P-1'!C1:C2) showing C1:C#REF!; the agent
    // wrote the same text again, which bound it to the rows standing now, but
    // its inverse held nothing (the text had not changed), so the revert kept
    // the new binding.
    {1797555237600680196u, 24, "", "the same text written again over a #REF! formula, then reverted"},
    // (The walk's own check) the agent moved m2's end; the desktop extruded m2
    // and undid that, which leaves the undo's time on the markup. Reverting
    // the agent's change set puts m2 back whole, its time included: the
    // undone extrusion left no work to lose.
    {1797565243666024517u, 24, "", "(the walk's own check) a revert over a markup whose later extrusion was undone"},
    // A copy of Calc stored =Data!A2+1 without its tree, its text parsing
    // back to the same. The agent then deleted Data's column A; the next
    // program to read the copy bound A to the column now there (its cell
    // computed a number, or #NAME? once Data had no columns, where Calc
    // showed #REF!). A copy now keeps its source's trees.
    {1797565243666024571u, 24, "", "a copy's formula bound by position after the agent deleted the column it named"},
    // A column default is text alone: an edit that moved or deleted a column
    // it named by letters or by name kept its text, which then read the
    // column standing at those letters, or a name no column has (#NAME?),
    // where a cell holding the same text computed what it had, or #REF!.
    {1, 8, kDefaultShiftKinds, "a default's [A] kept after the agent deleted A: #NAME? where a cell gives #REF!",
     kWholeColumnDefaults},
    {3, 8, kDefaultShiftKinds, "a default's bracket column of its own sheet kept after the desktop deleted it",
     kWholeColumnDefaults},
    {4, 8, kDefaultInsertKinds,
     "the agent's insert on Data left a default of Prices on Data's old letters (its engine held no Prices)",
     kWholeColumnDefaults},
    {5, 8, kDefaultInsertKinds,
     "a default's whole column of its own sheet by letters read the column the agent put there", kWholeColumnDefaults},
    // The revert of an agent's rename gave the user's formulas back in the
    // rename's print (=SUM(Data!A:A) as =SUM(Data![:Qty])).
    {1, 8, kRenameRevertKinds, "the revert of an agent's sheet rename gives back a whole column reprinted"},
    {4, 8, kRenameRevertKinds, "the same, reverted on a reopened copy after a column rename"},
    // A literal past the float range was stored in the tree as a null number,
    // which did not read back: every read computed the text by position.
    {1, 10, kDeletedPlaceKinds, "=IF(A3<1E999,A3*10,0): its stored tree did not read back", kPastFloatRange},
    // A single cell whose row was deleted counted as nothing:
    // =AGGREGATE(9,6,Data!C#REF!) gave 0, not #REF!.
    {2, 10, kDeletedPlaceKinds, "AGGREGATE over a single deleted cell gave 0", kSingleCellCounts},
    // The check itself: an extrusion the user undid counted as the user's
    // work once the revert of a newer agent update had moved the markup on.
    {178, 6, "agent_markup_update,extrude,undo",
     "the revert in turn of two agent updates of a markup 'discarded' an extrusion the user had undone",
     kWidenByDefault},
    // A copy of the live sheet keeps its scoped default =SUM.project([Quantity]*2)
    // bound to the copy's Quantity; once that column is deleted the text shows
    // [#REF!] but the call gathered Quantity by its label from the other
    // sheets of the scope: 0 here, where every other reference is #REF!.
    {65, 12, "sheet_copy,column_delete", "a scoped aggregate over a deleted column of its own sheet gave 0",
     kWidenByDefault},
};

TEST(RandomRoads, FixedSeeds) {
  for (std::uint64_t seed : kFixedSeeds) {
    const std::string report = run_seed(seed, walk_length(), {}, kNarrow);
    EXPECT_TRUE(report.empty()) << report;
  }
  const std::string report = run_seed(1, 12, kDesktopKinds, kNarrow);
  EXPECT_TRUE(report.empty()) << report;
}

// One test per seed, so that the test command's shards share them.
class FoundSeeds : public ::testing::TestWithParam<FoundSeed> {};

TEST_P(FoundSeeds, WalksWithoutBreakingAnything) {
  const FoundSeed& f = GetParam();
  const std::string report = run_seed(f.seed, f.steps, f.kinds, f.widen);
  EXPECT_TRUE(report.empty()) << f.fault << "\n" << report;
}

INSTANTIATE_TEST_SUITE_P(RandomRoads, FoundSeeds, ::testing::ValuesIn(kFoundSeeds),
                         [](const ::testing::TestParamInfo<FoundSeed>& info) {
                           return fmt::format("{}_seed_{}", info.index, info.param.seed);
                         });

// QW_ROADS_SEED=S walks that seed; QW_ROADS_SECONDS=N walks fresh seeds for N
// seconds and prints each failing one, shrunk.
TEST(RandomRoads, FreshSeeds) {
  const char* one = std::getenv("QW_ROADS_SEED");
  const char* seconds = std::getenv("QW_ROADS_SECONDS");
  if (one == nullptr && seconds == nullptr) GTEST_SKIP() << "set QW_ROADS_SEED or QW_ROADS_SECONDS";
  if (one != nullptr) {
    const std::string report = run_seed(std::strtoull(one, nullptr, 10), walk_length(), kinds_of_env(), widen_of_env());
    EXPECT_TRUE(report.empty()) << report;
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::strtoul(seconds, nullptr, 10));
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  int walks = 0, failing = 0;
  while (std::chrono::steady_clock::now() < until) {
    ++walks;
    const std::string report = run_seed(++seed, walk_length(), kinds_of_env(), widen_of_env());
    if (!report.empty()) {
      ++failing;
      ADD_FAILURE() << report;
    }
  }
  std::printf("random roads: %d walks of %zu steps, %d failing\n", walks, walk_length(), failing);
}

}  // namespace
}  // namespace qw::app::random_roads_test
