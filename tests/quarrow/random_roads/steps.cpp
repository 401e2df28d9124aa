/*
 * Draws random walks of steps over one spreadsheet file and runs them, one side being the
 * desktop's commands and the other an agent's change sets. draw_steps turns a seed into steps,
 * each a kind's name with random numbers; World::exec looks the kind up in the table, reads the
 * file into a model, picks a sheet and a markup from the numbers and calls the kind's function
 * with a StepRun. Desktop steps send their commands at once, agent steps only leave a command in
 * the StepRun for commit_agent_step to send, and the steps with a road of their own do their
 * sending and checking themselves. The StepRun is the shared state: it carries the skip mark, the
 * sheet whose undo is to be checked and the violation found. Each step returns a line of text that
 * tells what it tried and how it was answered.
 */
#include "tests/quarrow/random_roads/steps.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "cascade/lang/names.hpp"
#include "quarrow/state/spreadsheet.hpp"

namespace qw::app::random_roads_test {
namespace {

// ------------------------------------------------------------ step helpers

std::string answer_text(const test_support::DispatchAnswer& a) {
  // A refusal keeps the first 160 bytes of its JSON; a shorter text is kept whole, since substr
  // stops at the end.
  return a.resolved ? "ok" : "refused " + a.json.substr(0, 160);
}

// Id, type and creation time come from `mk`, while page and data are the caller's, so a move or a
// redraw passes the one that changes and repeats the other. The content hash and the update time
// are the same for each markup.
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
  // Both sizes are divisors further down, so a sheet without rows or without columns gives no
  // target and the callers skip their step.
  if (s.rows.empty() || s.cols.empty()) return std::nullopt;
  // Bit 0 of `r` makes the choice and the bits above it pick the formula: r = 6 is even, and with
  // 4 formulas 6 >> 1 = 3 takes the last one.
  if (r % 2 == 0 && !s.formulas.empty()) {
    const auto& [row_id, col_id] = s.formulas[(r >> 1) % s.formulas.size()];
    const auto row = std::find_if(s.rows.begin(), s.rows.end(), [&](const Row& x) { return x.id == row_id; });
    const auto col = std::find_if(s.cols.begin(), s.cols.end(), [&](const Column& x) { return x.id == col_id; });
    // The pair points into s.rows, so the sheet must outlive it. A formula whose row or column is
    // not listed in the sheet falls through to the pick among all cells.
    if (row != s.rows.end() && col != s.cols.end())
      return std::pair{&*row, static_cast<std::size_t>(col - s.cols.begin())};
  }
  // The row comes from bit 1 up and the column from bit 9 up, so the two vary apart. With 3 rows
  // and 2 columns, r = 1541 gives 770 % 3 = 2 and 3 % 2 = 1: the third row, second column.
  return std::pair{&s.rows[(r >> 1) % s.rows.size()], static_cast<std::size_t>((r >> 9) % s.cols.size())};
}

json::Value args(json::Object o) { return json::Value(std::move(o)); }

// ----------------------------------------------------------- desktop steps

std::string edit(StepRun& run) {
  // The cell comes from `b` and its text from `c` without the low 8 bits, so the place and the
  // content of an edit are drawn independently.
  const Sheet& sheet = run.sheet;
  const auto target = pick_cell(sheet, run.step.b);
  if (!target) return run.skip("edit: nothing to edit");
  const auto [row, col] = *target;
  const std::string raw = run.world.raw_for(run.m, sheet, run.step.c >> 8);
  auto a = run.world.call("formula_apply_edit", args({{"sheetId", json::Value(sheet.id)},
                                                      {"rowId", json::Value(row->id)},
                                                      {"col", json::Value(col)},
                                                      {"raw", json::Value(raw)}}));
  // A write counts as user work only once the command has resolved. The key is made of ids, not of
  // names or positions, so it still means the same cell after a rename or a move.
  if (a.resolved) run.world.mark_user_write(run.at, "cell " + sheet.id + "/" + row->id + "/" + sheet.cols[col].id);
  // Asks World::exec for its undo and redo check of this sheet. It may be set after a refused edit
  // too, because exec also wants the undo stack to have grown.
  run.undo_sheet = sheet.id;
  return fmt::format("desktop edit {}!{}/{} := {} -> {}", sheet.name, row->id, sheet.cols[col].id, raw, answer_text(a));
}

std::string paste(StepRun& run) {
  const Sheet& sheet = run.sheet;
  // Guards the two modulos in the loop, which divide by the number of rows and of columns.
  if (sheet.rows.empty() || sheet.cols.empty()) return run.skip("paste: nothing to paste on");
  json::Array edits;
  std::string what;
  std::vector<std::string> marks;
  for (int i = 0; i < 3; ++i) {
    // Write number i starts at bit 16 * i of `b`, so the third one starts at bit 32; its column is
    // taken 8 bits further up than its row. Two of the writes may land in the same cell, and then
    // both are sent, in this order.
    const std::uint64_t r = run.step.b >> (i * 16);
    const Row& row = sheet.rows[r % sheet.rows.size()];
    const std::size_t col = (r >> 8) % sheet.cols.size();
    const std::string raw = run.world.raw_for(run.m, sheet, run.step.c >> (i * 12));
    edits.emplace_back(
        json::Object{{"rowId", json::Value(row.id)}, {"col", json::Value(col)}, {"raw", json::Value(raw)}});
    what += " " + row.id + "/" + sheet.cols[col].id + ":=" + raw;
    marks.push_back("cell " + sheet.id + "/" + row.id + "/" + sheet.cols[col].id);
  }
  auto a =
      run.world.call("formula_apply_range", args({{"sheetId", json::Value(sheet.id)}, {"edits", json::Value(edits)}}));
  // The three writes go out as one command with one answer, so their marks wait for it: either all
  // three cells are marked or none is.
  if (a.resolved) {
    for (auto& k : marks) run.world.mark_user_write(run.at, k);
  }
  run.undo_sheet = sheet.id;
  return "desktop paste " + sheet.name + what + " -> " + answer_text(a);
}

std::string rows_add(StepRun& run) {
  // The command gets the sheet and no position, so the place of the new row is left to it; the
  // agent's insert_rows is the step that chooses one.
  auto a = run.world.call("worksheet_rows_add", args({{"worksheetId", json::Value(run.sheet.id)}}));
  run.undo_sheet = run.sheet.id;
  return "desktop rows_add " + run.sheet.name + " -> " + answer_text(a);
}

std::string rows_delete(StepRun& run) {
  const Sheet& sheet = run.sheet;
  // Without this, the pick of the row would divide by zero. The same guard stands at the head of
  // the other steps that pick a row or a column.
  if (sheet.rows.empty()) return run.skip("rows_delete: no row");
  const Row& row = sheet.rows[run.step.b % sheet.rows.size()];
  // The row is named by its id alone. Unlike an edit, a deletion leaves no user-write mark; only
  // the undo check is asked for.
  auto a = run.world.call("worksheet_rows_delete", args({{"rowId", json::Value(row.id)}}));
  run.undo_sheet = sheet.id;
  return "desktop rows_delete " + sheet.name + " " + row.id + " -> " + answer_text(a);
}

// A column written whole, as the desktop's column editor saves it.
std::string column_upsert(StepRun& run, const json::Object& column, const std::string& what) {
  // column_insert and late_column come here with a fresh id, column_move with a column it has just
  // listed and given another position. The object must therefore be complete, as nothing is filled
  // in here.
  auto a = run.world.call("worksheet_columns_upsert", args({{"column", json::Value(column)}}));
  run.undo_sheet = run.sheet.id;
  return what + " -> " + answer_text(a);
}

std::string column_insert(StepRun& run) {
  const Sheet& sheet = run.sheet;
  // One more than the number of columns, so that the new one can also go behind the last: with 3
  // columns the positions are 0 to 3. The desktop's column positions count from 0, those in the
  // agent's commands from 1.
  const std::size_t pos = run.step.b % (sheet.cols.size() + 1);
  // The serial `n` is new for each step of the walk, so the id u plus serial cannot meet a column
  // that an earlier column_insert made.
  const json::Object column{{"id", json::Value("u" + run.n)},
                            {"worksheetId", json::Value(sheet.id)},
                            {"label", json::Value("Ins" + word(run.n))},
                            {"source", json::Value(json::Object{{"kind", json::Value("user")}})},
                            {"defaultFormula", json::Value()},
                            {"isKey", json::Value(false)},
                            {"format", json::Value()},
                            {"decimals", json::Value()},
                            {"position", json::Value(pos)}};
  return column_upsert(run, column, fmt::format("desktop column_insert {} u{} at {}", sheet.name, run.n, pos));
}

std::string column_move(StepRun& run) {
  const Sheet& sheet = run.sheet;
  if (sheet.cols.size() < 2) return run.skip("column_move: too few columns");
  // The column is read through the desktop's own list command instead of the model, so the object
  // sent back has the fields the desktop itself gives; only the position is changed before it is
  // saved.
  auto listed = run.world.call("worksheet_columns_list", args({{"worksheetId", json::Value(sheet.id)}}));
  auto v = json::parse(listed.json);
  // A refused call, a text that does not parse and an empty list end the step alike. The last one
  // matters for the modulos below.
  if (!listed.resolved || !v || !v->is_array() || v->as_array().empty()) return run.skip("column_move: no list");
  const json::Array& cols = v->as_array();
  json::Object column = cols[run.step.b % cols.size()].as_object();
  // A place among the columns listed, 0 to size - 1. It may be the column's present place, and
  // then the upsert repeats what stands.
  const std::size_t pos = run.step.c % cols.size();
  *column.find("position") = json::Value(pos);
  return column_upsert(run, column,
                       fmt::format("desktop column_move {} {} to {}", sheet.name, column.find("id")->as_string(), pos));
}

std::string column_delete(StepRun& run) {
  const Sheet& sheet = run.sheet;
  if (sheet.cols.empty()) return run.skip("column_delete: no column");
  // Formulas can name a column by its label, so the text of the step gives the label beside the
  // id; `col` belongs to the model read before the deletion and stays readable after it.
  const Column& col = sheet.cols[run.step.b % sheet.cols.size()];
  auto a = run.world.call("worksheet_columns_delete", args({{"columnId", json::Value(col.id)}}));
  run.undo_sheet = sheet.id;
  return "desktop column_delete " + sheet.name + " " + col.id + " (" + col.label + ") -> " + answer_text(a);
}

std::string column_rename(StepRun& run) {
  const Sheet& sheet = run.sheet;
  if (sheet.cols.empty()) return run.skip("column_rename: no column");
  const Column& col = sheet.cols[run.step.b % sheet.cols.size()];
  const std::string name = "Col" + word(run.n);
  auto a = run.world.call(
      "formula_column_rename",
      args({{"sheetId", json::Value(sheet.id)}, {"colId", json::Value(col.id)}, {"newName", json::Value(name)}}));
  // The key is the same one set_default uses, so a new name and a new default count as writes to
  // one and the same thing, the column.
  if (a.resolved) run.world.mark_user_write(run.at, "column " + col.id);
  run.undo_sheet = sheet.id;
  return "desktop column_rename " + sheet.name + " " + col.id + " to " + name + " -> " + answer_text(a);
}

std::string sheet_rename(StepRun& run) {
  // This function is also the first half of rename_then_undo, which runs it when `c` is even.
  const std::string name = "Named" + word(run.n);
  auto a =
      run.world.call("worksheets_rename", args({{"id", json::Value(run.sheet.id)}, {"newName", json::Value(name)}}));
  if (a.resolved) run.world.mark_user_write(run.at, "sheet " + run.sheet.id);
  run.undo_sheet = run.sheet.id;
  return "desktop sheet_rename " + run.sheet.name + " to " + name + " -> " + answer_text(a);
}

// A column default the desktop sets: `raw` for column `own` of the sheet.
std::string set_default(StepRun& run, std::size_t own, const std::string& raw) {
  const Sheet& sheet = run.sheet;
  // `own` must be a valid index: the callers first skip a sheet without columns and then take the
  // number modulo the column count.
  const Column& col = sheet.cols[own];
  // The command takes a formula or null. A raw text without a leading equals sign goes out as
  // null, while the text of the step shows it as drawn.
  const json::Value formula = raw.starts_with("=") ? json::Value(raw) : json::Value();
  auto a = run.world.call(
      "worksheets_set_column_default_formula",
      args({{"sheetId", json::Value(sheet.id)}, {"columnId", json::Value(col.id)}, {"formula", formula}}));
  if (a.resolved) run.world.mark_user_write(run.at, "column " + col.id);
  run.undo_sheet = sheet.id;
  return "desktop column_default " + sheet.name + " " + col.id + " := " + raw + " -> " + answer_text(a);
}

std::string column_default(StepRun& run) {
  if (run.sheet.cols.empty()) return run.skip("column_default: no column");
  // The column comes from `b` and the text from the whole of `c`; edit, in contrast, drops the low
  // 8 bits of `c` before it draws its text.
  const std::size_t own = run.step.b % run.sheet.cols.size();
  return set_default(run, own, run.world.raw_for(run.m, run.sheet, run.step.c));
}

std::string wide_column_default(StepRun& run) {
  if (run.sheet.cols.empty()) return run.skip("column_default: no column");
  const std::size_t own = run.step.b % run.sheet.cols.size();
  // The generator of whole-column defaults also gets `own`, so what it writes can depend on the
  // column that is to hold the formula.
  return set_default(run, own, run.world.whole_column_default_for(run.m, run.sheet, own, run.step.c));
}

// The copy computes what its source computes, both read after the copy (a
// project-wide aggregate may count the copy's columns too).
void check_copy(StepRun& run, const Sheet& source, const std::string& copy_id) {
  World& w = run.world;
  // The model in `run` was read before the copy was made and does not know it, so the file is read
  // again.
  const Model after = w.read_model();
  const Sheet* copy = after.find(copy_id);
  const Sheet* now = after.find(source.id);
  // When either sheet is not in the file there is nothing to compare, and the step ends without a
  // finding.
  if (copy == nullptr || now == nullptr) return;
  // The values are compared by position, because the copy has columns with ids of their own and a
  // comparison by id would match nothing.
  Connection again = w.open();
  const auto source_values = w.sheet_values_by_position(again, *now);
  const auto copy_values = w.sheet_values_by_position(again, *copy);
  Lines x(source_values.begin(), source_values.end()), y(copy_values.begin(), copy_values.end());
  // A formula naming its own sheet by name still names the source in the
  // copy: a cycle through it stays in the source.
  for (const auto& [place, v] : source_values) {
    // The place is taken out on both sides, or the missing entry itself would count as a
    // difference. A place that shows the cycle only in the copy stays in and is reported.
    if (v == "#CYCLE!") {
      x.erase(place);
      y.erase(place);
    }
  }
  if (auto d = first_difference(x, y)) {
    run.found =
        Violation{"a copy computes what its source computes", source.name + " -> " + copy->name + ": " + *d, run.at};
  }
}

std::string sheet_copy(StepRun& run) {
  // Drawn from all sheets of the model, not just the custom ones that run.sheet is picked from.
  // The list cannot be empty here, since World::exec stops before a step when there is no custom
  // sheet.
  const Sheet& source = run.m.sheets[run.step.b % run.m.sheets.size()];
  auto a = run.world.call("worksheets_duplicate", args({{"worksheetId", json::Value(source.id)}}));
  auto v = json::parse(a.json);
  // The id of the new sheet is known only from the answer, so a refusal or an answer without an id
  // leaves the copy unchecked.
  if (a.resolved && v && v->find("id") != nullptr) check_copy(run, source, v->find("id")->as_string());
  return "desktop sheet_copy " + source.name + " -> " + answer_text(a);
}

std::string undo_or_redo(StepRun& run, bool undo) {
  // No undo sheet is noted here: the step itself moves along the undo stack, and the check that
  // World::exec runs is meant for a command that adds to it.
  auto a = run.world.call(undo ? "formula_undo" : "formula_redo", args({{"sheetId", json::Value(run.sheet.id)}}));
  return std::string("desktop ") + (undo ? "undo " : "redo ") + run.sheet.name + " -> " + answer_text(a);
}
std::string undo(StepRun& run) { return undo_or_redo(run, true); }
std::string redo(StepRun& run) { return undo_or_redo(run, false); }

// A markup the desktop saves: `mk` on `page` with `data`.
std::string markup_save(StepRun& run, const Markup& mk, int page, const std::string& data) {
  // The desktop saves a markup as a whole, so moving, redrawing and creating one all send the same
  // kind of change and differ only in the values passed in.
  auto a = run.world.call("markups_apply_change",
                          args({{"change", json::Value(json::Object{{"kind", json::Value("save")},
                                                                    {"markup", markup_json(mk, page, data)}})},
                                {"activeSheetId", json::Value(run.world.live_)}}));
  if (a.resolved) run.world.mark_user_write(run.at, "markup " + mk.id);
  // The kind of the step goes into the text because three steps share this function and could not
  // be told apart otherwise.
  return fmt::format("desktop markup {} {} page {} {} -> {}", run.step.kind, mk.id, page, data, answer_text(a));
}

std::string markup_move(StepRun& run) {
  if (run.markup == nullptr) return run.skip("markup: none left");
  // Pages are 0 and 1, so 1 - page is the other one. The drawing goes along unchanged, as the save
  // carries both.
  return markup_save(run, *run.markup, 1 - run.markup->page, run.markup->data);
}

std::string markup_redraw(StepRun& run) {
  if (run.markup == nullptr) return run.skip("markup: none left");
  // The page stays and the drawing changes: c % 300 gives an argument from 18 to 317.
  return markup_save(run, *run.markup, run.markup->page, line_data(18 + static_cast<int>(run.step.c % 300)));
}

std::string markup_create(StepRun& run) {
  const Step& step = run.step;
  // The creation times do not follow the order of the walk: b = 3 and c = 27 give 2026-01-02
  // 00:00:07. A new markup can so be dated before an older one or share its second, which puts any
  // ordering by time to the test.
  const Markup mk{"k" + run.n, 0, "line", "",
                  "2026-01-0" + std::to_string(1 + step.b % 2) + " 00:00:0" + std::to_string(step.c % 10)};
  return markup_save(run, mk, static_cast<int>(step.b % 2), line_data(18 + static_cast<int>(step.c % 200)));
}

std::string markup_delete(StepRun& run) {
  if (run.markup == nullptr) return run.skip("markup_delete: none left");
  // The deletion goes through the command that takes a list of changes, here a list of one, while
  // the saves use the command for a single change; between them the walk uses both.
  const json::Value change(json::Object{
      {"kind", json::Value("delete")}, {"id", json::Value(run.markup->id)}, {"contentHash", json::Value("H1")}});
  auto a = run.world.call("markups_apply_changes", args({{"changes", json::Value(json::Array{change})},
                                                         {"activeSheetId", json::Value(run.world.live_)}}));
  if (a.resolved) run.world.mark_user_write(run.at, "markup " + run.markup->id);
  return "desktop markup_delete " + run.markup->id + " -> " + answer_text(a);
}

std::string extrude(StepRun& run) {
  if (run.markup == nullptr) return run.skip("extrude: no markup");
  // Heights run from 1 to 10.75 in quarters: c % 40 = 7 gives 2.75. Quarters are exact in binary,
  // so no rounding can enter through the drawn value.
  const double height = 1.0 + static_cast<double>(run.step.c % 40) / 4;
  auto a = run.world.call("markup_extrusion_set", args({{"markupId", json::Value(run.markup->id)},
                                                        {"height", json::Value(height)},
                                                        {"activeSheetId", json::Value(run.world.live_)}}));
  if (a.resolved) run.world.mark_user_write(run.at, "markup " + run.markup->id);
  return fmt::format("desktop extrude {} height {} -> {}", run.markup->id, height, answer_text(a));
}

std::string csv_import(StepRun& run) {
  const fs::path csv = run.world.dir_.path() / ("import" + run.n + ".csv");
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // on disk before the import command opens it. Both quantities lie between 1 and 9.
  std::ofstream(csv) << "Name,Qty\nx," << (1 + run.step.b % 9) << "\ny," << (1 + run.step.c % 9) << "\n";
  json::Value options =
      *json::parse(R"({"encoding":"utf8","delimiter":"comma","hasHeader":true,"columns":[)"
                   R"({"header":"Name","colType":"string","decimalStyle":null,"dateFormat":null},)"
                   R"({"header":"Qty","colType":"number","decimalStyle":"english","dateFormat":null}]})");
  // The options are copied into an object so that the name can be added. The two columns they
  // describe must stay in step with the header line written above.
  json::Object opts = options.as_object();
  opts.insert_or_assign("name", json::Value("Imp" + word(run.n)));
  auto a =
      run.world.call("csv_import_commit", args({{"path", json::Value(csv.string())}, {"options", json::Value(opts)}}));
  return "desktop csv_import Imp" + word(run.n) + " -> " + answer_text(a);
}

// The desktop reverts a change set of this walk: mostly the newest; now and
// then an older one, which must be refused cleanly.
std::string revert(StepRun& run) {
  World& w = run.world;
  std::vector<std::int64_t> mine;
  // Of the change sets that still stand, only those entered in made_ are candidates, so one that
  // was in the file before the walk is left alone. The order is kept, which is why the last counts
  // as the newest.
  for (std::int64_t seq : run.m.standing) {
    if (w.made_.contains(seq)) mine.push_back(seq);
  }
  if (mine.empty()) return "revert: no change set of this walk";
  // Three out of four values of `b` take the newest; a multiple of 4 draws from the whole list by
  // `c`, which can hit the newest as well. agent_rename_then_revert relies on this and passes 1
  // for `b` to get the newest.
  const std::int64_t seq = run.step.b % 4 != 0 ? mine.back() : mine[run.step.c % mine.size()];
  // The state has to be read on both sides of the command: a refusal is judged by comparing the
  // two, and the check for lost user work needs both.
  const Lines before = w.file_state(true);
  auto a = w.call("mcp_changeset_revert", args({{"seq", json::Value(seq)}}));
  const std::string out = fmt::format("desktop revert {} -> {}", seq, answer_text(a));
  const Lines after = w.file_state(true);
  // A refusal is a proper outcome as long as the file did not change. It ends here, because the
  // checks further down speak of a revert that was carried out.
  if (!a.resolved) {
    if (auto d = first_difference(before, after))
      run.found = Violation{"a refused revert leaves the file unchanged", *d, run.at};
    return out;
  }
  // `seq` was filtered by made_ above, so at() finds it and does not throw.
  const World::Made& made = w.made_.at(seq);
  // This check comes first and returns, so that lost user work is reported as such and is not
  // replaced by the broader finding that the file differs from its earlier state.
  if (auto lost = w.later_work_lost(seq, run.m, before, before, after)) {
    run.found = Violation{"a revert never discards later user work", *lost, run.at};
    return out;
  }
  // Reverted right after it was made: the file is as it was before it, the
  // formulas a rename rewrote as typed too.
  if (w.last_change_ == made.step && made.before) {
    // Both sides cover the whole file, so a leftover anywhere counts. A race stores its change set
    // without an earlier state and thus does not reach this comparison.
    if (auto d = first_difference(*made.before, after)) {
      run.found = Violation{"a revert restores exactly what the change set changed",
                            fmt::format("change set {}: {}", seq, *d), run.at};
    }
  }
  return out;
}

// ------------------------------------------------- races in the refresh window

// Commits `fire` once, on another connection, right before the desktop's
// connection begins its first transaction: after the user saw the sheet and
// before the desktop's write takes the file's lock. That is the window left
// to another program (from the lock on, the write reads the external-change
// counter and writes under the lock, which no commit of another program
// passes); the write must catch up with the commit, reading the counter
// after it.
struct RefreshWindowHook {
  // Runs inside the trace callback, which SQLite calls as a statement starts, so the BEGIN that
  // set it off has not yet been carried out.
  std::function<void()> fire;
  // Makes the commit happen once per hook and divides the statements into those before and those
  // after it.
  bool fired = false;
  // Stays false until the counter is read after the commit; a read before it does not count, as it
  // could not have seen the commit.
  bool counter_read_after = false;
  // A static function, as SQLite takes a plain function pointer; the context pointer brings the
  // hook back. For statement events the third argument is the prepared statement.
  static int on_statement(unsigned, void* ctx, void* p, void*) {
    auto* hook = static_cast<RefreshWindowHook*>(ctx);
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    const char* sql = sqlite3_sql(stmt);
    if (sql == nullptr) return 0;
    const std::string_view text(sql);
    // With QW_ROADS_TRACE set in the environment, each traced statement is printed, cut to 100
    // bytes, which helps to find where in a write the commit fell.
    if (std::getenv("QW_ROADS_TRACE") != nullptr) std::printf("trace: %.100s\n", sql);
    if (hook->fired) {
      // The query is recognised by the exact start of its text. Whoever rewords it in the program
      // must change it here too, or each race whose agent commit stood will be reported as a write
      // that did not catch up.
      if (text.starts_with("SELECT seq FROM mcp_external_change_seq")) hook->counter_read_after = true;
    } else if (text.starts_with("BEGIN") && sqlite3_get_autocommit(sqlite3_db_handle(stmt)) != 0) {
      // Autocommit was still on, so this BEGIN opens a transaction of its own and is not sent
      // inside one. The flag is set before the call so that a statement traced during it cannot
      // start a second commit.
      hook->fired = true;
      hook->fire();
    }
    return 0;
  }
};

// The desktop's edit of the first column lands in the column the user
// addressed (`written`, as the desktop saw the layout), or is refused.
void check_race_edit(StepRun& run, const Sheet& sheet, const std::string& written, const std::string& raw) {
  // The file is read over a fresh connection, so the check sees what was committed and not what
  // the desktop believes it wrote.
  Connection conn = run.world.open();
  // Cuts the row id out of sheet/row/column. For s1/r4/c2 the row starts at 3 and the last slash
  // is at 5, so its length is 5 - 2 - 1 = 2, which gives r4. A column id with a slash in it would
  // break this.
  const std::string row_id = written.substr(sheet.id.size() + 1, written.rfind('/') - sheet.id.size() - 1);
  // `sheet` is the layout from before the race. The agent's new column at position 1 pushes the
  // addressed column from index 0 to index 1, but its id stays the same, so asking by id tells
  // whether the write followed it.
  const auto got = rows_of<std::string>(
      conn, "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3",
      [](const base::sql::Statement& s) { return text_at(s, 0); }, sheet.id, row_id, sheet.cols[0].id);
  // No stored cell is as much a failure as a wrong text; the message then says that the cell holds
  // nothing.
  if (got.size() != 1 || got[0] != raw) {
    run.found =
        Violation{"a desktop write lands in the column the user addressed",
                  fmt::format("{} holds {} instead of {}", written, got.empty() ? "nothing" : got[0], raw), run.at};
  }
}

// The desktop's write of a race: a row add, or an edit of the first column
// (`written` gets the cell it addressed when it stood).
std::string race_desktop_write(StepRun& run, const Sheet& sheet, bool rows, std::string& written, std::string& raw) {
  if (rows) {
    // A row add leaves `written` empty, so for this form race checks only that the counter was
    // read.
    auto a = run.world.call("worksheet_rows_add", args({{"worksheetId", json::Value(sheet.id)}}));
    return "desktop rows_add " + sheet.name + " -> " + answer_text(a);
  }
  // The null pointer stands for a sheet without rows, which also keeps the modulo from dividing by
  // zero.
  const Row* row = sheet.rows.empty() ? nullptr : &sheet.rows[run.step.b % sheet.rows.size()];
  const std::size_t col = 0;
  // A plain number from 1000 to 1999. As it is no formula, there is no reference in it that an
  // inserted column could cause to be rewritten, and check_race_edit can compare the stored text
  // letter by letter.
  raw = std::to_string(1000 + run.step.c % 1000);
  if (row == nullptr) return "desktop edit: no row";
  auto a = run.world.call("formula_apply_edit", args({{"sheetId", json::Value(sheet.id)},
                                                      {"rowId", json::Value(row->id)},
                                                      {"col", json::Value(col)},
                                                      {"raw", json::Value(raw)}}));
  // Filled only when the command resolved. An empty `written` tells race that there is no cell to
  // look at, so a refused edit passes.
  if (a.resolved) written = sheet.id + "/" + row->id + "/" + sheet.cols[col].id;
  return fmt::format("desktop edit {}!{}/{} := {} -> {}", sheet.name, row->id, sheet.cols[col].id, raw, answer_text(a));
}

// A desktop write with an agent commit in its refresh window: the agent
// inserts a row at 1 (`rows`) or adds a column at 1.
std::string race(StepRun& run, bool rows) {
  World& w = run.world;
  // The race picks its own sheet and does not use run.sheet, because its edit addresses column 0
  // and so needs a sheet with at least one column.
  std::vector<const Sheet*> custom;
  for (const Sheet& s : run.m.sheets) {
    if (s.custom() && !s.cols.empty()) custom.push_back(&s);
  }
  if (custom.empty()) return "race: no sheet";
  const Sheet& sheet = *custom[run.step.a % custom.size()];
  w.catch_up();  // the desktop has seen everything so far
  RefreshWindowHook hook;
  std::optional<std::int64_t> agent_seq;
  std::string agent_text;
  // The function captures the locals of this call by reference. It runs while race_desktop_write
  // is at work, when all of them are still alive.
  hook.fire = [&] {
    // Position 1 is the first place in the agent's counting, so the rows or columns the desktop is
    // about to address all shift by one, which is the hardest case for a write that holds an old
    // layout.
    json::Object cmd = rows ? json::Object{{"kind", json::Value("worksheets.insertRows")},
                                           {"sheetId", json::Value(sheet.id)},
                                           {"position", json::Value(1)},
                                           {"rowHandles", json::Value(json::Array{json::Value("h" + run.n)})}}
                            : json::Object{{"kind", json::Value("worksheets.addColumn")},
                                           {"sheetId", json::Value(sheet.id)},
                                           {"position", json::Value(1)},
                                           {"colId", json::Value("x" + run.n)},
                                           {"label", json::Value("Race" + word(run.n))}};
    auto r = w.agent({json::Value(cmd)});
    // The number is kept only when the commit stood. A refusal leaves it empty, and then there is
    // nothing for the desktop to catch up with.
    if (r) agent_seq = *r;
    agent_text = r ? "committed" : r.error();
  };
  (void)w.state_.with_db([&](Connection& c) -> QwResult<void> {
    // The trace goes on the desktop's own connection, since the moment to hit is that connection's
    // BEGIN. The agent's commit runs on another one and is not traced.
    sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, &RefreshWindowHook::on_statement, &hook);
    return {};
  });
  std::string written, raw;
  std::string out = race_desktop_write(run, sheet, rows, written, raw);
  (void)w.state_.with_db([&](Connection& c) -> QwResult<void> {
    // An empty mask and a null callback switch the tracing off. This must happen before the
    // function returns, as the connection would otherwise keep a pointer to a hook that no longer
    // exists.
    sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
    return {};
  });
  // The desktop's own write belongs to the same step: no exact restore to check.
  if (agent_seq) w.made_[*agent_seq] = World::Made{run.at, std::nullopt};
  out = fmt::format("{} (agent {} in the refresh window: {})", out, rows ? "inserts a row at 1" : "adds a column at 1",
                    hook.fired ? agent_text : "not reached");
  // Asked only after an agent commit that stood; if the hook was not reached or the agent was
  // refused, an unread counter proves nothing.
  if (agent_seq && !hook.counter_read_after) {
    run.found = Violation{"a desktop write catches up with a commit made before it took the file's lock",
                          "the desktop did not read the external-change counter after the agent's commit", run.at};
  }
  // Runs after the counter check and may replace its finding, so when both fail the walk reports
  // the misplaced write.
  if (!written.empty()) check_race_edit(run, sheet, written, raw);
  return out;
}
std::string race_rows_add(StepRun& run) { return race(run, true); }
std::string race_edit(StepRun& run) { return race(run, false); }

