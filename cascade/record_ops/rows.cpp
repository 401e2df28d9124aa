#include "cascade/record_ops/rows.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/bulk.hpp"
#include "cascade/record_ops/common.hpp"
#include "cascade/record_ops/reads.hpp"
#include "cascade/record_ops/sheet_table.hpp"

namespace qw::cascade::record_ops {

namespace sql = base::sql;
using detail::insert_out_of_range;
using detail::kSavepoint;
using detail::remove_out_of_range;
using detail::sheet_test;

namespace {

// The insert every many-row writer of `worksheet_rows` reuses, one row per
// run (write_each_row, tail ""): id, worksheet_id, markup_id, session_id,
// link_mode, source, position, cell_format.
constexpr std::string_view kInsertRowsHead =
    "INSERT INTO worksheet_rows (id, worksheet_id, markup_id, session_id, link_mode, source, position, "
    "cell_format) VALUES";
constexpr int kInsertRowsWidth = 8;

}  // namespace

sql::Result<void> insert_row_records(Connection& conn, std::size_t count, const RowRecordAt& row_at) {
  return write_each_row(conn, kInsertRowsHead, kInsertRowsWidth, "", count,
                        [&](sql::Statement& st, int p, std::size_t i) -> sql::Result<void> {
                          const RowRecord r = row_at(i);
                          QW_TRY(st.bind_static(p, r.id));
                          QW_TRY(st.bind_static(p + 1, r.sheet));
                          QW_TRY(st.bind(p + 2, r.markup_id));
                          QW_TRY(st.bind(p + 3, r.session_id));
                          QW_TRY(st.bind(p + 4, r.link_mode));
                          QW_TRY(st.bind_static(p + 5, r.source));
                          QW_TRY(st.bind(p + 6, r.position));
                          return st.bind(p + 7, r.cell_format);
                        });
}

namespace {

constexpr std::string_view kInsertRow =
    "INSERT INTO worksheet_rows\n"
    "                (id, worksheet_id, markup_id, session_id, link_mode, source, position, cell_format)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL)";

[[nodiscard]] RecordOpResult<void> check_row_pair(lang::RowSource source, const std::optional<std::string>& markup_id,
                                                const std::optional<std::string>& session_id) {
  if (source == lang::RowSource::EngineMarkup) {
    if (markup_id.has_value() == session_id.has_value()) {
      return std::unexpected(
          RecordOpError::InvalidRowMarkupPair{"engine.markup rows require exactly one of markup_id / session_id"});
    }
  } else if (markup_id || session_id) {
    return std::unexpected(RecordOpError::InvalidRowMarkupPair{"user rows must not carry markup_id or session_id"});
  }
  return {};
}

// Moves every row of the sheet at SQL position >= first by delta: one statement.
[[nodiscard]] RecordOpResult<void> shift_row_positions(Connection& conn, std::string_view sheet, std::int32_t first,
                                        std::int32_t delta) {
  auto r = conn.execute(
      "UPDATE worksheet_rows\n"
      "         SET position = position + ?1\n"
      "         WHERE worksheet_id = ?2 AND position >= ?3",
      delta, sheet, first);
  QW_TRY(r);
  return {};
}

// Shift (when inserting before the end) and insert, inside one savepoint.
[[nodiscard]] RecordOpResult<void> write_row(Connection& conn, std::string_view sheet, std::uint32_t p, std::uint32_t n,
                                           const std::string& row_id, lang::RowSource source,
                                           const std::optional<std::string>& markup_id,
                                           const std::optional<std::string>& session_id) {
  QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kSavepoint));
  const auto at = static_cast<std::int32_t>(p - 1);
  if (p - 1 < n) {
    QW_TRY(shift_row_positions(conn, sheet, at, 1));
  }
  {
    QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(kInsertRow));
    const bool markup = source == lang::RowSource::EngineMarkup;
    std::optional<std::string_view> link_mode;
    if (markup) link_mode = "linked";
    QW_TRY(st.bind_all(row_id, sheet, markup_id, session_id, link_mode, lang::row_source_name(source), at));
    QW_TRY(st.execute());
  }
  QW_TRY(sp.commit());
  return {};
}

