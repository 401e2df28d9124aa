// Test support: a seeded random workbook, kept in memory as the literals and
// raws it was made of (so a test can work out expected values with plain
// arithmetic) and written to a project file as the application stores sheets:
// raw texts with AST blobs beside the formulas, default formulas on columns.
//
// Sheets (ids; names; columns by position, so A1 letters follow the order):
// - "data" (Data): A Qty (numbers, some rows without a cell), B Price
//   (numbers), C Tag (mixed literals: texts, booleans, numbers in odd
//   spellings, empty raws), D Amt (=[Qty]*[Price] on every row), E Disc
//   (default formula =[Qty]*2, a few stored literals and empty raws over it),
//   F Ref (random per-cell formulas: single refs, ranges, cross-sheet refs,
//   this-row refs, chains to later rows, whole-column and scoped calls), G Agg
//   (one home-sheet aggregate per row for the first rows). One cell of Qty
//   sits on a row of another sheet (an orphan the layout does not know).
// - "extra" (Extra): A Qty, B Price, C Rate, D Cost (numbers), E Note (mixed
//   literals like Tag's; Ref reads single cells of it).
// - "big" (Big): one column A V of mixed literals over many rows, so that a
//   scan of it is split into row-id ranges; Ref reads single cells of it.
// - "side" (Side): one cell reading Extra's Rate cell by cell and a Data range.
// - "totals" (Totals): cross-sheet aggregates and references, one per row.
// Every number is a multiple of 1/4 of at most 1000, so sums and products of them
// are exact and their order cannot change a result. No literal reads as NaN.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "base/sqlite.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/lang/parser.hpp"
#include "tests/cascade/support/work_totals_sheet.hpp"

namespace qw::test_support {

// Deterministic on every platform (the standard distributions are not).
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
  // k/4 for k in [lo*4, hi*4).
  double quarter(std::uint32_t lo, std::uint32_t hi) { return (lo * 4 + below((hi - lo) * 4)) / 4.0; }

 private:
  std::uint64_t s_;
};

// One per-cell formula of Data's Ref column, with what it was made from.
struct RefFormula {
  enum class Kind : std::uint8_t {
    SingleRefs, Range, CrossCell, CrossNote, CrossBig, CrossRange, ThisRow, Chain, Concat, If, CountIf, Scoped
  };
  Kind kind;
  std::string raw;
  std::uint32_t i = 0, j = 0;  // 1-based rows the formula names, where it names any
};

struct RandomSheets {
  std::vector<std::string> data_rows, extra_rows, big_rows;  // row ids in position order
  std::vector<std::optional<double>> qty;          // none: no stored cell
  std::vector<double> price;
  std::vector<std::optional<std::string>> tag;   // raw; "" is an empty raw
  std::vector<std::optional<std::string>> disc;  // raw over the default; none: the default applies
  std::vector<std::optional<RefFormula>> ref;
  std::vector<std::string> agg;  // rows 0 .. agg.size()-1
  std::vector<double> extra_qty, extra_price, extra_rate, extra_cost;
  std::vector<std::optional<std::string>> extra_note;
  std::vector<std::optional<std::string>> big;
  std::string side;
  std::vector<std::string> totals;
  std::string orphan_row;  // the Extra row holding Data's orphan Qty cell
};

inline const std::vector<std::string>& data_columns() {
  static const std::vector<std::string> ids = {"d_qty", "d_price", "d_tag", "d_amt", "d_disc", "d_ref", "d_agg"};
  return ids;
}
inline const std::vector<std::string>& data_labels() {
  static const std::vector<std::string> labels = {"Qty", "Price", "Tag", "Amt", "Disc", "Ref", "Agg"};
  return labels;
}
inline const std::vector<std::string>& extra_columns() {
  static const std::vector<std::string> ids = {"x_qty", "x_price", "x_rate", "x_cost", "x_note"};
  return ids;
}
inline const std::vector<std::string>& extra_labels() {
  static const std::vector<std::string> labels = {"Qty", "Price", "Rate", "Cost", "Note"};
  return labels;
}
inline constexpr const char* kDiscDefault = "=[Qty]*2";

