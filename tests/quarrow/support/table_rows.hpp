// Test support: the rows of a project file as text, for "the file is as it
// was" comparisons. A row is each column's text followed by '|' (NULL as
// "NULL"); the rows of each query are sorted, so rows whose order the file
// does not fix compare equal whatever order they come back in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sqlite.hpp"

namespace qw::test_support {

// Rewrites one column's text before it joins the row (e.g. masks a time
// stamp that differs between two runs); null keeps every text.
using CellText = std::string (*)(std::string_view);

// Every row `select` gives, as text, sorted. A failing query fails the test.
inline std::vector<std::string> query_rows(base::sql::Connection& c, std::string_view select,
                                           CellText cell = nullptr) {
  auto rows = c.query_all<std::string>(select, [cell](const base::sql::Statement& s) -> base::sql::Result<std::string> {
    std::string line;
    for (int i = 0; i < s.column_count(); ++i) {
      if (s.is_null(i)) {
        line += "NULL";
      } else {
        line += cell ? cell(s.text_at(i)) : std::string(s.text_at(i));
      }
      line += '|';
    }
    return line;
  });
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message) << " in: " << select;
  if (!rows) return {};
  std::sort(rows->begin(), rows->end());
  return std::move(*rows);
}

// Every row of every table of the file but those in `skip`, table by table in
// name order, each table's rows after a "== name" line.
inline std::vector<std::string> every_table_rows(base::sql::Connection& c,
                                                 std::initializer_list<std::string_view> skip = {},
                                                 CellText cell = nullptr) {
  auto tables = c.query_all<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
      [](const base::sql::Statement& s) { return s.get<std::string>(0); });
  EXPECT_TRUE(tables) << (tables ? "" : tables.error().message);
  std::vector<std::string> out;
  if (!tables) return out;
  for (const std::string& t : *tables) {
    if (std::find(skip.begin(), skip.end(), t) != skip.end()) continue;
    out.push_back("== " + t);
    auto rows = query_rows(c, "SELECT * FROM \"" + t + "\"", cell);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

}  // namespace qw::test_support
