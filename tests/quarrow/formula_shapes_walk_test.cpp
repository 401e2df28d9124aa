// Formula shapes drawn from the grammar (cells, bounded ranges, whole
// columns, bracket columns, of the formula's own sheet and of another, dot
// lookups; inside functions, nested) typed both as a column default and as a
// cell, crossed with random structural edits by the desktop and the agent.
// After every step:
// - the default computes what the cell with the same text computes;
// - the text each shows, typed again, computes what it computes;
// - a formula that computed #REF! still does, whatever takes the names of
//   what it named (a new sheet or column under the old name included), and
//   none turns to #NAME?;
// - every stored tree decodes.
// A failing walk is shrunk and printed as a step list, to be kept below.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/types.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/worksheet_admin.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/mcp/changeset_apply.hpp"
#include "quarrow/spreadsheet/changeset_revert.hpp"
#include "quarrow/spreadsheet/formula_text.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/undo_runner.hpp"
#include "tests/quarrow/support/changeset_commands.hpp"
#include "tests/quarrow/ws_fixture.hpp"

namespace qw::app::formula_shapes_walk_test {
namespace {

namespace lang = cascade::lang;

// ------------------------------------------------------------------ shapes

// Draws formula texts over the walk's sheets: E (the home sheet: A, B and
// the formulas' own columns), Data (Qty, Rate, Code) and the lookup sheet
// Rates (item, cost).
class ShapeGen {
 public:
  explicit ShapeGen(std::uint64_t seed) : rng_(seed) {}

  std::string formula() { return "=" + scalar(3); }

 private:
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  std::string cell() {
    static const char* const kCells[] = {"A1", "B2", "A3", "$B$1", "Data!B2", "Data!A4", "Data!$B$3", "E!B3"};
    return kCells[pick(std::size(kCells))];
  }
  std::string range() {
    static const char* const kRanges[] = {
        "A1:A3",          "B1:B2",      "A:A",      "B:B",          "[:A]",     "[:B]",        "E!A:A",
        "Data!B1:B3",     "Data!A2:B4", "Data!B:B", "Data![:Rate]", "Data!A:A", "Data![:Qty]", "'Data'!B2:B3",
        "Data!$A$1:$A$4", "E!A1:B2",
    };
    return kRanges[pick(std::size(kRanges))];
  }
  std::string scalar(int depth) {
    const std::uint32_t k = depth <= 0 ? pick(4) : pick(15);
    switch (k) {
      case 0: return cell();
      case 1: return std::to_string(1 + pick(9));
      case 2: return pick(2) == 0 ? "[A]" : "[B]";
      case 3: return pick(2) == 0 ? R"(Rates.cost("b"))" : R"(Rates.cost("a"))";
      case 4:
      case 5: {
        static const char* const kAggs[] = {"SUM", "MAX", "MIN", "AVERAGE", "SUMPRODUCT"};
        std::string out = std::string(kAggs[pick(std::size(kAggs))]) + "(" + range();
        if (pick(2) == 0) out += "," + scalar(depth - 1);
        return out + ")";
      }
      case 6: return scalar(depth - 1) + "+" + scalar(depth - 1);
      case 7: return scalar(depth - 1) + "*" + scalar(depth - 1);
      case 8:
        return "IF(" + scalar(depth - 1) + ">" + std::to_string(pick(50)) + "," + scalar(depth - 1) + "," +
               scalar(depth - 1) + ")";
      case 9: return "ROUND(" + scalar(depth - 1) + ",0)";
      case 10: {
        // Literals at and past the float range, and one far below 1.
        static const char* const kEdges[] = {"1E308", "1.7976931348623157E308", "1E999", "4.4E-9"};
        return kEdges[pick(std::size(kEdges))];
      }
      case 11: {
        // Single cells past the end of their sheet.
        static const char* const kPast[] = {"B9", "A12", "Data!B9", "Data!D1", "Data!E7"};
        return kPast[pick(std::size(kPast))];
      }
      case 12:
        // Booleans and errors as results.
        return pick(2) == 0 ? "ISNUMBER(" + scalar(depth - 1) + ")"
                            : "IFERROR(1/(" + scalar(depth - 1) + "-" + scalar(depth - 1) + "),-1)";
      case 13: {
        // Nested far towards the parser's limit.
        const std::uint32_t n = 20 + pick(30);
        std::string out;
        for (std::uint32_t i = 0; i < n; ++i) out += "ROUND(";
        out += scalar(0);
        for (std::uint32_t i = 0; i < n; ++i) out += ",2)";
        return out;
      }
      default: return "(" + scalar(depth - 1) + "-" + scalar(depth - 1) + ")";
    }
  }

