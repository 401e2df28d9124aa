// Row verbs: insert and delete worksheet rows on the engine and the worksheet
// tables together, inside an open bracket, and stage the new rows' raws as
// the bracket's pending raws.
//
// Positions are 1-based positions in the sheet's engine layout. Every test
// and read comes before the first inverse and the first write, so a refused
// call (a bad id anywhere in a batch included) changes nothing; a write that
// fails part-way takes the verb's earlier writes back, so each verb takes
// effect whole or returns its error with tables, engine and bracket as they
// were. Under a
// bracket driven by the user, no row may be inserted inside the leading
// engine-projected rows of a live sheet and no engine-projected row deleted.
// `register_row` and `unregister_row` change the engine layout only and
// record no inverse; a sheet the tables do not hold is refused with
// SheetNotFound.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cascade/verbs/bracket.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/record_ops/rows.hpp"
#include "cascade/verbs/row_cells.hpp"
#include "cascade/verbs/verb_common.hpp"

namespace qw::cascade::verbs {

[[nodiscard]] VerbResult insert_row_at(Bracket& b, std::string_view sheet, std::uint32_t position,
                                       lang::RowSource source, std::optional<std::string> markup_id,
                                       std::optional<std::string> session_id, RowCells cells);
[[nodiscard]] VerbResult insert_rows_at(Bracket& b, std::string_view sheet, std::uint32_t position,
                                        lang::RowSource source, std::optional<std::string> markup_id,
                                        std::optional<std::string> session_id, std::vector<RowCells> rows);
// insert_row_at with the caller's row id (a live row's derived id); an id
// that a stored row or the layout already has is refused.
[[nodiscard]] VerbResult insert_row_with_id(Bracket& b, std::string_view sheet, std::uint32_t position,
                                            std::string row_id, lang::RowSource source,
                                            std::optional<std::string> markup_id,
                                            std::optional<std::string> session_id, RowCells cells);
// insert_rows_at with the caller's row ids (a restore keeps the ids that
// other undo entries name); refused whole when any id is taken.
[[nodiscard]] VerbResult insert_rows_with_ids(Bracket& b, std::string_view sheet, std::uint32_t position,
                                              lang::RowSource source, std::optional<std::string> markup_id,
                                              std::optional<std::string> session_id,
                                              std::vector<std::pair<std::string, RowCells>> rows);
// A row `insert_rows_in_turn` puts back, with its cells.
struct RowInTurnWithCells {
  record_ops::RowInTurn row;
  RowCells cells;
};
// insert_row_with_id for each row in turn, done as one insert on the bulk
// road: one InsertRow per row, in list order, with the position it was put
// at. Takes a list only when every call of that sequence would go through
// and the record operation takes it whole (record_rows_in_turn); answers
// false otherwise, with nothing changed, for the caller to go row by row.
// Not under a user's bracket, nor with the bulk road switched off.
[[nodiscard]] std::expected<bool, VerbError> insert_rows_in_turn(Bracket& b, std::string_view sheet,
                                                                 std::vector<RowInTurnWithCells> rows);
[[nodiscard]] VerbResult delete_row_at(Bracket& b, std::string_view sheet, std::uint32_t position);
[[nodiscard]] VerbResult delete_rows(Bracket& b, std::string_view sheet, std::vector<std::string> row_ids);
// delete_row_at for each of these distinct rows in turn, done as one removal:
// one DeleteRow per row, in list order, each with the position the row has
// when its turn comes. Checks every row before it changes anything; refused
// whole (RowIdNotFound, a snapshot read, the engine region) or not at all.
[[nodiscard]] VerbResult delete_rows_in_turn(Bracket& b, std::string_view sheet,
                                             const std::vector<std::string>& row_ids);
[[nodiscard]] VerbResult register_row(Bracket& b, std::string_view sheet, std::uint32_t position, std::string row_id,
                                      RowCells cells);
[[nodiscard]] VerbResult unregister_row(Bracket& b, std::string_view sheet, std::uint32_t position);

}  // namespace qw::cascade::verbs
