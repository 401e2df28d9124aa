#include "quarrow/spreadsheet/shape_cache.hpp"

#include <chrono>

#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "base/unicode.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::spreadsheet {

namespace {

namespace sql = base::sql;
namespace eng = cascade::engine;

constexpr std::string_view kRowsSql = "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position";
constexpr std::string_view kColumnsSql =
    "SELECT id, label, source, default_formula FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position";

struct ColumnRow {
  std::string id;
  std::optional<std::string> label;
  std::string source;
  std::optional<std::string> default_formula;
};

// The stored source read as a column source; none when it is not one. Only
// JSON white space may follow the value.
std::optional<cascade::lang::ColumnSource> parse_source(std::string_view text) {
  auto v = base::json::from_text<cascade::lang::ColumnSource>(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

sql::Result<eng::SheetShape> build_sheet_shape(sql::Connection& conn, std::string_view sheet_id) {
  auto rows = conn.query_all<std::string>(kRowsSql, [](const sql::Statement& s) { return s.get<std::string>(0); },
                                          sheet_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto cols = conn.query_all<ColumnRow>(
      kColumnsSql,
      [](const sql::Statement& s) -> sql::Result<ColumnRow> {
        auto id = s.get<std::string>(0);
        auto label = s.get<std::optional<std::string>>(1);
        auto source = s.get<std::string>(2);
        auto df = s.get<std::optional<std::string>>(3);
        if (!id) return std::unexpected(id.error());
        if (!label) return std::unexpected(label.error());
        if (!source) return std::unexpected(source.error());
        if (!df) return std::unexpected(df.error());
        return ColumnRow{std::move(*id), std::move(*label), std::move(*source), std::move(*df)};
      },
      sheet_id);
  if (!cols) return std::unexpected(std::move(cols.error()));

  eng::SheetShape shape;
  std::vector<std::string> col_ids;
  col_ids.reserve(cols->size());
  shape.columns.reserve(cols->size());
  for (ColumnRow& c : *cols) {
    col_ids.push_back(c.id);
    if (c.label) {
      std::string_view trimmed = base::unicode::trim(*c.label);
      if (!trimmed.empty()) shape.column_by_label.try_emplace(std::string(trimmed), c.id);
    }
    if (c.default_formula && !c.default_formula->empty()) {
      shape.default_formulas.emplace_back(c.id, std::move(*c.default_formula));
    }
    shape.columns.push_back(eng::ShapeColumn{std::move(c.id), parse_source(c.source)});
  }
  shape.layout = std::make_shared<const eng::SheetLayout>(std::move(*rows), std::move(col_ids));
  return shape;
}

SheetShapePtr shape_cache(state::StateCaches& caches, sql::Connection& conn, std::uint64_t wanted_stamp,
                          std::string_view sheet_id) {
  auto& cache = caches.sheet_shape_cache();
  const std::string key(sheet_id);
  std::optional<std::uint64_t> had;
  {
    auto r = cache.read();
    if (auto it = r->find(key); it != r->end()) {
      if (it->second.shape_epoch == wanted_stamp) return it->second.shape;
      had = it->second.shape_epoch;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto built = build_sheet_shape(conn, sheet_id);
  if (!built) {
    base::log::error(kShapeCacheLogTarget, "shape_cache: build failed for sheet {}: {}", sheet_id,
                     built.error().message);
    return nullptr;
  }
  auto shape = std::make_shared<const eng::SheetShape>(std::move(*built));
  if (base::log::enabled(base::log::Level::Debug)) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    base::log::debug(kShapeCacheLogTarget, "shape_cache MISS sheet={} want_stamp={} had={} rebuild={:.1f}ms ({} rows)",
                     sheet_id, wanted_stamp, had ? "Some(" + std::to_string(*had) + ")" : std::string("None"), ms,
                     shape->layout->row_count());
  }
  {
    auto w = cache.write();
    auto it = w->find(key);
    // A shape built for a newer epoch is never replaced by an older one.
    if (it == w->end() || it->second.shape_epoch <= wanted_stamp) {
      (*w)[key] = state::SheetShapeEntry{wanted_stamp, shape};
    }
  }
  return shape;
}

SheetShapePtr shape_cache(state::AppState& app, sql::Connection& conn, std::uint64_t wanted_stamp,
                          std::string_view sheet_id) {
  return shape_cache(app.caches(), conn, wanted_stamp, sheet_id);
}

ShapeProvider make_shape_provider(state::AppState& app, sql::Connection& conn) {
  const std::uint64_t stamp = app.shape_epoch();
  return [&app, &conn, stamp](std::string_view sheet_id) { return shape_cache(app, conn, stamp, sheet_id); };
}

}  // namespace qw::app::spreadsheet