// ------------------------------------------------ targets that appear later

// The name a sheet made later takes, and the labels of its columns.
constexpr const char* kLateSheet = "Late";

// A formula naming what may not exist yet: a sheet Late, a column labelled
// Price or V, a row past a sheet's end; beside a reference that stands.
std::string late_raw_for(const Model& m, const Sheet& home, std::uint64_t r) {
  // The loop keeps the last sheet that fits, a custom one with columns that is not `home`. Without
  // such a sheet the formula refers to `home` by its own name.
  const Sheet* data = nullptr;
  for (const Sheet& s : m.sheets) {
    if (s.id != home.id && s.custom() && !s.cols.empty()) data = &s;
  }
  const std::string o = sheet_ref(data != nullptr ? data->name : home.name);
  // Rows 6 to 8. For r = 512, 512 >> 8 = 2 gives row 8, and 512 % 9 = 8 takes the last shape, so
  // the formula is =B8*2.
  const std::string past = std::to_string(6 + (r >> 8) % 3);
  // Shapes 0 to 2 join a sheet that stands with Late in one formula, and 5 names Late alone.
  // Shapes 3, 6 and 7 name a column by its label, on a given sheet, on the own one and across the
  // project; 4 and the last one aim at a row further down.
  switch (r % 9) {
    case 0: return "=SUM(" + o + "!B:B)+SUM(Late!B1:B3)";
    case 1: return "=" + o + "!B2+Late!B1";
    case 2: return "=SUM(" + o + "!B1:B3)+SUM(Late![:V])";
    case 3: return "=SUM(" + o + "![:Price])";
    case 4: return "=" + o + "!B" + past + "+1";
    case 5: return "=Late!B2*2";
    case 6: return "=[Price]*2";
    case 7: return "=SUM.project([:V])";
    default: return "=B" + past + "*2";
  }
}