// Runs one cached statement once per item, binding it through `bind`.
template <typename Item, typename Bind>
[[nodiscard]] RecordOpResult<void> delete_each(Connection& conn, std::string_view text, const std::vector<Item>& items,
                                               Bind&& bind) {
  if (items.empty()) return {};
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(text));
  for (const Item& item : items) {
    st.reset();
    QW_TRY(bind(st, item));
    if (auto e = st.execute(); !e) {
      st.reset();
      return std::unexpected(e.error());
    }
  }
  st.reset();
  return {};
}

// Runs `prefix` followed by a list of bound values, about a thousand items
// to a statement, binding each item through `bind(st, index, item)`. With
// foreign keys on, each delete statement opens a statement journal of its
// own, which costs a one-row delete more than the delete itself.
template <typename Item, typename Bind>
[[nodiscard]] RecordOpResult<void> delete_chunked(Connection& conn, std::string_view prefix,
                                                  const std::vector<Item>& items, Bind&& bind) {
  constexpr std::size_t kPerStatement = 1000;
  for (std::size_t at = 0; at < items.size(); at += kPerStatement) {
    const std::size_t k = std::min(kPerStatement, items.size() - at);
    std::string text(prefix);
    text += " IN (";
    for (std::size_t i = 0; i < k; ++i) text += i == 0 ? "?" : ",?";
    text += ")";
    // Only full chunks come again: a shorter last one is not kept.
    QW_ASSIGN_OR_RETURN(auto st, k == kPerStatement ? conn.prepare_cached(text) : conn.prepare(text));
    st.reset();
    for (std::size_t i = 0; i < k; ++i) QW_TRY(bind(st, static_cast<int>(i + 1), items[at + i]));
    auto done = st.execute();
    st.reset();
    QW_TRY(done);
  }
  return {};
}

// A stored row's rowid and the position it takes.
using MovedRow = std::pair<std::int64_t, std::int64_t>;

// Writes each row's new position: with the bulk road on, five hundred rows to
// a statement joined on their rowids; with it off, one statement per row.
[[nodiscard]] RecordOpResult<void> write_row_positions(Connection& conn, const std::vector<MovedRow>& moved) {
  if (bulk_write_off()) {
    return delete_each(conn, "UPDATE worksheet_rows SET position = ?2 WHERE rowid = ?1", moved,
                       [](sql::Statement& st, const MovedRow& m) { return st.bind_all(m.first, m.second); });
  }
  constexpr std::size_t kPerStatement = 500;
  for (std::size_t at = 0; at < moved.size(); at += kPerStatement) {
    const std::size_t k = std::min(kPerStatement, moved.size() - at);
    std::string text = "UPDATE worksheet_rows SET position = v.column2 FROM (VALUES ";
    for (std::size_t i = 0; i < k; ++i) text += i == 0 ? "(?,?)" : ",(?,?)";
    text += ") AS v WHERE worksheet_rows.rowid = v.column1";
    // Only full chunks come again: a shorter last one is not kept.
    QW_ASSIGN_OR_RETURN(auto st, k == kPerStatement ? conn.prepare_cached(text) : conn.prepare(text));
    st.reset();
    for (std::size_t i = 0; i < k; ++i) {
      const auto p = static_cast<int>(2 * i + 1);
      QW_TRY(st.bind(p, moved[at + i].first));
      QW_TRY(st.bind(p + 1, moved[at + i].second));
    }
    auto done = st.execute();
    st.reset();
    QW_TRY(done);
  }
  return {};
}

// Which of `count` row ids (`id_at(i)`) the file already holds, looked up in
// groups; the views point at the caller's strings.
template <typename IdAt>
[[nodiscard]] RecordOpResult<std::unordered_set<std::string_view>> stored_ids_among(Connection& conn, std::size_t count,
                                                                                    const IdAt& id_at) {
  std::unordered_set<std::string_view> stored;
  constexpr std::size_t kGroup = 500;
  for (std::size_t first = 0; first < count; first += kGroup) {
    const std::size_t k = std::min(kGroup, count - first);
    std::string text = "SELECT id FROM worksheet_rows WHERE id IN (";
    for (std::size_t i = 0; i < k; ++i) text += i == 0 ? "?" : ", ?";
    text += ")";
    QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(text));
    st.reset();
    for (std::size_t i = 0; i < k; ++i) {
      QW_TRY(st.bind_static(static_cast<int>(i) + 1, id_at(first + i)));
    }
    while (true) {
      auto row = st.step();
      if (!row) {
        st.reset();
        return std::unexpected(row.error());
      }
      if (!*row) break;
      const std::string_view found = st.text_at(0);
      for (std::size_t i = 0; i < k; ++i) {
        if (id_at(first + i) == found) {
          stored.insert(id_at(first + i));
          break;
        }
      }
    }
    st.reset();
  }
  return stored;
}

