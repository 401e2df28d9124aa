/*
 * Reads a column's stored cells from SQL and sorts them into a slab: plain literals are parsed
 * into the lanes, while formulas and unreadable values are listed as exceptions for later
 * computing. The ranged scan does the work; the whole-column scan is the same call without bounds,
 * and the serial scan runs that per candidate and then orders the results. Row ids become row
 * positions through the layout. The reading helpers look at the statement's current row, so what
 * they return has to be used or copied before the next step.
 */
#include "cascade/solver/scan.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "cascade/engine/fatal.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/solver/compute.hpp"
#include "cascade/solver/context.hpp"

namespace qw::cascade::solver {

namespace {

namespace sql = base::sql;

constexpr std::uint64_t kCancelCheckEvery = 4096;

// The debug form of a stored value that is not text.
std::string stored_value_debug(const sql::Statement& st, int col) {
  switch (st.column_type(col)) {
    case sql::Type::Null: return "Null";
    case sql::Type::Integer: return fmt::format("Integer({})", st.int64_at(col));
    case sql::Type::Real: return fmt::format("Real({})", st.double_at(col));
    case sql::Type::Blob: {
      std::string out = "Blob([";
      bool first = true;
      for (std::uint8_t b : st.blob_at(col)) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      return out + "])";
    }
    // stored_raw_at calls this only for values that are not Text, so this case merely completes
    // the switch.
    case sql::Type::Text: return "Text";
  }
  return "Unknown";
}

}  // namespace

// Pushes one entry onto all four lanes whatever the kind, so that one index names the same cell in
// each of them. A kind that has no use for a lane leaves 0.0 or {0, 0} there as filler.
void append_literal_lane(ColumnSlab& slab, const lang::CellValue& v, std::uint32_t row) {
  SlabKind kind = SlabKind::Empty;
  double number = 0.0;
  std::pair<std::uint32_t, std::uint32_t> span{0, 0};
  if (v.is_number()) {
    kind = SlabKind::Number;
    number = v.as_number();
  } else if (v.is_bool()) {
    kind = SlabKind::Bool;
    number = v.as_bool() ? 1.0 : 0.0;
  } else if (v.is_text()) {
    kind = SlabKind::Text;
    const std::string_view t = v.as_text();
    // The offset must be taken before the append: with 5 bytes already in the buffer, a text of 3
    // bytes gets {5, 3} and the buffer grows to 8.
    span = {static_cast<std::uint32_t>(slab.text_bytes.size()), static_cast<std::uint32_t>(t.size())};
    slab.text_bytes.append(t);
  } else if (v.is_error()) {
    // Only the kind is kept. The error's own details are dropped here, and slab_value_at later
    // answers with one fixed value error.
    kind = SlabKind::Error;
  }
  slab.kinds.push_back(static_cast<std::uint8_t>(kind));
  slab.numbers.push_back(number);
  slab.text_spans.push_back(span);
  slab.rows.push_back(row);
}

std::expected<std::string_view, std::string> stored_raw_at(const sql::Statement& st, int col) {
  // The type is tested before the text is read, because SQLite would convert a number or a blob to
  // text and hide what was stored. An integer 5 gives "non-text raw Integer(5)", and a NULL is
  // refused too, as "non-text raw Null".
  if (st.column_type(col) != sql::Type::Text) return std::unexpected("non-text raw " + stored_value_debug(st, col));
  const std::string_view raw = st.text_at(col);
  if (!base::unicode::is_valid_utf8(raw)) return std::unexpected(std::string("non-utf8 raw"));
  return raw;
}

sql::Result<StoredCell> stored_cell_at(const sql::Statement& st, int raw_col, int blob_col) {
  auto raw = stored_raw_at(st, raw_col);
  // An unreadable raw is a successful result, and it returns before the blob is read, so a bad
  // blob beside it cannot turn the cell into a database failure.
  if (!raw) return StoredCell{std::nullopt, std::nullopt, std::move(raw.error())};
  QW_ASSIGN_OR_RETURN(auto blob, st.get<std::optional<sql::Blob>>(blob_col));
  return StoredCell{StoredRaw(*raw), std::move(blob)};
}

sql::Result<ColumnSlab> scan_column_range_to_slab(sql::Connection& conn, const std::atomic<bool>* cancel,
                                                  std::string_view sheet_id, std::string_view col_id,
                                                  std::uint32_t column_slot, const engine::SheetLayout& layout,
                                                  std::optional<std::string_view> lower,
                                                  std::optional<std::string_view> upper) {
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(record_ops::cell_table::column_cells_in_range_sql(
                                    lower.has_value(), upper.has_value())));
  auto bound = st.bind(1, sheet_id);
  if (bound) bound = st.bind(2, col_id);
  // Parameter numbers follow the bounds that are present: with both, lower is 3 and upper is 4;
  // with upper alone, upper is 3. A failed bind skips the later ones, so the first error is the
  // one returned.
  int next = 3;
  if (bound && lower) bound = st.bind(next++, *lower);
  if (bound && upper) bound = st.bind(next++, *upper);
  if (!bound) {
    bound.error().stage = sql::Error::Stage::Bind;
    return std::unexpected(std::move(bound.error()));
  }

