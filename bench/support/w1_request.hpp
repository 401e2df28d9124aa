// The agent's sheet-building change set W1 as one `tools/call` request line
// of `apply_changeset`: create sheet w1 "W1", five addColumn (A, B, C, D, E,
// ids k0..k4), one insertRows of N + 1 handles (h0..hN) and one bulkSetCells
// of 5N + 5 cells: two numbers and `=[A]*[B]`, `=ROUND([C]*1.08, 2)`,
// `=IF([D]>100, [D]-100, 0)` per row, then five totals in the last row.
#pragma once

#include <string>

namespace qw::bench {

inline constexpr const char* kW1Formulas[] = {"=[A]*[B]", "=ROUND([C]*1.08, 2)", "=IF([D]>100, [D]-100, 0)"};
inline constexpr const char* kW1Totals[] = {"=SUM([:A])", "=SUM([:B])", "=SUM([:C])", "=AVERAGE([:D])",
                                            "=COUNTIF([:E], \\\">0\\\")"};

// A request line of `apply_changeset` with these commands (a JSON array text).
inline std::string apply_changeset_line(const std::string& description, const std::string& commands) {
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"apply_changeset","arguments":{"description":")" +
         description + R"(","commands":)" + commands + "}}}";
}

inline std::string w1_cell(int row, int col, const std::string& raw) {
  return R"({"rowHandle":"h)" + std::to_string(row) + R"(","colId":"k)" + std::to_string(col) + R"(","raw":")" +
         raw + "\"}";
}

// Create, five columns, `rows` handles, then `cells`.
inline std::string w1_request_line(int rows, const std::string& cells) {
  std::string commands = R"([{"kind":"worksheets.create","sheetId":"w1","name":"W1"},)";
  const char* labels[] = {"A", "B", "C", "D", "E"};
  for (int c = 0; c < 5; ++c) {
    commands += R"({"kind":"worksheets.addColumn","sheetId":"w1","position":)" + std::to_string(c + 1) +
                R"(,"colId":"k)" + std::to_string(c) + R"(","label":")" + labels[c] + R"("},)";
  }
  commands += R"({"kind":"worksheets.insertRows","sheetId":"w1","position":1,"rowHandles":[)";
  for (int r = 0; r < rows; ++r) {
    if (r > 0) commands += ',';
    commands += "\"h" + std::to_string(r) + "\"";
  }
  commands += R"(]},{"kind":"worksheets.bulkSetCells","sheetId":"w1","cells":[)" + cells + "]}]";
  return apply_changeset_line("build W1", commands);
}

inline std::string w1_request(int n) {
  std::string cells;
  for (int r = 0; r < n; ++r) {
    cells += w1_cell(r, 0, std::to_string((r * 7) % 100) + ".5") + ",";
    cells += w1_cell(r, 1, std::to_string((r * 13) % 50) + ".25") + ",";
    for (int f = 0; f < 3; ++f) cells += w1_cell(r, 2 + f, kW1Formulas[f]) + ",";
  }
  for (int c = 0; c < 5; ++c) cells += w1_cell(n, c, kW1Totals[c]) + (c < 4 ? "," : "");
  return w1_request_line(n + 1, cells);
}

}  // namespace qw::bench
