#include "cascade/record_ops/captures.hpp"

#include <unordered_map>

namespace qw::cascade::record_ops {

namespace sql = base::sql;

namespace rows {

Result<std::pair<std::string, std::string>> id_label(const Statement& s) {
  auto id = s.get<std::string>(0);
  if (!id) return std::unexpected(id.error());
  auto label = s.get<std::string>(1);
  if (!label) return std::unexpected(label.error());
  return std::pair{std::move(*id), std::move(*label)};
}

Result<std::pair<std::string, std::string>> sheet_id_name(const Statement& s) { return id_label(s); }

Result<std::tuple<std::string, std::optional<std::string>, std::int64_t>> column_with_key(const Statement& s) {
  auto id = s.get<std::string>(0);
  if (!id) return std::unexpected(id.error());
  auto label = s.get<std::optional<std::string>>(1);
  if (!label) return std::unexpected(label.error());
  auto key = s.get<std::int64_t>(2);
  if (!key) return std::unexpected(key.error());
  return std::tuple{std::move(*id), std::move(*label), *key};
}

Result<std::string> single_id(const Statement& s) { return s.get<std::string>(0); }

Result<std::pair<std::string, std::optional<std::string>>> column_label(const Statement& s) {
  auto id = s.get<std::string>(0);
  if (!id) return std::unexpected(id.error());
  auto label = s.get<std::optional<std::string>>(1);
  if (!label) return std::unexpected(label.error());
  return std::pair{std::move(*id), std::move(*label)};
}

Result<std::tuple<std::string, std::string, std::optional<std::string>>> column_source_default(const Statement& s) {
  auto id = s.get<std::string>(0);
  if (!id) return std::unexpected(id.error());
  auto src = s.get<std::string>(1);
  if (!src) return std::unexpected(src.error());
  auto df = s.get<std::optional<std::string>>(2);
  if (!df) return std::unexpected(df.error());
  return std::tuple{std::move(*id), std::move(*src), std::move(*df)};
}

}  // namespace rows

namespace {

// Prepare, bind the sheet id (and a second id), then map every row. Failures
// carry "<what> prepare: " or "<what> query: " (binding, stepping, mapping).
template <typename T, typename F, typename... Args>
std::expected<std::vector<T>, CascadeError> read_all(Connection& conn, std::string_view what, std::string_view text,
                                                     F&& f, const Args&... args) {
  auto fail = [&](std::string_view step, const sql::Error& e) {
    return std::unexpected(CascadeError::parse_internal(std::string(what) + std::string(step) + e.message));
  };
  auto st = conn.prepare(text);
  if (!st) return fail(" prepare: ", st.error());
  if (auto b = st->bind_all(args...); !b) return fail(" query: ", b.error());
  std::vector<T> out;
  for (;;) {
    auto has = st->step();
    if (!has) return fail(" query: ", has.error());
    if (!*has) break;
    auto v = f(*st);
    if (!v) return fail(" query: ", v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Cell captures distinguish binding ("query: ") from row failures ("collect: ").
std::expected<CellMap, CascadeError> capture_cells(Connection& conn, std::string_view what, std::string_view text,
                                                   std::string_view a, std::string_view b) {
  auto fail = [&](std::string_view step, const sql::Error& e) {
    return std::unexpected(CascadeError::parse_internal(std::string(what) + std::string(step) + e.message));
  };
  auto st = conn.prepare(text);
  if (!st) return fail(" prepare: ", st.error());
  if (auto r = st->bind_all(a, b); !r) return fail(" query: ", r.error());
  CellMap out;
  for (;;) {
    auto has = st->step();
    if (!has) return fail(" collect: ", has.error());
    if (!*has) break;
    auto key = st->get<std::string>(0);
    if (!key) return fail(" collect: ", key.error());
    auto raw = st->get<std::string>(1);
    if (!raw) return fail(" collect: ", raw.error());
    out.insert_or_assign(std::move(*key), std::move(*raw));
  }
  return out;
}

}  // namespace

std::expected<CellMap, CascadeError> capture_row_cells(Connection& conn, std::string_view sheet,
                                                       std::string_view row_id) {
  return capture_cells(conn, "capture_row_cells",
                       "SELECT col_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 AND row_id = ?2", sheet,
                       row_id);
}

std::expected<CellMap, CascadeError> capture_column_cells(Connection& conn, std::string_view sheet,
                                                          std::string_view col_id) {
  return capture_cells(conn, "capture_column_cells",
                       "SELECT row_id, raw FROM worksheet_cells WHERE worksheet_id = ?1 AND col_id = ?2", sheet,
                       col_id);
}

sql::Result<sql::Statement> ordered_labels_statement(Connection& conn) {
  return conn.prepare(
      "SELECT id, label FROM worksheet_columns\n"
      "         WHERE worksheet_id = ?1 AND label IS NOT NULL ORDER BY position");
}

std::expected<SheetSnapshot, VerbError> capture_sheet_snapshot(Connection& conn, std::string_view sheet,
                                                               std::string name, std::string kind,
                                                               std::optional<std::string> content_hash,
                                                               bool is_lookup_table) {
  auto columns = read_all<SheetSnapshotColumn>(
      conn, "capture_sheet_snapshot cols",
      "SELECT id, position, source, label, default_formula,\n"
      "                    is_key, format, decimals\n"
      "             FROM worksheet_columns WHERE worksheet_id = ?1 ORDER BY position",
      [](const sql::Statement& s) -> sql::Result<SheetSnapshotColumn> {
        SheetSnapshotColumn c;
        auto id = s.get<std::string>(0);
        if (!id) return std::unexpected(id.error());
        auto pos = s.get<int>(1);
        if (!pos) return std::unexpected(pos.error());
        auto src = s.get<std::string>(2);
        if (!src) return std::unexpected(src.error());
        auto label = s.get<std::optional<std::string>>(3);
        if (!label) return std::unexpected(label.error());
        auto df = s.get<std::optional<std::string>>(4);
        if (!df) return std::unexpected(df.error());
        auto key = s.get<int>(5);
        if (!key) return std::unexpected(key.error());
        auto fmt = s.get<std::optional<std::string>>(6);
        if (!fmt) return std::unexpected(fmt.error());
        auto dec = s.get<std::optional<int>>(7);
        if (!dec) return std::unexpected(dec.error());
        c.id = std::move(*id);
        c.position = *pos;
        // A source that does not parse is captured as a user column.
        c.source = lang::column_source_from_text(*src).value_or(lang::ColumnSource::user());
        c.label = std::move(*label);
        c.default_formula = std::move(*df);
        c.is_key = *key != 0;
        c.format = std::move(*fmt);
        c.decimals = *dec;
        return c;
      },
      sheet);
  if (!columns) return std::unexpected(VerbError(columns.error()));

  using CellRow = std::tuple<std::string, std::string, std::string>;
  auto cells = read_all<CellRow>(
      conn, "capture_sheet_snapshot cells",
      "SELECT row_id, col_id, raw FROM worksheet_cells\n"
      "             WHERE worksheet_id = ?1 ORDER BY row_id",
      [](const sql::Statement& s) -> sql::Result<CellRow> {
        auto r = s.get<std::string>(0);
        if (!r) return std::unexpected(r.error());
        auto c = s.get<std::string>(1);
        if (!c) return std::unexpected(c.error());
        auto v = s.get<std::string>(2);
        if (!v) return std::unexpected(v.error());
        return CellRow{std::move(*r), std::move(*c), std::move(*v)};
      },
      sheet);
  if (!cells) return std::unexpected(VerbError(cells.error()));
  std::unordered_map<std::string, CellMap> by_row;
  for (auto& [r, c, v] : *cells) by_row[std::move(r)].insert_or_assign(std::move(c), std::move(v));

  auto rows = read_all<SheetSnapshotRow>(
      conn, "capture_sheet_snapshot rows",
      "SELECT id, position, source, markup_id, session_id, link_mode, cell_format\n"
      "             FROM worksheet_rows WHERE worksheet_id = ?1 ORDER BY position",
      [](const sql::Statement& s) -> sql::Result<SheetSnapshotRow> {
        SheetSnapshotRow r;
        auto id = s.get<std::string>(0);
        if (!id) return std::unexpected(id.error());
        auto pos = s.get<int>(1);
        if (!pos) return std::unexpected(pos.error());
        auto src = s.get<std::string>(2);
        if (!src) return std::unexpected(src.error());
        r.id = std::move(*id);
        r.position = *pos;
        r.source = *src == "engine.markup" ? lang::RowSource::EngineMarkup : lang::RowSource::User;
        std::optional<std::string>* opt[] = {&r.markup_id, &r.session_id, &r.link_mode, &r.cell_format};
        for (int i = 0; i < 4; ++i) {
          auto v = s.get<std::optional<std::string>>(3 + i);
          if (!v) return std::unexpected(v.error());
          *opt[i] = std::move(*v);
        }
        return r;
      },
      sheet);
  if (!rows) return std::unexpected(VerbError(rows.error()));
  for (auto& row : *rows) {
    if (auto it = by_row.find(row.id); it != by_row.end()) {
      row.cells = std::move(it->second);
      by_row.erase(it);
    }
  }
  return SheetSnapshot{std::move(name), std::move(kind), std::move(content_hash), is_lookup_table,
                       std::move(*columns), std::move(*rows)};
}

}  // namespace qw::cascade::record_ops