  std::mt19937_64 rng_;
};

// ------------------------------------------------------------------- steps

enum class Kind : std::uint8_t {
  DeskAddRow,
  DeskDeleteRow,
  DeskInsertColumn,
  DeskDeleteColumn,
  DeskMoveColumn,
  DeskRenameColumn,
  DeskRenameSheet,
  DeskDeleteSheet,
  AgentInsertRow,
  AgentDeleteRow,
  AgentInsertColumn,
  AgentDeleteColumn,
  AgentMoveColumn,
  AgentRenameColumn,
  AgentRenameSheet,
  AgentDeleteSheet,
  RecreateSheet,
  DeskUndo,
  AgentRevert,
  Count,
};

const char* const kKindNames[] = {
    "DeskAddRow",        "DeskDeleteRow",     "DeskInsertColumn", "DeskDeleteColumn",  "DeskMoveColumn",
    "DeskRenameColumn",  "DeskRenameSheet",   "DeskDeleteSheet",  "AgentInsertRow",    "AgentDeleteRow",
    "AgentInsertColumn", "AgentDeleteColumn", "AgentMoveColumn",  "AgentRenameColumn", "AgentRenameSheet",
    "AgentDeleteSheet",  "RecreateSheet",     "DeskUndo",         "AgentRevert",
};

// `on_data`: the edit's sheet is Data (else E); `a`, `b` pick positions
// modulo what the sheet has.
struct Step {
  Kind kind;
  bool on_data;
  std::uint32_t a;
  std::uint32_t b;
};

std::string step_code(const Step& s) {
  return fmt::format("{{Kind::{}, {}, {}, {}}}", kKindNames[static_cast<int>(s.kind)], s.on_data ? "true" : "false",
                     s.a, s.b);
}

std::string value_text(const lang::CellValue& v) {
  if (v.is_error()) return std::string(v.as_error().display());
  if (v.is_number()) return fmt::format("{:.12g}", v.as_number());
  std::string out;
  lang::write_json(out, v);
  return out;
}

std::string json_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One walk on a fresh project: its first violation, if any.
class Walk : public test_support::WsApp {
 public:
  void TestBody() override {}
  void start() { SetUp(); }
  void finish() { TearDown(); }

  std::optional<std::string> run(const std::vector<std::string>& shapes, const std::vector<Step>& steps) {
    shapes_ = shapes;
    if (auto bad = build()) return "setup: " + *bad;
    if (auto bad = check("as typed")) return bad;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string what = fmt::format("step {} {}", i, step_code(steps[i]));
      if (auto bad = exec_step(steps[i])) return what + ": " + *bad;
      if (auto bad = check(what)) return bad;
    }
    return std::nullopt;
  }

 private:
  // `what`: the change set's description; the walk reverts its own edits.
  std::optional<std::string> agent(const std::string& commands, std::string_view what = "walk") {
    auto out = mcp::apply_changeset(conn, test_support::changeset_commands_of(commands), what, std::nullopt);
    if (!out) return out.error().display() + " in " + commands;
    return std::nullopt;
  }
  template <typename R>
  std::optional<std::string> desk(const R& r) {
    if (!r) return r.error().message();
    return std::nullopt;
  }
  std::vector<std::string> column(std::string_view sql) {
    std::vector<std::string> out;
    for (std::string& line : dump(sql)) out.push_back(line.substr(0, line.size() - 1));
    return out;
  }
  void hydrate_all() {
    for (const std::string& id : column("SELECT id FROM worksheets ORDER BY id")) hydrate(id);
  }