void mirror_new_row(Engine& engine, std::string_view sheet, std::uint32_t p, std::string row_id,
                    lang::RowSource source) {
  engine.increment_row_counts(sheet, source == lang::RowSource::EngineMarkup);
  engine.layout_mut(sheet).insert_row_at(p - 1, std::move(row_id));
}

}  // namespace

RecordOpResult<std::optional<std::string>> sheet_name(Connection& conn, std::string_view sheet) {
  auto r = sheet_table::name(conn, sheet);
  QW_TRY(r);
  return std::move(*r);
}

RecordOpResult<std::string> record_row(Connection& conn, Engine& engine, std::string_view sheet,
                                      std::uint32_t position, lang::RowSource source,
                                      std::optional<std::string> markup_id, std::optional<std::string> session_id) {
  QW_TRY(sheet_test(conn, sheet));
  QW_TRY(check_row_pair(source, markup_id, session_id));
  const std::uint32_t n = engine.count_rows(sheet);
  if (insert_out_of_range(position, n)) {
    return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "row", position, n});
  }
  std::string row_id = base::uuid_v4();
  QW_TRY(write_row(conn, sheet, position, n, row_id, source, markup_id, session_id));
  mirror_new_row(engine, sheet, position, row_id, source);
  return row_id;
}

RecordOpResult<std::string> record_row_with_id(Connection& conn, Engine& engine, std::string_view sheet,
                                              std::uint32_t position, std::string row_id, lang::RowSource source,
                                              std::optional<std::string> markup_id,
                                              std::optional<std::string> session_id) {
  QW_TRY(sheet_test(conn, sheet));
  QW_TRY(check_row_pair(source, markup_id, session_id));
  QW_ASSIGN_OR_RETURN(auto taken,
                      conn.query_scalar<std::int64_t>("SELECT COUNT(*) FROM worksheet_rows WHERE id = ?1", row_id));
  // An engine-only row with this id would make the layout insert fail after
  // the SQL write; refuse it up front as well.
  if (taken > 0 || engine.row_position(sheet, row_id)) {
    return std::unexpected(RecordOpError::RowAlreadyInLayout{std::string(sheet), row_id});
  }
  const std::uint32_t n = engine.count_rows(sheet);
  if (insert_out_of_range(position, n)) {
    return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "row", position, n});
  }
  QW_TRY(write_row(conn, sheet, position, n, row_id, source, markup_id, session_id));
  mirror_new_row(engine, sheet, position, row_id, source);
  return row_id;
}

RecordOpResult<void> record_rows(Connection& conn, Engine& engine, std::string_view sheet, std::uint32_t position,
                                 const std::vector<std::string>& ids, bool check_ids, lang::RowSource source,
                                 const std::optional<std::string>& markup_id,
                                 const std::optional<std::string>& session_id) {
  if (ids.empty()) return {};
  const MappedReadsPause pause(conn, ids.size());
  QW_TRY(sheet_test(conn, sheet));
  QW_TRY(check_row_pair(source, markup_id, session_id));
  const std::uint32_t n = engine.count_rows(sheet);
  if (check_ids) {
    auto id_at = [&](std::size_t i) -> const std::string& { return ids[i]; };
    QW_ASSIGN_OR_RETURN(auto stored, stored_ids_among(conn, ids.size(), id_at));
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : ids) {
      if (stored.contains(id) || engine.row_position(sheet, id) || !seen.insert(id).second) {
        return std::unexpected(RecordOpError::RowAlreadyInLayout{std::string(sheet), id});
      }
    }
  }
  if (insert_out_of_range(position, n)) {
    return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "row", position, n});
  }
  const auto k = static_cast<std::int32_t>(ids.size());
  const auto at = static_cast<std::int32_t>(position - 1);
  {
    QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kSavepoint));
    if (position - 1 < n) {
      QW_TRY(shift_row_positions(conn, sheet, at, k));
    }
    const bool markup = source == lang::RowSource::EngineMarkup;
    std::optional<std::string_view> link_mode;
    if (markup) link_mode = "linked";
    const std::string_view source_name = lang::row_source_name(source);
    auto written = insert_row_records(conn, ids.size(), [&](std::size_t i) {
      return RowRecord{.id = ids[i],
                       .sheet = sheet,
                       .markup_id = markup_id,
                       .session_id = session_id,
                       .link_mode = link_mode,
                       .source = source_name,
                       .position = static_cast<std::int64_t>(at) + static_cast<std::int64_t>(i),
                       .cell_format = std::nullopt};
    });
    QW_TRY(written);
    QW_TRY(sp.commit());
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    engine.increment_row_counts(sheet, source == lang::RowSource::EngineMarkup);
  }
  engine::SheetLayout& layout = engine.layout_mut(sheet);
  if (position - 1 == layout.row_count()) {
    for (const std::string& id : ids) layout.insert_row_at(layout.row_count(), id);
  } else {
    // Inside the list: one rebuild instead of k shifts of the tail.
    std::vector<std::string> rows;
    rows.reserve(layout.row_count() + ids.size());
    rows.insert(rows.end(), layout.rows().begin(), layout.rows().begin() + at);
    rows.insert(rows.end(), ids.begin(), ids.end());
    rows.insert(rows.end(), layout.rows().begin() + at, layout.rows().end());
    layout.set_rows(std::move(rows));
  }
  return {};
}

