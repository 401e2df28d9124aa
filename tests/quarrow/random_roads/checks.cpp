// What a random-roads walk checks after its steps: the file, the desktop,
// the stored formulas, a reopen, and the history it leaves.
#include "tests/quarrow/random_roads/model.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <deque>
#include <set>

#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/lexer.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/lang/printer.hpp"
#include "cascade/record_ops/inverse.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/hydrate.hpp"
#include "quarrow/spreadsheet/parse_world.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "quarrow/state/spreadsheet.hpp"
#include "quarrow/types/changeset_inverse.hpp"
#include "quarrow/watch/external_change.hpp"
#include "tests/quarrow/support/zip_entry.hpp"

namespace qw::app::random_roads_test {
namespace {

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
  // A tree kept across renames names its sheets and columns as they are now.
  (void)world.name_as_now(tree, sheet);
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

}  // namespace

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
      // (6) a value that reads a deleted reference is an error.
      if (reads_a_deleted_reference(c.raw) && !c.value.is_error()) {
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
        if (reads_a_deleted_reference(c.raw) && !c.value.is_error()) {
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

std::map<std::string, World::DefaultTree> World::shown_formulas() {
  Connection conn = open();
  spreadsheet::FormulaTexts texts(conn);
  spreadsheet::ParseWorld world(conn);
  std::map<std::string, DefaultTree> out;
  struct Stored {
    std::string sheet, row, col, raw;
    std::optional<std::vector<std::uint8_t>> blob;
    bool key = false;
  };
  for (Stored& c : rows_of<Stored>(
           conn,
           "SELECT c.worksheet_id, c.row_id, c.col_id, c.raw, c.ast_blob, coalesce(k.is_key, 0) FROM worksheet_cells c"
           " LEFT JOIN worksheet_columns k ON k.id = c.col_id WHERE c.raw LIKE '=%'",
           [](const base::sql::Statement& st) {
             Stored c{text_at(st, 0), text_at(st, 1), text_at(st, 2),
                      text_at(st, 3), std::nullopt,   text_at(st, 5) != "0"};
             if (!st.is_null(4)) {
               const auto b = st.blob_at(4);
               c.blob.emplace(b.begin(), b.end());
             }
             return c;
           })) {
    auto shown = texts.shown(c.sheet, c.raw, c.blob ? &*c.blob : nullptr);
    std::string text = shown ? std::move(*shown) : c.raw;
    // Only a formula kept without a tree is read from its text alone (a
    // lookup sheet's key column keeps its formulas so, as texts).
    auto tree = c.blob || c.key ? std::nullopt : parse_on(world, c.sheet, text);
    out.emplace(fmt::format("cell {}/{}/{}", c.sheet, c.row, c.col),
                DefaultTree{std::move(c.sheet), std::move(text), std::move(tree)});
  }
  for (auto& [col, sheet, text] : rows_of<std::tuple<std::string, std::string, std::string>>(
           conn, "SELECT id, worksheet_id, default_formula FROM worksheet_columns WHERE default_formula LIKE '=%'",
           [](const base::sql::Statement& st) {
             return std::tuple{text_at(st, 0), text_at(st, 1), text_at(st, 2)};
           })) {
    out.emplace(fmt::format("default {}/{}", sheet, col), DefaultTree{sheet, text, std::nullopt});
  }
  return out;
}

namespace {

// `tree` with each keyed lookup taken out: a lookup names its sheet and
// column by name, which a rename rewrites in the text and not in a tree
// kept from before it.
cascade::lang::Expr without_lookups(cascade::lang::Expr tree) {
  cascade::lang::visit_preorder(tree, [](cascade::lang::Expr& e) {
    if (!std::holds_alternative<cascade::lang::Expr::DotCall>(e.node)) return cascade::lang::Walk::Descend;
    e.node = cascade::lang::Expr::Number{};
    return cascade::lang::Walk::Skip;
  });
  return tree;
}

std::size_t gone_forms(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("#REF!"); at != std::string_view::npos; at = text.find("#REF!", at + 1)) ++n;
  return n;
}

}  // namespace

// (8) a step that takes no row, column or sheet away gives no formula a
// "#REF!" it did not show: what a formula names that did not exist yet
// binds when it appears, and what it named still stands.
std::optional<Violation> World::check_nothing_gone(const std::map<std::string, DefaultTree>& before,
                                                   const std::map<std::string, DefaultTree>& after, std::size_t at) {
  for (const auto& [key, now] : after) {
    const auto was = before.find(key);
    if (was == before.end() || gone_forms(now.text) <= gone_forms(was->second.text)) continue;
    return Violation{"a step that deletes nothing turns no reference into #REF!",
                     fmt::format("{}: {} became {}", key, was->second.text, now.text), at};
  }
  return std::nullopt;
}

// (9) rows and columns moving, and sheets and columns renamed, leave every
// cell formula kept without a tree naming what it named, as (7) does for
// the defaults: read from its text alone, its text must follow as a tree
// does.
std::optional<Violation> World::check_cells_name_the_same(const std::map<std::string, DefaultTree>& before,
                                                          const std::map<std::string, DefaultTree>& after,
                                                          std::size_t at) {
  Connection conn = open();
  spreadsheet::ParseWorld world(conn);
  for (const auto& [key, now] : after) {
    const auto was = before.find(key);
    // A text that does not parse (a name not there yet, a gone form) names
    // nothing to compare.
    if (was == before.end() || !was->second.tree || !now.tree || was->second.sheet != now.sheet) continue;
    if (was->second.text.find("#REF!") != std::string::npos) continue;
    const std::string wanted = print_on(world, now.sheet, without_lookups(*was->second.tree));
    const std::string got = print_on(world, now.sheet, without_lookups(*now.tree));
    if (got != wanted) {
      return Violation{
          "rows and columns moving and renames leave every formula kept without a tree naming what it named",
          fmt::format("{}: {} became {}, which names {} where {} is what it named", key, was->second.text, now.text,
                      got, wanted),
          at};
    }
  }
  return std::nullopt;
}

std::optional<Violation> World::check_ids_kept(const Model& m, std::size_t at) {
  std::optional<Violation> found;
  std::set<std::string> standing;
  for (const Sheet& s : m.sheets) {
    for (const Column& c : s.cols) {
      standing.insert(c.id);
      auto [it, fresh] = columns_seen_.try_emplace(c.id, SeenColumn{s.id, c.label, true});
      SeenColumn& seen = it->second;
      if (!fresh && !seen.stands && !found && (seen.sheet != s.id || seen.label != c.label)) {
        found = Violation{"a deleted column's id is never handed out again",
                          fmt::format("column {} went from {} as {} and stands on {} as {}", c.id, seen.sheet,
                                      seen.label, s.id, c.label),
                          at};
      }
      seen = SeenColumn{s.id, c.label, true};
    }
  }
  for (auto& [id, seen] : columns_seen_) seen.stands = standing.contains(id);
  return found;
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

namespace {

// What a revert gives back: the file's shape, names, defaults and markups
// (values and shown texts also follow the later work around them).
bool is_shape(const std::string& key) {
  for (std::string_view kind : {"sheet ", "columns ", "rows ", "default ", "markup "}) {
    if (key.starts_with(kind)) return true;
  }
  return false;
}

std::string as_set(std::string rows) {
  std::vector<std::string> ids;
  for (std::size_t at = 0, comma; (comma = rows.find(',', at)) != std::string::npos; at = comma + 1) {
    ids.push_back(rows.substr(at, comma - at));
  }
  std::ranges::sort(ids);
  return fmt::format("{}", fmt::join(ids, ","));
}

}  // namespace

// Reverts change set `seq` on `copy`, which holds `before` (`live`: the file
// as the walk left it); `refused` says whether the program refused it.
std::optional<Violation> World::revert_on_copy(const fs::path& copy, std::int64_t seq, const Model& m,
                                               const Lines& live, const Lines& before, std::string_view where,
                                               bool& refused, std::size_t at) {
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
      if (is_shape(k)) keys.insert(k);
    }
  }
  // Its markups' rows come back in the markups' order, which later moves of
  // other markups may have changed: the live sheet's rows compare as a set
  // here, their order by that rule.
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
    if (get(now) != get(was) && !(k.starts_with("default ") && default_names_what_it_named(made, k, get(now)))) {
      return Violation{"a revert restores exactly what the change set changed",
                       fmt::format("change set {} (step {}) reverted {} after later steps: {}: {} -> {}, reverted "
                                   "to {}",
                                   seq, made.step + 1, where, k, get(was), get(then), get(now)),
                       at};
    }
  }
  return std::nullopt;
}

