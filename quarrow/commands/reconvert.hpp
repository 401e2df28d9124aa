// Switching the project's unit system: the setting, every page scale's unit
// and every markup's own scale override move to the target system's base
// length unit in one transaction, and every live sheet is re-derived from raw
// geometry when the system flipped or a scale was relabelled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "cascade/engine/engine.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}

namespace qw::app::commands {

struct ReconvertOutcome {
  std::uint32_t converted = 0;   // markups re-derived because the system flipped
  std::uint32_t inspected = 0;   // markups re-derived at all
  std::uint32_t scales_relabeled = 0;
  bool sheets_changed = false;   // a re-derivation added or removed rows or changed columns
  std::vector<RelabeledOverride> relabeled_overrides;
  bool changed() const { return converted != 0 || scales_relabeled != 0 || !relabeled_overrides.empty(); }
};

// Runs inside the caller's transaction and engine lock. A project without a
// stored system (read as metric) gets the row; moving to imperial then flips.
[[nodiscard]] QwResult<ReconvertOutcome> reconvert_markup_units(db::WriteTx& write, cascade::engine::Engine& engine,
                                                                bool imperial);

// `target` is "metric" or "imperial", byte for byte.
[[nodiscard]] QwResult<ReconvertResponse> markups_reconvert_units(state::AppState& app, std::string_view target);

}  // namespace qw::app::commands