std::string late_edit(StepRun& run) {
  const Sheet& sheet = run.sheet;
  const auto target = pick_cell(sheet, run.step.b);
  if (!target) return run.skip("late_edit: nothing to edit");
  const auto [row, col] = *target;
  // This differs from edit in the text alone: it comes from late_raw_for, so the cell can name
  // something that a later step of the walk brings into being.
  const std::string raw = late_raw_for(run.m, sheet, run.step.c);
  auto a = run.world.call("formula_apply_edit", args({{"sheetId", json::Value(sheet.id)},
                                                      {"rowId", json::Value(row->id)},
                                                      {"col", json::Value(col)},
                                                      {"raw", json::Value(raw)}}));
  if (a.resolved) run.world.mark_user_write(run.at, "cell " + sheet.id + "/" + row->id + "/" + sheet.cols[col].id);
  run.undo_sheet = sheet.id;
  return fmt::format("desktop late_edit {}!{}/{} := {} -> {}", sheet.name, row->id, sheet.cols[col].id, raw,
                     answer_text(a));
}

std::string late_default(StepRun& run) {
  if (run.sheet.cols.empty()) return run.skip("late_default: no column");
  // The formula may name a missing target just as in late_edit, but as a default it stands for a
  // whole column instead of one cell.
  return set_default(run, run.step.b % run.sheet.cols.size(), late_raw_for(run.m, run.sheet, run.step.c));
}

