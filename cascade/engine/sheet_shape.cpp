#include "cascade/engine/sheet_shape.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/unicode.hpp"

namespace qw::cascade::engine {

namespace sql = base::sql;

namespace {

constexpr std::string_view kRowsSql = "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position";
constexpr std::string_view kColumnsSql =
    "SELECT id, label, source, default_formula, 0 FROM worksheet_columns\n"
    "         WHERE worksheet_id = ?1 ORDER BY position";
constexpr std::string_view kColumnsWithKeysSql =
    "SELECT id, label, source, default_formula, is_key FROM worksheet_columns\n"
    "         WHERE worksheet_id = ?1 ORDER BY position";

// Every row of worksheet_rows between the sheet's first and last rowid, with
// whether it belongs to the sheet (the same test kRowsSql filters on) and how
// many rowids are left to the last. One statement, so one snapshot.
constexpr std::string_view kRowSpanSql =
    "SELECT id, position, worksheet_id = ?1,\n"
    "       (SELECT max(rowid) FROM worksheet_rows WHERE worksheet_id = ?1) - rowid FROM worksheet_rows\n"
    "         WHERE rowid BETWEEN (SELECT min(rowid) FROM worksheet_rows WHERE worksheet_id = ?1)\n"
    "                         AND (SELECT max(rowid) FROM worksheet_rows WHERE worksheet_id = ?1)";

// The span scan gives up once it has passed more than this many rows of
// other sheets, plus kSpanForeignPerRow for each row of the sheet: past that,
// the index walk touches fewer pages.
constexpr std::size_t kSpanForeignSlack = 4096;
constexpr std::size_t kSpanForeignPerRow = 8;
// Room reserved up front, from the span: fresh memory costs a page fault per
// page, so the lists are written once and never regrown.
constexpr std::int64_t kSpanReserveCap = std::int64_t{1} << 20;

// -1: no override; 0: span road on; 1: off.
std::atomic<int> g_shape_read_override{-1};

// Moves each id to the index `target` gives it, in place (targets are 0 ..
// n-1). False when two ids want one place; `ids` is then left in any order.
bool place_span_ids(std::vector<std::string>& ids, std::vector<std::int64_t>& target) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    while (static_cast<std::size_t>(target[i]) != i) {
      const auto j = static_cast<std::size_t>(target[i]);
      if (static_cast<std::size_t>(target[j]) == j) return false;
      std::swap(ids[i], ids[j]);
      std::swap(target[i], target[j]);
    }
  }
  return true;
}

// Puts `ids` in the order of `positions` (one per id, consumed). False when
// two positions are equal.
bool order_span_ids(std::vector<std::string>& ids, std::vector<std::int64_t>& positions) {
  const std::size_t n = positions.size();
  if (n == 0) return true;
  const auto [lo_at, hi_at] = std::minmax_element(positions.begin(), positions.end());
  const auto lo = static_cast<std::uint64_t>(*lo_at);
  // Positions 0 .. n-1 (or any n consecutive ones), the usual case: each
  // position less the least is the row's place, and a place wanted twice is
  // a tie.
  if (static_cast<std::uint64_t>(*hi_at) - lo == n - 1) {
    for (std::int64_t& p : positions) p = static_cast<std::int64_t>(static_cast<std::uint64_t>(p) - lo);
    return place_span_ids(ids, positions);
  }
  std::vector<std::pair<std::int64_t, std::size_t>> keyed;
  keyed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keyed.emplace_back(positions[i], i);
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0 && keyed[k].first == keyed[k - 1].first) return false;
    positions[keyed[k].second] = static_cast<std::int64_t>(k);
  }
  return place_span_ids(ids, positions);
}

// The row ids by the span road, or none when kRowsSql must answer instead.
sql::Result<std::optional<std::vector<std::string>>> read_row_ids_by_span(sql::Connection& conn,
                                                                          std::string_view sheet_id) {
  auto st = conn.prepare_cached(kRowSpanSql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_all(sheet_id); !b) return std::unexpected(std::move(b.error()));
  std::vector<std::string> ids;
  std::vector<std::int64_t> positions;
  std::size_t foreign = 0;
  for (bool first = true;; first = false) {
    auto has = st->step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) break;
    if (first && st->column_type(3) == sql::Type::Integer) {
      const auto room = static_cast<std::size_t>(std::clamp<std::int64_t>(st->int64_at(3), 0, kSpanReserveCap - 1) + 1);
      ids.reserve(room);
      positions.reserve(room);
    }
    if (st->column_type(2) != sql::Type::Integer || st->int64_at(2) == 0) {
      if (++foreign > kSpanForeignSlack + kSpanForeignPerRow * ids.size()) return std::nullopt;
      continue;
    }
    if (st->column_type(0) != sql::Type::Text || st->column_type(1) != sql::Type::Integer) return std::nullopt;
    ids.emplace_back(st->text_at(0));
    positions.push_back(st->int64_at(1));
  }
  if (!order_span_ids(ids, positions)) return std::nullopt;
  return ids;
}

