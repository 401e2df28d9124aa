/*
 * Writes staged cell texts into the cells table inside one savepoint and returns counts of what
 * became of the rows. The flush sorts the pending entries, then sends them down one of two roads,
 * row by row or in bulk. Both share a `Writer`, which holds the statements, the counters and the
 * sheets touched, and which re-creates or drops rows the table lacks. `HeldCellWrites` is a
 * separate road on the same statements: it buffers writes and sends them out sorted by cell.
 * Statements must be handed back before the savepoint commits, and the engine's row counts change
 * only after that commit.
 */
#include "cascade/record_ops/flush.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/try.hpp"
#include "cascade/lang/ast_blob.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/lang/error.hpp"
#include "cascade/lang/parser.hpp"
#include "cascade/record_ops/cell_table.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::cascade::record_ops {

namespace sql = base::sql;

namespace {

constexpr std::string_view kRowStored = row_table::kStoredSql;
// In an upsert, `worksheet_cells.raw` means the value before the update, so the CASE compares old
// text with new although `raw` is assigned first. Writing "=A1+1" over "=A1+1" keeps the blob;
// writing "=A1+2" over it sets NULL. A stored NULL raw compares as unknown and also ends in the
// ELSE branch.
constexpr std::string_view kWriteRawKeepingSameBlob =
    "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw)\n"
    "             VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(worksheet_id, row_id, col_id)\n"
    "             DO UPDATE SET raw = excluded.raw,\n"
    "                           ast_blob = CASE WHEN worksheet_cells.raw = excluded.raw\n"
    "                                           THEN worksheet_cells.ast_blob ELSE NULL END";
// An upsert, so it works whether or not the cell is stored. The blob goes unconditionally, since
// an empty text leaves no formula it could belong to.
constexpr std::string_view kWriteEmptyRaw =
    "INSERT INTO worksheet_cells (worksheet_id, row_id, col_id, raw, ast_blob)\n"
    "                                 VALUES (?1, ?2, ?3, '', NULL)\n"
    "                                 ON CONFLICT(worksheet_id, row_id, col_id)\n"
    "                                 DO UPDATE SET raw = '', ast_blob = NULL";
// Yields 0 or 1 and no NULL: for a NULL default the first test is 0, and 0 AND NULL is 0 in SQL.
// The reader can therefore fetch it as a plain integer.
constexpr std::string_view kColumnHasDefault =
    "SELECT default_formula IS NOT NULL AND default_formula != '' FROM worksheet_columns WHERE id = ?1";
constexpr std::string_view kMarkupExists = "SELECT 1 FROM markups WHERE id = ?1 LIMIT 1";
// `recreate` fills just one of ?3 and ?4 and binds the other as NULL, depending on what feeds the
// row.
constexpr std::string_view kRecreateMarkupRow =
    "INSERT INTO worksheet_rows\n"
    "                       (id, worksheet_id, markup_id, session_id, link_mode, source,\n"
    "                        position, cell_format)\n"
    "                     VALUES (?1, ?2, ?3, ?4, 'linked', 'engine.markup', ?5, NULL)";

// Binds and steps once; true when a row came back.
template <typename... Args>
[[nodiscard]] sql::Result<bool> probe(sql::Statement& st, const Args&... args) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, and a cached
  // statement may come back from an earlier use, so the reset comes first.
  st.reset();
  QW_TRY(st.bind_all(args...));
  auto has = st.step();
  // Ends the read at once so that no cursor stays open across the writes that follow; `has`
  // already holds the outcome.
  st.reset();
  return has;
}

// Runs a statement for its effect alone. The outcome is kept aside until after the reset, so a
// failed write also leaves the statement ready for its next use.
template <typename... Args>
[[nodiscard]] sql::Result<void> run(sql::Statement& st, const Args&... args) {
  st.reset();
  QW_TRY(st.bind_all(args...));
  auto r = st.execute();
  st.reset();
  QW_TRY(r);
  return {};
}