bool holds_name(const Model& m, std::string_view name) {
  // Names are compared by their sheet_key and not as written, so two spellings with the same key
  // count as one name.
  return std::ranges::any_of(
      m.sheets, [&](const Sheet& s) { return cascade::lang::sheet_key(s.name) == cascade::lang::sheet_key(name); });
}

// A name a sheet held earlier in the walk and none holds now; Late when
// there is none.
std::string old_name(StepRun& run) {
  std::vector<std::string> free;
  // World::exec collects the names of the custom sheets before each step, so the list also has the
  // names in use now; these are dropped here.
  for (const std::string& n : run.world.old_names_) {
    if (!holds_name(run.m, n)) free.push_back(n);
  }
  // An empty list would make the modulo divide by zero. Late is returned without a look at whether
  // a sheet holds it, which is why desktop_make_sheet tests the name once more.
  if (free.empty()) return kLateSheet;
  return free[run.step.c % free.size()];
}

// The desktop makes a sheet named `name` with columns K and V (or Qty and
// Price) and three rows, V holding 1, 2, 3, one command after another.
std::string desktop_make_sheet(StepRun& run, const std::string& name) {
  World& w = run.world;
  // The name must be free at this point, as the formulas that are waiting for it should find this
  // new sheet.
  if (holds_name(run.m, name)) return run.skip("make_sheet: " + name + " exists");
  auto made = w.call("worksheets_create", args({{"name", json::Value(name)}, {"kind", json::Value("custom")}}));
  auto v = json::parse(made.json);
  if (!made.resolved || !v || v->find("id") == nullptr)
    return "desktop make_sheet " + name + " -> " + answer_text(made);
  const std::string id = v->find("id")->as_string();
  // An even `b` gives the labels Qty and Price with 100, 200 and 300 below Price; an odd one gives
  // K and V with 1, 2 and 3. The labels are the ones the formulas of late_raw_for name.
  const bool priced = run.step.b % 2 == 0;
  const char* labels[] = {priced ? "Qty" : "K", priced ? "Price" : "V"};
  for (std::size_t i = 0; i < 2; ++i) {
    // The column's place follows the serial: serial 12 gives m120 and m121. It is always a single
    // digit, so two different serials cannot produce the same id.
    const json::Object column{{"id", json::Value("m" + run.n + std::to_string(i))},
                              {"worksheetId", json::Value(id)},
                              {"label", json::Value(labels[i])},
                              {"source", json::Value(json::Object{{"kind", json::Value("user")}})},
                              {"defaultFormula", json::Value()},
                              {"isKey", json::Value(false)},
                              {"format", json::Value()},
                              {"decimals", json::Value()},
                              {"position", json::Value(i)}};
    (void)w.call("worksheet_columns_upsert", args({{"column", json::Value(column)}}));
  }
  // The answers are not looked at; the model read next shows how many rows there really are.
  for (int i = 0; i < 3; ++i) (void)w.call("worksheet_rows_add", args({{"worksheetId", json::Value(id)}}));
  // The rows get their ids from the command, so the file has to be read again before the cells can
  // be addressed.
  const Model now = w.read_model();
  const Sheet* s = now.find(id);
  std::string filled = "no rows";
  // The values go to column index 1, so both columns must be there. Otherwise nothing is written
  // and the text of the step says no rows.
  if (s != nullptr && s->cols.size() >= 2) {
    json::Array edits;
    for (std::size_t r = 0; r < s->rows.size(); ++r) {
      edits.emplace_back(json::Object{{"rowId", json::Value(s->rows[r].id)},
                                      {"col", json::Value(1)},
                                      {"raw", json::Value(std::to_string((r + 1) * (priced ? 100 : 1)))}});
    }
    // All values go out as one range command, after the sheet, the columns and the rows came one
    // by one. Formulas waiting for this sheet so meet it in several unfinished states on the way.
    filled =
        answer_text(w.call("formula_apply_range", args({{"sheetId", json::Value(id)}, {"edits", json::Value(edits)}})));
  }
  return fmt::format("desktop make_sheet {} ({}, {}) with 3 rows -> {}", name, labels[0], labels[1], filled);
}