  std::optional<std::string> build() {
    sheet("data", "Data");
    const char* dl[] = {"Qty", "Rate", "Code"};
    for (int i = 0; i < 3; ++i)
      WorksheetProject::column(fmt::format("d{}", i), "data", dl[i], test_support::kUserSource, i);
    sheet("e", "E");
    WorksheetProject::column("ea", "e", "A", test_support::kUserSource, 0);
    WorksheetProject::column("eb", "e", "B", test_support::kUserSource, 1);
    for (std::size_t k = 0; k < shapes_.size(); ++k) {
      for (const char* part : {"def", "cell", "rd", "rc"}) {
        WorksheetProject::column(fmt::format("{}{}", part, k), "e", fmt::format("{}{}", part, k),
                                 test_support::kUserSource,
                                 static_cast<int>(2 + 4 * k +
                                                  (part[0] == 'd'   ? 0
                                                   : part[0] == 'c' ? 1
                                                   : part[1] == 'd' ? 2
                                                                    : 3)));
      }
    }
    sheet("rates", "Rates");
    WorksheetProject::column("ri", "rates", "item", test_support::kUserSource, 0);
    WorksheetProject::column("rc", "rates", "cost", test_support::kUserSource, 1);
    std::string set = "[";
    const auto put = [&](const char* sheet, const std::string& row, const std::string& col, const std::string& raw) {
      if (set.size() > 1) set += ",";
      set += fmt::format(R"({{"kind":"worksheets.setCell","sheetId":"{}","rowId":"{}","colId":"{}","raw":"{}"}})",
                         sheet, row, col, json_text(raw));
    };
    for (int i = 1; i <= 4; ++i) {
      user_row(fmt::format("dr{}", i), "data", i - 1);
      put("data", fmt::format("dr{}", i), "d0", std::to_string(i));
      put("data", fmt::format("dr{}", i), "d1", std::to_string(10 * i));
      put("data", fmt::format("dr{}", i), "d2", std::string(1, static_cast<char>('a' + i)));
    }
    for (int i = 1; i <= 3; ++i) {
      user_row(fmt::format("er{}", i), "e", i - 1);
      put("e", fmt::format("er{}", i), "ea", std::to_string(i));
      put("e", fmt::format("er{}", i), "eb", std::to_string(100 * i));
    }
    user_row("ra", "rates", 0);
    user_row("rb", "rates", 1);
    put("rates", "ra", "ri", "a");
    put("rates", "ra", "rc", "7");
    put("rates", "rb", "ri", "b");
    put("rates", "rb", "rc", "9");
    for (std::size_t k = 0; k < shapes_.size(); ++k) {
      exec("UPDATE worksheet_columns SET default_formula = ?1 WHERE id = ?2", shapes_[k], fmt::format("def{}", k));
      put("e", "er1", fmt::format("cell{}", k), shapes_[k]);
    }
    if (auto bad = agent(set + "]", "setup")) return bad;
    if (auto bad = agent(R"([{"kind":"worksheets.promote","sheetId":"rates","keyColumn":"ri"}])", "setup")) return bad;
    hydrate_all();
    return std::nullopt;
  }