// State common to both roads of a flush. The engine is only read here; changes it needs are noted
// in `recreated_in` and applied after the commit. That list keeps duplicates on purpose, while
// `written_sheets` is a set so that each sheet's generation goes up once.
struct Writer {
  sql::Connection& conn;
  engine::Engine& engine;
  CellWrites writes;
  FlushReport report;
  std::unordered_set<std::string> written_sheets;
  std::vector<std::string> recreated_in;  // one entry per re-created row

  // The one-row road: makes sure the row exists, then writes or clears its cells. A dropped row is
  // a success, not an error, so the flush goes on with the next one.
  [[nodiscard]] sql::Result<void> row(const PendingRowKey& key,
                                      const std::unordered_map<std::string, std::string>& cells) {
    QW_ASSIGN_OR_RETURN(auto stored, writes.row_stored(key.sheet_id, key.row_id));
    if (!stored) {
      QW_ASSIGN_OR_RETURN(auto kept, recreate(key));
      if (!kept) return {};
    }
    for (const auto& [col, raw] : cells) {
      QW_TRY(raw.empty() ? writes.clear(key.sheet_id, key.row_id, col)
                         : writes.write_raw_keeping_same_blob(key.sheet_id, key.row_id, col, raw));
    }
    // Reached only when every cell of the row went through. A row staged with no cells still
    // counts as flushed and still marks its sheet as written.
    ++report.rows_flushed;
    written_sheets.insert(key.sheet_id);
    return {};
  }

  // A pending row the file lacks: re-created when the engine still feeds it
  // from a markup or session (true), else dropped (false).
  [[nodiscard]] sql::Result<bool> recreate(const PendingRowKey& key) {
    auto prov = engine.row_provenance(key.sheet_id, key.row_id);
    if (!prov) {
      ++report.rows_dropped;
      return false;
    }
    std::optional<std::string> markup_id, session_id;
    if (prov->is_markup()) {
      // A markup can be gone from the database while the engine still names it, so it is looked up
      // before a row is tied to it. A session id is stored without such a look-up.
      QW_ASSIGN_OR_RETURN(auto markup_exists, conn.prepare_cached(kMarkupExists));
      QW_ASSIGN_OR_RETURN(auto exists, probe(markup_exists, prov->id));
      if (!exists) {
        ++report.rows_dropped;
        return false;
      }
      markup_id = prov->id;
    } else {
      session_id = prov->id;
    }
    // The row returns at the position the engine holds for it, or at 0 when the engine has none.
    const auto position =
        static_cast<std::int32_t>(engine.row_position(key.sheet_id, key.row_id).value_or(0));
    QW_ASSIGN_OR_RETURN(auto recreate_row, conn.prepare_cached(kRecreateMarkupRow));
    QW_TRY(run(recreate_row, key.row_id, key.sheet_id, markup_id, session_id, position));
    recreated_in.push_back(key.sheet_id);
    ++report.rows_recreated;
    return true;
  }
};

using PendingEntry = PendingRaws::value_type;

}  // namespace

