/*
 * Works out the raw cell texts that a live sheet's engine and engine_tag columns show for markup
 * rows and count-series rows. A row starts as a map from column id to value, filled from the
 * markup's type, page and meta properties; later steps erase or overwrite the columns that
 * properties must not decide, and the last step turns the map into non-empty texts. The order of
 * these steps is the rule of precedence, since a later one wins on the same column. For a single
 * markup the caller passes in the measures, while the whole-sheet pass takes the measure cells
 * already stored in the database. The database is read in that whole-sheet pass alone, and nothing
 * is written.
 */
#include "quarrow/db/worksheets/engine_cells.hpp"

#include <array>
#include <cmath>
#include <unordered_map>

#include "base/json/write.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/worksheets/live.hpp"
#include "quarrow/db/worksheets/rows.hpp"
#include "quarrow/types/measure.hpp"

namespace qw::app::db {

namespace sql = base::sql;
namespace json = base::json;

namespace {

// The first engine column of the var, in the columns' order.
const WorksheetColumn* column_of_var(std::span<const WorksheetColumn> columns, std::string_view var) {
  // Returns a pointer into the caller's span, so the columns must outlive it and stay unmoved. An
  // engine_tag column does not match even when its name equals the var: a tag column named
  // "Quantity" keeps showing the meta property of that name. A second engine column with the same
  // var is likewise passed over and keeps its base value.
  for (const WorksheetColumn& c : columns) {
    if (const auto* e = std::get_if<ColumnSource::Engine>(&c.source.v); e != nullptr && e->var == var) return &c;
  }
  return nullptr;
}

// The column of each kind's var, by kind; null where the sheet has none.
std::array<const WorksheetColumn*, spreadsheet::kMeasureKindCount> kind_columns(std::span<const WorksheetColumn> columns) {
  std::array<const WorksheetColumn*, spreadsheet::kMeasureKindCount> out{};
  // The index is the numeric value of the MeasureKind, which is what lets callers look up a
  // measure's column as kinds[m.kind].
  for (std::size_t k = 0; k < spreadsheet::kMeasureKindCount; ++k) {
    out[k] = column_of_var(columns, spreadsheet::engine_var(static_cast<spreadsheet::MeasureKind>(k)));
  }
  return out;
}

// Like put below, accepts the null that column_of_var gives for a column the sheet does not have,
// so callers need no test of their own.
void erase(EngineValueMap& values, const WorksheetColumn* column) {
  if (column != nullptr) values.erase(column->id);
}

// Replaces a value already there, so what is put later wins over the base values.
void put(EngineValueMap& values, const WorksheetColumn* column, json::Value v) {
  if (column != nullptr) values.insert_or_assign(column->id, std::move(v));
}

// Finite doubles only; the callers drop the others.
void put_double(EngineValueMap& values, const WorksheetColumn* column, double v) {
  // For NaN or infinity the map stays as it was. engine_cells_for_markup has erased the measure
  // columns by then, so such a measure ends as no cell instead of leaving a meta property in its
  // place.
  if (std::isfinite(v)) put(values, column, json::Value(v));
}

// The raw text of one value; empty for null (no cell).
std::string raw_text(const json::Value& v) {
  std::string out;
  switch (v.type()) {
    case json::Value::Type::Null: break;
    case json::Value::Type::String: out = v.as_string(); break;
    case json::Value::Type::Number:
      // Doubles and integers take separate paths: a double 12 reads "12.0", an integer 12 reads
      // "12".
      if (v.as_number().kind == json::Number::Kind::F64) {
        out = engine_double_text(v.as_number().f);
      } else {
        json::write_value(out, v);
      }
      break;
    default: json::write_value(out, v); break;
  }
  return out;
}

// A series row's fixed values: the dot count in Quantity and Count, "ea" in Unit.
void put_series_values(EngineValueMap& values, const WorksheetColumn* quantity, const WorksheetColumn* unit,
                       const WorksheetColumn* count, std::uint64_t dots) {
  // Stored as an integer, so seven dots read "7" and not "7.0".
  put(values, quantity, json::Value(static_cast<unsigned long long>(dots)));
  put(values, unit, json::Value("ea"));
  put(values, count, json::Value(static_cast<unsigned long long>(dots)));
}

// The NUL between the ids keeps different pairs apart: without it, row "ab" with column "c" and
// row "a" with column "bc" would share the key "abc".
std::string cell_key(std::string_view row_id, std::string_view column_id) {
  std::string key;
  key.reserve(row_id.size() + column_id.size() + 1);
  key += row_id;
  key += '\0';
  key += column_id;
  return key;
}

// The measure cells stored for the sheet's markup rows, keyed by cell_key, by
// one query over the given columns.
QwResult<std::unordered_map<std::string, std::string>> read_measure_cells(
    sql::Connection& conn, std::string_view worksheet_id, std::span<const std::string> column_ids) {
  std::unordered_map<std::string, std::string> out;
  if (column_ids.empty()) return out;
  // No row filter is passed, so the map may also hold cells of other rows. They do no harm,
  // because the caller looks cells up by live row id.
  QW_TRY(cascade::record_ops::cell_table::each_in_columns(
      conn, worksheet_id, column_ids, [&](std::string row, std::string col, std::string raw) {
        out.insert_or_assign(cell_key(row, col), std::move(raw));
      }));
  return out;
}

}  // namespace

std::string engine_double_text(double v) {
  // The layout of the JSON layer's float text without the '+' of a positive
  // exponent, which is exactly the form these cells have always been stored in.
  std::string out;
  json::append_f64_for_message(out, v);
  return out;
}

EngineValueMap markup_base_values(const MarkupRow& markup, std::span<const WorksheetColumn> columns) {
  json::Object properties;
  properties.insert_or_assign("Type", json::Value(markup.type));
  // Page 0 shows as 1. Type and Page go in before the meta properties, so that the contains test
  // below finds them taken: a meta "Page" of 99 on page 2 still shows 3.
  properties.insert_or_assign("Page", json::Value(static_cast<long long>(markup.page) + 1));
  // Data that does not parse, or has no meta object, is not an error here: the row still shows its
  // Type and Page.
  if (auto data = json::parse(markup.data); data) {
    if (const json::Value* meta = data->find("meta"); meta != nullptr && meta->is_object()) {
      for (const auto& [key, value] : meta->as_object()) {
        if (value.is_null() || properties.contains(key)) continue;
        if (value.is_array() || value.is_object()) {
          properties.insert_or_assign(key, json::Value(json::to_string(value)));
        } else {
          properties.insert_or_assign(key, value);
        }
      }
    }
  }
  EngineValueMap values;
  for (const WorksheetColumn& c : columns) {
    // The source is a variant, so at most one of the two lookups sets the name. Columns of other
    // sources, such as user columns, leave it null and get no value.
    const std::string* name = nullptr;
    if (const auto* e = std::get_if<ColumnSource::Engine>(&c.source.v)) name = &e->var;
    if (const auto* t = std::get_if<ColumnSource::EngineTag>(&c.source.v)) name = &t->name;
    if (name == nullptr) continue;
    // Several columns with the same name each get the value; a property that no column names is
    // dropped.
    if (const json::Value* v = properties.find(*name)) values.insert_or_assign(c.id, *v);
  }
  return values;
}

void apply_extrusion_values(const MarkupRow& markup, std::span<const WorksheetColumn> columns,
                            EngineValueMap& values) {
  // Must run after markup_base_values, or a meta property named Height would replace the markup's
  // own input. With a height of 2.5 the cell reads "2.5"; with none, the null put here becomes an
  // empty text and so no cell, even if meta has a Height of 3.
  auto extrusion = [&](std::string_view var, const std::optional<double>& input) {
    const WorksheetColumn* column = column_of_var(columns, var);
    if (input && std::isfinite(*input)) {
      put(values, column, json::Value(*input));
    } else {
      put(values, column, json::Value());  // clears what a property of that name put there
    }
  };
  extrusion("Height", markup.markup_height);
  extrusion("WallThickness", markup.markup_wall_thickness);
}

std::vector<EngineCell> engine_values_to_cells(const EngineValueMap& values) {
  std::vector<EngineCell> out;
  out.reserve(values.size());
  for (const auto& [column, value] : values) {
    std::string raw = raw_text(value);
    // Null and the empty string both end as no cell, so a cleared column looks the same as one
    // that was never filled.
    if (!raw.empty()) out.emplace_back(column, std::move(raw));
  }
  return out;
}

void append_row_cells(std::string_view row_id, const EngineValueMap& values, std::vector<EngineRowCell>& out) {
  // Applies the same rule for empty texts as engine_values_to_cells. Keep the two in step, or a
  // markup would show different cells in the single-row and whole-sheet paths. Appending to the
  // caller's vector lets all rows of a sheet collect in one list.
  for (const auto& [column, value] : values) {
    std::string raw = raw_text(value);
    if (!raw.empty()) out.push_back(EngineRowCell{std::string(row_id), column, std::move(raw)});
  }
}

std::vector<EngineCell> engine_cells_for_markup(const MarkupRow& markup, const std::optional<spreadsheet::MeasureSet>& measures,
                                                std::span<const WorksheetColumn> columns) {
  const WorksheetColumn* quantity = column_of_var(columns, "Quantity");
  const WorksheetColumn* unit = column_of_var(columns, "Unit");
  const auto kinds = kind_columns(columns);
  EngineValueMap values = markup_base_values(markup, columns);
  // Erased even when no measures follow, so that a meta property named like one of these columns
  // cannot pass for a measurement.
  erase(values, quantity);
  erase(values, unit);
  for (const WorksheetColumn* k : kinds) erase(values, k);
  apply_extrusion_values(markup, columns, values);
  if (measures && !measures->empty()) {
    // The first measure fills Quantity and Unit, and the loop below also puts it in the column of
    // its own kind. With measures 12.5 and then 14.0 of another kind, Quantity shows "12.5" and
    // the two kind columns show "12.5" and "14.0". If two measures share a kind, the later finite
    // one stays.
    const spreadsheet::Measure& headline = measures->front();
    put_double(values, quantity, headline.value);
    if (!headline.unit.empty()) put(values, unit, json::Value(headline.unit));
    for (const spreadsheet::Measure& m : *measures) put_double(values, kinds[static_cast<std::size_t>(m.kind)], m.value);
  }
  return engine_values_to_cells(values);
}

std::vector<EngineCell> engine_cells_for_count_session(const MarkupRow& markup, std::uint64_t dot_count,
                                                       std::span<const WorksheetColumn> columns) {
  const WorksheetColumn* quantity = column_of_var(columns, "Quantity");
  const WorksheetColumn* unit = column_of_var(columns, "Unit");
  const auto kinds = kind_columns(columns);
  EngineValueMap values = markup_base_values(markup, columns);
  // Has to come before put_series_values, which fills Count, itself one of the kind columns.
  // Quantity and Unit need no erasing because they are overwritten. Extrusion inputs are not
  // applied to a series, so its Height column shows a meta property of that name, if there is one.
  for (const WorksheetColumn* k : kinds) erase(values, k);
  put_series_values(values, quantity, unit, kinds[static_cast<std::size_t>(spreadsheet::MeasureKind::Count)], dot_count);
  return engine_values_to_cells(values);
}

QwResult<std::vector<EngineRowCell>> engine_cells_for_live_hydrate(sql::Connection& conn,
                                                                   std::string_view worksheet_id,
                                                                   std::string_view content_hash) {
  auto columns = list_worksheet_columns(conn, worksheet_id);
  QW_TRY(columns);
  auto markups = markups::load(conn, content_hash);
  QW_TRY(markups);

  const WorksheetColumn* quantity = column_of_var(*columns, "Quantity");
  const WorksheetColumn* unit = column_of_var(*columns, "Unit");
  const auto kinds = kind_columns(*columns);
  const WorksheetColumn* count = kinds[static_cast<std::size_t>(spreadsheet::MeasureKind::Count)];
  // Quantity, Unit, then the kind columns in kind order: the measure cells.
  std::vector<const WorksheetColumn*> measure_columns;
  if (quantity != nullptr) measure_columns.push_back(quantity);
  if (unit != nullptr) measure_columns.push_back(unit);
  for (const WorksheetColumn* k : kinds) {
    if (k != nullptr) measure_columns.push_back(k);
  }

  // One pass: regular markups in load order; series counted under their key,
  // the first markup of each standing for the series.
  struct Series {
    // Points into the loaded markups, as do the entries of the regular list, so that vector must
    // not change until the rows are built.
    const MarkupRow* representative;
    std::uint64_t count;
  };
  std::vector<const MarkupRow*> regular;
  // The hash map has no stable order, so the keys are kept here in order of first appearance.
  std::vector<std::string> series_order;
  std::unordered_map<std::string, Series> series;
  for (const MarkupRow& m : *markups) {
    auto key = spreadsheet::markup_series_key(m.type, m.data);
    if (!key) {
      regular.push_back(&m);
      continue;
    }
    // A new series starts at 0 and the increment below counts its first markup too: three markups
    // with one key give a count of 3, represented by the first.
    auto [it, fresh] = series.try_emplace(*key, Series{&m, 0});
    if (fresh) series_order.push_back(*key);
    ++it->second.count;
  }

  std::vector<std::string> measure_ids;
  measure_ids.reserve(measure_columns.size());
  for (const WorksheetColumn* c : measure_columns) measure_ids.push_back(c->id);
  QW_ASSIGN_OR_RETURN(auto stored, read_measure_cells(conn, worksheet_id, measure_ids));

  std::vector<EngineRowCell> out;
  for (const MarkupRow* m : regular) {
    // Must be built from the same sheet id and owner as in list_projected_rows, or the cells would
    // belong to rows the sheet does not show.
    const std::string row_id = live_row_id(worksheet_id, LiveRowOwner::markup(m->id));
    EngineValueMap values = markup_base_values(*m, *columns);
    // Clears before the overlay, so a measure column with no stored cell stays empty rather than
    // falling back to a meta property.
    for (const WorksheetColumn* c : measure_columns) values.erase(c->id);
    apply_extrusion_values(*m, *columns, values);
    for (const WorksheetColumn* c : measure_columns) {
      if (auto it = stored.find(cell_key(row_id, c->id)); it != stored.end()) {
        // Kept as a string value, so the stored text comes out unchanged: "12.0" is not parsed and
        // written anew.
        values.insert_or_assign(c->id, json::Value(it->second));
      }
    }
    append_row_cells(row_id, values, out);
  }
  for (const std::string& key : series_order) {
    const Series& s = series.at(key);
    // Series rows do not consult the stored cells: their Quantity, Unit and Count come from the
    // markups just counted, and the other kind columns stay empty.
    EngineValueMap values = markup_base_values(*s.representative, *columns);
    for (const WorksheetColumn* k : kinds) erase(values, k);
    put_series_values(values, quantity, unit, count, s.count);
    append_row_cells(live_row_id(worksheet_id, LiveRowOwner::session(key)), values, out);
  }
  return out;
}

}  // namespace qw::app::db