// A default a revert gave back in another text than it had: it names what
// it named before the change set, printed on the layout of the moment (a
// later move of its columns, or a delete of a row it named, prints it
// anew). `key`: "default sheet/column".
bool World::default_names_what_it_named(const Made& made, const std::string& key, const std::string& text) {
  const auto was = made.defaults.find(key.substr(key.rfind('/') + 1));
  if (was == made.defaults.end() || !was->second.tree) return false;
  Connection conn = open();
  spreadsheet::ParseWorld world(conn);
  const std::string& sheet = was->second.sheet;
  auto now = parse_on(world, sheet, text);
  return now && print_on(world, sheet, std::move(*now)) == print_on(world, sheet, *was->second.tree);
}

// Every undo entry of the desktop, newest first, undone on a second desktop
// opened on a copy (with the live undo stacks) gives at each step the file
// the live desktop's own undo gives.
std::optional<Violation> World::replay_undo_on_copy(const Model& m, std::size_t depth, std::size_t at) {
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

// (2), (4) The history the walk leaves, replayed after a close and reopen.
// Every change set of the walk still standing, the older ones too, reverted
// on a copy of the file: refused with the copy unchanged, or what it changed
// and nothing changed since is back as it was, and the desktop's later work
// stands. Then every undo entry of the desktop, newest first, undone on a
// second desktop opened on a copy (with the live undo stacks) gives at each
// step the file the live desktop's own undo gives (the live file is undone
// too: the walk ends here).
std::optional<Violation> World::check_history_after_reopen(std::size_t at) {
  catch_up();
  const Model m = read_model();
  const Lines live = file_state(true);
  int reverted_on_copies = 0, refused_on_copies = 0, chained = 0;
  std::vector<std::int64_t> mine;
  for (std::int64_t seq : m.standing) {
    if (made_.contains(seq)) mine.push_back(seq);
  }
  for (std::int64_t seq : mine) {
    ++reverted_on_copies;
    bool refused = false;
    if (auto v = revert_on_copy(copy_of_file("history.qw"), seq, m, live, live, "on a reopened copy", refused, at))
      return v;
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
      if (auto v = revert_on_copy(copy, *it, m, live, before, "in turn, newest first, on a reopened copy", refused, at))
        return v;
      if (refused) break;
      ++chained;
    }
  }
  const std::size_t depth = undo_depth(state_);
  history_note_ = fmt::format(
      "history: {} change sets reverted on copies ({} refused), {} reverted in turn, {} undo entries replayed",
      reverted_on_copies, refused_on_copies, chained, depth);
  if (depth == 0) return std::nullopt;
  return replay_undo_on_copy(m, depth, at);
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
  // What each thing held before the user's first write to it after the
  // change set: writes that brought it back there (undone, or moved away
  // and back) leave nothing of the user's to lose.
  std::map<std::string, std::string> first_found;
  for (const auto& [when, what, found] : user_marks_) {
    if (when > made.step) first_found.try_emplace(what, found);
  }
  for (const auto& [when, what, found] : user_marks_) {
    if (when <= made.step || what.starts_with("cell ")) continue;  // cells: the refusal holds them
    // The thing was back as the user found it before the reverts began:
    // there is nothing of it to lose, even once a newer change set's revert
    // has moved the thing on. A markup's undone extrusion keeps the time of
    // its undo, which is none of the user's work.
    const std::string standing_text = without_write_time(what, mark_text(standing, what));
    if (standing_text == without_write_time(what, found)) continue;
    if (standing_text == without_write_time(what, first_found.at(what))) continue;
    // A markup the revert finds as the change set left it (its write time
    // aside) holds nothing of the user's: moves made and taken back since do
    // not block its revert, and the revert may take it back.
    if (what.starts_with("markup ") && made.after &&
        without_write_time(what, mark_text(before, what)) == without_write_time(what, mark_text(*made.after, what)))
      continue;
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

}  // namespace qw::app::random_roads_test