// Walks runs of neighbouring entries with the same sheet, at most 500 per query: 1200 rows of one
// sheet make groups of 500, 500 and 200. A sheet that reappears later starts a new group, with the
// same answers but more queries.
sql::Result<std::vector<char>> stored_pending_rows(sql::Connection& conn,
                                                   std::span<const PendingRaws::value_type* const> rows) {
  constexpr std::size_t kGroup = 500;
  std::vector<char> stored(rows.size(), 0);
  std::size_t first = 0;
  while (first < rows.size()) {
    const std::string& sheet = rows[first]->first.sheet_id;
    std::size_t end = first;
    while (end < rows.size() && end - first < kGroup && rows[end]->first.sheet_id == sheet) ++end;
    const std::size_t k = end - first;
    // "+": look the ids up by their key; the sheet index would scan the sheet once per group.
    std::string text = "SELECT id FROM worksheet_rows WHERE +worksheet_id = ?1 AND id IN (";
    // A bare "?" takes the number after the highest one used so far. With ?1 already in the text,
    // the ids become parameters 2 to k + 1, which the binding loop below relies on. Groups of
    // equal size share one text and so one cached statement.
    for (std::size_t i = 0; i < k; ++i) text += i == 0 ? "?" : ", ?";
    text += ")";
    QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(text));
    // Maps each id back to its place in `rows`, as the query returns ids in no promised order. The
    // keys are views into the caller's entries. An id should stand once per group, since `emplace`
    // keeps only the first place.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(k);
    QW_TRY(st.bind_static(1, sheet));
    for (std::size_t i = 0; i < k; ++i) {
      const std::string& id = rows[first + i]->first.row_id;
      index.emplace(id, first + i);
      QW_TRY(st.bind_static(static_cast<int>(i) + 2, id));
    }
    while (true) {
      auto has = st.step();
      if (!has) {
        st.reset();
        return std::unexpected(has.error());
      }
      if (!*has) break;
      // Only ids that come back are marked; the others keep the 0 they started with.
      if (auto it = index.find(st.text_at(0)); it != index.end()) stored[it->second] = 1;
    }
    st.reset();
    first = end;
  }
  return stored;
}

namespace {

// The bulk road over the sorted rows: the same writes as `Writer::row` for
// each, without a stored-row probe per row or a default read per cell.
[[nodiscard]] sql::Result<void> write_rows_in_bulk(Writer& w, const std::vector<const PendingEntry*>& rows) {
  // Asked before the first write. The answers stay valid through the loop, which adds a row only
  // for the key in hand and deletes none.
  QW_ASSIGN_OR_RETURN(auto stored, stored_pending_rows(w.conn, rows));
  // Keyed by views of the column ids inside the pending entries, so those entries must outlive
  // this call; `flush_pending_raws` owns them until it returns.
  std::unordered_map<std::string_view, bool> has_default;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PendingRowKey& key = rows[i]->first;
    if (!(stored)[i]) {
      QW_ASSIGN_OR_RETURN(auto kept, w.recreate(key));
      if (!kept) continue;
    }
    for (const auto& [col, raw] : rows[i]->second) {
      // In the one-row road's order, so the cells table holds them in the same order.
      if (!raw.empty()) {
        QW_TRY(w.writes.write_raw_keeping_same_blob(key.sheet_id, key.row_id, col, raw));
        continue;
      }
      // A flush changes no column, so each column's default is read once.
      auto known = has_default.find(col);
      if (known == has_default.end()) {
        QW_ASSIGN_OR_RETURN(auto d, w.writes.column_has_default(col));
        known = has_default.emplace(col, d).first;
      }
      QW_TRY(w.writes.clear_knowing_default(key.sheet_id, key.row_id, col, known->second));
    }
    ++w.report.rows_flushed;
    w.written_sheets.insert(key.sheet_id);
  }
  return {};
}

}  // namespace

sql::Result<CellWrites> CellWrites::prepare(sql::Connection& conn) {
  CellWrites w(conn);
  // The statements every batch runs are prepared up front, so a batch that
  // cannot prepare them fails before it writes anything.
  for (auto [slot, text] : {std::pair{&w.row_stored_, kRowStored}, std::pair{&w.delete_, cell_table::kDeleteCellSql},
                            std::pair{&w.raise_generation_, sheet_table::kRaiseGenerationSql}}) {
    QW_TRY(w.statement(*slot, text));
  }
  return w;
}

// Prepares the statement on first use and keeps it in its slot. The pointer leads into this object
// and goes stale if the object is moved, which is why each method asks for it again instead of
// storing it.
sql::Result<sql::Statement*> CellWrites::statement(std::optional<sql::Statement>& slot, std::string_view text) {
  if (!slot) {
    QW_ASSIGN_OR_RETURN(auto st, conn_->prepare_cached(text));
    slot.emplace(std::move(st));
  }
  return &*slot;
}

