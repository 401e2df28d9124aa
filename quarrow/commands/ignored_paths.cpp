/*
 * Adds and removes ignore rules and adds hidden folders, each command in two forms: over a lent
 * connection and cache, or over the application state. An added rule is stored in one write and
 * mirrored in the cache; a second write then strips the paths it covers, and each stripped path is
 * announced as missing. A removal reads the rule in the write that deletes it and takes the
 * cache's key from that row. The database goes first in both, so a failed write leaves the cache
 * as it was.
 */
#include "quarrow/commands/ignored_paths.hpp"

#include <string>

#include "base/log.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/commands/picked_file.hpp"
#include "quarrow/db/sources/sources.hpp"
#include "quarrow/db/write_tx.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::commands {

namespace sql = base::sql;

QwResult<db::IgnoredPath> sources_ignore_add(sql::Connection& conn, IgnoreCache& cache, EventSink& events,
                                             std::string_view source_id, std::string_view relative_path,
                                             std::string_view kind) {
  // The match is exact: "File" is refused with "invalid ignore kind: File" before anything is read
  // or written.
  if (kind != "file" && kind != "folder")
    return std::unexpected(QwError::InvalidArgument("invalid ignore kind: " + std::string(kind)));
  // Checked on the raw argument, ahead of normalising, so no path holding a NUL byte gets as far
  // as the store.
  QW_TRY(refuse_nul_in_path(relative_path));
  const std::string path = db::normalize_relative_path(relative_path);
  // Declared outside the lambda because the second write needs the source's path after the first
  // has ended.
  std::string root;
  // The source's path and the rule's insert share the write lock, so the
  // source cannot go between them; the stripping is a step of its own, whose
  // failure leaves the rule stored.
  auto rule = db::in_own_write(conn, [&](db::WriteTx& tx) -> QwResult<db::IgnoredPath> {
    QW_ASSIGN_OR_RETURN(auto source_path, db::source_path(conn, source_id));
    if (!source_path) return std::unexpected(QwError::SourceNotFound(std::string(source_id)));
    // Tested after the source lookup, so an unknown source with an empty path answers
    // SourceNotFound.
    if (path.empty()) return std::unexpected(QwError::InvalidArgument("relative_path must not be empty"));
    root = std::move(*source_path);
    return db::insert_ignored_path(tx, source_id, path, kind);
  });
  QW_TRY(rule);
  // Runs only once the rule is stored, and with the same normalised path, so that a later removal,
  // which goes by the stored row, names the same entry.
  cache.insert_ignore(source_id, path, kind);

  QW_ASSIGN_OR_RETURN(auto stripped, db::in_own_write(conn, [&](db::WriteTx& tx) {
                        return db::apply_ignore_to_file_paths(tx, root, path, kind);
                      }));
  // Events go out after the stripping write has returned, so a failed strip announces nothing.
  for (auto& s : stripped) {
    auto sent = emit_event(events, FileMissing{std::string(source_id), std::move(s.path), std::move(s.content_hash)});
    if (!sent)
      base::log::warn(kIgnoredPathsLogTarget, "sources_ignore_add: FileMissing emit failed: {}", sent.error().message);
  }
  return rule;
}

QwResult<void> sources_ignore_remove(sql::Connection& conn, IgnoreCache& cache, std::int64_t ignored_path_id) {
  // The rule read is the rule deleted.
  auto rule = db::in_own_write(conn, [&](db::WriteTx& tx) -> QwResult<db::IgnoredPath> {
    // Must come before the delete: afterwards no row is left to give the source, path and kind
    // that the cache entry is removed by.
    QW_ASSIGN_OR_RETURN(auto found, db::get_ignored_path(conn, ignored_path_id));
    QW_TRY(db::delete_ignored_path(tx, ignored_path_id));
    return found;
  });
  QW_TRY(rule);
  cache.remove_ignore(rule->source_id, rule->relative_path, rule->kind);
  return {};
}