RecordOpResult<bool> record_rows_in_turn(Connection& conn, Engine& engine, std::string_view sheet,
                                         const std::vector<RowInTurn>& rows) {
  if (rows.empty()) return true;
  QW_ASSIGN_OR_RETURN(auto sheet_named, sheet_name(conn, sheet));
  if (!sheet_named) return false;
  const engine::SheetLayout* layout = engine.find_layout(sheet);
  const std::uint32_t n = layout ? layout->row_count() : 0;
  std::unordered_set<std::string_view> seen;
  seen.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowInTurn& r = rows[i];
    if (!check_row_pair(r.source, r.markup_id, r.session_id)) return false;
    if (insert_out_of_range(r.position, n + static_cast<std::uint32_t>(i))) return false;
    if ((layout && layout->row_index(r.id)) || !seen.insert(r.id).second) return false;
  }
  // The sheet's stored rows: each must sit at its layout index, so that the
  // stored positions move as the layout's indexes do.
  struct Stored {
    std::int64_t rowid;
    std::int64_t position;
  };
  std::vector<Stored> stored;
  {
    QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached("SELECT rowid, position, id FROM worksheet_rows WHERE worksheet_id = ?1"));
    st.reset();
    QW_TRY(st.bind_all(sheet));
    sql::Result<void> read;
    bool fits = true;
    while (read && fits) {
      auto row = st.step();
      if (!row) {
        read = std::unexpected(row.error());
      } else if (!*row) {
        break;
      } else {
        const std::int64_t position = st.int64_at(1);
        const auto index = layout ? layout->row_index(st.text_at(2)) : std::nullopt;
        fits = index && static_cast<std::int64_t>(*index) == position;
        stored.push_back(Stored{st.int64_at(0), position});
      }
    }
    st.reset();
    QW_TRY(read);
    if (!fits) return false;
  }
  const auto m = static_cast<std::uint32_t>(stored.size());
  for (std::uint32_t i = 0; i < m; ++i) {
    // Indexes are distinct, so the stored rows fill 0 ... m - 1 exactly when
    // each lies below m.
    if (stored[i].position >= m) return false;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].position - 1 > m + i) return false;
  }
  auto id_at = [&](std::size_t i) -> const std::string& { return rows[i].id; };
  QW_ASSIGN_OR_RETURN(auto taken, stored_ids_among(conn, rows.size(), id_at));
  if (!taken.empty()) return false;

  // Where every row ends: walked from the last insert back, each takes the
  // free slot its position names among those the later ones left (a Fenwick
  // tree over the slots); the rows already there fill the rest in order.
  const std::size_t total = static_cast<std::size_t>(n) + rows.size();
  std::vector<std::uint32_t> free_count(total + 1, 0);
  for (std::size_t i = 1; i <= total; ++i) {
    ++free_count[i];
    const std::size_t up = i + (i & (~i + 1));
    if (up <= total) free_count[up] += free_count[i];
  }
  std::size_t top = 1;
  while (top * 2 <= total) top *= 2;
  std::vector<std::size_t> slot_of(rows.size());
  std::vector<bool> taken_slot(total, false);
  for (std::size_t i = rows.size(); i-- > 0;) {
    std::size_t at = 0;
    std::uint32_t want = rows[i].position;
    for (std::size_t step = top; step > 0; step /= 2) {
      if (at + step <= total && free_count[at + step] < want) {
        at += step;
        want -= free_count[at];
      }
    }
    // Slot `at` (0-based) is the wanted free one.
    slot_of[i] = at;
    taken_slot[at] = true;
    for (std::size_t j = at + 1; j <= total; j += j & (~j + 1)) --free_count[j];
  }
  std::vector<std::string> order(total);
  std::vector<std::uint32_t> index_of_old(n);
  {
    std::size_t next = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      while (taken_slot[next]) ++next;
      index_of_old[k] = static_cast<std::uint32_t>(next);
      order[next++] = layout->rows()[k];
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) order[slot_of[i]] = rows[i].id;

  {
    QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kSavepoint));
    // By rowid, in table order; only the rows that move are written.
    std::sort(stored.begin(), stored.end(), [](const Stored& a, const Stored& b) { return a.rowid < b.rowid; });
    std::vector<MovedRow> moved;
    for (const Stored& r : stored) {
      const std::int64_t now = index_of_old[static_cast<std::size_t>(r.position)];
      if (now != r.position) moved.emplace_back(r.rowid, now);
    }
    QW_TRY(write_row_positions(conn, moved));
    auto written = insert_row_records(conn, rows.size(), [&](std::size_t i) {
      const RowInTurn& r = rows[i];
      std::optional<std::string_view> link_mode;
      if (r.source == lang::RowSource::EngineMarkup) link_mode = "linked";
      return RowRecord{.id = r.id,
                       .sheet = sheet,
                       .markup_id = r.markup_id,
                       .session_id = r.session_id,
                       .link_mode = link_mode,
                       .source = lang::row_source_name(r.source),
                       .position = static_cast<std::int64_t>(slot_of[i]),
                       .cell_format = std::nullopt};
    });
    QW_TRY(written);
    QW_TRY(sp.commit());
  }
  for (const RowInTurn& r : rows) engine.increment_row_counts(sheet, r.source == lang::RowSource::EngineMarkup);
  engine.layout_mut(sheet).set_rows(std::move(order));
  return true;
}