std::string late_sheet_create(StepRun& run) { return desktop_make_sheet(run, kLateSheet); }
std::string sheet_recreate(StepRun& run) { return desktop_make_sheet(run, old_name(run)); }

std::string late_csv_import(StepRun& run) {
  // The name is fixed here, unlike the one csv_import makes from its serial, so a sheet that
  // already holds it ends the step before the file is written.
  if (holds_name(run.m, kLateSheet)) return run.skip("late_csv_import: Late exists");
  const fs::path csv = run.world.dir_.path() / ("late" + run.n + ".csv");
  // The same labels and values as the K and V form of desktop_make_sheet, so a formula naming Late
  // finds the same content whichever way the sheet came in.
  std::ofstream(csv) << "K,V\nx,1\ny,2\nz,3\n";
  json::Value options =
      *json::parse(R"({"encoding":"utf8","delimiter":"comma","hasHeader":true,"columns":[)"
                   R"({"header":"K","colType":"string","decimalStyle":null,"dateFormat":null},)"
                   R"({"header":"V","colType":"number","decimalStyle":"english","dateFormat":null}]})");
  json::Object opts = options.as_object();
  opts.insert_or_assign("name", json::Value(kLateSheet));
  auto a =
      run.world.call("csv_import_commit", args({{"path", json::Value(csv.string())}, {"options", json::Value(opts)}}));
  return "desktop csv_import Late -> " + answer_text(a);
}

std::string sheet_delete(StepRun& run) {
  // Neither a user-write mark nor an undo sheet is set, so World::exec does not follow this step
  // with its undo and redo check.
  auto a = run.world.call("worksheets_delete", args({{"id", json::Value(run.sheet.id)}}));
  return "desktop sheet_delete " + run.sheet.name + " -> " + answer_text(a);
}

std::string sheet_rename_back(StepRun& run) {
  // The name was held by a sheet earlier, so formulas that were typed with it can meet a sheet
  // under it again, possibly a different one.
  const std::string name = old_name(run);
  auto a =
      run.world.call("worksheets_rename", args({{"id", json::Value(run.sheet.id)}, {"newName", json::Value(name)}}));
  if (a.resolved) run.world.mark_user_write(run.at, "sheet " + run.sheet.id);
  run.undo_sheet = run.sheet.id;
  return "desktop sheet_rename_back " + run.sheet.name + " to " + name + " -> " + answer_text(a);
}

// The desktop adds a column labelled Price (or V) that formulas typed before
// name.
std::string late_column(StepRun& run) {
  const Sheet& sheet = run.sheet;
  const std::size_t pos = run.step.b % (sheet.cols.size() + 1);
  // The labels are fixed, so a sheet can come to hold the same one twice. The id stays distinct
  // through the serial; its first letter tells which step made the column, p here and u in
  // column_insert.
  const char* label = run.step.c % 2 == 0 ? "Price" : "V";
  const json::Object column{
      {"id", json::Value("p" + run.n)},  {"worksheetId", json::Value(sheet.id)},
      {"label", json::Value(label)},     {"source", json::Value(json::Object{{"kind", json::Value("user")}})},
      {"defaultFormula", json::Value()}, {"isKey", json::Value(false)},
      {"format", json::Value()},         {"decimals", json::Value()},
      {"position", json::Value(pos)}};
  return column_upsert(run, column, fmt::format("desktop late_column {} {} at {}", sheet.name, label, pos));
}

// ------------------------------------------------------------- agent steps

json::Object agent_command(StepRun& run, const char* kind) {
  // The two fields the worksheet commands built here have in common; the caller adds the rest.
  // Nothing is sent yet: the object waits in run.command until commit_agent_step takes it.
  return json::Object{{"kind", json::Value(kind)}, {"sheetId", json::Value(run.sheet.id)}};
}

json::Object markup_command(const char* kind, const std::string& id, int page, const std::string& data) {
  // Page and data are part of the command even when they do not change, so an update has to pass
  // the markup's present values for what should stay.
  return json::Object{{"kind", json::Value(kind)},        {"markupId", json::Value(id)},
                      {"contentHash", json::Value("H1")}, {"markupType", json::Value("line")},
                      {"page", json::Value(page)},        {"data", json::Value(data)}};
}

std::string agent_set_cell(StepRun& run) {
  const Sheet& sheet = run.sheet;
  const auto target = pick_cell(sheet, run.step.b);
  if (!target) return run.skip("agent set_cell: nothing to set");
  const Row& row = *target->first;
  const Column& col = sheet.cols[target->second];
  const std::string raw = run.world.raw_for(run.m, sheet, run.step.c >> 8);
  // The agent names the column by its id, where the desktop's edit command takes an index into the
  // layout it has seen.
  run.command = agent_command(run, "worksheets.setCell");
  run.command.insert_or_assign("rowId", json::Value(row.id));
  run.command.insert_or_assign("colId", json::Value(col.id));
  run.command.insert_or_assign("raw", json::Value(raw));
  return "set_cell " + sheet.name + "!" + row.id + "/" + col.id + " := " + raw;
}

std::string agent_insert_rows(StepRun& run) {
  // Positions run from 1 to one past the last row: with 3 rows, b % 4 gives 1 to 4, and 4 appends.
  // An empty sheet always gives 1.
  const std::size_t pos = 1 + run.step.b % (run.sheet.rows.size() + 1);
  run.command = agent_command(run, "worksheets.insertRows");
  run.command.insert_or_assign("position", json::Value(pos));
  // One handle for the one new row. A handle lets other commands of the same change set name a row
  // that has no known id yet, as agent_late_sheet does.
  run.command.insert_or_assign("rowHandles", json::Value(json::Array{json::Value("h" + run.n)}));
  return fmt::format("insert_rows {} at {}", run.sheet.name, pos);
}

std::string agent_delete_rows(StepRun& run) {
  if (run.sheet.rows.empty()) return run.skip("agent delete_rows: no row");
  // Here the range ends at the last row, as a deletion needs one that exists: with 3 rows it is 1
  // to 3.
  const std::size_t pos = 1 + run.step.b % run.sheet.rows.size();
  run.command = agent_command(run, "worksheets.deleteRows");
  run.command.insert_or_assign("positions", json::Value(json::Array{json::Value(pos)}));
  return fmt::format("delete_rows {} at {}", run.sheet.name, pos);
}

std::string agent_add_column(StepRun& run) {
  // Like the rows, 1 up to one past the last, so a new column can stand in front, between or
  // behind.
  const std::size_t pos = 1 + run.step.b % (run.sheet.cols.size() + 1);
  run.command = agent_command(run, "worksheets.addColumn");
  run.command.insert_or_assign("position", json::Value(pos));
  run.command.insert_or_assign("colId", json::Value("a" + run.n));
  run.command.insert_or_assign("label", json::Value("Add" + word(run.n)));
  return fmt::format("add_column {} a{} at {}", run.sheet.name, run.n, pos);
}

std::string agent_delete_column(StepRun& run) {
  const Sheet& sheet = run.sheet;
  if (sheet.cols.empty()) return run.skip("agent delete_column: no column");
  const std::size_t pos = 1 + run.step.b % sheet.cols.size();
  run.command = agent_command(run, "worksheets.deleteColumn");
  run.command.insert_or_assign("position", json::Value(pos));
  // The agent counts from 1 and the model from 0, hence pos - 1 to find the label of the column
  // that goes.
  return fmt::format("delete_column {} at {} ({})", sheet.name, pos, sheet.cols[pos - 1].label);
}

std::string agent_move_column(StepRun& run) {
  const Sheet& sheet = run.sheet;
  if (sheet.cols.size() < 2) return run.skip("agent move_column: too few columns");
  // The column is drawn from `b` and its new place from `c`, so the two may agree and the command
  // then asks for the place the column already has.
  const Column& col = sheet.cols[run.step.b % sheet.cols.size()];
  const std::size_t pos = 1 + run.step.c % sheet.cols.size();
  run.command = agent_command(run, "worksheets.moveColumn");
  run.command.insert_or_assign("colId", json::Value(col.id));
  run.command.insert_or_assign("position", json::Value(pos));
  return fmt::format("move_column {} {} to {}", sheet.name, col.id, pos);
}

std::string agent_rename_column(StepRun& run) {
  const Sheet& sheet = run.sheet;
  if (sheet.cols.empty()) return run.skip("agent rename_column: no column");
  const Column& col = sheet.cols[run.step.b % sheet.cols.size()];
  run.command = agent_command(run, "worksheets.renameColumn");
  run.command.insert_or_assign("colId", json::Value(col.id));
  run.command.insert_or_assign("newName", json::Value("Agent" + word(run.n)));
  return "rename_column " + sheet.name + " " + col.id + " to Agent" + word(run.n);
}

std::string agent_rename_sheet(StepRun& run) {
  run.command = agent_command(run, "worksheets.renameSheet");
  run.command.insert_or_assign("newName", json::Value("Renamed" + word(run.n)));
  return "rename_sheet " + run.sheet.name + " to Renamed" + word(run.n);
}

