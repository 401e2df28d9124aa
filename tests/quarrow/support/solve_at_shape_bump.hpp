// A cold solve that starts the moment the shape epoch moves: on its own
// connection it asks the shape cache for a sheet at the new epoch, as a
// solve set up in that instant would. A command that raised the epoch before
// its write committed leaves the old shape cached under the new epoch.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "quarrow/spreadsheet/shape_cache.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::test_support {

class SolveAtEachShapeBump final : public base::log::Sink {
 public:
  SolveAtEachShapeBump(app::state::AppState& app, base::sql::Connection reader, std::string sheet)
      : app_(&app), reader_(std::move(reader)), sheet_(std::move(sheet)) {}
  void write(const base::log::Record& r) override {
    if (!r.message.starts_with("shape_epoch bump")) return;
    (void)app::spreadsheet::shape_cache(*app_, reader_, app_->shape_epoch(), sheet_);
  }

 private:
  app::state::AppState* app_;
  base::sql::Connection reader_;
  std::string sheet_;
};

// For its life, every shape-epoch bump runs such a solve on `sheet`.
class SolveAtEachShapeBumpScope {
 public:
  SolveAtEachShapeBumpScope(app::state::AppState& app, base::sql::Connection reader, std::string sheet)
      : level_(base::log::max_level()),
        previous_(
            base::log::set_sink(std::make_shared<SolveAtEachShapeBump>(app, std::move(reader), std::move(sheet)))) {
    base::log::set_max_level(base::log::Level::Debug);
  }
  SolveAtEachShapeBumpScope(const SolveAtEachShapeBumpScope&) = delete;
  SolveAtEachShapeBumpScope& operator=(const SolveAtEachShapeBumpScope&) = delete;
  ~SolveAtEachShapeBumpScope() {
    base::log::set_sink(previous_);
    base::log::set_max_level(level_);
  }

 private:
  base::log::Level level_;
  std::shared_ptr<base::log::Sink> previous_;
};

}  // namespace qw::test_support
