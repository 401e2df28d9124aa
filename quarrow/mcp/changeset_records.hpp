// The stored records of a change set besides its inverse text: the pre-image
// of the live rows a deleted markup feeds (captured before the delete, so a
// revert can put them back), and the short summaries of the log row that the
// desktop program reads without parsing the inverse text (artifact lists and
// the first markup operation).
//
// The capture only reads, inside the change set's transaction; the summaries
// are pure functions of what the change set did.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cascade/lang/types.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp/touched_cells.hpp"
#include "quarrow/types/changeset_inverse.hpp"
#include "quarrow/types/linked_cascade.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::mcp {

// The rows of worksheet_rows linked to the markup (link_mode 'linked'), in the
// order the database returns them, and after them each row's cells, row by
// row. Rows linked in another mode are not captured. Database on any failure,
// with no partial lists.
[[nodiscard]] QwResult<LinkedCascadeSnapshot> capture_linked_cascade(base::sql::Connection& conn,
                                                                     std::string_view markup_id);

// Something one applied step created, as artifact_created names it.
struct CreatedArtifact {
  enum class Kind : std::uint8_t { Sheet, Column, Row };
  Kind kind = Kind::Sheet;
  std::string id;  // sheet id, column id, or the row handle of an inserted row
  friend bool operator==(const CreatedArtifact&, const CreatedArtifact&) = default;
};

// The JSON array of "sheet:<id>", "column:<id>" and "row:<handle>" texts in
// step order, duplicates kept; none when nothing was created.
std::optional<std::string> artifact_created_text(std::span<const CreatedArtifact> created);

// The JSON array of "cell:<sheet>/<row>/<col>" texts, then "markup:<id>"
// texts, each kept at its first occurrence; none when both lists are empty.
std::optional<std::string> artifact_touched_text(const TouchedCells& touched_cells,
                                                 std::span<const std::string> touched_markups);

// The three markup columns of the log row, from the first markup side
// inverse: a RestoreMarkup gives its row's JSON, id and content hash; a
// DeleteMarkup gives no pre-image, its markup id and content hash; without
// either all three are none.
struct MarkupPreimageColumns {
  std::optional<std::string> markup_preimage;
  std::optional<std::string> markup_id;
  std::optional<std::string> markup_hash;
  friend bool operator==(const MarkupPreimageColumns&, const MarkupPreimageColumns&) = default;
};
MarkupPreimageColumns markup_preimage_columns(std::span<const OpInverse> inverses);

}  // namespace qw::app::mcp
