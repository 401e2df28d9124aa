/*
 * Finds, creates and re-points live sheets, and works out the rows a sheet shows. Creation goes
 * through one helper that inserts the sheet, reads it back and applies the default preset; its
 * callers differ in whether they first look for an existing sheet and whether they open a
 * savepoint. A live sheet's markup and series rows are computed from the markups on each read,
 * with ids derived from the sheet and the row's owner, so stored cells find their row again
 * without a stored row to point to. Lookups before a write give early answers, but the unique
 * index settles which sheet holds a hash.
 */
#include "quarrow/db/worksheets/live.hpp"

#include <utility>

#include "base/crypto.hpp"
#include "base/json/value.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "cascade/record_ops/ids.hpp"
#include "cascade/record_ops/row_table.hpp"
#include "cascade/record_ops/sheet_table.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/db/worksheets/rows.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/types/measure.hpp"

namespace qw::app::db {

namespace sql = base::sql;

namespace {

// "qw-live-row-ns!" followed by one NUL byte.
constexpr base::UuidBytes kLiveRowNamespace = {'q', 'w', '-', 'l', 'i', 'v', 'e', '-',
                                               'r', 'o', 'w', '-', 'n', 's', '!', 0};

// An extended result code: the general constraint code 19 plus 8 * 256. A connection that reported
// just 19 would not match it, and the conflict would surface as a plain database error.
constexpr int kConstraintUnique = 2067;  // SQLITE_CONSTRAINT_UNIQUE

// The preset whose columns a new live sheet gets.
constexpr std::string_view kDefaultPreset = "default";

using db::markups::MarkupHead;

QwResult<std::vector<MarkupHead>> load_markups(sql::Connection& conn, std::string_view content_hash) {
  // Heads are enough for the projection, which uses a markup's id, type and data.
  return db::markups::load_heads(conn, content_hash);
}

std::string live_sheet_name(sql::Connection& conn, std::string_view content_hash) {
  // COALESCE covers a document without a display name. A hash with no version row and a failed
  // query both fall back to the same "Markups" below, so neither stops the creation.
  auto name = conn.query_row<std::string>(
      "SELECT COALESCE(d.display_name, 'Markups')\n"
      "             FROM versions v\n"
      "             JOIN documents d ON d.id = v.document_id\n"
      "             WHERE v.content_hash = ?1",
      [](const sql::Statement& s) { return rows::text(s, 0); }, content_hash);
  return name ? std::move(*name) : std::string("Markups");
}

QwError missing_hash() { return QwError::InvalidArgument("a live worksheet needs a content_hash"); }

QwError hash_conflict_or(const sql::Error& e, std::string_view content_hash) {
  // Other codes keep their own error, so a full disk, say, is not reported as a duplicate sheet.
  if (e.code == kConstraintUnique) return QwError::LiveAlreadyExistsForHash(std::string(content_hash));
  return QwError(e);
}

// Who asked for the sheet decides how a missing "default" preset is reported.
enum class LiveCreator : std::uint8_t { EnsureLive, CreateCommand };

// In the caller's unit (opens none): a failure is undone by its rollback.
QwResult<Worksheet> create_live(WriteTx& tx, std::string_view name, std::string_view content_hash,
                                LiveCreator creator) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto id, cascade::record_ops::next_sheet_id(conn));
  const std::string sheet_id = std::to_string(id);
  // A unique-index hit here means another writer created the sheet since our lookup.
  QW_TRY(cascade::record_ops::sheet_table::insert(conn, sheet_id, name, kLiveKind, content_hash, false),
         hash_conflict_or(_, content_hash));
  // Read before the preset step, so the returned record is the sheet as inserted. If the read or
  // the preset step fails, the inserted row is still there until the enclosing unit rolls back.
  auto sheet = get_worksheet(conn, sheet_id);
  QW_TRY(sheet);
  if (auto cols = apply_preset_in_tx(tx, kDefaultPreset, sheet_id); !cols) {
    // A project without the "default" preset still gets its live sheet, with
    // no columns; the preset step failed before writing anything.
    if (cols.error().kind() != ErrorKind::PresetNotFound) return std::unexpected(std::move(cols.error()));
    // The creator changes just the log target and wording; both cases go on to return the sheet
    // without columns.
    if (creator == LiveCreator::CreateCommand) {
      base::log::warn(kWorksheetCommandsLogTarget, "Default preset not applied to live worksheet {}: {}", sheet_id,
                      cols.error().message());
    } else {
      base::log::warn(kLiveLogTarget, "ensure_live: preset \"{}\" not found; live sheet {} created without columns",
                      kDefaultPreset, sheet_id);
    }
  }
  return sheet;
}

