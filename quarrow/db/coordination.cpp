/*
 * Keeps the shared bookkeeping rows of a project's SQLite file: a change counter, a log of change
 * sets with their inverses, the app's endpoint, and an activity feed merged from three logs.
 * Functions that write take a WriteTx and run inside their caller's transaction; none of them
 * commits. Reads need only a Connection and answer an absent row with an empty optional, except
 * for the counter, whose row must exist. A change set is logged first, and its row is later looked
 * up by seq and flagged as reverted, never deleted here.
 */
#include "quarrow/db/coordination.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <vector>
#include <utility>

#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "base/sql_text.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "base/sqlite.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

using base::sql::Connection;

namespace {

constexpr std::string_view kEndpointLogTarget = "quarrow_lib::db::mcp";

// Both counter statements address the row with id 0, so a no-rows error means the counter itself
// is gone. That case gets its own Database text; other failures keep the database layer's error.
QwResult<std::int64_t> counter_result(base::sql::Result<std::int64_t> r) {
  if (r) return *r;
  if (r.error().is_no_rows()) return std::unexpected(QwError::Database(std::string(kExternalChangeRowMissing)));
  return std::unexpected(QwError(r.error()));
}

// SQLite refuses a value or a row past its length limit (fixed when the
// library was built) with a bare "string or blob too big": the agent is told
// instead that its change set is too large to record, by how much, and what
// to do about it.
QwError log_row_error(Connection& conn, std::span<const std::optional<std::string_view>, 9> values,
                      const base::sql::Error& e) {
  // The primary code is compared so that extended codes of the same kind match too. Any other
  // failure passes through as it came.
  if (e.primary_code() != SQLITE_TOOBIG) return QwError(e);
  std::array<std::size_t, 9> sizes{};
  // An absent value counts as 0 bytes. Position i must stay the INSERT's parameter i + 1, because
  // changeset_too_large names the column by that position.
  for (std::size_t i = 0; i < values.size(); ++i) sizes[i] = values[i] ? values[i]->size() : 0;
  return changeset_too_large(conn, sizes);
}

}  // namespace

std::size_t row_length_limit(Connection& conn) {
  // A new limit of -1 makes sqlite3_limit report the current one without changing it. The clamp
  // keeps a negative answer from turning into a huge unsigned number.
  return static_cast<std::size_t>(std::max(0, sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, -1)));
}

// Adds up the nine text columns and names the largest, the one most worth splitting. Sizes of 10,
// 200 and 5000 followed by zeros give a total of 5210 bytes with inverse_json at 5000. The sum
// leaves out created_at and SQLite's own row header.
QwError changeset_too_large(Connection& conn, std::span<const std::size_t, 9> sizes) {
  // Same order as the sizes passed in and as the column list of insert_changeset_log; a column
  // moved in one place must move in all.
  static constexpr const char* kColumns[] = {"narrative_id",     "description",      "inverse_json",
                                             "artifact_created", "artifact_touched", "artifact_consumed",
                                             "markup_preimage",  "markup_id",        "markup_hash"};
  std::size_t total = 0, longest = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    total += sizes[i];
    // The strict comparison lets the earlier column win a tie, and with all sizes 0 the name stays
    // narrative_id.
    if (sizes[i] > sizes[longest]) longest = i;
  }
  return QwError::InvalidArgument("change set too large to record for its revert: its log row would take " +
                                  std::to_string(total) + " bytes (" + kColumns[longest] + " " +
                                  std::to_string(sizes[longest]) + "), past the project file's limit of " +
                                  std::to_string(row_length_limit(conn)) +
                                  " bytes for one row; nothing was written: split it into smaller change sets");
}

// Increments and reads back in one statement, so a stored 7 becomes 8 and 8 is returned. Other
// connections see the new number only once the caller's transaction commits.
QwResult<std::int64_t> bump_external_change_seq(WriteTx& tx) {
  return counter_result(tx.connection().query_scalar<std::int64_t>(
      "UPDATE mcp_external_change_seq SET seq = seq + 1 WHERE id = 0 RETURNING seq"));
}

// A missing counter row is an error here too, rather than a 0 that would look like a real count.
QwResult<std::int64_t> read_external_change_seq(Connection& conn) {
  return counter_result(conn.query_scalar<std::int64_t>("SELECT seq FROM mcp_external_change_seq WHERE id = 0"));
}