// Home-sheet aggregates of Data's Agg column, in row order.
inline const std::vector<std::string>& agg_formulas() {
  static const std::vector<std::string> f = {
      "=SUM([:Qty])",
      "=SUMIF([:Qty], \">50\", [:Price])",
      "=SUMIFS([:Price], [:Qty], \">50\", [:Price], \"<25\")",
      "=COUNTIF([:Tag], \"abc\")",
      "=COUNTIFS([:Qty], \">=10\", [:Price], \"<20\")",
      "=AVERAGEIF([:Qty], \"<30\")",
      "=AVERAGEIFS([:Price], [:Qty], \"<30\")",
      "=MIN([:Price])",
      "=MAX([:Amt])",
      "=COUNT([:Tag])",
      "=AVERAGE([:Disc])",
      "=SUM.project([:Qty])",
      "=SUM.project([:Qty]*[:Price])",
      "=MAX.project([:Price])",
      "=COUNT.project([:Qty])",
      "=SUM([:Ref])",
  };
  return f;
}

// Row ids in a byte order unrelated to their positions, so row-id ranges
// and positions never line up by accident.
inline std::vector<std::string> scrambled_row_ids(SplitMix& rng, const std::string& prefix, std::uint32_t n) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Distinct through the index; the random head scrambles the order.
    ids.push_back(prefix + std::to_string(rng.below(90) + 10) + "-" + std::to_string(i));
  }
  return ids;
}

