#include "cascade/record_ops/reads.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "cascade/lang/parse_context.hpp"
#include "cascade/record_ops/sql_util.hpp"

namespace qw::cascade::record_ops {

namespace sql = base::sql;

namespace {

CascadeError failed(std::string_view prefix, const sql::Error& e) {
  return CascadeError::parse_internal(std::string(prefix) + e.message);
}

template <typename T, typename F, typename... Args>
ReadResult<std::optional<T>> one_row(Connection& c, std::string_view prefix, std::string_view text, F&& f,
                                     const Args&... args) {
  auto r = detail::query_opt<T>(c, text, std::forward<F>(f), args...);
  if (!r) return std::unexpected(failed(prefix, r.error()));
  return std::move(*r);
}

template <typename T>
ReadResult<T> required(ReadResult<std::optional<T>> r, std::string_view prefix) {
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(failed(prefix, sql::Error::no_rows()));
  return std::move(**r);
}

template <typename... Args>
ReadResult<std::int64_t> count_of(Connection& c, std::string_view prefix, std::string_view text, const Args&... args) {
  auto r = one_row<std::int64_t>(
      c, prefix, text, [](const sql::Statement& s) { return s.get<std::int64_t>(0); }, args...);
  if (!r) return std::unexpected(r.error());
  return r->value_or(0);
}

auto text_at(int i) {
  return [i](const sql::Statement& s) { return s.get<std::string>(i); };
}

std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)); }

}  // namespace

ReadResult<std::uint32_t> count_columns(Connection& conn, std::string_view sheet) {
  auto n = count_of(conn, "count_columns: ", "SELECT COUNT(*) FROM worksheet_columns WHERE worksheet_id = ?1", sheet);
  if (!n) return std::unexpected(n.error());
  return low32(*n);
}

ReadResult<std::uint32_t> engine_column_count(Connection& conn, std::string_view sheet) {
  auto n = count_of(conn, "engine_column_count: ",
                    "SELECT COUNT(*) FROM worksheet_columns\n"
                    "             WHERE worksheet_id = ?1\n"
                    "               AND (json_extract(source, '$.kind') = 'engine'\n"
                    "                 OR json_extract(source, '$.kind') = 'engine_tag')",
                    sheet);
  if (!n) return std::unexpected(n.error());
  return low32(*n);
}

std::expected<bool, VerbError> sheet_id_exists(Connection& conn, std::string_view sheet) {
  auto n = count_of(conn, "sheet_id_exists: ", "SELECT COUNT(*) FROM worksheets WHERE id = ?1", sheet);
  if (!n) return std::unexpected(VerbError(n.error()));
  return *n > 0;
}

