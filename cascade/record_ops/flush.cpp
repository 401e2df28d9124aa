#include "cascade/record_ops/flush.hpp"

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qw::cascade::record_ops {

namespace sql = base::sql;

namespace {

constexpr std::string_view kRowStored =
    "SELECT 1 FROM worksheet_rows\n"
    "             WHERE worksheet_id = ?1 AND id = ?2 LIMIT 1";
// A changed raw drops the stored AST blob (compiled from the old formula);
// rewriting the same raw keeps it.
constexpr std::string_view kWriteRaw =
    "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw)\n"
    "             VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(worksheet_id, row_id, col_id)\n"
    "             DO UPDATE SET raw = excluded.raw,\n"
    "                           ast_blob = CASE WHEN worksheet_cells.raw = excluded.raw\n"
    "                                           THEN worksheet_cells.ast_blob ELSE NULL END";
constexpr std::string_view kDeleteCell =
    "DELETE FROM worksheet_cells\n"
    "             WHERE worksheet_id = ?1 AND row_id = ?2 AND col_id = ?3";
constexpr std::string_view kRaiseGeneration = "UPDATE worksheets SET generation = generation + 1 WHERE id = ?1";
constexpr std::string_view kColumnHasDefault =
    "SELECT default_formula IS NOT NULL AND default_formula != ''\n"
    "                             FROM worksheet_columns WHERE id = ?1";
constexpr std::string_view kWriteEmptyRaw =
    "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob)\n"
    "                                 VALUES (?1, ?2, ?3, '', NULL)\n"
    "                                 ON CONFLICT(worksheet_id, row_id, col_id)\n"
    "                                 DO UPDATE SET raw = '', ast_blob = NULL";
constexpr std::string_view kMarkupExists = "SELECT 1 FROM markups WHERE id = ?1 LIMIT 1";
constexpr std::string_view kRecreateMarkupRow =
    "INSERT INTO worksheet_rows\n"
    "                       (id, worksheet_id, markup_id, session_id, link_mode, source,\n"
    "                        position, cell_format)\n"
    "                     VALUES (?1, ?2, ?3, ?4, 'linked', 'engine.markup', ?5, NULL)";

// Binds and steps once; true when a row came back.
template <typename... Args>
[[nodiscard]] sql::Result<bool> probe(sql::Statement& st, const Args&... args) {
  st.reset();
  if (auto b = st.bind_all(args...); !b) return std::unexpected(b.error());
  auto has = st.step();
  st.reset();
  return has;
}

template <typename... Args>
[[nodiscard]] sql::Result<void> run(sql::Statement& st, const Args&... args) {
  st.reset();
  if (auto b = st.bind_all(args...); !b) return std::unexpected(b.error());
  auto r = st.execute();
  st.reset();
  if (!r) return std::unexpected(r.error());
  return {};
}

struct Writer {
  sql::Connection& conn;
  engine::Engine& engine;
  sql::Statement row_stored, write_raw, delete_cell, raise_generation;
  std::optional<sql::Statement> column_has_default, write_empty_raw;
  FlushReport report;
  std::unordered_set<std::string> written_sheets;
  std::vector<std::string> recreated_in;  // one entry per re-created row

  [[nodiscard]] sql::Result<sql::Statement*> lazy(std::optional<sql::Statement>& slot, std::string_view text) {
    if (!slot) {
      auto st = conn.prepare_cached(text);
      if (!st) return std::unexpected(st.error());
      slot.emplace(std::move(*st));
    }
    return &*slot;
  }

  [[nodiscard]] sql::Result<void> row(const PendingRowKey& key,
                                      const std::unordered_map<std::string, std::string>& cells) {
    auto stored = probe(row_stored, key.sheet_id, key.row_id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) {
      auto prov = engine.row_provenance(key.sheet_id, key.row_id);
      if (!prov) {
        ++report.rows_dropped;
        return {};
      }
      std::optional<std::string> markup_id, session_id;
      if (prov->is_markup()) {
        auto markup_exists = conn.prepare_cached(kMarkupExists);
        if (!markup_exists) return std::unexpected(markup_exists.error());
        auto exists = probe(*markup_exists, prov->id);
        if (!exists) return std::unexpected(exists.error());
        if (!*exists) {
          ++report.rows_dropped;
          return {};
        }
        markup_id = prov->id;
      } else {
        session_id = prov->id;
      }
      const auto position =
          static_cast<std::int32_t>(engine.row_position(key.sheet_id, key.row_id).value_or(0));
      auto recreate_row = conn.prepare_cached(kRecreateMarkupRow);
      if (!recreate_row) return std::unexpected(recreate_row.error());
      if (auto r = run(*recreate_row, key.row_id, key.sheet_id, markup_id, session_id, position); !r) return r;
      recreated_in.push_back(key.sheet_id);
      ++report.rows_recreated;
    }
    for (const auto& [col, raw] : cells) {
      if (!raw.empty()) {
        if (auto r = run(write_raw, key.sheet_id, key.row_id, col, raw); !r) return r;
        continue;
      }
      auto has_default_st = lazy(column_has_default, kColumnHasDefault);
      if (!has_default_st) return std::unexpected(has_default_st.error());
      sql::Statement& q = **has_default_st;
      q.reset();
      if (auto b = q.bind_all(col); !b) return std::unexpected(b.error());
      auto has = q.step();
      if (!has) return std::unexpected(has.error());
      bool has_default = false;
      if (*has) {
        auto v = q.get<std::int64_t>(0);
        if (!v) {
          q.reset();
          return std::unexpected(v.error());
        }
        has_default = *v != 0;
      }
      q.reset();
      if (has_default) {
        auto empty_raw_st = lazy(write_empty_raw, kWriteEmptyRaw);
        if (!empty_raw_st) return std::unexpected(empty_raw_st.error());
        if (auto r = run(**empty_raw_st, key.sheet_id, key.row_id, col); !r) return r;
      } else {
        if (auto r = run(delete_cell, key.sheet_id, key.row_id, col); !r) return r;
      }
    }
    ++report.rows_flushed;
    written_sheets.insert(key.sheet_id);
    return {};
  }
};

[[nodiscard]] sql::Result<sql::Statement> prepare(sql::Connection& conn, std::string_view text) {
  return conn.prepare_cached(text);
}

}  // namespace

sql::Result<FlushReport> flush_pending_raws(PendingRaws pending, sql::Connection& conn, engine::Engine& engine) {
  if (pending.empty()) return FlushReport{};
  auto sp = sql::Savepoint::begin(conn, "qw_flush_pending_raws");
  if (!sp) return std::unexpected(sp.error());
  // Any early return below drops `sp`, which rolls back to the savepoint and
  // releases it; the engine is only touched after the release succeeded.
  auto row_stored = prepare(conn, kRowStored);
  if (!row_stored) return std::unexpected(row_stored.error());
  auto write_raw = prepare(conn, kWriteRaw);
  if (!write_raw) return std::unexpected(write_raw.error());
  auto delete_cell = prepare(conn, kDeleteCell);
  if (!delete_cell) return std::unexpected(delete_cell.error());
  auto raise_generation = prepare(conn, kRaiseGeneration);
  if (!raise_generation) return std::unexpected(raise_generation.error());
  Writer w{conn,
           engine,
           std::move(*row_stored),
           std::move(*write_raw),
           std::move(*delete_cell),
           std::move(*raise_generation),
           {},
           {},
           {},
           {},
           {}};
  for (const auto& [key, cells] : pending) {
    if (auto r = w.row(key, cells); !r) return std::unexpected(r.error());
  }
  for (const auto& sheet : w.written_sheets) {
    if (auto r = run(w.raise_generation, sheet); !r) return std::unexpected(r.error());
  }
  // Hand the statements back to the cache before the savepoint ends.
  FlushReport report = w.report;
  std::vector<std::string> recreated = std::move(w.recreated_in);
  { Writer gone = std::move(w); }
  if (auto r = sp->commit(); !r) return std::unexpected(r.error());
  for (const auto& sheet : recreated) engine.increment_markup_row_counts(sheet);
  return report;
}

}  // namespace qw::cascade::record_ops