  // The data columns of a sheet in position order (E's formula columns are
  // never edited: they hold what is checked).
  std::vector<std::string> data_columns(bool on_data) {
    if (on_data) return column("SELECT id FROM worksheet_columns WHERE worksheet_id = 'data' ORDER BY position");
    return column(
        "SELECT id FROM worksheet_columns WHERE worksheet_id = 'e' AND id NOT GLOB 'def*' AND id NOT GLOB 'cell*'"
        " AND id NOT GLOB 'rd*' AND id NOT GLOB 'rc*' ORDER BY position");
  }
  std::int32_t position_of(const std::string& col) {
    const auto p = column(fmt::format("SELECT position FROM worksheet_columns WHERE id = '{}'", col));
    return p.empty() ? 0 : std::stoi(p[0]);
  }
  // E's first row holds the cells checked: never deleted.
  std::vector<std::string> rows(bool on_data) {
    return column(fmt::format("SELECT id FROM worksheet_rows WHERE worksheet_id = '{}' ORDER BY position",
                              on_data ? "data" : "e"));
  }
  std::string name_of(const char* sheet) {
    const auto n = column(fmt::format("SELECT name FROM worksheets WHERE id = '{}'", sheet));
    return n.empty() ? std::string() : n[0];
  }

  std::optional<std::string> exec_step(const Step& s) {
    const bool data_there = !name_of("data").empty();
    const bool on_data = s.on_data && data_there;
    const char* sheet = on_data ? "data" : "e";
    const std::string n = std::to_string(++serial_);
    const std::vector<std::string> cols = data_columns(on_data);
    const std::vector<std::string> rs = rows(on_data);
    switch (s.kind) {
      case Kind::DeskAddRow: return desk(commands::worksheet_rows_add(app, sheet));
      case Kind::DeskDeleteRow:
      case Kind::AgentDeleteRow: {
        const std::size_t first = on_data ? 0 : 1;
        if (rs.size() <= first) return std::nullopt;
        const std::size_t i = first + s.a % (rs.size() - first);
        if (s.kind == Kind::DeskDeleteRow) return desk(commands::worksheet_rows_delete(app, rs[i]));
        if (auto bad = agent(
                fmt::format(R"([{{"kind":"worksheets.deleteRows","sheetId":"{}","positions":[{}]}}])", sheet, i + 1)))
          return bad;
        break;
      }
      case Kind::AgentInsertRow: {
        const std::size_t pos = (on_data ? 1 : 2) + s.a % rs.size();
        if (auto bad = agent(
                fmt::format(R"([{{"kind":"worksheets.insertRows","sheetId":"{}","position":{},"rowHandles":["h{}"]}}])",
                            sheet, pos, n)))
          return bad;
        break;
      }
      case Kind::DeskInsertColumn:
      case Kind::AgentInsertColumn: {
        const std::int32_t pos = cols.empty() ? 0 : position_of(cols[s.a % cols.size()]) + static_cast<int>(s.b % 2);
        if (s.kind == Kind::DeskInsertColumn) {
          db::WorksheetColumn c;
          c.id = "n" + n;
          c.worksheet_id = sheet;
          c.label = "New" + n;
          c.position = pos;
          return desk(commands::worksheet_columns_upsert(app, c));
        }
        if (auto bad = agent(fmt::format(
                R"([{{"kind":"worksheets.addColumn","sheetId":"{}","position":{},"colId":"n{}","label":"New{}"}}])",
                sheet, pos + 1, n, n)))
          return bad;
        break;
      }
      case Kind::DeskDeleteColumn:
      case Kind::AgentDeleteColumn: {
        if (cols.empty()) return std::nullopt;
        const std::string& col = cols[s.a % cols.size()];
        if (s.kind == Kind::DeskDeleteColumn) return desk(commands::worksheet_columns_delete(app, col));
        if (auto bad = agent(fmt::format(R"([{{"kind":"worksheets.deleteColumn","sheetId":"{}","position":{}}}])",
                                         sheet, position_of(col) + 1)))
          return bad;
        break;
      }
      case Kind::DeskMoveColumn:
      case Kind::AgentMoveColumn: {
        if (cols.size() < 2) return std::nullopt;
        const std::string& col = cols[s.a % cols.size()];
        const std::int32_t to = position_of(cols[s.b % cols.size()]);
        if (s.kind == Kind::DeskMoveColumn) {
          auto got = column(fmt::format("SELECT coalesce(label, '') FROM worksheet_columns WHERE id = '{}'", col));
          db::WorksheetColumn c;
          c.id = col;
          c.worksheet_id = sheet;
          c.label = got.empty() ? std::string() : got[0];
          c.position = to;
          return desk(commands::worksheet_columns_upsert(app, c));
        }
        if (auto bad =
                agent(fmt::format(R"([{{"kind":"worksheets.moveColumn","sheetId":"{}","colId":"{}","position":{}}}])",
                                  sheet, col, to + 1)))
          return bad;
        break;
      }
      case Kind::DeskRenameColumn:
      case Kind::AgentRenameColumn: {
        if (cols.empty()) return std::nullopt;
        const std::string& col = cols[s.a % cols.size()];
        // Now and then a column takes a name its sheet had before.
        static const char* const kNames[] = {"Qty", "Rate", "A", "B", "Code"};
        const std::string label = s.b % 2 == 0 ? std::string(kNames[s.b / 2 % std::size(kNames)]) : "Ren" + n;
        const auto taken = column(fmt::format(
            "SELECT id FROM worksheet_columns WHERE worksheet_id = '{}' AND upper(label) = upper('{}')", sheet, label));
        if (!taken.empty()) return std::nullopt;
        if (s.kind == Kind::DeskRenameColumn) {
          db::WorksheetColumn c;
          c.id = col;
          c.worksheet_id = sheet;
          c.label = label;
          c.position = position_of(col);
          return desk(commands::worksheet_columns_upsert(app, c));
        }
        if (auto bad = agent(
                fmt::format(R"([{{"kind":"worksheets.renameColumn","sheetId":"{}","colId":"{}","newName":"{}"}}])",
                            sheet, col, label)))
          return bad;
        break;
      }
      case Kind::DeskRenameSheet:
      case Kind::AgentRenameSheet: {
        if (!data_there) return std::nullopt;
        const std::string name = s.a % 2 == 0 ? "Prices" + n : "Data";
        if (name == name_of("data")) return std::nullopt;
        if (s.kind == Kind::DeskRenameSheet) return desk(commands::worksheets_rename(app, "data", name));
        if (auto bad =
                agent(fmt::format(R"([{{"kind":"worksheets.renameSheet","sheetId":"data","newName":"{}"}}])", name)))
          return bad;
        break;
      }
      case Kind::DeskDeleteSheet:
      case Kind::AgentDeleteSheet: {
        if (!data_there) return std::nullopt;
        gone_name_ = name_of("data");
        if (s.kind == Kind::DeskDeleteSheet) return desk(commands::worksheets_delete(app, "data"));
        if (auto bad = agent(R"([{"kind":"worksheets.deleteSheet","sheetId":"data"}])")) return bad;
        break;
      }
      case Kind::RecreateSheet: {
        // A new sheet under the name the deleted one had, shaped as it was.
        if (data_there || gone_name_.empty()) return std::nullopt;
        const std::string id = "data" + n;
        std::string made = fmt::format(R"([{{"kind":"worksheets.create","sheetId":"{}","name":"{}"}})", id, gone_name_);
        const char* dl[] = {"Qty", "Rate", "Code"};
        for (int i = 0; i < 3; ++i) {
          made += fmt::format(
              R"(,{{"kind":"worksheets.addColumn","sheetId":"{0}","position":{1},"colId":"{0}c{1}","label":"{2}"}})",
              id, i + 1, dl[i]);
        }
        made += fmt::format(
            R"(,{{"kind":"worksheets.insertRows","sheetId":"{}","position":1,"rowHandles":["a","b","c","d"]}}])", id);
        if (auto bad = agent(made)) return bad;
        std::string set = "[";
        int i = 0;
        for (const std::string& r :
             column(fmt::format("SELECT id FROM worksheet_rows WHERE worksheet_id = '{}'", id))) {
          if (i > 0) set += ",";
          set +=
              fmt::format(R"({{"kind":"worksheets.setCell","sheetId":"{0}","rowId":"{1}","colId":"{0}c1","raw":"{2}"}},
                                {{"kind":"worksheets.setCell","sheetId":"{0}","rowId":"{1}","colId":"{0}c2","raw":"{3}"}})",
                          id, r, 500 + i, 1000 * (i + 1));
          ++i;
        }
        if (auto bad = agent(set + "]")) return bad;
        gone_name_.clear();
        break;
      }
      case Kind::DeskUndo:
      case Kind::AgentRevert: {
        // Taking an edit back brings back what it deleted: #REF! may go, and
        // a position past the end of what comes back reads #NAME? again.
        std::fill(was_ref_.begin(), was_ref_.end(), false);
        was_.clear();
        if (s.kind == Kind::DeskUndo) {
          // An entry the agent's edits since have made unplayable is refused; nothing changes then.
          (void)spreadsheet::run_undo_redo(app, spreadsheet::ReplayDirection::Undo);
          break;
        }
        const auto seqs = column("SELECT seq FROM mcp_changeset_log WHERE description = 'walk' ORDER BY seq DESC");
        if (seqs.empty()) return std::nullopt;
        // A revert that later edits block is refused; nothing changes then.
        (void)spreadsheet::revert_changeset(conn, std::stoll(seqs[s.a % seqs.size()]));
        break;
      }
      case Kind::Count: break;
    }
    hydrate_all();
    return std::nullopt;
  }

