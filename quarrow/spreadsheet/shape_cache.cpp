/*
 * Serves sheet shapes from a map shared through `StateCaches`, building from the database on a
 * miss. The lookup takes the read guard, the build runs under no guard, and the write guard is
 * held only to store the result, so two callers that miss together each build their own.
 * `CachedShapes` wraps this for one solve, with a stamp fixed at construction.
 */
#include "quarrow/spreadsheet/shape_cache.hpp"

#include <chrono>

#include "base/log.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::spreadsheet {

namespace sql = base::sql;
namespace eng = cascade::engine;

sql::Result<eng::SheetShape> build_sheet_shape(sql::Connection& conn, std::string_view sheet_id) {
  return eng::read_sheet_shape(conn, sheet_id, eng::ShapeParts::all());
}

SheetShapePtr shape_cache(state::StateCaches& caches, sql::Connection& conn, std::uint64_t wanted_stamp,
                          std::string_view sheet_id) {
  auto& cache = caches.sheet_shape_cache();
  const std::string key(sheet_id);
  std::optional<std::uint64_t> had;
  {
    auto r = cache.read();
    if (auto it = r->find(key); it != r->end()) {
      // Only an equal stamp hits. With an entry at 7 and a wanted stamp of 5, the caller still
      // builds its own shape.
      if (it->second.shape_epoch == wanted_stamp) return it->second.shape;
      had = it->second.shape_epoch;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto built = build_sheet_shape(conn, sheet_id);
  if (!built) {
    base::log::error(kShapeCacheLogTarget, "shape_cache: build failed for sheet {}: {}", sheet_id,
                     built.error().message);
    // The map is untouched here, so an older entry for the sheet stays in place.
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
    // Looked up again because another caller may have stored an entry since the read guard was
    // released. An entry at 7 survives a build for 5, while one at 4 or 5 is replaced.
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

CachedShapes::CachedShapes(state::AppState& app, sql::Connection& conn)
    : app_(&app), conn_(&conn), stamp_(app.shape_epoch()) {}

SheetShapePtr CachedShapes::shape(std::string_view sheet_id) const {
  return shape_cache(*app_, *conn_, stamp_, sheet_id);
}

}  // namespace qw::app::spreadsheet
