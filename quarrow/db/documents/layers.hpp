// The layer store. A markup's layer is the text under `meta.qw_layer` in its
// data, so the markups are the layer; the `layers` table only keeps what a
// bare name cannot: visibility, panel order and layers that hold no markup
// yet. Readers merge the registry with the names in use, so a missing row
// never hides markups.
//
// A markup whose data is not valid JSON has no layer that can be read: every
// statement here skips it, so it is neither counted nor rewritten (and one
// such markup cannot fail the whole project's listing or sweep).
//
// Every function takes the project connection and opens no transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "base/sqlite.hpp"
#include "quarrow/error.hpp"

namespace qw::app::db {
class WriteTx;  // quarrow/db/write_tx.hpp
}  // namespace qw::app::db

namespace qw::app::db::layers {

// Position given to a layer in use that has no registry row.
inline constexpr std::int32_t kUnregisteredLayerPosition = 2147483647;
inline constexpr std::string_view kLayerSchemaId = "qw_layer";

namespace json = base::json;

// One layer as the layer panel shows it.
struct LayerInfo {
  std::string name;
  std::int32_t position = 0;
  bool visible = true;
  std::uint32_t count = 0;
  friend bool operator==(const LayerInfo&, const LayerInfo&) = default;
};

constexpr auto json_record(json::tag_t<LayerInfo>) {
  using L = LayerInfo;
  return json::record(
      {"LayerInfo",
       "One markup layer as the panel renders it: a merged view over the `layers` registry and the distinct\n"
       "`data.meta.qw_layer` values in use. A layer in use but not registered is listed with defaults\n"
       "(visible, at the end of the order); `count` is the project-wide number of markups that carry the\n"
       "name."},
      json::field("name", &L::name, "The layer's identity: a layer is its display name."),
      json::field("position", &L::position,
                  "The panel order; 2147483647 for a layer in use without a row, so that it sorts at the end."),
      json::field("visible", &L::visible, "Whether the layer's markups are shown; true for a layer without a row."),
      json::field("count", &L::count, "The number of markups in the whole project that carry the name."));
}

// The reply of `layers_list`.
struct LayersList {
  std::vector<LayerInfo> layers;
  std::uint32_t unassigned_count = 0;
  friend bool operator==(const LayersList&, const LayersList&) = default;
};

constexpr auto json_record(json::tag_t<LayersList>) {
  return json::record(
      "LayersList",
      json::field("layers", &LayersList::layers,
                  "The registered layers by position, then name, followed by the layers in use without a row, "
                  "by name."),
      json::field("unassignedCount", &LayersList::unassigned_count,
                  "The number of markups that carry no layer name: the \"Unassigned\" pseudo-layer."));
}

// The reply of a command that rewrites the layer names inside markups.
struct LayerSweepResult {
  std::uint32_t rows_changed = 0;
  std::vector<std::string> affected_hashes;
  friend bool operator==(const LayerSweepResult&, const LayerSweepResult&) = default;
};

constexpr auto json_record(json::tag_t<LayerSweepResult>) {
  return json::record(
      {"LayerSweepResult",
       "A sweep's outcome for the interface: how many markup rows were rewritten and which versions changed.\n"
       "The caller reloads the markups of every affected open document into the engine: the database is the\n"
       "truth, and the engine's copy converges by push."},
      json::field("rowsChanged", &LayerSweepResult::rows_changed, "The number of markup rows rewritten."),
      json::field("affectedHashes", &LayerSweepResult::affected_hashes,
                  "The content hashes of the document versions whose markups were rewritten; reload their "
                  "markups."));
}

// "layer name must not be empty" / "layer name must not carry leading/trailing whitespace".
[[nodiscard]] QwResult<void> validate_layer_name(std::string_view name);
// Registers the name at the end of the order, visible, when it has no row.
[[nodiscard]] QwResult<void> ensure_layer_registered(WriteTx& tx, std::string_view name);
// InvalidArgument `layer "<name>" already exists` for a registered name.
[[nodiscard]] QwResult<void> create_layer(WriteTx& tx, std::string_view name);
[[nodiscard]] QwResult<void> set_layer_visible(WriteTx& tx, std::string_view name, bool visible);
// Positions 0, 1 … in list order, registering missing names; other rows keep theirs.
[[nodiscard]] QwResult<void> reorder_layers(WriteTx& tx, std::span<const std::string> names);
[[nodiscard]] QwResult<LayersList> list_layers(base::sql::Connection& conn);
[[nodiscard]] QwResult<std::vector<std::string>> list_hashes_with_layer(base::sql::Connection& conn,
                                                                        std::string_view name);
// Moves the layer's markups to `reassign_to`, or to no layer; drops the row.
[[nodiscard]] QwResult<LayerSweepResult> delete_layer(WriteTx& tx, std::string_view name,
                                                      const std::optional<std::string>& reassign_to);
// Re-tags the markups; renames the row, or merges it into an existing one.
[[nodiscard]] QwResult<LayerSweepResult> rename_layer(WriteTx& tx, std::string_view old_name,
                                                      std::string_view new_name);
// True when it created the built-in "qw_layer" property schema.
[[nodiscard]] QwResult<bool> ensure_layer_schema(WriteTx& tx);
// Gives every markup without a layer, or with an empty one, the layer "Default".
[[nodiscard]] QwResult<LayerSweepResult> normalize_default_layer(WriteTx& tx);

}  // namespace qw::app::db::layers

// The writers are built once, in layers.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::layers::LayerInfo&);
extern template void write(std::string&, const app::db::layers::LayerSweepResult&);
extern template void write(std::string&, const app::db::layers::LayersList&);
}  // namespace qw::base::json