  std::map<std::string, std::string> row_one() {
    std::map<std::string, std::string> out;
    auto file = spreadsheet::solve_sheet_snapshot(conn, "e", nullptr, true);
    if (!file) return {{"(solve)", file.error().message()}};
    for (const lang::CellSnapshot& c : *file) {
      if (c.key.row_id == "er1") out[c.key.col] = value_text(c.value);
    }
    return out;
  }
  std::string stored_default(std::size_t k) {
    const auto t =
        column(fmt::format("SELECT coalesce(default_formula, '') FROM worksheet_columns WHERE id = 'def{}'", k));
    return t.empty() ? std::string() : t[0];
  }
  // The text the cell shows.
  std::string stored_cell(std::size_t k) {
    const auto t = column(fmt::format("SELECT raw FROM worksheet_cells WHERE row_id = 'er1' AND col_id = 'cell{}'", k));
    if (t.empty()) return std::string();
    auto blobs = spreadsheet::SheetFormulaBlobs::read(conn, "e");
    if (!blobs) return "(blobs)";
    spreadsheet::FormulaTexts texts(conn);
    auto shown = texts.shown("e", t[0], blobs->find("er1", fmt::format("cell{}", k)));
    return shown ? *shown : "(shown)";
  }
  std::optional<std::string> check(const std::string& when) {
    // Every stored tree decodes.
    auto blobs = conn.query_all<std::pair<std::string, std::vector<std::uint8_t>>>(
        "SELECT worksheet_id || '/' || row_id || '/' || col_id, ast_blob FROM worksheet_cells WHERE ast_blob IS NOT "
        "NULL",
        [](const base::sql::Statement& s) -> base::sql::Result<std::pair<std::string, std::vector<std::uint8_t>>> {
          auto b = s.blob_at(1);
          return std::pair{std::string(s.text_at(0)), std::vector<std::uint8_t>(b.begin(), b.end())};
        });
    if (!blobs) return when + ": blob read: " + blobs.error().message;
    for (const auto& [where, blob] : *blobs) {
      if (!lang::decode_ast_blob(std::span<const std::uint8_t>(blob)))
        return when + ": the tree of " + where + " does not decode";
    }
    const auto before = row_one();
    // The shown texts typed again, each beside the form it came from.
    std::string set = "[";
    std::vector<std::string> defaults, cells;
    for (std::size_t k = 0; k < shapes_.size(); ++k) {
      defaults.push_back(stored_default(k));
      cells.push_back(stored_cell(k));
      if (k > 0) set += ",";
      set += fmt::format(R"({{"kind":"worksheets.setCell","sheetId":"e","rowId":"er1","colId":"rd{0}","raw":"{1}"}},
                            {{"kind":"worksheets.setCell","sheetId":"e","rowId":"er1","colId":"rc{0}","raw":"{2}"}})",
                         k, json_text(defaults[k]), json_text(cells[k]));
    }
    if (auto bad = agent(set + "]", "check")) return when + ": typing again: " + *bad;
    const auto after = row_one();
    for (std::size_t k = 0; k < shapes_.size(); ++k) {
      const auto get = [&](const std::map<std::string, std::string>& m, const std::string& col) {
        auto it = m.find(col);
        return it == m.end() ? std::string("(none)") : it->second;
      };
      const std::string def = get(before, fmt::format("def{}", k));
      const std::string cell = get(before, fmt::format("cell{}", k));
      const std::string what = fmt::format("{}: shape {} (typed {}; default now {}, cell now {})", when, k, shapes_[k],
                                           defaults[k], cells[k]);
      if (def != cell) return fmt::format("{}: the default computes {}, the cell {}", what, def, cell);
      if (get(after, fmt::format("rd{}", k)) != def) {
        return fmt::format("{}: the default's text typed again computes {}, not {}", what,
                           get(after, fmt::format("rd{}", k)), def);
      }
      if (get(after, fmt::format("rc{}", k)) != cell) {
        return fmt::format("{}: the cell's text typed again computes {}, not {}", what,
                           get(after, fmt::format("rc{}", k)), cell);
      }
      if (std::getenv("QW_SHAPES_VERBOSE") != nullptr) fmt::print("{} -> {}\n", what, cell);
      // An edit moves or deletes what a formula names: it never leaves a
      // name that reads nothing.
      if (was_.size() <= k) was_.resize(k + 1);
      if (!was_[k].empty() && was_[k] != "#NAME?" && cell == "#NAME?") {
        return fmt::format("{}: computed {}, now #NAME?", what, was_[k]);
      }
      was_[k] = cell;
      if (was_ref_.size() <= k) was_ref_.resize(k + 1, false);
      if (was_ref_[k] && cell != "#REF!") return fmt::format("{}: was #REF!, now {}", what, cell);
      if (cell == "#REF!") was_ref_[k] = true;
    }
    return std::nullopt;
  }

  std::vector<std::string> shapes_;
  std::vector<bool> was_ref_;
  std::vector<std::string> was_;  // what each computed after the last step
  std::string gone_name_;
  int serial_ = 0;
};