std::string agent_default(StepRun& run, std::size_t own, const std::string& raw) {
  const Column& col = run.sheet.cols[own];
  run.command = agent_command(run, "worksheets.setColumnDefaultFormula");
  run.command.insert_or_assign("colId", json::Value(col.id));
  // As on the desktop's side in set_default, a text that is no formula is sent as null.
  run.command.insert_or_assign("formula", raw.starts_with("=") ? json::Value(raw) : json::Value());
  return "column_default " + run.sheet.name + " " + col.id + " := " + raw;
}

std::string agent_column_default(StepRun& run) {
  if (run.sheet.cols.empty()) return run.skip("agent column_default: no column");
  const std::size_t own = run.step.b % run.sheet.cols.size();
  return agent_default(run, own, run.world.raw_for(run.m, run.sheet, run.step.c));
}

std::string agent_wide_column_default(StepRun& run) {
  if (run.sheet.cols.empty()) return run.skip("agent column_default: no column");
  const std::size_t own = run.step.b % run.sheet.cols.size();
  return agent_default(run, own, run.world.whole_column_default_for(run.m, run.sheet, own, run.step.c));
}

// The agent updates a markup: moves it to the other page now and then, and
// redraws it or (`extrudes`) gives it a height.
std::string agent_markup_change(StepRun& run, bool extrudes) {
  if (run.markup == nullptr) return run.skip("agent markup_update: no markup");
  const Markup& markup = *run.markup;
  // One draw of `c` decides the move and the drawing together: c = 303 is a multiple of 3, so the
  // markup changes page, and 303 % 300 = 3 gives the drawing argument 21.
  const bool moves = run.step.c % 3 == 0;
  const int page = moves ? 1 - markup.page : markup.page;
  const std::string data = extrudes ? markup.data : line_data(18 + static_cast<int>(run.step.c % 300));
  run.command = markup_command("markups.update", markup.id, page, data);
  // Heights are whole numbers from 2 to 9. The drawing was kept as it is in this case, so a height
  // arrives together with a possible move but not with a redraw.
  if (extrudes) run.command.insert_or_assign("height", json::Value(2.0 + static_cast<double>(run.step.c % 8)));
  return fmt::format("markup_update {} page {} {}{}", markup.id, page, data, extrudes ? " height" : "");
}
std::string agent_markup_update(StepRun& run) { return agent_markup_change(run, false); }
std::string agent_extrude(StepRun& run) { return agent_markup_change(run, true); }

std::string agent_markup_delete(StepRun& run) {
  if (run.markup == nullptr) return run.skip("agent markup_delete: no markup");
  // Built by hand instead of through markup_command, because a deletion carries neither a page nor
  // a drawing.
  run.command = json::Object{{"kind", json::Value("markups.delete")},
                             {"contentHash", json::Value("H1")},
                             {"markupId", json::Value(run.markup->id)}};
  return "markup_delete " + run.markup->id;
}

std::string agent_markup_create(StepRun& run) {
  // The id starts with g, while markups the desktop creates start with k, so the text of a walk
  // shows who made which.
  run.command = markup_command("markups.create", "g" + run.n, static_cast<int>(run.step.b % 2),
                               line_data(18 + static_cast<int>(run.step.c % 200)));
  return "markup_create g" + run.n;
}

std::string agent_late_default(StepRun& run) {
  if (run.sheet.cols.empty()) return run.skip("agent late_default: no column");
  return agent_default(run, run.step.b % run.sheet.cols.size(), late_raw_for(run.m, run.sheet, run.step.c));
}

// The agent makes sheet Late (K, V = 1, 2, 3) in one change set.
std::string agent_late_sheet(StepRun& run) {
  if (holds_name(run.m, kLateSheet)) return run.skip("agent late_sheet: Late exists");
  const std::string id = "late" + run.n;
  // The doubled braces are how fmt writes a single one, and {0} is the id. For serial 7 the sheet
  // is late7, its columns late7k and late7v, and its rows late71 to late73. The order matters:
  // sheet, columns, rows, then the cells, which name the rows by the handles given just before.
  auto text = json::parse(fmt::format(R"([
    {{"kind":"worksheets.create","sheetId":"{0}","name":"Late"}},
    {{"kind":"worksheets.addColumn","sheetId":"{0}","position":1,"colId":"{0}k","label":"K"}},
    {{"kind":"worksheets.addColumn","sheetId":"{0}","position":2,"colId":"{0}v","label":"V"}},
    {{"kind":"worksheets.insertRows","sheetId":"{0}","position":1,"rowHandles":["{0}1","{0}2","{0}3"]}},
    {{"kind":"worksheets.setCell","sheetId":"{0}","rowHandle":"{0}1","colId":"{0}v","raw":"1"}},
    {{"kind":"worksheets.setCell","sheetId":"{0}","rowHandle":"{0}2","colId":"{0}v","raw":"2"}},
    {{"kind":"worksheets.setCell","sheetId":"{0}","rowHandle":"{0}3","colId":"{0}v","raw":"3"}}
  ])",
                                      id));
  if (!text) return run.skip("agent late_sheet: text");
  // This step fills the list instead of the single command. commit_agent_step takes the list
  // whenever it is not empty and then does not look at run.command.
  run.commands = text->as_array();
  return "late_sheet " + id;
}

std::string agent_late_column(StepRun& run) {
  const std::size_t pos = 1 + run.step.b % (run.sheet.cols.size() + 1);
  run.command = agent_command(run, "worksheets.addColumn");
  run.command.insert_or_assign("position", json::Value(pos));
  run.command.insert_or_assign("colId", json::Value("q" + run.n));
  // The label alternates with the parity of `c`, as in late_column, so a waiting formula can get
  // its column from either side.
  run.command.insert_or_assign("label", json::Value(run.step.c % 2 == 0 ? "Price" : "V"));
  return fmt::format("add_column {} {} at {}", run.sheet.name, run.step.c % 2 == 0 ? "Price" : "V", pos);
}

std::string agent_rename_back(StepRun& run) {
  // Uses the same choice as the desktop's sheet_rename_back, so a name can come back by a change
  // set too, and that change set can later be reverted.
  const std::string name = old_name(run);
  run.command = agent_command(run, "worksheets.renameSheet");
  run.command.insert_or_assign("newName", json::Value(name));
  return "rename_sheet " + run.sheet.name + " back to " + name;
}

// ------------------------------------------- edits taken back and copies

// A rename on the desktop (a sheet's or a column's, by `c`) taken back at
// once by its undo.
std::string rename_then_undo(StepRun& run) {
  std::string out = run.step.c % 2 == 0 ? sheet_rename(run) : column_rename(run);
  // column_rename skips on a sheet without columns; an undo after that would take back some
  // earlier command.
  if (run.skipped) return out;
  // The undo follows right here, so no further check is asked for. It finds the sheet by its id,
  // and the old name in run.sheet only shows in the text.
  run.undo_sheet.clear();
  return out + "; " + undo(run);
}

// The agent's rename (a sheet's or a column's, by `c`) reverted at once by
// the desktop, with the revert's checks.
std::string agent_rename_then_revert(StepRun& run) {
  // The row of the table is needed and not just its function, because commit_agent_step stores the
  // kind's `renames` mark with the change set. Both names stand in the table, so the pointer is
  // not null.
  const StepKind* kind = find_kind(run.step.c % 2 == 0 ? "agent_rename_sheet" : "agent_rename_column");
  std::string out = kind->exec(run);
  if (run.skipped) return out;
  out = run.world.commit_agent_step(run, *kind, out);
  // Committing can already have found a violation in its check on a reopened copy; returning here
  // keeps the revert from replacing it.
  if (run.found) return out;
  // commit_agent_step catches up only when the step's tick is set. Here the desktop has to know of
  // the rename in either case before it reverts it.
  run.world.catch_up();
  // revert reads the standing change sets from the model, and the one in `run` was read before the
  // agent's commit and does not list it.
  const Model now = run.world.read_model();
  // The 1 stands in for `b`: 1 % 4 is not 0, so revert takes the newest change set and not an
  // older one.
  const Step newest{run.step.kind, run.step.a, 1, run.step.c, run.step.tick};
  // The second run is given the same place for a finding, so what revert finds reaches
  // World::exec. Sheet and markup still belong to the earlier model, which stays alive in the
  // caller.
  StepRun again{run.world, newest, run.at, run.found, now, run.sheet, run.markup, run.n};
  return out + "; " + revert(again);
}

// An edit undone and redone on the desktop; the redone formulas then
// compute what their shown texts and their columns' defaults compute.
std::string edit_redone(StepRun& run) {
  std::string out = edit(run);
  if (run.skipped) return out;
  run.undo_sheet.clear();
  out += "; " + undo(run) + "; " + redo(run);
  // The check gets a model read after the edit, as the one in `run` still shows the formulas from
  // before it.
  run.found = run.world.check_forms(run.world.read_model(), run.at);
  return out;
}

// A column deleted under the formulas naming it, then the copy of a sheet
// that now holds a deleted reference (else of the sheet itself), which must
// compute what its source computes.
std::string deleted_then_copied(StepRun& run) {
  std::string out = column_delete(run);
  if (run.skipped) return out;
  run.undo_sheet.clear();
  // Read after the deletion, since the search is for formulas that this deletion, or one before
  // it, has left with a broken reference.
  const Model now = run.world.read_model();
  const Sheet* source = now.find(run.sheet.id);
  {
    // The block ends the reading connection before the copy is made, so that it cannot stand in
    // the way of the write.
    Connection conn = run.world.open();
    for (const Sheet& s : now.sheets) {
      if (!s.custom()) continue;
      // The pattern wants an equals sign in front, so =#REF!*2 is found and a plain text #REF! is
      // not. One hit is enough to choose the sheet, hence the limit.
      auto refs = rows_of<std::string>(
          conn, "SELECT raw FROM worksheet_cells WHERE worksheet_id = ?1 AND raw LIKE '=%#REF!%' LIMIT 1",
          [](const base::sql::Statement& st) { return text_at(st, 0); }, s.id);
      if (!refs.empty()) {
        // The first such sheet in the model's order is taken, which need not be the one that lost
        // its column.
        source = &s;
        break;
      }
    }
  }
  if (source == nullptr) return out;
  auto a = run.world.call("worksheets_duplicate", args({{"worksheetId", json::Value(source->id)}}));
  auto v = json::parse(a.json);
  // check_copy reads the file anew, so it does not matter that `source` comes from a model without
  // the copy.
  if (a.resolved && v && v->find("id") != nullptr) check_copy(run, *source, v->find("id")->as_string());
  return out + "; desktop sheet_copy " + source->name + " -> " + answer_text(a);
}