inline RandomSheets make_random_sheets(std::uint64_t seed, std::uint32_t data_rows, std::uint32_t extra_rows,
                                       std::uint32_t big_rows) {
  if (data_rows < 20 || extra_rows < 3 || big_rows < 1) {
    throw std::invalid_argument("random sheets need 20 data rows, 3 extra rows and a big row");
  }
  SplitMix rng(seed);
  RandomSheets s;
  s.data_rows = scrambled_row_ids(rng, "d", data_rows);
  s.extra_rows = scrambled_row_ids(rng, "x", extra_rows);
  s.big_rows = scrambled_row_ids(rng, "b", big_rows);
  s.orphan_row = s.extra_rows[1];
  // Mixed literals: texts, booleans, numbers in odd spellings, empty raws,
  // plain numbers, and cells not stored at all.
  auto mixed = [&rng]() -> std::optional<std::string> {
    static const char* const kTags[] = {"abc", "ABC", "Ünïcode", "TRUE", "false", "1e3", " 7 ", "-0", "12.5", "", "x1"};
    const std::uint32_t t = rng.below(14);
    if (t < 11) return std::string(kTags[t]);
    if (t == 11) return std::nullopt;
    return plain_number_text(rng.quarter(0, 40));
  };
  for (std::uint32_t r = 0; r < data_rows; ++r) {
    s.qty.push_back(rng.below(10) == 0 ? std::nullopt : std::optional<double>(rng.quarter(0, 100)));
    s.price.push_back(rng.quarter(1, 50));
    s.tag.push_back(mixed());
    const std::uint32_t d = rng.below(20);
    s.disc.push_back(d == 0   ? std::optional<std::string>("")
                     : d <= 2 ? std::optional<std::string>(plain_number_text(rng.quarter(0, 200)))
                              : std::nullopt);
  }
  for (std::uint32_t r = 0; r < data_rows; ++r) {
    using K = RefFormula::Kind;
    const std::uint32_t row = r + 1;
    const std::uint32_t i = rng.below(data_rows) + 1, j = rng.below(data_rows) + 1;
    const std::uint32_t span_end = std::min(data_rows, i + rng.below(5));
    const std::uint32_t x = rng.below(extra_rows) + 1;
    const std::uint32_t x_end = std::min(extra_rows, x + rng.below(4));
    const std::uint32_t b = rng.below(big_rows) + 1;
    const std::uint32_t p = rng.below(100);
    std::optional<RefFormula> f;
    if (p < 10) {
    } else if (p < 28) {
      f = RefFormula{K::SingleRefs, "=A" + std::to_string(i) + "+B" + std::to_string(j), i, j};
    } else if (p < 34) {
      f = RefFormula{K::CrossNote, "=Extra!E" + std::to_string(x), x, 0};
    } else if (p < 37) {
      f = RefFormula{K::CrossBig, "=Big!A" + std::to_string(b), b, 0};
    } else if (p < 40) {
      f = RefFormula{K::Range, "=SUM(A" + std::to_string(i) + ":C" + std::to_string(span_end) + ")", i, span_end};
    } else if (p < 50) {
      f = RefFormula{K::CrossCell, "=Extra!C" + std::to_string(x) + "*2", x, 0};
    } else if (p < 58) {
      f = RefFormula{K::CrossRange, "=SUM(Extra!A" + std::to_string(x) + ":C" + std::to_string(x_end) + ")", x, x_end};
    } else if (p < 70) {
      f = RefFormula{K::ThisRow, "=[Amt]-[Disc]"};
    } else if (p < 80 && row < data_rows) {
      // Only later rows: the chains end, and no cycle forms.
      const std::uint32_t later = row + 1 + rng.below(data_rows - row);
      f = RefFormula{K::Chain, "=F" + std::to_string(later) + "+1", later, 0};
    } else if (p < 88) {
      f = RefFormula{K::Concat, "=[Tag]&\"|\""};
    } else if (p < 96) {
      f = RefFormula{K::If, "=IF([Qty]>50, [Price], -[Price])"};
    } else if (p < 98) {
      f = RefFormula{K::CountIf, "=COUNTIF([:Qty], \">" + std::to_string(rng.below(100)) + "\")"};
    } else {
      f = RefFormula{K::Scoped, "=SUM.project([:Price])+[Qty]"};
    }
    s.ref.push_back(std::move(f));
  }
  s.agg = agg_formulas();
  s.agg.resize(std::min<std::size_t>(s.agg.size(), data_rows));
  for (std::uint32_t r = 0; r < extra_rows; ++r) {
    s.extra_qty.push_back(rng.quarter(0, 100));
    s.extra_price.push_back(rng.quarter(1, 50));
    s.extra_rate.push_back(rng.quarter(0, 10));
    s.extra_cost.push_back(rng.quarter(0, 30));
    s.extra_note.push_back(mixed());
  }
  for (std::uint32_t r = 0; r < big_rows; ++r) s.big.push_back(mixed());
  // Side is walked a round after Totals asked for Rate as a whole column, so
  // its cell-by-cell use of Rate comes after Rate may have been scanned.
  s.side = "=COUNTIF(Extra![:Rate], \">5\")+SUM(Data!A1:B3)";
  s.totals = {
      "=SUM(Data![:Qty])",
      "=SUM(Extra![:Rate])",
      "=AVERAGE(Data![:Amt])",
      "=COUNT(Data![:Tag])",
      "=SUM(Data![:Ref])",
      "=SUM(Data![:Disc])",
      "=MIN(Data![:Disc])",
      "=MAX(Extra![:Qty])",
      "=Side!A1",
      "=Data!A1+Data!B2",
      "=SUM(Data!A1:C20)",
      "=SUM(Data![:Tag])",
      "=SUM(Data![:Qty])*2+COUNT(Data![:Tag])",
      "=COUNTIF(Extra![:Price], \"<20\")",
      "=SUM(Extra![:Cost])",
      "=COUNT(Extra![:Note])",
      "=SUM(Big![:V])",
      "=COUNT(Big![:V])",
  };
  return s;
}