std::optional<std::string> run_once(const std::vector<std::string>& shapes, const std::vector<Step>& steps) {
  Walk w;
  w.start();
  if (::testing::Test::HasFatalFailure()) return "fixture failed";
  auto out = w.run(shapes, steps);
  w.finish();
  return out;
}

// Drops steps and shapes while the walk still fails.
void shrink(std::vector<std::string>& shapes, std::vector<Step>& steps) {
  for (bool again = true; again;) {
    again = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto fewer = steps;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
      if (run_once(shapes, fewer)) {
        steps = std::move(fewer);
        again = true;
        --i;
      }
    }
    for (std::size_t k = 0; shapes.size() > 1 && k < shapes.size(); ++k) {
      auto fewer = shapes;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(k));
      if (run_once(fewer, steps)) {
        shapes = std::move(fewer);
        again = true;
        --k;
      }
    }
  }
}

std::string case_code(const std::vector<std::string>& shapes, const std::vector<Step>& steps) {
  std::string out = "{{";
  for (std::size_t k = 0; k < shapes.size(); ++k) out += (k ? ", R\"(" : "R\"(") + shapes[k] + ")\"";
  out += "},\n {";
  for (std::size_t i = 0; i < steps.size(); ++i) out += (i ? ", " : "") + step_code(steps[i]);
  return out + "}}";
}