// The live sheet of the hash, or `create()` when there is none.
template <typename Create>
QwResult<Worksheet> find_or_create_live(sql::Connection& conn, std::string_view content_hash, Create&& create) {
  // Refused before the lookup, so an empty hash can neither match a sheet nor create one.
  if (content_hash.empty()) return std::unexpected(missing_hash());
  // A failed lookup, like a missing row, falls through to creation, whose
  // insert the unique index guards.
  auto existing = cascade::record_ops::sheet_table::live_of_hash(conn, content_hash);
  if (existing) return rows::worksheet_of(std::move(*existing));
  // The name is looked up only on this path; finding an existing sheet does not need it.
  return create(live_sheet_name(conn, content_hash));
}

}  // namespace

std::string live_row_id(std::string_view worksheet_id, const LiveRowOwner& owner) {
  // The hashed name is sheet id, NUL, letter, NUL, owner id: for sheet "7" and markup "abc" it is
  // 7, NUL, m, NUL, abc. The letter keeps a markup and a series with the same id apart. A v5 UUID
  // depends on nothing but namespace and name, so repeated calls give the same id.
  std::string name;
  name.reserve(worksheet_id.size() + owner.id.size() + 4);
  name += worksheet_id;
  name += '\0';
  name += owner.kind == LiveRowOwner::Kind::Markup ? 'm' : 's';
  name += '\0';
  name += owner.id;
  return base::uuid_v5(kLiveRowNamespace, name);
}

QwResult<Worksheet> ensure_live(WriteTx& tx, std::string_view content_hash) {
  return find_or_create_live(tx.connection(), content_hash, [&](const std::string& name) {
    // The savepoint opens inside the callback, so a call that finds the sheet opens none.
    return in_savepoint(tx, [&] { return create_live(tx, name, content_hash, LiveCreator::EnsureLive); });
  });
}

QwResult<Worksheet> ensure_live_without_savepoint(WriteTx& tx, std::string_view content_hash) {
  return find_or_create_live(tx.connection(), content_hash, [&](const std::string& name) {
    // On an error the sheet row may already be inserted, so the caller must roll back and not
    // carry on with the same write.
    return create_live(tx, name, content_hash, LiveCreator::EnsureLive);
  });
}

QwResult<Worksheet> create_live_sheet(WriteTx& tx, std::string_view name, std::string_view content_hash) {
  if (content_hash.empty()) return std::unexpected(missing_hash());
  // Does no lookup first: an existing live sheet for the hash is noticed when the insert hits the
  // unique index.
  return in_savepoint(tx, [&] { return create_live(tx, name, content_hash, LiveCreator::CreateCommand); });
}

QwResult<std::vector<WorksheetRow>> list_projected_rows(sql::Connection& conn, std::string_view worksheet_id,
                                                        std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto markups, load_markups(conn, content_hash));
  // Stored markup rows are replaced by the projection below, whatever they
  // hold: they are not read.
  QW_ASSIGN_OR_RETURN(auto stored, list_user_rows(conn, worksheet_id));

  // Points into the markups vector, which must stay unchanged until the rows are built.
  std::vector<const MarkupHead*> regular;
  std::vector<std::string> series;
  std::unordered_set<std::string> seen;
  for (const MarkupHead& m : markups) {
    if (auto key = spreadsheet::markup_series_key(m.type, m.data)) {
      // The set takes a copy of the key, so it can then be moved into the list. The set drops
      // repeats and the list keeps the order of first appearance.
      if (seen.insert(*key).second) series.push_back(std::move(*key));
    } else {
      regular.push_back(&m);
    }
  }

  std::vector<WorksheetRow> out;
  out.reserve(regular.size() + series.size() + stored.size());
  // One counter runs through the three groups. With two plain markups, one series and three user
  // rows, the positions are 0 and 1, then 2, then 3 to 5.
  std::int32_t position = 0;
  const std::string sheet(worksheet_id);
  auto projected = [&](const LiveRowOwner& owner) {
    WorksheetRow r;
    r.id = live_row_id(worksheet_id, owner);
    r.worksheet_id = sheet;
    // A projected row carries either a markup id or a session id, which tells the two kinds apart,
    // since both have the source EngineMarkup.
    if (owner.kind == LiveRowOwner::Kind::Markup) {
      r.markup_id = owner.id;
    } else {
      r.session_id = owner.id;
    }
    r.link_mode = "linked";
    r.source = RowSource::EngineMarkup;
    r.position = position++;
    out.push_back(std::move(r));
  };
  for (const MarkupHead* m : regular) projected(LiveRowOwner::markup(m->id));
  for (std::string& key : series) projected(LiveRowOwner::session(std::move(key)));
  for (WorksheetRow& r : stored) {
    // Tested before the counter moves on, so a skipped row leaves no gap. User rows keep their
    // stored order, but their stored position numbers are replaced.
    if (r.source != RowSource::User) continue;
    r.position = position++;
    out.push_back(std::move(r));
  }
  return out;
}

