#include "cascade/engine/sheet_shape.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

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
// whether it belongs to the sheet: the same test the described statement
// filters on. One statement, so one snapshot.
constexpr std::string_view kRowSpanSql =
    "SELECT id, position, worksheet_id = ?1 FROM worksheet_rows\n"
    "         WHERE rowid BETWEEN (SELECT min(rowid) FROM worksheet_rows WHERE worksheet_id = ?1)\n"
    "                         AND (SELECT max(rowid) FROM worksheet_rows WHERE worksheet_id = ?1)";

// The span scan gives up once it has passed more than this many rows of
// other sheets, plus kSpanForeignPerRow for each row of the sheet: past that,
// the index walk touches fewer pages.
constexpr std::size_t kSpanForeignSlack = 4096;
constexpr std::size_t kSpanForeignPerRow = 8;

// -1: no override; 0: span road on; 1: off.
std::atomic<int> g_shape_read_override{-1};

constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

// The order of `positions` as indexes into it, or none when two are equal.
std::optional<std::vector<std::uint32_t>> span_position_order(const std::vector<std::int64_t>& positions) {
  const std::size_t n = positions.size();
  std::vector<std::uint32_t> order;
  if (n == 0) return order;
  const auto [lo, hi] = std::minmax_element(positions.begin(), positions.end());
  // Positions 0 .. n-1 (or any n consecutive ones), the usual case: each row
  // goes straight to its place, and a place taken twice is a tie.
  if (static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo) == n - 1) {
    order.assign(n, kNoRow);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t& at = order[static_cast<std::uint64_t>(positions[i]) - static_cast<std::uint64_t>(*lo)];
      if (at != kNoRow) return std::nullopt;
      at = static_cast<std::uint32_t>(i);
    }
    return order;
  }
  std::vector<std::pair<std::int64_t, std::uint32_t>> keyed;
  keyed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keyed.emplace_back(positions[i], static_cast<std::uint32_t>(i));
  std::sort(keyed.begin(), keyed.end());
  order.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && keyed[i].first == keyed[i - 1].first) return std::nullopt;
    order.push_back(keyed[i].second);
  }
  return order;
}

// The row ids by the span road, or none when the described statement must
// answer instead.
sql::Result<std::optional<std::vector<std::string>>> read_row_ids_by_span(sql::Connection& conn,
                                                                          std::string_view sheet_id) {
  auto st = conn.prepare_cached(kRowSpanSql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_all(sheet_id); !b) return std::unexpected(std::move(b.error()));
  std::vector<std::string> ids;
  std::vector<std::int64_t> positions;
  std::size_t foreign = 0;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(std::move(has.error()));
    if (!*has) break;
    if (st->column_type(2) != sql::Type::Integer || st->int64_at(2) == 0) {
      if (++foreign > kSpanForeignSlack + kSpanForeignPerRow * ids.size()) return std::nullopt;
      continue;
    }
    if (st->column_type(0) != sql::Type::Text || st->column_type(1) != sql::Type::Integer) return std::nullopt;
    if (ids.size() == kNoRow) return std::nullopt;
    ids.emplace_back(st->text_at(0));
    positions.push_back(st->int64_at(1));
  }
  auto order = span_position_order(positions);
  if (!order) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (std::uint32_t i : *order) out.push_back(std::move(ids[i]));
  return out;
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