sql::Result<bool> CellWrites::row_stored(std::string_view sheet, std::string_view row) {
  QW_ASSIGN_OR_RETURN(auto st, statement(row_stored_, kRowStored));
  return probe(*st, sheet, row);
}

sql::Result<void> CellWrites::write_raw_keeping_same_blob(std::string_view sheet, std::string_view row,
                                                          std::string_view col, std::string_view raw) {
  QW_ASSIGN_OR_RETURN(auto st, statement(write_keeping_, kWriteRawKeepingSameBlob));
  return run(*st, sheet, row, col, raw);
}

sql::Result<void> CellWrites::write_raw_with_blob(std::string_view sheet, std::string_view row, std::string_view col,
                                                  std::string_view raw, std::optional<std::string_view> blob) {
  QW_ASSIGN_OR_RETURN(auto st, statement(write_with_blob_, cell_table::kWriteRawWithBlobSql));
  // The view only points at the caller's bytes, which must live until `run` returns. An absent
  // blob leaves it empty, while a blob of zero length is still passed as a blob.
  std::optional<sql::BlobView> view;
  if (blob) view = sql::BlobView{std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size())};
  return run(*st, sheet, row, col, raw, view);
}

sql::Result<bool> CellWrites::column_has_default(std::string_view col) {
  QW_ASSIGN_OR_RETURN(auto st, statement(has_default_, kColumnHasDefault));
  sql::Statement& q = *st;
  q.reset();
  QW_TRY(q.bind_all(col));
  auto has = q.step();
  if (!has) {
    q.reset();
    return std::unexpected(has.error());
  }
  bool has_default = false;
  if (*has) {
    // Read before the reset, which ends the current row. Each way out of this method resets the
    // statement, errors included.
    auto v = q.get<std::int64_t>(0);
    if (!v) {
      q.reset();
      return std::unexpected(v.error());
    }
    has_default = *v != 0;
  }
  q.reset();
  return has_default;
}

sql::Result<void> CellWrites::clear(std::string_view sheet, std::string_view row, std::string_view col) {
  QW_ASSIGN_OR_RETURN(auto has_default, column_has_default(col));
  return clear_knowing_default(sheet, row, col, has_default);
}

sql::Result<void> CellWrites::clear_knowing_default(std::string_view sheet, std::string_view row,
                                                    std::string_view col, bool has_default) {
  // Both statements take sheet, row and column in the same order, so one `run` serves either.
  // Deleting a cell that is not stored touches no row and still succeeds.
  QW_ASSIGN_OR_RETURN(auto st,
                      has_default ? statement(write_empty_, kWriteEmptyRaw) : statement(delete_, cell_table::kDeleteCellSql));
  return run(*st, sheet, row, col);
}

sql::Result<void> CellWrites::raise_generation(std::string_view sheet) {
  QW_ASSIGN_OR_RETURN(auto st, statement(raise_generation_, sheet_table::kRaiseGenerationSql));
  return run(*st, sheet);
}

sql::Result<void> CellWrites::raise_generation_by(std::string_view sheet, std::int64_t by) {
  QW_TRY(sheet_table::raise_generation_by(*conn_, sheet, by));
  return {};
}

sql::Result<void> CellWrites::insert_with_rowid(std::int64_t rowid, std::string_view sheet, std::string_view row,
                                                std::string_view col, std::string_view raw,
                                                std::optional<std::string_view> blob) {
  std::optional<sql::BlobView> view;
  if (blob) view = sql::BlobView{std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size())};
  QW_TRY(cell_table::insert_with_rowid(*conn_, rowid, sheet, row, col, raw, view));
  return {};
}

