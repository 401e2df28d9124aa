// Every stored row of the worksheet tables as one sorted line each, so a test
// can compare the whole state before and after an operation that must leave
// it unchanged.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/sqlite.hpp"

namespace qw::test_support {

inline std::vector<std::string> dump_worksheet_tables(base::sql::Connection& conn) {
  std::vector<std::string> lines;
  for (const char* table : {"worksheets", "worksheet_columns", "worksheet_rows", "worksheet_cells"}) {
    auto r = conn.for_each_row(std::string("SELECT * FROM ") + table,
                               [&](const base::sql::Statement& s) -> base::sql::Result<void> {
                                 std::string line = table;
                                 for (int i = 0; i < s.column_count(); ++i) {
                                   line += '|';
                                   line += s.is_null(i) ? std::string("NULL") : std::string(s.text_at(i));
                                 }
                                 lines.push_back(std::move(line));
                                 return {};
                               });
    EXPECT_TRUE(r) << r.error().message;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace qw::test_support
