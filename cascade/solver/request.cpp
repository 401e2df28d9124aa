/*
 * Ties solve targets to the JSON layer and to the sheets frozen for a solve. The record and union
 * declarations drive both directions: read_json picks the alternative from the tag's index and
 * fills a local variant, while write_json goes from the variant's index back to the tag. For
 * solving, expand_targets runs for_each_target_cell over the request, which calls target_rectangle
 * for ranges and sheets, and that needs the sheet's layout in the context and its slot in the
 * binder. A target whose sheet is not there yields no rectangle instead of an error.
 */
#include "cascade/solver/request.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "base/bindings/describe.hpp"
#include "base/json/codec.hpp"

namespace qw::cascade::solver {

namespace json = base::json;

// Record declarations of the variants (found by argument-dependent lookup).
constexpr auto json_record(json::tag_t<CellTarget::Cell>) {
  return json::variant_record("CellTarget::Cell", json::field("sheet_id", &CellTarget::Cell::sheet_id),
                              json::field("row_id", &CellTarget::Cell::row_id),
                              json::field("col_id", &CellTarget::Cell::col_id));
}
constexpr auto json_record(json::tag_t<CellTarget::Range>) {
  return json::variant_record("CellTarget::Range", json::field("sheet_id", &CellTarget::Range::sheet_id),
                              json::field("start_row_position", &CellTarget::Range::start_row_position),
                              json::field("end_row_position", &CellTarget::Range::end_row_position),
                              json::field("start_col_position", &CellTarget::Range::start_col_position),
                              json::field("end_col_position", &CellTarget::Range::end_col_position));
}
// Lists `sheet_id` and `cells` only. The binder ids in `ids` mean something only within one solve,
// so a target that carries them is written with an empty list.
constexpr auto json_record(json::tag_t<CellTarget::Cells>) {
  return json::variant_record("CellTarget::Cells", json::field("sheet_id", &CellTarget::Cells::sheet_id),
                              json::field("cells", &CellTarget::Cells::cells));
}
constexpr auto json_record(json::tag_t<CellTarget::Sheet>) {
  return json::variant_record("CellTarget::Sheet", json::field("sheet_id", &CellTarget::Sheet::sheet_id));
}

// The alternatives must stand in the order of the variant `v`: write_json looks up the tag by
// `v.index()`, and the switch in read_json maps the same index back to a type.
constexpr auto json_union(json::tag_t<CellTarget>) {
  return json::tagged_union<CellTarget>(
      {"CellTarget",
       "One target cell or an expansion shorthand for a solver invocation. Four variants, split by what it costs\n"
       "to expand them:\n"
       "- `Cell`: one cell.\n"
       "- `Range`: a rectangle of 1-based display positions, expanded lazily against the layout current at solve\n"
       "  time; endpoints that do not exist give an empty expansion.\n"
       "- `Cells`: an explicit enumerated set, for arbitrary selections.\n"
       "- `Sheet`: every cell of the sheet, streamed lazily over its rows and columns during the solver's first\n"
       "  phase."},
      "kind", "", json::fields_variant<CellTarget::Cell>("cell"), json::fields_variant<CellTarget::Range>("range"),
      json::fields_variant<CellTarget::Cells>("cells"), json::fields_variant<CellTarget::Sheet>("sheet"));
}
// Catches an alternative added to the variant but not to the union. It compares counts only, so a
// swapped order still compiles.
static_assert(json::union_of<CellTarget>.size == std::variant_size_v<decltype(CellTarget::v)>);

namespace {

constexpr std::string_view kExpecting = "internally tagged enum CellTarget";

}  // namespace

// Works because each alternative has a `sheet_id` member. The reference points into the variant
// and dies when `v` is assigned another value.
const std::string& CellTarget::sheet_id() const {
  return std::visit([](const auto& t) -> const std::string& { return t.sheet_id; }, v);
}

bool read_json(json::Cursor& cur, CellTarget& out) {
  std::size_t index = 0;
  bool first = true;
  bool object_form = false;
  constexpr auto& u = json::union_of<CellTarget>;
  if (!json::read_internal_tag_head(cur, u.tag, std::span<const std::string_view>(u.names), kExpecting, index,
                                    object_form, first)) {
    return false;
  }
  // Fields are read into a local variant, so a failure halfway leaves `out` as the caller passed
  // it.
  decltype(CellTarget::v) v;
  bool ok = false;
  switch (index) {
    case 0: ok = json::read_internal_tag_fields<CellTarget::Cell>(cur, u.tag, object_form, first, v); break;
    case 1: ok = json::read_internal_tag_fields<CellTarget::Range>(cur, u.tag, object_form, first, v); break;
    case 2: ok = json::read_internal_tag_fields<CellTarget::Cells>(cur, u.tag, object_form, first, v); break;
    // Index 3, the sheet form. A fifth alternative needs a case of its own, or it would be read as
    // a sheet.
    default: ok = json::read_internal_tag_fields<CellTarget::Sheet>(cur, u.tag, object_form, first, v); break;
  }
  if (!ok) return false;
  out.v = std::move(v);
  return true;
}

void write_json(std::string& out, const CellTarget& t) {
  json::write_union_tag(out, json::union_of<CellTarget>, t.v.index());
  std::visit(
      [&](const auto& v) {
        // The tag head leaves the object open. The comma is always followed by a member, since
        // each alternative writes at least `sheet_id`.
        out.push_back(',');
        json::write_record_members(out, v);
      },
      t.v);
  out.push_back('}');
}

base::bindings::TypeDesc bindings_type(json::tag_t<CellTarget>, base::bindings::TypeCollection& c) {
  return base::bindings::register_declared<CellTarget>(c);
}

std::expected<CellTarget, json::Error> cell_target_from_value(const json::Value& v) {
  return json::from_value<CellTarget>(v);
}
std::expected<SolveRequest, json::Error> solve_request_from_value(const json::Value& v) {
  return json::from_value<SolveRequest>(v);
}

namespace detail {
const engine::BoundSheet* target_sheet(const SolveContext& ctx, const std::string& sheet_id) {
  if (!ctx.layouts.contains(sheet_id)) return nullptr;
  auto k = ctx.binder.sheet_index(sheet_id);
  if (!k) return nullptr;
  return &ctx.binder.sheets()[*k];
}
}  // namespace detail

std::optional<TargetRectangle> target_rectangle(const SolveContext& ctx, const CellTarget& t) {
  const bool range = std::holds_alternative<CellTarget::Range>(t.v);
  if (!range && !std::holds_alternative<CellTarget::Sheet>(t.v)) return std::nullopt;
  const engine::BoundSheet* bs = detail::target_sheet(ctx, t.sheet_id());
  if (!bs) return std::nullopt;
  const std::uint32_t rows = bs->layout->row_count();
  const std::uint32_t cols = bs->layout->column_count();
  // An empty sheet must leave here: the counts are unsigned, and `rows - 1` would wrap to the
  // largest value.
  if (rows == 0 || cols == 0) return std::nullopt;
  TargetRectangle out{bs, {0, rows - 1, 0, cols - 1}};
  if (const auto* r = std::get_if<CellTarget::Range>(&t.v)) {
    // Position 0 counts as 1.
    auto index = [](std::uint32_t p) { return p == 0 ? 0u : p - 1; };
    // On a sheet of 10 rows, positions 5 to 2 become indexes 4 and 1, and then row_lo 1 and row_hi
    // 4.
    const std::uint32_t r1 = index(r->start_row_position), r2 = index(r->end_row_position);
    const std::uint32_t c1 = index(r->start_col_position), c2 = index(r->end_col_position);
    out.bounds.row_lo = std::min(r1, r2);
    out.bounds.row_hi = std::min(std::max(r1, r2), rows - 1);
    out.bounds.col_lo = std::min(c1, c2);
    out.bounds.col_hi = std::min(std::max(c1, c2), cols - 1);
    // Only the high ends are clipped, so a range wholly below the sheet shows as a low end past
    // the last row: positions 12 to 15 on 10 rows give row_lo 11 and row_hi 9.
    if (out.bounds.row_lo > rows - 1) return std::nullopt;
  }
  return out;
}

std::vector<std::pair<CellId, std::uint32_t>> expand_targets(const SolveContext& ctx, const SolveRequest& request) {
  std::vector<std::pair<CellId, std::uint32_t>> out;
  for (const CellTarget& t : request.cells) {
    // The ordinal is the list's size before the insertion, so numbering starts at 0 and runs on
    // across targets. The stop callback never fires, so the returned flag carries nothing here.
    for_each_target_cell(
        ctx, t, [&](CellId id) { out.emplace_back(id, static_cast<std::uint32_t>(out.size())); },
        [] { return false; });
  }
  return out;
}

}  // namespace qw::cascade::solver

// The writers that request.hpp leaves to this file.
namespace qw::base::json {
// Matches the `extern template` in the header; without this instantiation, other users of the
// writer would not link.
template void write(std::string&, const cascade::solver::SolveRequest&);
}  // namespace qw::base::json