sql::Result<std::int64_t> CellWrites::rowid_bound() { return cell_table::rowid_bound(*conn_); }

namespace {

std::optional<std::string_view> held_blob(const std::string* blob) {
  if (blob == nullptr) return std::nullopt;
  return std::string_view(*blob);
}

}  // namespace

// With nothing held it returns before any query. Setting `created_` back to 0 matters for reuse:
// the next batch numbers its new cells from a freshly read rowid bound.
std::expected<void, HeldCellWrites::Failure> HeldCellWrites::write_out() {
  if (held_.empty()) return {};
  std::expected<void, Failure> out = write_in_key_order();
  held_.clear();
  created_ = 0;
  return out;
}

// The fallback when rowids cannot be computed. Writing in turn lets a later text for the same cell
// replace the earlier one.
std::expected<void, HeldCellWrites::Failure> HeldCellWrites::write_in_held_order() {
  for (const Held& h : held_) {
    QW_TRY(writes_.write_raw_with_blob(sheet_, *h.row, h.col, h.raw, held_blob(h.blob)),
           (Failure{h.tag, std::move(_)}));
  }
  return {};
}

std::vector<std::uint32_t> HeldCellWrites::key_order() const {
  // Sorted first on the row id's first eight bytes, held in the list, so
  // that the sort seldom reads the rows' scattered strings.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys(held_.size());
  for (std::uint32_t i = 0; i < keys.size(); ++i) {
    const std::string& row = *held_[i].row;
    std::uint64_t prefix = 0;
    // Packs the bytes with the first one highest, so comparing integers matches comparing the
    // strings byte by byte. "ab" gives 0x6162000000000000 and "b" gives 0x6200000000000000, so
    // "ab" sorts first. Short ids are padded with zeros, and the unsigned cast keeps bytes from
    // 0x80 up from turning negative. Equal prefixes are settled by the full comparison below.
    for (std::size_t k = 0; k < 8; ++k) prefix = (prefix << 8) | (k < row.size() ? std::uint8_t(row[k]) : 0u);
    keys[i] = {prefix, i};
  }
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const Held& x = held_[a.second];
    const Held& y = held_[b.second];
    if (const int c = x.row->compare(*y.row); c != 0) return c < 0;
    if (const int c = x.col.compare(y.col); c != 0) return c < 0;
    // `std::sort` is not stable, so the held place breaks the tie. Without it, two writes of one
    // cell could swap and the older text would win.
    return a.second < b.second;
  });
  std::vector<std::uint32_t> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].second;
  return order;
}

std::expected<void, HeldCellWrites::Failure> HeldCellWrites::write_in_key_order() {
  // A new cell's rowid is one more than the largest in the table.
  std::int64_t base = 0;
  if (created_ > 0) {
    QW_ASSIGN_OR_RETURN(base, writes_.rowid_bound(), (Failure{held_.front().tag, std::move(_)}));
    // Near the end of the range SQLite picks rowids of its own.
    if (base > std::numeric_limits<std::int64_t>::max() - created_) return write_in_held_order();
  }
  const std::vector<std::uint32_t> order = key_order();
  for (std::size_t i = 0; i < order.size();) {
    // The cell's writes, oldest first: the first says whether the batch
    // creates it, the last what it holds.
    std::size_t end = i + 1;
    const Held& first = held_[order[i]];
    while (end < order.size() && *held_[order[end]].row == *first.row && held_[order[end]].col == first.col) ++end;
    const Held& last = held_[order[end - 1]];
    // Only the first write of a cell can carry a creation number. A cell created with "1" and then
    // held again with "5" becomes a single insert of "5" under the number of its first write.
    if (first.created == kNotCreated) {
      QW_TRY(writes_.write_raw_with_blob(sheet_, *first.row, first.col, last.raw, held_blob(last.blob)),
             (Failure{first.tag, std::move(_)}));
    } else {
      // Creation numbers start at 0: with a base of 40, the first three new cells get rowids 41,
      // 42 and 43, in whatever order the keys put them. The numbers are distinct and lie above the
      // bound, so they cannot meet a stored rowid.
      QW_TRY(writes_.insert_with_rowid(base + 1 + first.created, sheet_, *first.row, first.col, last.raw,
                                       held_blob(last.blob)),
             (Failure{first.tag, std::move(_)}));
    }
    i = end;
  }
  return {};
}