void walk_seed(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  ShapeGen gen(rng());
  std::vector<std::string> shapes;
  for (int k = 0; k < 5; ++k) shapes.push_back(gen.formula());
  std::vector<Step> steps;
  for (int i = 0; i < 10; ++i) {
    const auto kind = static_cast<Kind>(rng() % static_cast<std::uint64_t>(Kind::Count));
    steps.push_back(
        Step{kind, rng() % 3 != 0, static_cast<std::uint32_t>(rng() % 16), static_cast<std::uint32_t>(rng() % 16)});
  }
  auto bad = run_once(shapes, steps);
  if (!bad) return;
  shrink(shapes, steps);
  const auto shrunk = run_once(shapes, steps);
  ADD_FAILURE() << "seed " << seed << ": " << *bad << "\nshrunk: " << shrunk.value_or("(passes once shrunk)")
                << "\nkeep as a found case:\n"
                << case_code(shapes, steps);
}

TEST(FormulaShapesWalk, FixedSeeds) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    walk_seed(seed);
  }
}

// QW_SHAPES_SEED=n walks that seed; unset, a seed of the clock.
TEST(FormulaShapesWalk, FreshSeed) {
  const char* env = std::getenv("QW_SHAPES_SEED");
  const std::uint64_t seed = env != nullptr ? std::strtoull(env, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE(seed);
  walk_seed(seed);
}

struct FoundCase {
  std::vector<std::string> shapes;
  std::vector<Step> steps;
};

// Walks that failed once, as they were shrunk.
const FoundCase kFound[] = {
    // A default over a deleted sheet read #NAME? where the cell read #REF!.
    {{R"(=MAX(Data!A2:B4))"}, {{Kind::AgentDeleteSheet, true, 8, 10}}},
    // The agent's sheet rename left a default unrenamed when its own sheet
    // was not in the agent's engine.
    {{R"(=Data!A4+IF(SUMPRODUCT(A1:A3,A3)>11,Rates.cost("b")+5,[B]))"}, {{Kind::AgentRenameSheet, false, 4, 14}}},
    // A whole column of its own sheet whose column is deleted bound again by
    // name to the next column given it.
    {{R"(=SUM(A:A))"}, {{Kind::DeskDeleteColumn, false, 0, 0}, {Kind::DeskRenameColumn, false, 0, 4}}},
    // A default holding a cell past the end of a sheet then deleted kept its
    // typed text; a later column delete on its own sheet could not bind it,
    // so it read #NAME? where the cell read #REF!.
    {{R"(=MAX(A1:A3)*Data!E7)"}, {{Kind::AgentDeleteSheet, true, 0, 10}, {Kind::AgentDeleteColumn, false, 6, 6}}},
    // A cell past the end of a sheet then deleted read #NAME? and still
    // printed the sheet's name, so a new sheet of that name would bind it.
    {{R"(=Data!E7)"},
     {{Kind::AgentInsertColumn, true, 3, 3}, {Kind::DeskInsertColumn, true, 6, 0}, {Kind::AgentDeleteSheet, false, 14, 1}}},
    // A cell past the end of a sheet the sheet then grew over still printed
    // its position, which the default's text bound to the new column.
    {{R"(=Data!D1)"}, {{Kind::AgentInsertColumn, true, 7, 3}}},
    {{R"(=IFERROR(1/(Data!D1-ROUND(A3,0)*Data!A4*A3),-1))"}, {{Kind::DeskInsertColumn, true, 8, 15}}},
    // Undoing a sheet's delete gives a cell past its end its #NAME? back.
    {{R"(=Data!E7)"}, {{Kind::DeskDeleteSheet, false, 0, 12}, {Kind::DeskUndo, false, 10, 5}}},
};

TEST(FormulaShapesWalk, FoundCases) {
  for (const FoundCase& c : kFound) {
    SCOPED_TRACE(case_code(c.shapes, c.steps));
    auto bad = run_once(c.shapes, c.steps);
    EXPECT_FALSE(bad) << *bad;
  }
}

}  // namespace
}  // namespace qw::app::formula_shapes_walk_test