// Returns the seq SQLite gave the new row. The bound texts are borrowed from v, which must stay
// alive and unchanged until the statement has stepped. The statement comes from the connection's
// cache and outlives this call, so every path out after binding begins resets it.
QwResult<std::int64_t> insert_changeset_log(WriteTx& tx, const ChangesetLogRow& v) {
  Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(
      "INSERT INTO mcp_changeset_log (\n"
      "    narrative_id, description, inverse_json,\n"
      "    artifact_created, artifact_touched, artifact_consumed,\n"
      "    markup_preimage, markup_id, markup_hash, created_at\n"
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, datetime('now'))\n"
      "RETURNING seq"));
  // The texts of a large change set run to many megabytes: SQLite reads them
  // where they lie instead of taking a copy of each.
  const std::optional<std::string_view> values[] = {
      v.narrative_id, v.description,     v.inverse_json, v.artifact_created, v.artifact_touched,
      v.artifact_consumed, v.markup_preimage, v.markup_id, v.markup_hash};
  // SQLite numbers parameters from 1 and the array from 0: values[0] goes to ?1, values[8] to ?9.
  // NULL is bound explicitly because a reused statement can still hold the value of an earlier
  // run.
  for (int i = 0; i < 9; ++i) {
    const auto& value = values[i];
    auto bound = value ? st.bind_static(i + 1, *value) : st.bind_null(i + 1);
    if (!bound) {
      st.reset();
      return std::unexpected(log_row_error(conn, values, bound.error()));
    }
  }
  // One step is enough: SQLite finishes the insert before it hands out the first RETURNING row. A
  // single text over the limit may already fail at its bind, while texts that only together exceed
  // it fail here, so both places go through log_row_error.
  auto row = st.step();
  if (!row || !*row) {
    st.reset();
    if (!row) return std::unexpected(log_row_error(conn, values, row.error()));
    return std::unexpected(QwError::Database("changeset log insert returned no seq"));
  }
  // The value is taken before the reset, which discards the current row, and its error is examined
  // after it, so a failed read also leaves the statement reset.
  auto seq = st.get<std::int64_t>(0);
  st.reset();
  QW_TRY(seq);
  return *seq;
}

// An unknown seq gives an empty optional, not an error. The column numbers in the decoder count
// from 0 and follow the SELECT list, so both must change together.
QwResult<std::optional<ChangesetLogRow>> read_changeset_row(Connection& conn, std::int64_t seq) {
  QW_ASSIGN_OR_RETURN(auto r, conn.query_optional<ChangesetLogRow>(
      "SELECT seq, narrative_id, description, inverse_json,\n"
      "       artifact_created, artifact_touched, artifact_consumed,\n"
      "       markup_preimage, markup_id, markup_hash, reverted, created_at\n"
      "  FROM mcp_changeset_log WHERE seq = ?1",
      [](const base::sql::Statement& s) -> base::sql::Result<ChangesetLogRow> {
        ChangesetLogRow row;
        QW_ASSIGN_OR_RETURN(row.seq, s.get<std::int64_t>(0));
        QW_ASSIGN_OR_RETURN(row.narrative_id, base::sql::checked::optional_text(s, 1));
        QW_ASSIGN_OR_RETURN(row.description, base::sql::checked::optional_text(s, 2));
        QW_ASSIGN_OR_RETURN(row.inverse_json, base::sql::checked::optional_text(s, 3));
        QW_ASSIGN_OR_RETURN(row.artifact_created, base::sql::checked::optional_text(s, 4));
        QW_ASSIGN_OR_RETURN(row.artifact_touched, base::sql::checked::optional_text(s, 5));
        QW_ASSIGN_OR_RETURN(row.artifact_consumed, base::sql::checked::optional_text(s, 6));
        QW_ASSIGN_OR_RETURN(row.markup_preimage, base::sql::checked::optional_text(s, 7));
        QW_ASSIGN_OR_RETURN(row.markup_id, base::sql::checked::optional_text(s, 8));
        QW_ASSIGN_OR_RETURN(row.markup_hash, base::sql::checked::optional_text(s, 9));
        // Stored as an integer; anything but 0 means reverted.
        QW_ASSIGN_OR_RETURN(const auto reverted, s.get<std::int64_t>(10));
        row.reverted = reverted != 0;
        QW_ASSIGN_OR_RETURN(row.created_at, base::sql::checked::text(s, 11));
        return row;
      },
      seq));
  return r;
}

