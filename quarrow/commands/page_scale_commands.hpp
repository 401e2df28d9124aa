// Page scale writes: one page, every page of a version, or a patch list (the
// user interface's scale undo). Each writes through the validated scale store
// and re-derives the version's live sheet in the same transaction under the
// engine lock, so every quantity of the drawing follows its scale at once. A
// refused or failed write leaves nothing behind and moves no epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrow/commands/markup_records.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/error.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::commands {

inline constexpr std::string_view kPageScalesLogTarget = "quarrow_lib::commands::page_scales";

[[nodiscard]] QwResult<PageScaleWriteReceipt> page_scale_set(state::AppState& app, const db::PageScale& scale);
// Pages 0 … page_count − 1 get the scale; every other scale of the version goes.
[[nodiscard]] QwResult<PageScaleWriteReceipt> page_scale_set_all(state::AppState& app, std::string_view content_hash,
                                                             std::int32_t page_count, double ratio,
                                                             std::string_view unit);
// Returns the world epoch after the write. An empty list is refused first.
[[nodiscard]] QwResult<std::uint64_t> page_scales_restore(state::AppState& app, std::string_view content_hash,
                                                          const std::vector<db::PageScalePatchEntry>& entries);

[[nodiscard]] QwResult<std::vector<db::PageScale>> page_scales_list(state::AppState& app,
                                                                    std::string_view content_hash);
[[nodiscard]] QwResult<std::optional<db::PageScale>> page_scale_get(state::AppState& app,
                                                                    std::string_view content_hash, std::int32_t page);

}  // namespace qw::app::commands