// Drops at most one "=", so "==1" is tokenized as "=1"; a text without one is taken whole. The
// macro's third argument turns the lexer's error, named `_`, into the message returned.
std::expected<lang::TokenList, std::string> formula_tokens(std::string_view raw) {
  if (raw.starts_with('=')) raw.remove_prefix(1);
  QW_ASSIGN_OR_RETURN(auto tokens, lang::tokenize(raw), lang::debug_string(_));
  return tokens;
}

// The second stage after `formula_tokens`: parses the tokens and encodes the tree. A parse error
// comes back as text, so the caller can decide what to store for a formula that does not parse.
std::expected<std::string, std::string> formula_blob(std::span<const lang::Token> tokens,
                                                     const lang::ParseContext& ctx) {
  QW_ASSIGN_OR_RETURN(auto tree, lang::parse(tokens, ctx), lang::debug_string(_));
  return lang::encode_ast_blob(tree);
}

// Takes `pending` by value and keeps it whole until the end, because the sorted list and the views
// made on the bulk road all point into it.
sql::Result<FlushReport> flush_pending_raws(PendingRaws pending, sql::Connection& conn, engine::Engine& engine) {
  if (pending.empty()) return FlushReport{};
  // Declared before the savepoint, so it is destroyed after it: the pause also covers the rollback
  // on an early return.
  const MappedReadsPause pause(conn, pending.size());
  auto sp = sql::Savepoint::begin(conn, "qw_flush_pending_raws");
  QW_TRY(sp);
  // Any early return below drops `sp`, which rolls back to the savepoint and
  // releases it; the engine is only touched after the release succeeded.
  auto writes = CellWrites::prepare(conn);
  QW_TRY(writes);
  Writer w{conn, engine, std::move(*writes), {}, {}, {}};
  // In key order: the cells table and its indexes are keyed by sheet, row and
  // column, so sorted writes land next to each other instead of all over the
  // file (a whole imported sheet is written several times faster).
  std::vector<const PendingRaws::value_type*> rows;
  rows.reserve(pending.size());
  for (const auto& entry : pending) rows.push_back(&entry);
  // Sorts pointers, so the entries stay where they are. Bringing a sheet's rows together also
  // gives `stored_pending_rows` its longest groups.
  std::sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
    return std::tie(a->first.sheet_id, a->first.row_id) < std::tie(b->first.sheet_id, b->first.row_id);
  });
  if (bulk_write_off()) {
    for (const auto* entry : rows) {
      QW_TRY(w.row(entry->first, entry->second));
    }
  } else if (auto r = write_rows_in_bulk(w, rows); !r) {
    return std::unexpected(r.error());
  }
  // A sheet whose pending rows were all dropped is not in the set, and its generation stays as it
  // was.
  for (const auto& sheet : w.written_sheets) {
    QW_TRY(w.writes.raise_generation(sheet));
  }
  // Hand the statements back to the cache before the savepoint ends.
  FlushReport report = w.report;
  // The report and this list are taken out first, since the next statement destroys the writer
  // along with its statements.
  std::vector<std::string> recreated = std::move(w.recreated_in);
  { Writer gone = std::move(w); }
  QW_TRY(sp->commit());
  // One call for each re-created row, so a sheet that got three rows back is passed three times. A
  // failed commit returns before this and leaves the counts untouched.
  for (const auto& sheet : recreated) engine.increment_markup_row_counts(sheet);
  return report;
}

}  // namespace qw::cascade::record_ops