RecordOpResult<void> remove_row(Connection& conn, Engine& engine, std::string_view sheet, std::uint32_t position) {
  QW_TRY(sheet_test(conn, sheet));
  const engine::SheetLayout* layout = engine.find_layout(sheet);
  const std::uint32_t n = layout ? layout->row_count() : 0;
  if (remove_out_of_range(position, n)) {
    return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "row", position, n});
  }
  if (!layout) return std::unexpected(RecordOpError::RowNotFound{std::string(sheet), position});
  const std::string row_id = layout->rows()[position - 1];

  struct Stored {
    std::int64_t position;
    bool markup;
  };
  auto stored = conn.query_optional<Stored>(
      "SELECT position, source FROM worksheet_rows\n"
      "             WHERE worksheet_id = ?1 AND id = ?2",
      [](const sql::Statement& s) -> sql::Result<Stored> {
        QW_ASSIGN_OR_RETURN(auto position, s.get<std::int64_t>(0));
        QW_ASSIGN_OR_RETURN(auto source, sql::checked::optional_text(s, 1));
        // Any text other than "engine.markup" (NULL included) counts as a user row.
        const bool markup = source && *decode_row_source(*source, Leniency::Lenient) == lang::RowSource::EngineMarkup;
        return Stored{position, markup};
      },
      sheet, row_id);
  QW_TRY(stored);
  {
    QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kSavepoint));
    QW_TRY(conn.execute("DELETE FROM worksheet_rows WHERE id = ?1", row_id));
    if (*stored) {
      if (auto r = shift_row_positions(conn, sheet, static_cast<std::int32_t>((*stored)->position + 1), -1); !r)
        return r;
    }
    QW_TRY(sp.commit());
  }
  if (*stored) engine.decrement_row_counts(sheet, (*stored)->markup);
  engine.layout_mut(sheet).remove_row_at(position - 1);
  engine.remove_row_provenance(sheet, row_id);
  return {};
}