// The table's endpoint lives in the row with id 0. The first publish inserts it and later ones
// replace port, pid and token together in one statement, so a reader never meets one program's
// port with another's token.
QwResult<void> publish_app_endpoint(WriteTx& tx, std::uint16_t port, std::uint32_t pid, std::string_view token) {
  QW_TRY(tx.connection().execute(
      "INSERT INTO app_endpoint (id, port, pid, token) VALUES (0, ?1, ?2, ?3)\n"
      "         ON CONFLICT(id) DO UPDATE SET port = excluded.port, pid = excluded.pid, token = excluded.token",
      static_cast<std::int64_t>(port), static_cast<std::int64_t>(pid), token));
  return {};
}

// Removes the endpoint whichever process published it; when there is none, the delete matches
// nothing and still succeeds.
QwResult<void> clear_app_endpoint(WriteTx& tx) {
  QW_TRY(tx.connection().execute("DELETE FROM app_endpoint WHERE id = 0"));
  return {};
}

// An empty optional covers both an absent row and one that cannot be used, so callers treat them
// alike. Only a failing query or an unreadable column is an error.
QwResult<std::optional<AppEndpoint>> read_app_endpoint(Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto r, conn.query_optional<AppEndpoint>(
      "SELECT port, pid, token FROM app_endpoint WHERE id = 0",
      [](const base::sql::Statement& s) -> base::sql::Result<AppEndpoint> {
        AppEndpoint row;
        // Port and pid are read at 64 bits so that an out-of-range value reaches the checks below
        // instead of being narrowed first.
        QW_ASSIGN_OR_RETURN(row.port, s.get<std::int64_t>(0));
        QW_ASSIGN_OR_RETURN(row.pid, s.get<std::int64_t>(1));
        QW_ASSIGN_OR_RETURN(row.token, base::sql::checked::text(s, 2));
        return row;
      }));
  if (!r) return std::nullopt;
  AppEndpoint& row = *r;
  // A port of 0 or 70000, or an empty token, makes the whole row unusable. The warning gives the
  // port and whether the token is empty, but not the token's text.
  if (row.port < 1 || row.port > 65535 || row.token.empty()) {
    base::log::warn(kEndpointLogTarget, "app_endpoint row invalid (port={}, empty_token={}); ignoring", row.port,
                    row.token.empty());
    return std::nullopt;
  }
  // A pid no process can have reads as 0 rather than a wrapped number.
  if (row.pid < 0 || row.pid > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) row.pid = 0;
  return r;
}

}  // namespace qw::app::db

