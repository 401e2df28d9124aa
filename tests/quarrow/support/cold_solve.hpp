// Test support: a cold solve of a project file, the oracle the generated
// walks compare every road with: a new connection, a new context per sheet,
// one thread, and every faster road of the solver off (the process-wide
// switches are read once, so the context is given its own). Values are
// keyed "sheet/row/column" and written as the roads are compared: numbers to
// ten digits, texts quoted, booleans, errors by their kind (a message is
// the road's own wording), "" for an empty cell.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/sqlite.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/solver/context.hpp"
#include "cascade/solver/entry.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/db/connection.hpp"
#include "quarrow/mcp/solve.hpp"
#include "quarrow/spreadsheet/snapshot.hpp"
#include "quarrow/spreadsheet/solve_context.hpp"
#include "quarrow/state/solve_registry.hpp"

namespace qw::test_support::cold {

using Values = std::map<std::string, std::string>;

inline std::string key_of(std::string_view sheet, std::string_view row, std::string_view col) {
  return fmt::format("{}/{}/{}", sheet, row, col);
}

// A value as the agent's JSON writes it.
inline std::string canon(const base::json::Value* v) {
  if (v == nullptr || !v->is_object()) return "?";
  const base::json::Value* kind = v->find("kind");
  const base::json::Value* value = v->find("value");
  if (kind == nullptr || !kind->is_string()) return "?";
  const std::string& k = kind->as_string();
  if (k == "Empty") return "";
  if (k == "Number" && value != nullptr && value->is_number()) return fmt::format("{:.10g}", value->as_f64());
  if (k == "Text" && value != nullptr && value->is_string()) return "'" + value->as_string();
  if (k == "Bool" && value != nullptr && value->is_bool()) return value->as_bool() ? "TRUE" : "FALSE";
  if (k == "Error" && value != nullptr && value->is_object() && value->find("kind") != nullptr &&
      value->find("kind")->is_string())
    return "#" + value->find("kind")->as_string();
  return "?" + k;
}
inline std::string canon(const cascade::lang::CellValue& v) {
  std::string text;
  cascade::lang::write_json(text, v);
  auto parsed = base::json::parse(text);
  return parsed ? canon(&*parsed) : "?";
}

// Whether a value is a cycle's: its values depend on where a road entered
// it, and each road may enter it elsewhere.
inline bool is_cycle(const std::string& v) {
  if (!v.starts_with("#")) return false;
  std::string low = v;
  for (char& ch : low) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return low.find("cycle") != std::string::npos;
}

// Every cell of each sheet of `sheet_ids` (each row by each column, and each
// stored cell of a row or column the sheet no longer lists), solved cold. A
// sheet whose solve fails gives the key "solve <id>" with why.
inline Values cold_values(const std::filesystem::path& path, const std::vector<std::string>& sheet_ids) {
  auto opened = app::db::open_project_connection(path.string(), app::db::ConnectionProfile::ProjectWriter);
  Values out;
  if (!opened) {
    out["solve (open)"] = opened.error().message();
    return out;
  }
  base::sql::Connection conn = std::move(*opened);
  for (const std::string& id : sheet_ids) {
    std::set<std::pair<std::string, std::string>> listed;
    if (auto layout = app::spreadsheet::read_sheet_layout_ids(conn, id)) {
      for (std::uint32_t r = 0; r < layout->row_count(); ++r) {
        for (std::uint32_t c = 0; c < layout->column_count(); ++c)
          listed.emplace(layout->row_id(r), layout->column_id(c));
      }
    } else {
      out["solve " + id] = "layout: " + layout.error().message();
      continue;
    }
    auto stored = conn.query_all<std::pair<std::string, std::string>>(
        "SELECT row_id, col_id FROM worksheet_cells WHERE worksheet_id = ?1",
        [](const base::sql::Statement& st) -> base::sql::Result<std::pair<std::string, std::string>> {
          return std::pair{std::string(st.text_at(0)), std::string(st.text_at(1))};
        },
        id);
    if (stored) listed.insert(stored->begin(), stored->end());
    if (listed.empty()) continue;
    cascade::solver::CellTarget::Cells cells;
    cells.sheet_id = id;
    cells.cells.assign(listed.begin(), listed.end());
    cascade::solver::SolveRequest request;
    request.cells.push_back(cascade::solver::CellTarget{std::move(cells)});
    app::spreadsheet::ProjectSolveContext ctx(app::state::mint_call_id(), conn);
    ctx.switches = cascade::solver::SolverSwitches{.kernel_lanes_off = true,
                                                   .scan_to_slab_off = true,
                                                   .parallel_scan_off = true,
                                                   .fast_roads_off = true,
                                                   .row_blocks_off = true};
    ctx.max_threads = 1;
    ctx.read_sheets_under_columns = false;
    Values got;
    const auto outcome = cascade::solver::solve_cells_sync_stream(ctx, request, [&](cascade::lang::ExportedChange ch) {
      if (ch.key.sheet_id == id) got[key_of(id, ch.key.row_id, ch.key.col)] = canon(ch.value);
    });
    if (outcome.status == cascade::solver::SolverOutcome::Status::Failed) out["solve " + id] = outcome.reason;
    for (const auto& [row, col] : listed) {
      const std::string k = key_of(id, row, col);
      auto it = got.find(k);
      out[k] = it == got.end() ? std::string() : it->second;
    }
  }
  return out;
}

// The first value of `answer` that is not the cold one, told with its road
// and key; a key the cold solve has no value for is not compared.
inline std::optional<std::string> differs(const Values& cold, std::string_view road, const Values& answer) {
  for (const auto& [k, v] : answer) {
    auto it = cold.find(k);
    if (it == cold.end()) continue;
    if (it->second == v || is_cycle(it->second) || is_cycle(v)) continue;
    return fmt::format("{}: {} gives {}, a cold solve {}", road, k, v.empty() ? "empty" : v,
                       it->second.empty() ? "empty" : it->second);
  }
  return std::nullopt;
}

// Every cell of the sheets' layouts, as the agent asks for them.
inline std::vector<app::mcp::RequestedCell> every_cell(base::sql::Connection& conn,
                                                       const std::vector<std::string>& sheet_ids) {
  std::vector<app::mcp::RequestedCell> out;
  for (const std::string& id : sheet_ids) {
    auto layout = app::spreadsheet::read_sheet_layout_ids(conn, id);
    if (!layout) continue;
    for (std::uint32_t r = 0; r < layout->row_count(); ++r) {
      for (std::uint32_t c = 0; c < layout->column_count(); ++c)
        out.push_back(app::mcp::RequestedCell{id, layout->row_id(r), layout->column_id(c)});
    }
  }
  return out;
}

// A road's answer: its values keyed as the cold ones, or why it gave none.
struct Answer {
  Values values;
  std::optional<std::string> failure;
};

inline Answer snapshot_answer(const app::QwResult<std::vector<cascade::lang::CellSnapshot>>& cells,
                              std::string_view sheet) {
  Answer a;
  if (!cells) {
    a.failure = "failed " + cells.error().message();
    return a;
  }
  for (const auto& c : *cells) a.values[key_of(sheet, c.key.row_id, c.key.col)] = canon(c.value);
  return a;
}

// The agent's tool answer ({"cells": [...]}); an unknown cell is not compared.
inline Answer agent_answer(const app::QwResult<base::json::Value>& solved) {
  Answer a;
  if (!solved) {
    a.failure = "refused " + solved.error().message();
    return a;
  }
  const base::json::Value* cells = solved->find("cells");
  if (cells == nullptr || !cells->is_array()) {
    a.failure = "no cells";
    return a;
  }
  for (const base::json::Value& c : cells->as_array()) {
    const std::string status = c.find("status") != nullptr ? c.find("status")->as_string() : "";
    if (status == "unknown") continue;
    a.values[key_of(c.find("sheetId")->as_string(), c.find("rowId")->as_string(), c.find("colId")->as_string())] =
        status == "empty" ? std::string() : canon(c.find("value"));
  }
  return a;
}

inline Answer typed_agent_answer(const app::QwResult<app::mcp::SolveCellsResult>& solved) {
  Answer a;
  if (!solved) {
    a.failure = "refused " + solved.error().message();
    return a;
  }
  for (const app::mcp::SolvedCell& c : solved->cells) {
    if (c.status == app::mcp::SolvedCellStatus::Unknown) continue;
    a.values[key_of(c.sheet_id, c.row_id, c.col_id)] =
        c.status == app::mcp::SolvedCellStatus::Empty ? std::string() : canon(c.value);
  }
  return a;
}

// The same of a road's whole answer.
inline std::optional<std::string> differs(const Values& cold, std::string_view road, const Answer& answer) {
  if (answer.failure) return fmt::format("{}: {}", road, *answer.failure);
  return differs(cold, road, answer.values);
}

}  // namespace qw::test_support::cold