// Rows of one sheet in position order, in one statement.
inline void insert_rows(base::sql::Connection& conn, const std::string& sheet, const std::vector<std::string>& ids) {
  check_written(conn.execute("INSERT INTO worksheet_rows (id, worksheet_id, position) SELECT value, ?2, key FROM json_each(?1)",
                        base::json::to_string(ids), sheet));
}

// Literal cells of one column in one statement: raws[r] on row row_ids[r],
// none for no cell.
inline void insert_literals(base::sql::Connection& conn, const std::string& sheet, const std::string& col,
                            const std::vector<std::string>& row_ids, const std::vector<std::optional<std::string>>& raws) {
  std::vector<std::vector<std::string>> pairs;  // [row id, raw]
  for (std::size_t r = 0; r < row_ids.size(); ++r) {
    if (raws[r]) pairs.push_back({row_ids[r], *raws[r]});
  }
  check_written(conn.execute("INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) "
                        "SELECT ?2, json_extract(value, '$[0]'), ?3, json_extract(value, '$[1]'), NULL "
                        "FROM json_each(?1)",
                        base::json::to_string(pairs), sheet, col));
}

inline std::vector<std::optional<std::string>> number_texts(const std::vector<double>& values) {
  std::vector<std::optional<std::string>> out;
  for (double v : values) out.push_back(plain_number_text(v));
  return out;
}

