// Test and benchmark support: the work and totals sheets stored in a project
// file through SQL, as the application stores sheets (raw texts, AST blobs
// beside the formulas).
//
// Sheet "work" (named Work) has N rows r1 ... rN and columns c1 ... c5
// labelled A ... E; for row i (1-based):
//   A = (i*7 mod 100) + 0.5, B = (i*13 mod 50) + 1.25, C = [A]*[B],
//   D = ROUND([C]*1.08, 2), E = IF([D]>100, [D]-100, 0).
// Sheet "totals" (named Totals) has one column "tc" and rows t1 ... t5 holding
// SUM(C), SUM(D), AVERAGE(E), COUNTIF(A, ">50") and SUMIFS(B, A, ">50", E, ">0")
// over Work's whole columns. The caller provides the four worksheet tables.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/parser.hpp"

namespace qw::test_support {

inline constexpr const char* kTotalsFormulas[5] = {
    "=SUM(Work![:C])", "=SUM(Work![:D])", "=AVERAGE(Work![:E])", "=COUNTIF(Work![:A], \">50\")",
    "=SUMIFS(Work![:B], Work![:A], \">50\", Work![:E], \">0\")"};

inline void check_written(const base::sql::Result<std::int64_t>& r) {
  if (!r) throw std::runtime_error(r.error().message);
}
inline void check_written(const base::sql::Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().message);
}

inline std::string plain_number_text(double d) {
  std::string s = std::to_string(d);  // fixed, six decimals
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Writes both sheets in one transaction.
inline void write_work_and_totals(base::sql::Connection& conn, std::uint32_t n) {
  namespace lang = cascade::lang;
  std::vector<std::string> rows;
  rows.reserve(n);
  // Appended rather than `"r" + ...`: g++ 12 reports a false overlap
  // (-Wrestrict) in the inlined copy of operator+ on a temporary string.
  for (std::uint32_t i = 1; i <= n; ++i) rows.emplace_back("r").append(std::to_string(i));
  const std::vector<std::string> cols = {"c1", "c2", "c3", "c4", "c5"};
  const std::vector<std::string> labels = {"A", "B", "C", "D", "E"};
  const std::vector<std::string> total_rows = {"t1", "t2", "t3", "t4", "t5"};

  lang::SimpleLayoutMap layouts;
  layouts.insert("work", lang::SimpleLayout(rows, cols));
  layouts.insert("totals", lang::SimpleLayout(total_rows, {"tc"}));
  lang::NameMap sheet_ids{{"WORK", "work"}, {"TOTALS", "totals"}};
  lang::NameMap work_labels, work_ids;
  for (std::size_t k = 0; k < cols.size(); ++k) {
    work_labels.emplace(cols[k], labels[k]);
    work_ids.emplace(labels[k], cols[k]);
  }
  lang::LabelsBySheet all_labels{{"work", work_labels}, {"totals", lang::NameMap{{"tc", "Total"}}}};
  auto blob_of = [&](const std::string& home, const std::string& raw) {
    lang::ParseContext pc;
    pc.home = layouts.find(home);
    pc.layouts = &layouts;
    pc.sheet_ids = &sheet_ids;
    pc.labels = &all_labels;
    if (home == "work") {
      pc.home_labels = &work_labels;
      pc.home_col_ids = &work_ids;
    }
    auto tree = lang::parse_formula(std::string_view(raw).substr(1), pc);
    if (!tree) throw std::runtime_error(raw + ": " + tree.error().message());
    std::string bytes = lang::encode_ast_blob(*tree);
    return base::sql::Blob(bytes.begin(), bytes.end());
  };

  auto tx = base::sql::Transaction::begin(conn);
  if (!tx) throw std::runtime_error(tx.error().message);
  check_written(conn.execute("INSERT INTO worksheets (id, name, kind, created_at, updated_at) "
                        "VALUES ('work', 'Work', 'custom', 'now', 'now'), ('totals', 'Totals', 'custom', 'now', 'now')"));
  for (std::size_t k = 0; k < cols.size(); ++k) {
    check_written(conn.execute("INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES (?1, 'work', ?2, ?3)",
                          cols[k], labels[k], static_cast<int>(k)));
  }
  check_written(conn.execute(
      "INSERT INTO worksheet_columns (id, worksheet_id, label, position) VALUES ('tc', 'totals', 'Total', 0)"));

  const std::string c_raw = "=[A]*[B]", d_raw = "=ROUND([C]*1.08, 2)", e_raw = "=IF([D]>100, [D]-100, 0)";
  const base::sql::Blob c_blob = blob_of("work", c_raw), d_blob = blob_of("work", d_raw),
                        e_blob = blob_of("work", e_raw);
  const char* kCell = "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES (?1, ?2, ?3, ?4, ?5)";
  const std::optional<base::sql::Blob> none;
  for (std::uint32_t i = 1; i <= n; ++i) {
    const std::string& row = rows[i - 1];
    check_written(conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (?1, 'work', ?2)", row,
                          static_cast<std::int64_t>(i - 1)));
    const double a = static_cast<double>((std::uint64_t{i} * 7) % 100) + 0.5;
    const double b = static_cast<double>((std::uint64_t{i} * 13) % 50) + 1.25;
    check_written(conn.execute(kCell, "work", row, "c1", plain_number_text(a), none));
    check_written(conn.execute(kCell, "work", row, "c2", plain_number_text(b), none));
    check_written(conn.execute(kCell, "work", row, "c3", c_raw, c_blob));
    check_written(conn.execute(kCell, "work", row, "c4", d_raw, d_blob));
    check_written(conn.execute(kCell, "work", row, "c5", e_raw, e_blob));
  }
  for (std::size_t t = 0; t < total_rows.size(); ++t) {
    check_written(conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, position) VALUES (?1, 'totals', ?2)",
                          total_rows[t], static_cast<std::int64_t>(t)));
    check_written(conn.execute(kCell, "totals", total_rows[t], "tc", std::string(kTotalsFormulas[t]),
                          blob_of("totals", kTotalsFormulas[t])));
  }
  check_written(tx->commit());
}

}  // namespace qw::test_support