// ------------------------------------------------ the newest column gone

// A sheet copied (its columns take the file's next ids), a formula of the
// copy naming its last column, that column deleted (by the desktop or the
// agent) while its id is the newest, and the copy copied again: the second
// copy must compute what the first computes, and no column of it may take
// the gone id, which the first copy's formula still holds.
std::string newest_gone_then_copied(StepRun& run) {
  World& w = run.world;
  auto copied = w.call("worksheets_duplicate", args({{"worksheetId", json::Value(run.sheet.id)}}));
  auto v = json::parse(copied.json);
  std::string out = "desktop sheet_copy " + run.sheet.name + " -> " + answer_text(copied);
  // Without a copy there is no column with a newest id, and the rest of the step would have
  // nothing to show.
  if (!copied.resolved || !v || v->find("id") == nullptr) return out;
  const Model now = w.read_model();
  const Sheet* s = now.find(v->find("id")->as_string());
  if (s == nullptr || s->rows.empty() || s->cols.empty()) return out + "; no row or column to name";
  // `last` points into `now`, which was read before the deletion, so its id and label can still be
  // used in the formula and in the texts once the column is gone.
  const Column& last = s->cols.back();
  // The test above makes both counts at least 1, so neither this modulo nor the subtraction below
  // can go wrong. With 3 columns the formula goes to column 0 or 1, and with a single one to
  // column 0 itself.
  const Row& row = s->rows[run.step.b % s->rows.size()];
  // A cell of another column (of the last itself when there is none).
  const std::size_t written = (run.step.b >> 8) % std::max<std::size_t>(1, s->cols.size() - 1);
  // Three ways to name a column by its label. The shape comes from the bits above bit 0, as bit 0
  // decides below who deletes: with label V, c = 4 gives =[V]*2 and a deletion by the desktop.
  // fmt::runtime is needed because the format is not a constant.
  const char* shapes[] = {"=SUM.project([:{}])", "=SUM([:{}])", "=[{}]*2"};
  const std::string raw = fmt::format(fmt::runtime(shapes[(run.step.c >> 1) % 3]), last.label);
  auto typed = w.call("formula_apply_edit", args({{"sheetId", json::Value(s->id)},
                                                  {"rowId", json::Value(row.id)},
                                                  {"col", json::Value(written)},
                                                  {"raw", json::Value(raw)}}));
  if (typed.resolved) w.mark_user_write(run.at, "cell " + s->id + "/" + row.id + "/" + s->cols[written].id);
  out +=
      fmt::format("; desktop edit {}!{}/{} := {} -> {}", s->name, row.id, s->cols[written].id, raw, answer_text(typed));
  if (run.step.c % 2 == 0) {
    auto gone = w.call("worksheet_columns_delete", args({{"columnId", json::Value(last.id)}}));
    out += "; desktop column_delete " + last.id + " (" + last.label + ") -> " + answer_text(gone);
  } else {
    // The agent counts positions from 1, so the number of columns is the position of the last one.
    json::Object del{{"kind", json::Value("worksheets.deleteColumn")},
                     {"sheetId", json::Value(s->id)},
                     {"position", json::Value(s->cols.size())}};
    auto r = w.agent({json::Value(del)});
    // The desktop must have taken in the agent's deletion before it is told to copy the sheet
    // again.
    w.catch_up();
    out += "; agent delete_column " + last.id + " (" + last.label + ")" + (r ? " -> ok" : " -> refused " + r.error());
  }
  // Nothing may be put between the deletion and this copy that makes a column, or the deleted id
  // would no longer be the newest and the case would be lost.
  auto again = w.call("worksheets_duplicate", args({{"worksheetId", json::Value(s->id)}}));
  auto id = json::parse(again.json);
  if (again.resolved && id && id->find("id") != nullptr) check_copy(run, *s, id->find("id")->as_string());
  return out + "; desktop sheet_copy " + s->name + " -> " + answer_text(again);
}

// ------------------------------------------------------------- the table

// The draw walks the rows in this order, by weight: a new row changes what
// every seed draws (which is why found cases keep their steps, not a seed).
constexpr StepKind kStepKinds[] = {
    {.name = "edit", .weight = 8, .road = Road::Desktop, .exec = edit},
    {.name = "paste", .weight = 4, .road = Road::Desktop, .exec = paste},
    {.name = "rows_add", .weight = 3, .road = Road::Desktop, .exec = rows_add, .moves = true, .keeps_all = true},
    {.name = "rows_delete", .weight = 4, .road = Road::Desktop, .exec = rows_delete, .moves = true},
    {.name = "column_insert",
     .weight = 2,
     .road = Road::Desktop,
     .exec = column_insert,
     .moves = true,
     .keeps_all = true},
    {.name = "column_delete", .weight = 3, .road = Road::Desktop, .exec = column_delete, .moves = true},
    {.name = "column_move", .weight = 2, .road = Road::Desktop, .exec = column_move, .moves = true, .keeps_all = true},
    {.name = "column_rename", .weight = 2, .road = Road::Desktop, .exec = column_rename, .keeps_all = true},
    {.name = "sheet_rename", .weight = 2, .road = Road::Desktop, .exec = sheet_rename, .keeps_all = true},
    {.name = "column_default", .weight = 2, .road = Road::Desktop, .exec = column_default},
    {.name = "sheet_copy", .weight = 3, .road = Road::Desktop, .exec = sheet_copy, .keeps_all = true},
    {.name = "undo", .weight = 4, .road = Road::Desktop, .exec = undo},
    {.name = "redo", .weight = 2, .road = Road::Desktop, .exec = redo},
    {.name = "markup_move", .weight = 2, .road = Road::Desktop, .exec = markup_move},
    {.name = "markup_redraw", .weight = 3, .road = Road::Desktop, .exec = markup_redraw},
    {.name = "markup_delete", .weight = 1, .road = Road::Desktop, .exec = markup_delete},
    {.name = "markup_create", .weight = 1, .road = Road::Desktop, .exec = markup_create},
    {.name = "extrude", .weight = 1, .road = Road::Desktop, .exec = extrude},
    {.name = "csv_import", .weight = 1, .road = Road::Desktop, .exec = csv_import, .keeps_all = true},
    {.name = "revert", .weight = 6, .road = Road::Desktop, .exec = revert},
    {.name = "race_rows_add", .weight = 2, .road = Road::Own, .exec = race_rows_add, .moves = true, .keeps_all = true},
    {.name = "race_edit", .weight = 2, .road = Road::Own, .exec = race_edit, .moves = true, .keeps_all = true},
    {.name = "agent_set_cell", .weight = 6, .road = Road::Agent, .exec = agent_set_cell},
    {.name = "agent_insert_rows",
     .weight = 3,
     .road = Road::Agent,
     .exec = agent_insert_rows,
     .moves = true,
     .keeps_all = true},
    {.name = "agent_delete_rows", .weight = 3, .road = Road::Agent, .exec = agent_delete_rows, .moves = true},
    {.name = "agent_add_column",
     .weight = 2,
     .road = Road::Agent,
     .exec = agent_add_column,
     .moves = true,
     .keeps_all = true},
    {.name = "agent_delete_column", .weight = 3, .road = Road::Agent, .exec = agent_delete_column, .moves = true},
    {.name = "agent_move_column",
     .weight = 2,
     .road = Road::Agent,
     .exec = agent_move_column,
     .moves = true,
     .keeps_all = true},
    {.name = "agent_rename_column",
     .weight = 1,
     .road = Road::Agent,
     .exec = agent_rename_column,
     .renames = true,
     .keeps_all = true},
    {.name = "agent_rename_sheet",
     .weight = 1,
     .road = Road::Agent,
     .exec = agent_rename_sheet,
     .renames = true,
     .keeps_all = true},
    {.name = "agent_column_default", .weight = 1, .road = Road::Agent, .exec = agent_column_default},
    {.name = "agent_markup_update", .weight = 3, .road = Road::Agent, .exec = agent_markup_update},
    {.name = "agent_markup_delete", .weight = 1, .road = Road::Agent, .exec = agent_markup_delete},
    {.name = "agent_markup_create", .weight = 1, .road = Road::Agent, .exec = agent_markup_create},
    {.name = "agent_extrude", .weight = 1, .road = Road::Agent, .exec = agent_extrude},
    {.name = "wide_column_default",
     .weight = 3,
     .road = Road::Desktop,
     .exec = wide_column_default,
     .needs = kWholeColumnDefaults},
    {.name = "agent_wide_column_default",
     .weight = 2,
     .road = Road::Agent,
     .exec = agent_wide_column_default,
     .needs = kWholeColumnDefaults},
    {.name = "late_edit", .weight = 3, .road = Road::Desktop, .exec = late_edit, .needs = kTargetsAppear},
    {.name = "late_default", .weight = 2, .road = Road::Desktop, .exec = late_default, .needs = kTargetsAppear},
    {.name = "agent_late_default",
     .weight = 2,
     .road = Road::Agent,
     .exec = agent_late_default,
     .needs = kTargetsAppear},
    {.name = "late_sheet_create",
     .weight = 2,
     .road = Road::Desktop,
     .exec = late_sheet_create,
     .needs = kTargetsAppear,
     .keeps_all = true},
    {.name = "agent_late_sheet",
     .weight = 2,
     .road = Road::Agent,
     .exec = agent_late_sheet,
     .needs = kTargetsAppear,
     .keeps_all = true},
    {.name = "late_csv_import",
     .weight = 1,
     .road = Road::Desktop,
     .exec = late_csv_import,
     .needs = kTargetsAppear,
     .keeps_all = true},
    {.name = "late_column",
     .weight = 2,
     .road = Road::Desktop,
     .exec = late_column,
     .needs = kTargetsAppear,
     .moves = true,
     .keeps_all = true},
    {.name = "agent_late_column",
     .weight = 2,
     .road = Road::Agent,
     .exec = agent_late_column,
     .needs = kTargetsAppear,
     .moves = true,
     .keeps_all = true},
    {.name = "sheet_delete", .weight = 2, .road = Road::Desktop, .exec = sheet_delete, .needs = kTargetsAppear},
    {.name = "sheet_recreate",
     .weight = 2,
     .road = Road::Desktop,
     .exec = sheet_recreate,
     .needs = kTargetsAppear,
     .keeps_all = true},
    {.name = "sheet_rename_back",
     .weight = 2,
     .road = Road::Desktop,
     .exec = sheet_rename_back,
     .needs = kTargetsAppear,
     .keeps_all = true},
    {.name = "agent_rename_back",
     .weight = 1,
     .road = Road::Agent,
     .exec = agent_rename_back,
     .needs = kTargetsAppear,
     .renames = true,
     .keeps_all = true},
    {.name = "rename_then_undo", .weight = 2, .road = Road::Own, .exec = rename_then_undo, .needs = kTakenBack},
    {.name = "agent_rename_then_revert",
     .weight = 2,
     .road = Road::Own,
     .exec = agent_rename_then_revert,
     .needs = kTakenBack},
    {.name = "edit_redone", .weight = 2, .road = Road::Own, .exec = edit_redone, .needs = kTakenBack},
    {.name = "deleted_then_copied", .weight = 2, .road = Road::Own, .exec = deleted_then_copied, .needs = kTakenBack},
    {.name = "newest_gone_then_copied",
     .weight = 2,
     .road = Road::Own,
     .exec = newest_gone_then_copied,
     .needs = kNewestGone},
};