// Writes every sheet in one transaction; the caller provides the worksheet tables.
inline void write_random_sheets(base::sql::Connection& conn, const RandomSheets& s) {
  namespace lang = cascade::lang;
  const std::vector<std::string> side_rows = {"s1"}, total_rows = [&] {
    std::vector<std::string> v;
    for (std::size_t t = 0; t < s.totals.size(); ++t) v.push_back("t" + std::to_string(t + 1));
    return v;
  }();
  lang::SimpleLayoutMap layouts;
  layouts.insert("data", lang::SimpleLayout(s.data_rows, data_columns()));
  layouts.insert("extra", lang::SimpleLayout(s.extra_rows, extra_columns()));
  layouts.insert("big", lang::SimpleLayout(s.big_rows, {"b_v"}));
  layouts.insert("side", lang::SimpleLayout(side_rows, {"s_a"}));
  layouts.insert("totals", lang::SimpleLayout(total_rows, {"t_total"}));
  const lang::NameMap sheet_ids{{"DATA", "data"}, {"EXTRA", "extra"}, {"BIG", "big"}, {"SIDE", "side"}, {"TOTALS", "totals"}};
  lang::LabelsBySheet labels;
  std::map<std::string, lang::NameMap> ids_by_label;
  auto add_labels = [&](const std::string& sheet, const std::vector<std::string>& cols,
                        const std::vector<std::string>& names) {
    for (std::size_t k = 0; k < cols.size(); ++k) {
      labels[sheet].emplace(cols[k], names[k]);
      ids_by_label[sheet].emplace(lang::dot_key(names[k]), cols[k]);
    }
  };
  add_labels("data", data_columns(), data_labels());
  add_labels("extra", extra_columns(), extra_labels());
  add_labels("big", {"b_v"}, {"V"});
  add_labels("side", {"s_a"}, {"S"});
  add_labels("totals", {"t_total"}, {"Total"});
  auto blob_of = [&](const std::string& home, const std::string& raw) {
    lang::ParseContext pc;
    pc.home = layouts.find(home);
    pc.layouts = &layouts;
    pc.sheet_ids = &sheet_ids;
    pc.labels = &labels;
    pc.home_labels = &labels[home];
    pc.home_col_ids = &ids_by_label[home];
    auto tree = lang::parse_formula(std::string_view(raw).substr(1), pc);
    if (!tree) throw std::runtime_error(raw + ": " + tree.error().message());
    std::string bytes = lang::encode_ast_blob(*tree);
    return std::optional<base::sql::Blob>(base::sql::Blob(bytes.begin(), bytes.end()));
  };
  const std::optional<base::sql::Blob> none;
  const char* kCell = "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob) VALUES (?1, ?2, ?3, ?4, ?5)";
  auto cell = [&](const char* sheet, const std::string& row, const std::string& col, const std::string& raw) {
    check_written(conn.execute(kCell, sheet, row, col, raw, raw.starts_with("=") ? blob_of(sheet, raw) : none));
  };

  // Checking each reference costs more than the whole write; every one holds
  // by construction.
  check_written(conn.execute_batch("PRAGMA foreign_keys=OFF"));
  auto tx = base::sql::Transaction::begin(conn);
  if (!tx) throw std::runtime_error(tx.error().message);
  check_written(conn.execute("INSERT INTO worksheets (id, name, kind, created_at, updated_at) VALUES "
                        "('data', 'Data', 'custom', 'now', 'now'), ('extra', 'Extra', 'custom', 'now', 'now'), ('big', 'Big', 'custom', 'now', 'now'), "
                        "('side', 'Side', 'custom', 'now', 'now'), ('totals', 'Totals', 'custom', 'now', 'now')"));
  auto columns = [&](const char* sheet, const std::vector<std::string>& cols, const std::vector<std::string>& names) {
    for (std::size_t k = 0; k < cols.size(); ++k) {
      const std::optional<std::string> def =
          cols[k] == "d_disc" ? std::optional<std::string>(kDiscDefault) : std::nullopt;
      check_written(conn.execute(
          "INSERT INTO worksheet_columns (id, worksheet_id, label, position, default_formula) VALUES (?1, ?2, ?3, ?4, ?5)",
          cols[k], sheet, names[k], static_cast<int>(k), def));
    }
  };
  columns("data", data_columns(), data_labels());
  columns("extra", extra_columns(), extra_labels());
  columns("big", {"b_v"}, {"V"});
  columns("side", {"s_a"}, {"S"});
  columns("totals", {"t_total"}, {"Total"});
  insert_rows(conn, "data", s.data_rows);
  insert_rows(conn, "extra", s.extra_rows);
  insert_rows(conn, "big", s.big_rows);
  insert_rows(conn, "side", side_rows);
  insert_rows(conn, "totals", total_rows);

  const auto& dc = data_columns();
  for (std::size_t r = 0; r < s.data_rows.size(); ++r) {
    const std::string& row = s.data_rows[r];
    if (s.qty[r]) cell("data", row, dc[0], plain_number_text(*s.qty[r]));
    cell("data", row, dc[1], plain_number_text(s.price[r]));
    if (s.tag[r]) cell("data", row, dc[2], *s.tag[r]);
    cell("data", row, dc[3], "=[Qty]*[Price]");
    if (s.disc[r]) cell("data", row, dc[4], *s.disc[r]);
    if (s.ref[r]) cell("data", row, dc[5], s.ref[r]->raw);
    if (r < s.agg.size()) cell("data", row, dc[6], s.agg[r]);
  }
  // A Qty cell on a row of another sheet: no layout of Data holds it.
  cell("data", s.orphan_row, dc[0], "999");
  const auto& xc = extra_columns();
  insert_literals(conn, "extra", xc[0], s.extra_rows, number_texts(s.extra_qty));
  insert_literals(conn, "extra", xc[1], s.extra_rows, number_texts(s.extra_price));
  insert_literals(conn, "extra", xc[2], s.extra_rows, number_texts(s.extra_rate));
  insert_literals(conn, "extra", xc[3], s.extra_rows, number_texts(s.extra_cost));
  insert_literals(conn, "extra", xc[4], s.extra_rows, s.extra_note);
  insert_literals(conn, "big", "b_v", s.big_rows, s.big);
  cell("side", side_rows[0], "s_a", s.side);
  for (std::size_t t = 0; t < s.totals.size(); ++t) cell("totals", total_rows[t], "t_total", s.totals[t]);
  check_written(tx->commit());
  check_written(conn.execute_batch("PRAGMA foreign_keys=ON"));
}

}  // namespace qw::test_support