namespace {

// A row a removal takes.
struct RemovedRow {
  const std::string* id;                 // into the layout's list
  std::optional<std::int64_t> position;  // none: a row only the layout holds
  bool markup = false;
  std::int64_t rowid = 0;  // of the stored row, when there is one
};

// `positions` sorted from last to first; one past the sheet's `n` rows, or
// one given twice, is refused.
RecordOpResult<void> sort_and_check_removed_positions(std::string_view sheet, std::vector<std::uint32_t>& positions,
                                                      std::uint32_t n) {
  std::sort(positions.begin(), positions.end(), std::greater<>());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::uint32_t p = positions[i];
    if (remove_out_of_range(p, n) || (i > 0 && p == positions[i - 1])) {
      return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "row", p, n});
    }
  }
  return {};
}

// Row ids are random: the look-ups and the cells' delete go in id order, so
// that the indexes keyed by row id are walked in order.
std::vector<RemovedRow*> removed_rows_by_id(std::vector<RemovedRow>& removed) {
  std::vector<RemovedRow*> by_id;
  by_id.reserve(removed.size());
  for (RemovedRow& r : removed) by_id.push_back(&r);
  std::sort(by_id.begin(), by_id.end(), [](const RemovedRow* a, const RemovedRow* b) { return *a->id < *b->id; });
  return by_id;
}

// Each removed row's stored position, kind and rowid, for the rows the sheet
// stores: read in one pass over the sheet's `n` rows when many go, else one
// look-up per row in id order.
RecordOpResult<void> read_removed_rows(Connection& conn, std::string_view sheet, std::uint32_t n,
                                       std::vector<RemovedRow>& removed, const std::vector<RemovedRow*>& by_id) {
  // What a stored row's read gives: its position, kind and rowid.
  auto take = [](RemovedRow& r, const sql::Statement& st) -> sql::Result<void> {
    QW_ASSIGN_OR_RETURN(auto position, st.get<std::int64_t>(0));
    QW_ASSIGN_OR_RETURN(auto source, sql::checked::optional_text(st, 1));
    QW_ASSIGN_OR_RETURN(auto rowid, st.get<std::int64_t>(2));
    r.position = position;
    r.rowid = rowid;
    // Any text other than "engine.markup" (NULL included) counts as a user row.
    r.markup = source && *decode_row_source(*source, Leniency::Lenient) == lang::RowSource::EngineMarkup;
    return {};
  };
  if (removed.size() * 8 >= n) {
    // A large share of the sheet: one pass over its rows in table order
    // costs less than a look-up per row at random places in the table.
    std::unordered_map<std::string_view, RemovedRow*> wanted;
    wanted.reserve(removed.size());
    for (RemovedRow& r : removed) wanted.emplace(*r.id, &r);
    QW_ASSIGN_OR_RETURN(auto st,
                        conn.prepare_cached("SELECT position, source, rowid, id FROM worksheet_rows WHERE worksheet_id = ?1"));
    st.reset();
    QW_TRY(st.bind_all(sheet));
    sql::Result<void> read;
    while (read) {
      auto row = st.step();
      if (!row) {
        read = std::unexpected(row.error());
      } else if (!*row) {
        break;
      } else if (auto it = wanted.find(st.text_at(3)); it != wanted.end()) {
        read = take(*it->second, st);
      }
    }
    st.reset();
    QW_TRY(read);
  } else {
    QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(
        "SELECT position, source, rowid FROM worksheet_rows\n"
        "             WHERE worksheet_id = ?1 AND id = ?2"));
    for (RemovedRow* at : by_id) {
      st.reset();
      QW_TRY(st.bind_all(sheet, *at->id));
      QW_ASSIGN_OR_RETURN(auto row, st.step());
      if (row) {
        QW_TRY(take(*at, st));
      }
    }
    st.reset();
  }
  return {};
}

