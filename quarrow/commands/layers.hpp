// The layer commands: the registry ones over the connection alone, and the
// three sweeps (rename, delete, fold into "Default") that rewrite markups
// project-wide and re-derive the live sheet of every affected drawing under
// the engine lock, in one transaction. Sweeps have no undo.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrow/db/documents/layers.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::commands {

// Creates the layer property schema first when missing (moving the schema
// epoch and emptying the known meta keys), then lists.
[[nodiscard]] QwResult<db::layers::LayersList> layers_list(state::AppState& app);
[[nodiscard]] QwResult<void> layers_create(state::AppState& app, std::string_view name);
[[nodiscard]] QwResult<void> layers_set_visible(state::AppState& app, std::string_view name, bool visible);
// No transaction: positions written before a failing statement stay.
[[nodiscard]] QwResult<void> layers_reorder(state::AppState& app, std::span<const std::string> names);

[[nodiscard]] QwResult<db::layers::LayerSweepResult> layers_rename(state::AppState& app, std::string_view old_name,
                                                             std::string_view new_name);
[[nodiscard]] QwResult<db::layers::LayerSweepResult> layers_delete(state::AppState& app, std::string_view name,
                                                             const std::optional<std::string>& reassign_to);
[[nodiscard]] QwResult<db::layers::LayerSweepResult> layers_normalize_default(state::AppState& app);

}  // namespace qw::app::commands
