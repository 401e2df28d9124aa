// The sheet shape cache: one shared shape per sheet, stamped with the shape
// epoch it was built for, so repeated solves of unchanged sheets read no SQL.
//
// A lookup with the entry's own stamp is a hit (one hash lookup, one
// reference count). Otherwise the shape is built from SQL with no cache lock
// held and stored, unless the cache already holds one built for a newer
// stamp; a caller always gets a usable shape. A failed build is logged and
// answered with none, and the solve reads what it needs itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/sqlite.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "quarrow/state/caches.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::spreadsheet {

inline constexpr std::string_view kShapeCacheLogTarget = "quarrow_lib::spreadsheet::shape_cache";

using SheetShapePtr = std::shared_ptr<const cascade::engine::SheetShape>;

// The shape of `sheet_id` read from the project file (the one shape reader).
[[nodiscard]] base::sql::Result<cascade::engine::SheetShape> build_sheet_shape(base::sql::Connection& conn,
                                                                              std::string_view sheet_id);

// Get-or-build for the wanted stamp.
SheetShapePtr shape_cache(state::StateCaches& caches, base::sql::Connection& conn, std::uint64_t wanted_stamp,
                          std::string_view sheet_id);
SheetShapePtr shape_cache(state::AppState& app, base::sql::Connection& conn, std::uint64_t wanted_stamp,
                          std::string_view sheet_id);

// A solve's shape provider, bound to the state, the solve's connection and
// the shape epoch read when it is made (when the solve is set up). Borrowed
// by the solve context for the solve's length.
class CachedShapes final : public cascade::engine::ShapeProvider {
 public:
  CachedShapes(state::AppState& app, base::sql::Connection& conn);
  SheetShapePtr shape(std::string_view sheet_id) const override;
  std::uint64_t stamp() const { return stamp_; }

 private:
  state::AppState* app_;
  base::sql::Connection* conn_;
  std::uint64_t stamp_;
};

}  // namespace qw::app::spreadsheet