namespace qw::app::db {

// The artifacts are a JSON array of strings: ["cell:a","cell:b","row:1"] with the prefix "cell:"
// gives 2. An absent list or one that does not parse counts as 0, so one bad list does not fail
// the whole feed.
std::uint32_t count_artifact_prefix(const std::optional<std::string>& artifacts, std::string_view prefix) {
  if (!artifacts) return 0;
  auto ids = base::json::from_text<std::vector<std::string>>(*artifacts);
  if (!ids) return 0;
  std::uint32_t n = 0;
  for (const auto& id : *ids) {
    if (std::string_view(id).starts_with(prefix)) ++n;
  }
  return n;
}

namespace {

// Decodes a row of kFeedConnectionSql for both the feed and read_latest_connection; the column
// numbers follow that statement's list.
base::sql::Result<ActivityFeedRow> feed_connection_row(const base::sql::Statement& s) {
  FeedConnection row;
  QW_ASSIGN_OR_RETURN(row.seq, s.get<std::int64_t>(0));
  QW_ASSIGN_OR_RETURN(row.connection_kind, base::sql::checked::text(s, 1));
  QW_ASSIGN_OR_RETURN(row.client, base::sql::checked::optional_text(s, 2));
  QW_ASSIGN_OR_RETURN(row.created_at, base::sql::checked::text(s, 3));
  return ActivityFeedRow{std::move(row)};
}

// Has no order or limit of its own: each caller appends them.
constexpr std::string_view kFeedConnectionSql = "SELECT seq, kind, client, created_at FROM mcp_connection_log";

// The lambda spells out its reference return type; without it every comparison of the sort would
// copy the string. The reference is good only as long as the row.
const std::string& feed_created_at(const ActivityFeedRow& row) {
  return std::visit([](const auto& r) -> const std::string& { return r.created_at; }, row);
}
// Each log is a table of its own, so between rows of different logs this number only breaks ties
// and says nothing about which came first.
std::int64_t feed_seq(const ActivityFeedRow& row) {
  return std::visit([](const auto& r) { return r.seq; }, row);
}

}  // namespace

// Takes the newest rows of each log, up to the limit, then merges, sorts and cuts. No log can
// contribute more than the limit to the result, so fetching that many from each is enough: a limit
// of 2 reads at most 6 rows and keeps 2.
QwResult<std::vector<ActivityFeedRow>> read_activity_feed(Connection& conn, std::uint32_t limit) {
  // Widened so that a large limit stays positive; SQLite takes a negative LIMIT as no limit at
  // all.
  const auto bound = static_cast<std::int64_t>(limit);
  std::vector<ActivityFeedRow> rows;
  QW_ASSIGN_OR_RETURN(auto changesets, conn.query_all<ActivityFeedRow>(
      "SELECT seq, narrative_id, description, artifact_created, artifact_touched, markup_id, reverted, created_at"
      " FROM mcp_changeset_log ORDER BY seq DESC LIMIT ?1",
      [](const base::sql::Statement& s) -> base::sql::Result<ActivityFeedRow> {
        QW_ASSIGN_OR_RETURN(auto seq, s.get<std::int64_t>(0));
        QW_ASSIGN_OR_RETURN(auto narrative, base::sql::checked::optional_text(s, 1));
        QW_ASSIGN_OR_RETURN(auto description, base::sql::checked::optional_text(s, 2));
        QW_ASSIGN_OR_RETURN(auto created, base::sql::checked::optional_text(s, 3));
        QW_ASSIGN_OR_RETURN(auto touched, base::sql::checked::optional_text(s, 4));
        QW_ASSIGN_OR_RETURN(auto markup, base::sql::checked::optional_text(s, 5));
        QW_ASSIGN_OR_RETURN(auto reverted, s.get<std::int64_t>(6));
        QW_ASSIGN_OR_RETURN(auto created_at, base::sql::checked::text(s, 7));
        // The five counts are passed by position and share a type, so a swapped pair would still
        // compile. Cells and markups are counted among the touched artifacts, rows, columns and
        // sheets among the created ones.
        return ActivityFeedRow{FeedChangeset{seq, std::move(narrative), std::move(description),
                                             count_artifact_prefix(touched, "cell:"),
                                             count_artifact_prefix(touched, "markup:"),
                                             count_artifact_prefix(created, "row:"),
                                             count_artifact_prefix(created, "column:"),
                                             count_artifact_prefix(created, "sheet:"), std::move(markup),
                                             reverted != 0, std::move(created_at)}};
      },
      bound));
  QW_ASSIGN_OR_RETURN(auto prints, conn.query_all<ActivityFeedRow>(
      "SELECT seq, narrative_id, payload, created_at FROM mcp_print_log ORDER BY seq DESC LIMIT ?1",
      [](const base::sql::Statement& s) -> base::sql::Result<ActivityFeedRow> {
        FeedPrint row;
        QW_ASSIGN_OR_RETURN(row.seq, s.get<std::int64_t>(0));
        QW_ASSIGN_OR_RETURN(row.narrative_id, base::sql::checked::optional_text(s, 1));
        QW_ASSIGN_OR_RETURN(row.payload, base::sql::checked::text(s, 2));
        QW_ASSIGN_OR_RETURN(row.created_at, base::sql::checked::text(s, 3));
        return ActivityFeedRow{std::move(row)};
      },
      bound));
  QW_ASSIGN_OR_RETURN(auto connections,
                      conn.query_all<ActivityFeedRow>(std::string(kFeedConnectionSql) + " ORDER BY seq DESC LIMIT ?1",
                                                      feed_connection_row, bound));

  rows.reserve(changesets.size() + prints.size() + connections.size());
  for (auto* part : {&changesets, &prints, &connections}) {
    for (auto& r : *part) rows.push_back(std::move(r));
  }
  // Stable, so equal keys keep the order the logs were appended in.
  std::stable_sort(rows.begin(), rows.end(), [](const ActivityFeedRow& a, const ActivityFeedRow& b) {
    // Timestamps are compared as text. The form datetime('now') writes has a fixed width with the
    // largest unit first, so text order is time order; it resolves only to the second, which is
    // why the seq has to decide ties.
    const std::string& ta = feed_created_at(a);
    const std::string& tb = feed_created_at(b);
    if (ta != tb) return ta > tb;
    return feed_seq(a) > feed_seq(b);
  });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

// write_json finds the tag by the variant's index, so an alternative added without a tag must stop
// the build.
static_assert(base::json::union_of<ActivityFeedRow>.size == std::variant_size_v<ActivityFeedRow>);

// The tag writer leaves the object open; the members of the held record follow in the same object,
// and the brace is closed here. The comma is written unconditionally, which relies on each record
// having at least one member.
void write_json(std::string& out, const ActivityFeedRow& row) {
  base::json::write_union_tag(out, base::json::union_of<ActivityFeedRow>, row.index());
  std::visit(
      [&](const auto& r) {
        out.push_back(',');
        base::json::write_record_members(out, r);
      },
      row);
  out.push_back('}');
}

// Newest by seq, not by created_at; empty when no connection was ever logged.
QwResult<std::optional<ActivityFeedRow>> read_latest_connection(Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto r, conn.query_optional<ActivityFeedRow>(
                                  std::string(kFeedConnectionSql) + " ORDER BY seq DESC LIMIT 1", feed_connection_row));
  return r;
}

McpInstallInfo mcp_install_info_beside(const std::filesystem::path& executable) {
  // "/opt/app/main" gives the server's file name under /opt/app, while a bare "main" gives the
  // name alone, which is resolved against the current directory.
  const std::filesystem::path server = executable.has_parent_path()
                                           ? executable.parent_path() / kMcpServerFileName
                                           : std::filesystem::path(kMcpServerFileName);
  std::error_code ec;
  // This overload reports through ec instead of throwing, and a lookup that fails counts as not
  // there.
  const bool exists = std::filesystem::exists(server, ec) && !ec;
  std::string text;
  // A Linux path is plain bytes and need not be UTF-8, so the text may differ from the path that
  // was checked above.
  base::unicode::append_utf8_lossy(text, server.native());
  return McpInstallInfo{std::move(text), exists};
}

// On Linux this link names the running binary, so the answer depends neither on the current
// directory nor on how the program was started. Only the directory part is used afterwards.
QwResult<McpInstallInfo> mcp_install_info() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(QwError(ec));
  return mcp_install_info_beside(self);
}