// The kinds a walk draws from: all, or those `only` names (comma-separated);
// a kind needing widened shapes only when widened so.
int weight_of(const StepKind& k, std::string_view only, unsigned widen) {
  // `needs` is a set of bits, and all of them must be present in `widen`. A kind without needs
  // always passes; with widen = 0 any kind that has some gets weight 0 and cannot be drawn.
  if ((widen & k.needs) != k.needs) return 0;
  if (only.empty()) return k.weight;
  // Commas around both texts make whole names match: ,undo, is found in ,edit,undo, but not in
  // ,rename_then_undo,. A space after a comma in `only` would keep the name from matching.
  const std::string list = "," + std::string(only) + ",";
  return list.find("," + std::string(k.name) + ",") != std::string::npos ? k.weight : 0;
}

}  // namespace

Step draw_targets(const StepKind& kind, std::mt19937_64& rng) {
  // Braces evaluate their elements from left to right, so the numbers always go to the same fields
  // and a seed keeps its meaning; a call with parentheses would not promise that order. The last
  // value is true in two of three draws.
  return Step{kind.name, rng(), rng(), rng(), rng() % 3 != 0};
}

std::span<const StepKind> step_kinds() { return kStepKinds; }

const StepKind* find_kind(std::string_view name) {
  for (const StepKind& k : kStepKinds) {
    // The pointer leads into the constant table and stays valid for the whole run. An unknown name
    // gives null, which World::exec turns into an exception.
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::vector<Step> draw_steps(std::uint64_t seed, std::size_t n, std::string_view only, unsigned widen) {
  // The generator's sequence is fixed by the C++ standard, and the kinds are drawn with a plain
  // modulo instead of a library distribution, whose results may differ between implementations.
  std::mt19937_64 rng(seed);
  int total = 0;
  for (const StepKind& k : kStepKinds) total += weight_of(k, only, widen);
  // Happens when `only` matches no kind, or just kinds whose widening is not switched on. It also
  // protects the modulo below from a zero.
  if (total == 0) return {};
  std::vector<Step> out;
  for (std::size_t s = 0; s < n; ++s) {
    // `w` walks down the table by weight. With the first weights 8, 4 and 3, w = 13 passes edit (5
    // left) and paste (1 left) and stops at rows_add, as 1 < 3.
    int w = static_cast<int>(rng() % static_cast<std::uint64_t>(total));
    // Only a starting value: `w` is below the total, so the loop always finds a kind, and one with
    // weight 0 is passed over because no `w` is less than 0.
    const StepKind* kind = &kStepKinds[0];
    for (const StepKind& k : kStepKinds) {
      if (w < weight_of(k, only, widen)) {
        kind = &k;
        break;
      }
      w -= weight_of(k, only, widen);
    }
    // The kind takes its numbers from the same generator, so a kind that drew more or fewer of
    // them would change all the steps after it.
    out.push_back(kind->draw(*kind, rng));
  }
  return out;
}

// ------------------------------------------------------------- one step

// What every step reads first: the file, a custom sheet and a markup; what
// is checked after it depends on its road.
std::string World::exec(const Step& step, std::size_t at, std::optional<Violation>& found) {
  const StepKind* kind = find_kind(step.kind);
  // A stored case that names a kind no longer in the table must fail loudly; as a step that does
  // nothing it would seem to pass.
  if (kind == nullptr) throw std::runtime_error("no step kind " + std::string(step.kind));
  const Model m = read_model();
  std::vector<const Sheet*> custom;
  for (const Sheet& s : m.sheets) {
    if (s.custom()) custom.push_back(&s);
  }
  if (custom.empty()) return "no custom sheet";
  // Null when no markup is left; the steps that need one look for that and skip.
  const Markup* markup = m.markups.empty() ? nullptr : &m.markups[step.b % m.markups.size()];
  // Taken before the step runs, as the later undo and redo check wants the state the command
  // started from.
  const Lines before = last_state_;
  const std::size_t depth = undo_depth(state_);
  // Names and ids built from the serial do not repeat within a walk. After serial 4 a desktop step
  // uses 5, while an agent step or a race moves on twice and uses 6.
  std::string n = std::to_string(++serial_);
  // (The agent's and the races' names take a serial of their own.)
  if (kind->road != Road::Desktop) n = std::to_string(++serial_);
  // (A desktop in step with the file has nothing to catch up with: no write
  // of it is refused busy.)
  const bool in_step = desktop_in_step();
  // Kept to see afterwards whether this very step was refused busy; the counter itself runs
  // through the whole walk.
  const int busy = busy_refusals_;
  for (const Sheet& s : m.sheets) {
    // Done before the step runs, so the name of a sheet that this step renames or deletes is
    // already on the list for old_name. Each name is entered once.
    if (s.custom() && std::ranges::find(old_names_, s.name) == old_names_.end()) old_names_.push_back(s.name);
  }
  // The step works on references to the model and to `found`, both of which outlive it, so what it
  // writes to run.found is seen by the tests below.
  StepRun run{*this, step, at, found, m, *custom[step.a % custom.size()], markup, n};
  std::string out = kind->exec(run);
  // A skipped step gets none of its road's checks. For an agent step this also keeps a command
  // that was never filled in from being sent.
  if (run.skipped) return out;
  switch (kind->road) {
    case Road::Desktop:
      // A finding of the step itself is kept. `in_step` was read before the step, because a
      // desktop that was behind the file at that time may rightly be refused.
      if (!found && in_step && busy_refusals_ > busy) {
        found = Violation{"a desktop in step with the file is not refused busy", "refused DATABASE_BUSY", at};
      }
      // A deeper undo stack shows that the command left something to take back. A refused one does
      // not deepen it and is passed over, even though it named a sheet.
      if (!found && !run.undo_sheet.empty() && undo_depth(state_) > depth)
        check_undo_redo(before, run.undo_sheet, at, found);
      return out;
    // Up to here the agent step has only described its command; the file changes in this call.
    case Road::Agent: return commit_agent_step(run, *kind, out);
    case Road::Own: return out;
  }
  return out;
}

// The agent's change set of the step's command, kept with the file before
// it for the revert checks; now and then reverted on a reopened copy.
std::string World::commit_agent_step(StepRun& run, const StepKind& kind, const std::string& what) {
  // The state and the columns' default formulas must both be read before the agent commits, since
  // they are stored as what stood before the change set.
  const Lines before = last_state_;
  auto defaults = default_trees();
  // A step fills either the list or the single command, and the list wins if it holds anything.
  auto r = agent(run.commands.empty() ? json::Array{json::Value(run.command)} : run.commands);
  if (r) {
    // Entering the change set in made_ is what lets a later revert step pick it. The check on a
    // reopened copy goes by the step's place in the walk: with an interval of 5 it would fall on
    // steps 4, 9 and 14.
    made_[*r] = Made{run.at, before, kind.renames, std::nullopt, std::move(defaults)};
    // Now and then, as the second desktop's checks.
    if (run.at % kReopenEvery == kReopenEvery - 1) run.found = check_revert_after_reopen(*r, before, run.at);
  }
  // Without the tick the desktop stays behind the file, so its next write meets changes it has not
  // seen. The tick counts after a refused change set as well.
  if (run.step.tick) catch_up();
  return fmt::format("agent {} -> {}{}", what, r ? fmt::format("change set {}", *r) : "refused " + r.error(),
                     run.step.tick ? " (watcher catches up)" : "");
}

}  // namespace qw::app::random_roads_test