  ColumnSlab slab;
  std::uint64_t counter = 0;
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) break;
    // The counter is still 0 at the first row, so a flag set beforehand gives an empty slab; the
    // next looks come after 4096 and 8192 rows. The early return is a success like any other and
    // carries no mark of being partial.
    if (cancel && counter % kCancelCheckEvery == 0 && cancel->load(std::memory_order_relaxed)) return slab;
    QW_ASSIGN_OR_RETURN(auto row_id, st.get<std::string>(0));
    ++counter;  // orphan rows count too
    const auto pos = layout.row_index(row_id);
    if (!pos) {
      base::log::debug(kLogTarget, "scan_column_to_slab: skipping orphan row {} (absent from layout) at {}/{}",
                       row_id, sheet_id, col_id);
      continue;
    }
    // This view points into the current row, so the formula branch copies it into a string of its
    // own and the literal branch parses it before the loop steps on.
    const auto raw = stored_raw_at(st, 1);
    if (!raw) {
      // Listed with the formula cells, so the cell is computed one by one and
      // shows the reason; the rest of the column is still scanned.
      base::log::warn(kLogTarget, "scan_column_to_slab: {} at {}/{} row {}", raw.error(), sheet_id, col_id, row_id);
      const auto id = engine::CellId::framed(column_slot, *pos);
      slab.exception_positions.emplace_back(*pos, id);
      slab.exceptions.push_back(SlabException{id, std::string(), std::nullopt, raw.error()});
    } else if (is_formula_raw(*raw)) {
      // The blob is read for formula cells only. A blob column of the wrong type ends the scan
      // with an error there, but goes unnoticed beside a literal.
      QW_ASSIGN_OR_RETURN(auto blob, st.get<std::optional<sql::Blob>>(2));
      const auto id = engine::CellId::framed(column_slot, *pos);
      slab.exception_positions.emplace_back(*pos, id);
      slab.exceptions.push_back(SlabException{id, std::string(*raw), std::move(blob)});
    } else {
      append_literal_lane(slab, parse_literal_value(*raw), *pos);
    }
  }
  return slab;
}

sql::Result<ColumnSlab> scan_column_to_slab(sql::Connection& conn, const std::atomic<bool>* cancel,
                                            std::string_view sheet_id, std::string_view col_id,
                                            std::uint32_t column_slot, const engine::SheetLayout& layout) {
  return scan_column_range_to_slab(conn, cancel, sheet_id, col_id, column_slot, layout, std::nullopt, std::nullopt);
}

// Candidates are scanned in the order given and sorted afterwards, so the error returned is that
// of the first failing candidate in the caller's order. A cancelled scan does not stop the loop:
// the result still has one slab per candidate, some partial or empty.
sql::Result<std::vector<std::pair<ColumnSlab, std::uint32_t>>> scan_columns_serial(
    sql::Connection& conn, const std::atomic<bool>* cancel, const std::vector<ScanCandidate>& candidates) {
  std::vector<ColumnSlab> slabs;
  slabs.reserve(candidates.size());
  for (const auto& c : candidates) {
    if (!c.layout) engine::fatal("scan_columns_serial: candidate without a layout");
    QW_ASSIGN_OR_RETURN(auto slab, scan_column_to_slab(conn, cancel, c.sheet_id, c.col_id, c.column_slot, *c.layout));
    slabs.push_back(std::move(slab));
  }
  // Indices are sorted instead of slabs, which keeps slabs[i] and candidates[i] paired and moves a
  // slab only once, at the end. Candidates (s2, a), (s1, b), (s1, a) give the order 2, 1, 0.
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares bytes as unsigned char, a prefix before its extensions.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ca = candidates[a];
    const auto& cb = candidates[b];
    if (ca.sheet_id != cb.sheet_id) return ca.sheet_id < cb.sheet_id;
    return ca.col_id < cb.col_id;
  });
  std::vector<std::pair<ColumnSlab, std::uint32_t>> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.emplace_back(std::move(slabs[i]), candidates[i].column_slot);
  return out;
}

}  // namespace qw::cascade::solver