// In one savepoint: the removed rows' cells, the rows, and each row left
// below them moved up by the number removed above it.
RecordOpResult<void> delete_removed_rows(Connection& conn, std::string_view sheet,
                                         const std::vector<RemovedRow>& removed, const std::vector<RemovedRow*>& by_id,
                                         const std::unordered_set<std::string_view>* without_cells) {
  // The stored positions removed, ascending: a row left behind moves up by
  // the number of them below it, which is what one shift per removal gives.
  std::vector<std::int64_t> gone;
  for (const RemovedRow& r : removed) {
    if (r.position) gone.push_back(*r.position);
  }
  std::sort(gone.begin(), gone.end());
  QW_ASSIGN_OR_RETURN(auto sp, sql::Savepoint::begin(conn, kSavepoint));
  // With foreign keys on, each row's delete takes its cells with it, one
  // row at a time through the cells' indexes; deleting them first, in id
  // order, is what the cascade does, walked in order. With them off, the
  // cells stay, as they would.
  QW_ASSIGN_OR_RETURN(auto cascades, conn.query_scalar<std::int64_t>("PRAGMA foreign_keys"));
  // The stored rows go by rowid: the table and its indexes by sheet are in
  // that order, only the index of ids is not. A row the sheet does not
  // store is still deleted by id, as the one-row removal would.
  std::vector<std::int64_t> rowids;
  std::vector<const std::string*> unstored;
  for (const RemovedRow& r : removed) {
    if (r.position) {
      rowids.push_back(r.rowid);
    } else {
      unstored.push_back(r.id);
    }
  }
  std::sort(rowids.begin(), rowids.end());
  const bool one_by_one = bulk_write_off();
  if (cascades != 0 && one_by_one) {
    QW_TRY(delete_each(conn, "DELETE FROM worksheet_cells WHERE row_id = ?1", by_id,
                       [](sql::Statement& st, const RemovedRow* r) { return st.bind_static(1, *r->id); }));
  } else if (cascades != 0) {
    // A row the caller has just read as holding no cell has none to look for.
    std::vector<const RemovedRow*> with_cells;
    with_cells.reserve(by_id.size());
    for (const RemovedRow* r : by_id) {
      if (without_cells == nullptr || !without_cells->contains(*r->id)) with_cells.push_back(r);
    }
    QW_TRY(delete_chunked(conn, "DELETE FROM worksheet_cells WHERE row_id", with_cells,
                          [](sql::Statement& st, int i, const RemovedRow* r) { return st.bind_static(i, *r->id); }));
  }
  if (one_by_one) {
    QW_TRY(delete_each(conn, "DELETE FROM worksheet_rows WHERE rowid = ?1", rowids,
                       [](sql::Statement& st, std::int64_t rowid) { return st.bind(1, rowid); }));
    QW_TRY(delete_each(conn, "DELETE FROM worksheet_rows WHERE id = ?1", unstored,
                       [](sql::Statement& st, const std::string* id) { return st.bind_static(1, *id); }));
  } else {
    QW_TRY(delete_chunked(conn, "DELETE FROM worksheet_rows WHERE rowid", rowids,
                          [](sql::Statement& st, int i, std::int64_t rowid) { return st.bind(i, rowid); }));
    QW_TRY(delete_chunked(conn, "DELETE FROM worksheet_rows WHERE id", unstored,
                          [](sql::Statement& st, int i, const std::string* id) { return st.bind_static(i, *id); }));
  }
  if (!gone.empty()) {
    // By rowid, in table order: no index holds the position.
    auto below = conn.query_all<MovedRow>(
        "SELECT rowid, position FROM worksheet_rows WHERE worksheet_id = ?1 AND position > ?2 ORDER BY rowid",
        [](const sql::Statement& s) -> sql::Result<MovedRow> {
          QW_ASSIGN_OR_RETURN(auto row, (s.get_tuple<std::int64_t, std::int64_t>()));
          return MovedRow{std::get<0>(row), std::get<1>(row)};
        },
        sheet, gone.front());
    QW_TRY(below);
    for (auto& [rowid, position] : *below) {
      position -= std::lower_bound(gone.begin(), gone.end(), position) - gone.begin();
    }
    QW_TRY(write_row_positions(conn, *below));
  }
  QW_TRY(sp.commit());
  return {};
}

// The engine without the removed rows: the layout rebuilt once instead of a
// shift of its tail per row, the row counts and provenance updated.
void drop_removed_rows_from_engine(Engine& engine, std::string_view sheet, const engine::SheetLayout& layout,
                                   const std::vector<RemovedRow>& removed) {
  std::unordered_set<std::string_view> ids;
  ids.reserve(removed.size());
  for (const RemovedRow& r : removed) ids.insert(*r.id);
  std::vector<std::string> kept;
  kept.reserve(layout.row_count() - removed.size());
  for (const std::string& id : layout.rows()) {
    if (!ids.contains(id)) kept.push_back(id);
  }
  for (const RemovedRow& r : removed) {
    if (r.position) engine.decrement_row_counts(sheet, r.markup);
    engine.remove_row_provenance(sheet, *r.id);
  }
  // `removed` and `ids` point into the list this replaces.
  engine.layout_mut(sheet).set_rows(std::move(kept));
}

}  // namespace