// Keeps an unknown change set (empty) apart from one that is not reverted (0).
QwResult<std::optional<std::int64_t>> changeset_reverted_flag(base::sql::Connection& conn, std::int64_t seq) {
  QW_ASSIGN_OR_RETURN(auto reverted, conn.query_optional<std::int64_t>(
                                         "SELECT reverted FROM mcp_changeset_log WHERE seq = ?1",
                                         [](const base::sql::Statement& s) { return s.get<std::int64_t>(0); }, seq));
  return reverted;
}

// The change set itself is not counted. With 5, 6 and 7 logged and 6 reverted, asking for 5 gives
// 1.
QwResult<std::int64_t> count_unreverted_after(base::sql::Connection& conn, std::int64_t seq) {
  QW_ASSIGN_OR_RETURN(auto later, conn.query_scalar<std::int64_t>(
                                      "SELECT COUNT(*) FROM mcp_changeset_log WHERE seq > ?1 AND reverted = 0", seq));
  return later;
}

// Sets the flag only; applying the inverse is the caller's work. A seq that matches no row also
// succeeds, so a caller that must know asks changeset_reverted_flag first.
QwResult<void> mark_changeset_reverted(WriteTx& tx, std::int64_t seq) {
  QW_TRY(tx.connection().execute("UPDATE mcp_changeset_log SET reverted = 1 WHERE seq = ?1", seq));
  return {};
}

}  // namespace qw::app::db

// The writers that coordination.hpp leaves to this file.
namespace qw::base::json {
// Instantiated explicitly so that the function's code is emitted here and other sources can link
// to it.
template void write(std::string&, const app::db::McpInstallInfo&);
}  // namespace qw::base::json