sql::Result<ShapeColumn> column_row(const sql::Statement& s) {
  auto id = s.get<std::string>(0);
  if (!id) return std::unexpected(id.error());
  auto label = s.get<std::optional<std::string>>(1);
  if (!label) return std::unexpected(label.error());
  auto source = s.get<std::string>(2);
  if (!source) return std::unexpected(source.error());
  auto formula = s.get<std::optional<std::string>>(3);
  if (!formula) return std::unexpected(formula.error());
  auto key = s.get<std::optional<std::int64_t>>(4);
  if (!key) return std::unexpected(key.error());
  ShapeColumn c{std::move(*id), std::move(*label), std::nullopt, std::move(*formula), key->value_or(0) != 0};
  // The whole text must be one value; only JSON white space may follow it.
  if (auto parsed = lang::column_source_from_text(*source)) c.source = std::move(*parsed);
  return c;
}

}  // namespace

std::optional<std::string> label_key(std::string_view label) {
  const std::string_view trimmed = base::unicode::trim(label);
  if (trimmed.empty()) return std::nullopt;
  return base::unicode::to_upper(trimmed);
}

std::optional<std::string> display_label(std::string_view label) {
  const std::string_view trimmed = base::unicode::trim(label);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

void index_label(lang::NameMap& index, std::string_view label, std::string_view col_id) {
  // try_emplace: the first column in position order keeps a shared key.
  if (auto key = label_key(label)) index.try_emplace(std::move(*key), col_id);
}

std::optional<std::string> lower_label_key(std::string_view label) {
  const std::string_view trimmed = base::unicode::trim(label);
  if (trimmed.empty()) return std::nullopt;
  return base::unicode::to_lower(trimmed);
}

bool shape_read_off() noexcept {
  const int o = g_shape_read_override.load(std::memory_order_relaxed);
  if (o >= 0) return o == 1;
  static const bool off = std::getenv("QW_SHAPE_READ_OFF") != nullptr;
  return off;
}

ShapeReadOffScope::ShapeReadOffScope(bool off) noexcept
    : previous_(g_shape_read_override.exchange(off ? 1 : 0, std::memory_order_relaxed)) {}

ShapeReadOffScope::~ShapeReadOffScope() { g_shape_read_override.store(previous_, std::memory_order_relaxed); }

sql::Result<std::vector<std::string>> read_sheet_row_ids(sql::Connection& conn, std::string_view sheet_id,
                                                         RowIdsRoad* taken) {
  if (!shape_read_off()) {
    auto span = read_row_ids_by_span(conn, sheet_id);
    if (!span) return std::unexpected(std::move(span.error()));
    if (*span) {
      if (taken) *taken = RowIdsRoad::Span;
      return std::move(**span);
    }
  }
  if (taken) *taken = RowIdsRoad::Statement;
  return conn.query_all<std::string>(kRowsSql, [](const sql::Statement& s) { return s.get<std::string>(0); },
                                     sheet_id);
}

SheetShape make_sheet_shape(std::vector<std::string> rows, std::vector<ShapeColumn> columns) {
  SheetShape shape;
  std::vector<std::string> col_ids;
  col_ids.reserve(columns.size());
  for (const ShapeColumn& c : columns) {
    col_ids.push_back(c.id);
    if (c.label) {
      index_label(shape.column_by_label, *c.label, c.id);
      if (auto shown = display_label(*c.label)) shape.display_labels.insert_or_assign(c.id, std::move(*shown));
    }
    if (c.default_formula && !c.default_formula->empty()) shape.default_formulas.emplace_back(c.id, *c.default_formula);
  }
  shape.columns = std::move(columns);
  shape.layout = std::make_shared<const SheetLayout>(std::move(rows), std::move(col_ids));
  return shape;
}

sql::Result<SheetShape> read_sheet_shape(sql::Connection& conn, std::string_view sheet_id, ShapeParts parts) {
  std::vector<std::string> rows;
  if (parts.rows) {
    auto read = read_sheet_row_ids(conn, sheet_id);
    if (!read) return std::unexpected(std::move(read.error()));
    rows = std::move(*read);
  }
  auto columns = conn.query_all<ShapeColumn>(parts.key_flags ? kColumnsWithKeysSql : kColumnsSql, column_row, sheet_id);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return make_sheet_shape(std::move(rows), std::move(*columns));
}

std::optional<PromotedSheet> promoted_entry(std::string_view sheet_id, const std::vector<ShapeColumn>& columns) {
  if (columns.empty()) return std::nullopt;
  const ShapeColumn* key = &columns.front();
  for (const ShapeColumn& c : columns) {
    if (c.is_key) {
      key = &c;
      break;
    }
  }
  PromotedSheet entry{std::string(sheet_id), key->id, {}};
  for (const ShapeColumn& c : columns) {
    if (!c.label) continue;
    std::string name = lang::canonical_name(*c.label);
    if (!name.empty()) entry.labels.try_emplace(std::move(name), c.id);
  }
  return entry;
}

sql::Result<lang::NameMap> read_sheet_ids(sql::Connection& conn) {
  auto rows = conn.query_all<std::pair<std::string, std::string>>(
      "SELECT id, name FROM worksheets", [](const sql::Statement& s) -> sql::Result<std::pair<std::string, std::string>> {
        auto id = s.get<std::string>(0);
        if (!id) return std::unexpected(id.error());
        auto name = s.get<std::string>(1);
        if (!name) return std::unexpected(name.error());
        return std::pair{std::move(*id), std::move(*name)};
      });
  if (!rows) return std::unexpected(std::move(rows.error()));
  lang::NameMap names;
  // A later row with the same upper-cased name wins.
  for (auto& [id, name] : *rows) names.insert_or_assign(base::unicode::to_upper(name), std::move(id));
  return names;
}

}  // namespace qw::cascade::engine