RecordOpResult<void> remove_rows(Connection& conn, Engine& engine, std::string_view sheet,
                                 std::vector<std::uint32_t> positions,
                                 const std::unordered_set<std::string_view>* without_cells) {
  if (positions.empty()) return {};
  QW_TRY(sheet_test(conn, sheet));
  const engine::SheetLayout* layout = engine.find_layout(sheet);
  const std::uint32_t n = layout ? layout->row_count() : 0;
  QW_TRY(sort_and_check_removed_positions(sheet, positions, n));
  if (!layout) return std::unexpected(RecordOpError::RowNotFound{std::string(sheet), positions.front()});

  std::vector<RemovedRow> removed;
  removed.reserve(positions.size());
  for (std::uint32_t p : positions) removed.push_back(RemovedRow{&layout->rows()[p - 1], std::nullopt, false, 0});
  const std::vector<RemovedRow*> by_id = removed_rows_by_id(removed);
  QW_TRY(read_removed_rows(conn, sheet, n, removed, by_id));
  QW_TRY(delete_removed_rows(conn, sheet, removed, by_id, without_cells));
  drop_removed_rows_from_engine(engine, sheet, *layout, removed);
  return {};
}

RecordOpResult<void> register_row_in_layout(Connection& conn, Engine& engine, std::string_view sheet,
                                           std::uint32_t position, std::string row_id) {
  QW_TRY(sheet_test(conn, sheet));
  if (engine.row_position(sheet, row_id)) {
    return std::unexpected(RecordOpError::RowAlreadyInLayout{std::string(sheet), std::move(row_id)});
  }
  const std::uint32_t n = engine.count_rows(sheet);
  if (insert_out_of_range(position, n)) {
    return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "row", position, n});
  }
  engine.layout_mut(sheet).insert_row_at(position - 1, std::move(row_id));
  return {};
}

RecordOpResult<std::string> unregister_row_in_layout(Connection& conn, Engine& engine, std::string_view sheet,
                                                    std::uint32_t position) {
  QW_TRY(sheet_test(conn, sheet));
  const std::uint32_t n = engine.count_rows(sheet);
  if (remove_out_of_range(position, n)) {
    return std::unexpected(RecordOpError::PositionOutOfRange{std::string(sheet), "row", position, n});
  }
  std::string row_id = engine.layout_mut(sheet).remove_row_at(position - 1);
  engine.remove_row_provenance(sheet, row_id);
  return row_id;
}

RecordOpResult<void> set_row_height(Connection& conn, std::string_view row_id, std::optional<std::uint32_t> height) {
  std::optional<std::int64_t> h;
  if (height) h = *height;
  QW_ASSIGN_OR_RETURN(auto r, conn.execute("UPDATE worksheet_rows SET height_px = ?1 WHERE id = ?2", h, row_id));
  if (r == 0) return std::unexpected(RecordOpError::RowIdNotFound{std::string(row_id)});
  return {};
}

RecordOpResult<std::optional<std::uint32_t>> row_height(Connection& conn, std::string_view row_id) {
  auto r = conn.query_optional<std::optional<std::int64_t>>(
      "SELECT height_px FROM worksheet_rows WHERE id = ?1",
      [](const sql::Statement& s) { return s.get<std::optional<std::int64_t>>(0); }, row_id);
  QW_TRY(r);
  if (!*r) return std::unexpected(RecordOpError::RowIdNotFound{std::string(row_id)});
  if (!**r) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(***r)));
}

RecordOpResult<std::vector<std::string>> stored_row_ids(Connection& conn, std::string_view sheet) {
  auto r = conn.query_all<std::string>("SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 AND typeof(id) = 'text'",
                                       [](const sql::Statement& s) { return sql::checked::text(s, 0); }, sheet);
  QW_TRY(r);
  return std::move(*r);
}

RecordOpResult<std::optional<std::string>> stored_row_at(Connection& conn, std::string_view sheet,
                                                         std::uint32_t position) {
  auto r = conn.query_optional<std::string>(
      "SELECT id FROM worksheet_rows WHERE worksheet_id = ?1 AND position = ?2",
      [](const sql::Statement& s) { return sql::checked::text(s, 0); }, sheet,
      static_cast<std::int64_t>(position) - 1);
  QW_TRY(r);
  return std::move(*r);
}

}  // namespace qw::cascade::record_ops
