/*
 * Applies column widths, column wraps and row heights in batches, each batch taking effect whole
 * or not at all. The three public verbs differ only in the functions they pass to set_batch: how
 * to read the old value, build the inverse, write the new value and translate an error. set_batch
 * reads every old value before the first write, so the inverses hold the state from before the
 * batch.
 */
#include "cascade/verbs/sizing_verbs.hpp"

#include <unordered_set>

#include "base/try.hpp"
#include "cascade/record_ops/columns.hpp"
#include "cascade/record_ops/rows.hpp"

namespace qw::cascade::verbs {

namespace {

namespace ro = record_ops;
namespace inv = record_ops::inverse;
using ro::RecordOpError;

// Errors a caller can act on keep their own type and the offending id or text; the rest become
// internal errors, with SQL failures marked as such.
VerbError map_column_error(const RecordOpError& e) {
  if (const auto* c = e.get_if<RecordOpError::ColumnIdNotFound>()) return VerbError::ColumnIdNotFound{c->id};
  if (const auto* w = e.get_if<RecordOpError::InvalidWrapMode>()) return VerbError::InvalidWrapMode{w->text};
  if (const auto* s = e.get_if<RecordOpError::Database>()) return CascadeError::parse_internal("layer A SQL: " + s->error.message);
  return CascadeError::parse_internal("unexpected layer A: " + e.debug());
}

VerbError map_row_error(const RecordOpError& e) {
  if (const auto* r = e.get_if<RecordOpError::RowIdNotFound>()) return VerbError::RowIdNotFound{r->id};
  if (const auto* s = e.get_if<RecordOpError::Database>()) return CascadeError::parse_internal("layer A SQL: " + s->error.message);
  return CascadeError::parse_internal("unexpected layer A: " + e.debug());
}

// The steps all three verbs share: duplicates, old values, inverses, writes.
template <typename Value, typename Read, typename Inverse, typename Write, typename Map>
VerbResult set_batch(Bracket& b, std::vector<std::pair<std::string, Value>>& items, std::string_view savepoint,
                     Read read, Inverse inverse, Write write, Map map) {
  // An empty batch succeeds without opening a savepoint.
  if (items.empty()) return {};
  // The views point into the strings of items, which must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> seen;
  for (const auto& item : items) {
    // For ids A, B, A the third insert fails and the batch is refused naming A, before anything is
    // read.
    if (!seen.insert(item.first).second) return std::unexpected(VerbError(VerbError::DuplicateIdInBatch{item.first}));
  }
  using Old = typename std::invoke_result_t<Read, base::sql::Connection&, std::string_view>::value_type;
  std::vector<Old> olds;
  olds.reserve(items.size());
  for (const auto& item : items) {
    QW_ASSIGN_OR_RETURN(auto old, read(b.connection(), item.first), map(_));
    olds.push_back(std::move(old));
  }
  // A write failing part-way takes the whole batch back with it.
  return all_or_nothing(b, savepoint, [&]() -> VerbResult {
    // olds[i] belongs to items[i]. Setting A from 80 to 100 and B from unset to 120 pushes
    // inverses holding 80 for A and no value for B, all before the first write.
    for (std::size_t i = 0; i < items.size(); ++i) b.push_inverse(inverse(items[i].first, olds[i]));
    for (const auto& item : items) {
      QW_TRY(write(b.connection(), item.first, item.second), map(_));
    }
    return {};
  });
}

}  // namespace

// An empty optional is a value like any other here: it is written as given and kept in the inverse
// when it was the old width.
VerbResult set_column_widths(Bracket& b, std::vector<std::pair<std::string, std::optional<std::uint32_t>>> items) {
  return set_batch(
      b, items, "qw_set_column_widths", ro::column_width,
      [](const std::string& id, std::optional<std::uint32_t> old) { return inv::SetColumnWidth{id, old}; },
      ro::set_column_width, map_column_error);
}

VerbResult set_column_wraps(Bracket& b, std::vector<std::pair<std::string, lang::WrapMode>> items) {
  return set_batch(
      b, items, "qw_set_column_wraps", ro::column_wrap,
      [](const std::string& id, lang::WrapMode old) { return inv::SetColumnWrap{id, old}; }, ro::set_column_wrap,
      map_column_error);
}

// Uses the row error mapping, so an unknown id comes back as RowIdNotFound and not as a column
// error.
VerbResult set_row_heights(Bracket& b, std::vector<std::pair<std::string, std::optional<std::uint32_t>>> items) {
  return set_batch(
      b, items, "qw_set_row_heights", ro::row_height,
      [](const std::string& id, std::optional<std::uint32_t> old) { return inv::SetRowHeight{id, old}; },
      ro::set_row_height, map_row_error);
}

}  // namespace qw::cascade::verbs