QwResult<db::HiddenFolder> hidden_folders_add(sql::Connection& conn, std::string_view source_id,
                                              std::string_view relative_path) {
  QW_TRY(refuse_nul_in_path(relative_path));
  // The source's check and the insert share the write lock.
  return db::in_own_write(conn, [&](db::WriteTx& tx) -> QwResult<db::HiddenFolder> {
    QW_ASSIGN_OR_RETURN(auto exists, db::source_exists(conn, source_id));
    if (!exists) return std::unexpected(QwError::SourceNotFound(std::string(source_id)));
    return db::add_hidden_folder(tx, source_id, relative_path);
  });
}

QwResult<db::IgnoredPath> sources_ignore_add(state::AppState& state, EventSink& events, std::string_view source_id,
                                             std::string_view relative_path, std::string_view kind) {
  if (kind != "file" && kind != "folder")
    return std::unexpected(QwError::InvalidArgument("invalid ignore kind: " + std::string(kind)));
  QW_TRY(refuse_nul_in_path(relative_path));
  auto root = state.with_db([&](sql::Connection& conn) -> QwResult<std::string> {
    auto p = db::source_path(conn, source_id);
    // A stored path that is not UTF-8 text is damage, not an unknown source.
    if (!p && p.error().code == sql::Error::kColumnType) return std::unexpected(QwError(p.error()));
    // The outer result says whether the read worked, the inner optional whether the source exists;
    // either one missing ends here, so the double dereference below always has a string.
    if (!p || !*p) return std::unexpected(QwError::SourceNotFound(std::string(source_id)));
    return std::move(**p);
  });
  QW_TRY(root);
  const std::string path = db::normalize_relative_path(relative_path);
  if (path.empty()) return std::unexpected(QwError::InvalidArgument("relative_path must not be empty"));

  // The empty path has been refused by now, so this write holds nothing but the insert.
  auto rule = state.with_db_write([&](db::WriteTx& tx) { return db::insert_ignored_path(tx, source_id, path, kind); });
  QW_TRY(rule);
  state.caches().insert_ignore(source_id, path, kind);

  // Uses the source's path from the first call; an error here returns before the loop, with the
  // rule already stored and cached.
  auto stripped =
      state.with_db_write([&](db::WriteTx& tx) { return db::apply_ignore_to_file_paths(tx, *root, path, kind); });
  QW_TRY(stripped);
  for (auto& s : *stripped) {
    auto sent = emit_event(events, FileMissing{std::string(source_id), std::move(s.path), std::move(s.content_hash)});
    if (!sent)
      base::log::warn(kIgnoredPathsLogTarget, "sources_ignore_add: FileMissing emit failed: {}", sent.error().message);
  }
  return rule;
}

QwResult<void> sources_ignore_remove(state::AppState& state, std::int32_t ignored_path_id) {
  // The rule read is the rule deleted, so the cache drops what the file lost.
  auto rule = state.with_db_write([&](db::WriteTx& tx) -> QwResult<db::IgnoredPath> {
    QW_ASSIGN_OR_RETURN(auto found, db::get_ignored_path(tx.connection(), ignored_path_id));
    QW_TRY(db::delete_ignored_path(tx, ignored_path_id));
    return found;
  });
  QW_TRY(rule);
  // Keyed by the row as it was stored, since the caller passes only an id.
  state.caches().remove_ignore(rule->source_id, rule->relative_path, rule->kind);
  return {};
}

QwResult<db::HiddenFolder> hidden_folders_add(state::AppState& state, std::string_view source_id,
                                              std::string_view relative_path) {
  QW_TRY(refuse_nul_in_path(relative_path));
  // The source's check and the insert share the write lock, so the source
  // cannot go between them.
  return state.with_db_write([&](db::WriteTx& tx) -> QwResult<db::HiddenFolder> {
    auto one = db::source_exists(tx.connection(), source_id);
    // A check that fails answers SourceNotFound too, whereas the form over a lent connection
    // passes the read's own error on.
    if (!one || !*one) return std::unexpected(QwError::SourceNotFound(std::string(source_id)));
    return db::add_hidden_folder(tx, source_id, relative_path);
  });
}

}  // namespace qw::app::commands
