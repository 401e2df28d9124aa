#include "quarrow/spreadsheet/hydrate.hpp"

#include <algorithm>
#include <utility>

#include "base/debug_text.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/sheet_shape.hpp"
#include "cascade/lang/names.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/worksheets/live.hpp"

namespace qw::app::spreadsheet {

namespace {

namespace sql = base::sql;
namespace eng = cascade::engine;

std::uint32_t count32(std::int64_t n) {
  return n < 0 ? 0u : n > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

// What the engine learns of one sheet, read in full before it is installed.
struct SheetLoad {
  std::optional<std::pair<std::string, eng::PromotedSheet>> promoted;  // sheet key, entry
  std::vector<std::string> columns;
  eng::ColumnDisplays displays;
  bool has_row_order = true;  // false: a live sheet without content hash
  bool markup_rows = false;    // rows and provenance of a live sheet
  std::vector<std::string> rows;
  eng::ProvenanceMap provenance;
};

// Reads one sheet's shape. `strict_live`: a live sheet without a content hash
// is an error (preload) rather than a sheet without rows (hydrate).
QwResult<SheetLoad> read_shape(sql::Connection& conn, const db::Worksheet& sheet, bool strict_live,
                               bool warn_empty_promoted) {
  // A live sheet's rows are its projection, read below; stored rows are read
  // for the others only.
  QW_ASSIGN_OR_RETURN(auto shape,
                      eng::read_sheet_shape(conn, sheet.id, eng::ShapeParts{!sheet.is_live(), sheet.is_lookup_table}));
  SheetLoad load;
  if (sheet.is_lookup_table) {
    if (auto entry = eng::promoted_entry(sheet.id, shape.columns)) {
      load.promoted.emplace(cascade::lang::sheet_key(sheet.name), std::move(*entry));
    } else if (warn_empty_promoted) {
      base::log::warn(kHydrateLogTarget, "preload_metadata: skipping promoted sheet '{}' — no columns", sheet.id);
    }
  }
  load.columns = shape.layout->cols();
  load.displays = std::move(shape.column_by_label);
  if (sheet.is_live()) {
    if (!sheet.content_hash) {
      if (strict_live) {
        return std::unexpected(QwError::Io("preload_metadata: live worksheet '" + sheet.id +
                                           "' has NULL content_hash (schema invariant violated)"));
      }
      load.has_row_order = false;
      return load;
    }
    QW_ASSIGN_OR_RETURN(auto rows, db::list_projected_rows(conn, sheet.id, *sheet.content_hash));
    load.markup_rows = true;
    load.rows.reserve(rows.size());
    for (const auto& r : rows) load.rows.push_back(r.id);
    load.provenance = collect_row_provenance(rows);
  } else {
    load.rows = shape.layout->rows();
  }
  return load;
}

void install(eng::Engine& engine, const std::string& sheet_id, SheetLoad shape) {
  if (shape.promoted) engine.set_promoted_sheet(std::move(shape.promoted->first), std::move(shape.promoted->second));
  engine.set_columns(sheet_id, std::move(shape.columns));
  engine.set_column_displays(sheet_id, std::move(shape.displays));
  if (shape.markup_rows) {
    engine.set_markup_rows(sheet_id, std::move(shape.rows), std::move(shape.provenance));
  } else if (shape.has_row_order) {
    engine.set_rows(sheet_id, std::move(shape.rows));
  }
}


// A sheet id's number (ids are decimal integers; anything else counts as 0,
// as the id allocator counts it).
std::int64_t hydrate_numeric_sheet_id(std::string_view id) {
  std::int64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9' || v > (std::int64_t{1} << 40)) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

void forget_sheet(eng::Engine& engine, std::string_view sheet_id) {
  auto name = engine.sheet_names_by_id().find(sheet_id);
  if (name != engine.sheet_names_by_id().end()) {
    const std::string upper = cascade::lang::sheet_key(name->second);
    if (engine.promoted_sheet(upper)) engine.remove_promoted_sheet(upper);
    engine.unregister_sheet_name(std::string(name->second));
  }
  engine.set_columns(sheet_id, {});
  engine.set_rows(sheet_id, {});
  engine.remove_column_displays(sheet_id);
  engine.forget_row_state(sheet_id);
}

bool register_sheet_name_unless_held(eng::Engine& engine, std::string_view name, std::string_view sheet_id) {
  auto it = engine.sheets_by_name().find(cascade::lang::sheet_key(name));
  if (it != engine.sheets_by_name().end() && it->second != sheet_id) return false;
  engine.register_sheet(name, sheet_id);
  return true;
}

void register_live_sheet(eng::Engine& engine, std::string_view name, std::string_view sheet_id) {
  if (!register_sheet_name_unless_held(engine, name, sheet_id)) {
    base::log::warn(kHydrateLogTarget,
                    "live worksheet {} keeps its name '{}' in the file, but formulas resolve that name to the sheet "
                    "that already held it",
                    sheet_id, name);
  }
}

std::optional<eng::RowProvenance> row_provenance(const std::optional<std::string>& markup_id,
                                                 const std::optional<std::string>& session_id,
                                                 bool is_engine_markup) {
  if (!is_engine_markup) return std::nullopt;
  if (markup_id) return eng::RowProvenance::markup(*markup_id);
  if (session_id) return eng::RowProvenance::session(*session_id);
  return std::nullopt;
}

eng::ProvenanceMap collect_row_provenance(const std::vector<db::WorksheetRow>& rows) {
  eng::ProvenanceMap out;
  for (const auto& r : rows) {
    if (auto p = row_provenance(r.markup_id, r.session_id, r.source == db::RowSource::EngineMarkup)) {
      out.insert_or_assign(r.id, std::move(*p));
    }
  }
  return out;
}

namespace {

// Every sheet's name, in creation order, first holder keeping a shared name:
// a reopen binds names as the session that made the sheets did. Ids break
// ties of the second-grained timestamps (ids grow with creation).
void register_names(eng::Engine& engine, const std::vector<db::Worksheet>& sheets) {
  std::vector<const db::Worksheet*> order;
  order.reserve(sheets.size());
  for (const auto& s : sheets) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(), [](const db::Worksheet* a, const db::Worksheet* b) {
    if (a->created_at != b->created_at) return a->created_at < b->created_at;
    return hydrate_numeric_sheet_id(a->id) < hydrate_numeric_sheet_id(b->id);
  });
  for (const db::Worksheet* sp : order) {
    const auto& s = *sp;
    if (s.is_live()) {
      register_live_sheet(engine, s.name, s.id);
    } else {
      engine.register_sheet(s.name, s.id);
    }
  }
}

}  // namespace

QwResult<void> preload_metadata(eng::Engine& engine, sql::Connection& conn) {
  auto sheets = db::list_worksheets(conn);
  QW_TRY(sheets);
  register_names(engine, *sheets);
  for (const auto& s : *sheets) {
    QW_ASSIGN_OR_RETURN(auto shape, read_shape(conn, s, /*strict_live=*/true, /*warn_empty_promoted=*/true));
    install(engine, s.id, std::move(shape));
  }
  QW_ASSIGN_OR_RETURN(auto counts, cascade::record_ops::row_table::counts_by_sheet(conn));
  for (const auto& [id, total, markup] : counts) engine.set_row_counts(id, count32(total), count32(markup));
  return {};
}

QwResult<void> reload_sheets(eng::Engine& engine, sql::Connection& conn, std::span<const std::string> moved,
                             std::span<const std::string> gone) {
  if (moved.empty() && gone.empty()) return {};
  // Everything is read before the engine changes, so a failed read leaves it
  // as it was.
  std::vector<db::Worksheet> rows;
  std::vector<SheetLoad> shapes;
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  rows.reserve(moved.size());
  shapes.reserve(moved.size());
  counts.reserve(moved.size());
  // A sheet that came, went or took another name may hand a shared name to
  // another sheet: then every name is bound again as a fresh load binds them.
  bool rebind = !gone.empty();
  for (const std::string& id : moved) {
    QW_ASSIGN_OR_RETURN(auto sheet, db::get_worksheet(conn, id));
    QW_ASSIGN_OR_RETURN(auto shape, read_shape(conn, sheet, /*strict_live=*/true, /*warn_empty_promoted=*/true));
    QW_ASSIGN_OR_RETURN(auto total, db::count_sheet_rows(conn, id));
    QW_ASSIGN_OR_RETURN(auto markup, db::count_engine_markup_rows(conn, id));
    auto held = engine.sheet_names_by_id().find(id);
    if (held == engine.sheet_names_by_id().end() || held->second != cascade::lang::sheet_key(sheet.name)) rebind = true;
    rows.push_back(std::move(sheet));
    shapes.push_back(std::move(shape));
    counts.emplace_back(total, markup);
  }
  std::vector<db::Worksheet> all;
  if (rebind) {
    QW_ASSIGN_OR_RETURN(all, db::list_worksheets(conn));
  }
  // A sheet's promoted entry is found by its registered name, so the old
  // sheets go before any name is registered anew.
  for (const std::string& id : moved) forget_sheet(engine, id);
  for (const std::string& id : gone) forget_sheet(engine, id);
  if (rebind) {
    // Taking a name out takes its promoted entry too; the kept sheets' go
    // back, under the names they keep.
    const eng::IdMap<eng::PromotedSheet> kept_promoted = engine.promoted_sheets();
    std::vector<std::string> held;
    held.reserve(engine.sheet_names_by_id().size());
    for (const auto& [id, name] : engine.sheet_names_by_id()) held.push_back(name);
    for (const std::string& name : held) engine.unregister_sheet_name(name);
    register_names(engine, all);
    for (const auto& [key, entry] : kept_promoted) engine.set_promoted_sheet(key, entry);
  } else {
    // Every moved sheet kept its name: it takes it back as it held it.
    register_names(engine, rows);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    install(engine, rows[i].id, std::move(shapes[i]));
    engine.set_row_counts(rows[i].id, count32(counts[i].first), count32(counts[i].second));
  }
  return {};
}

QwResult<void> hydrate_sheet(eng::Engine& engine, sql::Connection& conn, std::string_view sheet_id) {
  auto fail = [&](QwError e) -> QwResult<void> {
    forget_sheet(engine, sheet_id);
    return std::unexpected(std::move(e));
  };
  auto sheet = db::get_worksheet(conn, sheet_id);
  if (!sheet) return fail(std::move(sheet.error()));
  auto shape = read_shape(conn, *sheet, /*strict_live=*/false, /*warn_empty_promoted=*/false);
  if (!shape) return fail(std::move(shape.error()));
  auto total = db::count_sheet_rows(conn, sheet_id);
  if (!total) return fail(QwError(total.error()));
  auto markup = db::count_engine_markup_rows(conn, sheet_id);
  if (!markup) return fail(QwError(markup.error()));
  if (sheet->is_live()) {
    register_live_sheet(engine, sheet->name, sheet->id);
  } else {
    engine.register_sheet(sheet->name, sheet->id);
  }
  install(engine, sheet->id, std::move(*shape));
  engine.set_row_counts(sheet->id, count32(*total), count32(*markup));
  return {};
}

QwResult<std::vector<RowIdentity>> read_sheet_row_identities(sql::Connection& conn, std::string_view sheet_id) {
  std::optional<QwError> bad_source;
  std::vector<RowIdentity> rows;
  auto read = cascade::record_ops::row_table::each_identity_in_order(
      conn, sheet_id, [&](cascade::record_ops::row_table::RowIdentity stored) -> sql::Result<void> {
        if (stored.source != "engine.markup" && stored.source != "user") {
          bad_source = QwError::Io("worksheet_rows.source " + base::debug_quote(stored.source) + " on row " +
                                   stored.id + " (sheet " + std::string(sheet_id) + ") is not a known row source");
          return std::unexpected(sql::Error{sql::Error::kColumnType, "row source"});
        }
        RowIdentity& r = rows.emplace_back();
        r.id = std::move(stored.id);
        r.markup_id = std::move(stored.markup_id);
        r.session_id = std::move(stored.session_id);
        r.is_engine_markup = stored.source == "engine.markup";
        return {};
      });
  if (bad_source) return std::unexpected(std::move(*bad_source));
  QW_TRY(read);
  return rows;
}

}  // namespace qw::app::spreadsheet