QwResult<std::vector<WorksheetRow>> list_user_rows(sql::Connection& conn, std::string_view worksheet_id) {
  QW_ASSIGN_OR_RETURN(auto stored, cascade::record_ops::row_table::user_rows_in_order(conn, worksheet_id));
  return rows::worksheet_rows_of(std::move(stored));
}

QwResult<void> update_worksheet(WriteTx& tx, std::string_view sheet_id, const std::optional<std::string>& name,
                                const std::optional<std::string>& content_hash) {
  sql::Connection& conn = tx.connection();
  QW_ASSIGN_OR_RETURN(auto sheet, get_worksheet(conn, sheet_id));
  // These refusals come before the savepoint, so there is nothing to undo. A name is refused for a
  // live sheet even if it equals the current one, and a hash given with it is not applied either.
  // An empty hash is let through for a custom sheet.
  if (name && sheet.is_live()) return std::unexpected(QwError::LiveSheetNotRenamableHere(sheet.name));
  if (content_hash && content_hash->empty() && sheet.is_live()) return std::unexpected(missing_hash());

  // Both changes share this unit and are kept by the commit at the end, so a failure in the hash
  // step also drops the rename.
  QW_ASSIGN_OR_RETURN(auto unit, tx.savepoint());
  if (name) {
    QW_TRY(cascade::record_ops::sheet_table::set_name(conn, sheet_id, *name));
  }
  if (content_hash) {
    if (sheet.is_live()) {
      // The sheet itself is left out of the check, so setting a live sheet to the hash it already
      // has is not a conflict.
      QW_ASSIGN_OR_RETURN(auto taken,
                          cascade::record_ops::sheet_table::live_hash_taken_by_other(conn, *content_hash, sheet_id));
      if (taken) return std::unexpected(QwError::LiveAlreadyExistsForHash(*content_hash));
    }
    QW_TRY(cascade::record_ops::sheet_table::set_content_hash(conn, sheet_id, *content_hash),
           hash_conflict_or(_, *content_hash));
  }
  QW_TRY(unit.commit());
  return {};
}

namespace {

// The rows the sheet shows, projected for a live sheet.
QwResult<std::vector<WorksheetRow>> shown_rows(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto head, read_sheet_kind_and_hash(conn, sheet_id));
  if (head.kind == kLiveKind) {
    // A live sheet without a hash shows no rows at all, not even its stored user rows.
    if (!head.content_hash) return std::vector<WorksheetRow>{};
    return list_projected_rows(conn, sheet_id, *head.content_hash);
  }
  return list_worksheet_rows(conn, sheet_id);
}

}  // namespace

QwResult<std::unordered_set<std::string>> collect_markup_row_ids(sql::Connection& conn, std::string_view sheet_id) {
  QW_ASSIGN_OR_RETURN(auto rows, shown_rows(conn, sheet_id));
  std::unordered_set<std::string> out;
  for (WorksheetRow& r : rows) {
    // Ids of a live sheet come from the projection, so a markup's row is included even if no row
    // was ever stored for it. Series rows count as well, as they carry the same source.
    if (r.source == RowSource::EngineMarkup) out.insert(std::move(r.id));
  }
  return out;
}

}  // namespace qw::app::db