ReadResult<bool> sheet_name_exists(Connection& conn, std::string_view name, std::string_view exclude_sheet) {
  auto n = count_of(conn, "sheet_name_exists: ",
                    "SELECT COUNT(*) FROM worksheets\n"
                    "             WHERE UPPER(name) = UPPER(?1) AND id != ?2",
                    name, exclude_sheet);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

ReadResult<bool> column_exists_on_sheet(Connection& conn, std::string_view sheet, std::string_view col_id) {
  auto n = count_of(conn, "column_exists_on_sheet: ",
                    "SELECT COUNT(*) FROM worksheet_columns\n"
                    "             WHERE id = ?1 AND worksheet_id = ?2",
                    col_id, sheet);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

ReadResult<std::string> read_sheet_kind(Connection& conn, std::string_view sheet) {
  constexpr std::string_view kPrefix = "read_sheet_kind: ";
  return required(one_row<std::string>(conn, kPrefix, "SELECT kind FROM worksheets WHERE id = ?1", text_at(0), sheet),
                  kPrefix);
}

ReadResult<std::string> read_sheet_name(Connection& conn, std::string_view sheet) {
  constexpr std::string_view kPrefix = "read_sheet_name: ";
  return required(one_row<std::string>(conn, kPrefix, "SELECT name FROM worksheets WHERE id = ?1", text_at(0), sheet),
                  kPrefix);
}

ReadResult<bool> is_sheet_promoted(Connection& conn, std::string_view sheet) {
  constexpr std::string_view kPrefix = "is_sheet_promoted: ";
  auto v = required(one_row<std::int64_t>(
                        conn, kPrefix, "SELECT is_lookup_table FROM worksheets WHERE id = ?1",
                        [](const sql::Statement& s) { return s.get<std::int64_t>(0); }, sheet),
                    kPrefix);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

std::expected<SheetHeader, VerbError> read_sheet_header(Connection& conn, std::string_view sheet) {
  auto r = one_row<SheetHeader>(
      conn, "read_sheet_header: ",
      "SELECT name, kind, content_hash, is_lookup_table\n"
      "             FROM worksheets WHERE id = ?1",
      [](const sql::Statement& s) -> sql::Result<SheetHeader> {
        auto name = s.get<std::string>(0);
        if (!name) return std::unexpected(name.error());
        auto kind = s.get<std::string>(1);
        if (!kind) return std::unexpected(kind.error());
        auto hash = s.get<std::optional<std::string>>(2);
        if (!hash) return std::unexpected(hash.error());
        auto flag = s.get<int>(3);
        if (!flag) return std::unexpected(flag.error());
        return SheetHeader{std::move(*name), std::move(*kind), std::move(*hash), *flag != 0};
      },
      sheet);
  if (!r) return std::unexpected(VerbError(r.error()));
  if (!*r) return std::unexpected(VerbError::SheetNotFound{std::string(sheet)});
  return std::move(**r);
}

ReadResult<std::optional<std::string>> read_column_label(Connection& conn, std::string_view col_id) {
  constexpr std::string_view kPrefix = "read_column_label: ";
  return required(one_row<std::optional<std::string>>(
                      conn, kPrefix, "SELECT label FROM worksheet_columns WHERE id = ?1",
                      [](const sql::Statement& s) { return s.get<std::optional<std::string>>(0); }, col_id),
                  kPrefix);
}

ReadResult<std::optional<lang::ColumnSource>> read_column_source(Connection& conn, std::string_view col_id) {
  auto text = one_row<std::string>(conn, "worksheet_columns lookup: ",
                                   "SELECT source FROM worksheet_columns WHERE id = ?1", text_at(0), col_id);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<lang::ColumnSource>();
  auto parsed = lang::column_source_from_text(**text);
  if (!parsed) return std::unexpected(CascadeError::parse_internal("column source JSON parse: " + parsed.error().message));
  return std::optional<lang::ColumnSource>(std::move(*parsed));
}

ReadResult<std::string> read_promoted_key_column(Connection& conn, std::string_view sheet) {
  constexpr std::string_view kPrefix = "read_promoted_key_column: ";
  return required(one_row<std::string>(conn, kPrefix,
                                       "SELECT id FROM worksheet_columns\n"
                                       "             WHERE worksheet_id = ?1 AND is_key = 1",
                                       text_at(0), sheet),
                  kPrefix);
}

ReadResult<ColumnIdentity> read_column_identity(Connection& conn, std::string_view sheet, std::uint32_t position) {
  if (position == 0) return std::unexpected(CascadeError::parse_internal("read_column_identity: position 0 out of engine layout"));
  constexpr std::string_view kPrefix = "read_column_identity: ";
  struct Raw {
    ColumnIdentity id;
    std::string source;
  };
  auto row = required(
      one_row<Raw>(
          conn, kPrefix,
          "SELECT id, source, label, default_formula, is_key, format, decimals\n"
          "             FROM worksheet_columns\n"
          "             WHERE worksheet_id = ?1 AND position = ?2",
          [](const sql::Statement& s) -> sql::Result<Raw> {
            Raw r;
            auto id = s.get<std::string>(0);
            if (!id) return std::unexpected(id.error());
            auto src = s.get<std::string>(1);
            if (!src) return std::unexpected(src.error());
            auto label = s.get<std::optional<std::string>>(2);
            if (!label) return std::unexpected(label.error());
            auto df = s.get<std::optional<std::string>>(3);
            if (!df) return std::unexpected(df.error());
            auto key = s.get<int>(4);
            if (!key) return std::unexpected(key.error());
            auto fmt = s.get<std::optional<std::string>>(5);
            if (!fmt) return std::unexpected(fmt.error());
            auto dec = s.get<std::optional<int>>(6);
            if (!dec) return std::unexpected(dec.error());
            r.id.id = std::move(*id);
            r.source = std::move(*src);
            r.id.label = std::move(*label);
            r.id.default_formula = std::move(*df);
            r.id.is_key = *key != 0;
            r.id.format = std::move(*fmt);
            r.id.decimals = *dec;
            return r;
          },
          sheet, static_cast<std::int32_t>(position - 1)),
      kPrefix);
  if (!row) return std::unexpected(row.error());
  auto parsed = lang::column_source_from_text(row->source);
  if (!parsed) return std::unexpected(CascadeError::parse_internal("column source JSON: " + parsed.error().message));
  row->id.source = std::move(*parsed);
  return std::move(row->id);
}

ReadResult<RowIdentity> read_row_identity(const engine::Engine& engine, Connection& conn, std::string_view sheet,
                                          std::uint32_t position) {
  if (position == 0) return std::unexpected(CascadeError::parse_internal("read_row_identity: position 0 out of engine layout"));
  const engine::SheetLayout* layout = engine.find_layout(sheet);
  if (!layout || position - 1 >= layout->row_count()) {
    return std::unexpected(CascadeError::parse_internal(
        fmt::format("read_row_identity: position {} out of engine layout for sheet {}", position, sheet)));
  }
  const std::string& row_id = layout->rows()[position - 1];
  struct Stored {
    std::string source;
    std::optional<std::string> markup_id, session_id;
  };
  auto stored = one_row<Stored>(
      conn, "read_row_identity SQL: ",
      "SELECT source, markup_id, session_id FROM worksheet_rows\n"
      "             WHERE worksheet_id = ?1 AND id = ?2",
      [](const sql::Statement& s) -> sql::Result<Stored> {
        auto src = s.get<std::string>(0);
        if (!src) return std::unexpected(src.error());
        auto m = s.get<std::optional<std::string>>(1);
        if (!m) return std::unexpected(m.error());
        auto c = s.get<std::optional<std::string>>(2);
        if (!c) return std::unexpected(c.error());
        return Stored{std::move(*src), std::move(*m), std::move(*c)};
      },
      sheet, row_id);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    auto source = lang::row_source_from_stored((*stored)->source);
    if (!source) return std::unexpected(CascadeError::parse_internal("invalid row source: " + (*stored)->source));
    return RowIdentity{row_id, *source, std::move((*stored)->markup_id), std::move((*stored)->session_id)};
  }
  auto prov = engine.row_provenance(sheet, row_id);
  if (!prov) {
    return std::unexpected(CascadeError::parse_internal(
        fmt::format("read_row_identity: row {} on sheet {} has no worksheet_rows entry and no engine row provenance; "
                    "refusing to fabricate markup identity",
                    row_id, sheet)));
  }
  RowIdentity out{row_id, lang::RowSource::EngineMarkup, {}, {}};
  if (prov->is_markup()) {
    out.markup_id = prov->id;
  } else {
    out.session_id = prov->id;
  }
  return out;
}

namespace {

// The three-step multi-row read: prepare, bind, collect, each with its prefix.
template <typename T, typename F, typename... Args>
ReadResult<std::vector<T>> collect(sql::Result<sql::Statement> st, std::string_view name, F&& f, const Args&... args) {
  if (!st) return std::unexpected(failed(std::string(name) + " prepare: ", st.error()));
  if (auto b = st->bind_all(args...); !b) return std::unexpected(failed(std::string(name) + " query: ", b.error()));
  std::vector<T> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(failed(std::string(name) + " collect: ", has.error()));
    if (!*has) break;
    auto v = f(*st);
    if (!v) return std::unexpected(failed(std::string(name) + " collect: ", v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

ReadResult<std::vector<std::pair<std::string, std::optional<std::string>>>> list_columns(Connection& conn,
                                                                                         std::string_view sheet) {
  using Row = std::pair<std::string, std::optional<std::string>>;
  return collect<Row>(
      conn.prepare_cached("SELECT id, default_formula FROM worksheet_columns\n"
                          "             WHERE worksheet_id = ?1 ORDER BY position"),
      "list_columns",
      [](const sql::Statement& s) -> sql::Result<Row> {
        auto id = s.get<std::string>(0);
        if (!id) return std::unexpected(id.error());
        auto df = s.get<std::optional<std::string>>(1);
        if (!df) return std::unexpected(df.error());
        return Row{std::move(*id), std::move(*df)};
      },
      sheet);
}

std::unordered_map<std::string, std::string> default_formula_map(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& columns) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [id, df] : columns) {
    if (df && !df->empty()) {
      out.insert_or_assign(id, *df);
    } else {
      out.erase(id);
    }
  }
  return out;
}

ReadResult<bool> column_name_collides(Connection& conn, std::string_view sheet, std::string_view new_label,
                                      std::string_view exclude_col) {
  auto labels = collect<std::string>(conn.prepare("SELECT label FROM worksheet_columns\n"
                                                  "             WHERE worksheet_id = ?1 AND label IS NOT NULL AND id != ?2"),
                                     "column_name_collides", text_at(0), sheet, exclude_col);
  if (!labels) return std::unexpected(labels.error());
  const std::string upper = base::unicode::to_upper(new_label);
  const std::string canonical = lang::canonical_name(new_label);
  for (const auto& label : *labels) {
    if (base::unicode::to_upper(label) == upper || lang::canonical_name(label) == canonical) return true;
  }
  return false;
}

std::uint32_t engine_region_len(const engine::Engine& engine, std::string_view sheet) {
  const engine::RowCounts counts = engine.row_counts(sheet);
  const std::uint32_t user_rows =
      counts.sql_markup_rows > counts.sql_rows ? 0 : counts.sql_rows - counts.sql_markup_rows;
  const engine::SheetLayout* layout = engine.find_layout(sheet);
  if (!layout) return 0;
  const std::uint32_t len = layout->row_count();
  return user_rows > len ? 0 : len - user_rows;
}

}  // namespace qw::cascade::record_ops
