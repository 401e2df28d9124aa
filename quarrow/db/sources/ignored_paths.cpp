#include "quarrow/db/sources/ignored_paths.hpp"

#include <atomic>
#include <chrono>

#include "base/json/codec.hpp"
#include "base/paths.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/db/file_paths.hpp"
#include "quarrow/db/write_tx.hpp"

namespace qw::app::db {

namespace sql = base::sql;
namespace json = base::json;

namespace {

std::int64_t system_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::atomic<UnixSecondsFn> g_rule_clock{nullptr};

// The components of a path text, without empty and "." components.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= p.size()) {
    std::size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view c = p.substr(at, end - at);
    if (!c.empty() && c != ".") out.push_back(c);
    at = end + 1;
  }
  return out;
}


sql::Result<IgnoredPath> read_ignored_path(const sql::Statement& s) {
  IgnoredPath r;
  QW_ASSIGN_OR_RETURN(r.id, s.get<std::int64_t>(0));
  QW_ASSIGN_OR_RETURN(r.source_id, sql::checked::text(s, 1));
  QW_ASSIGN_OR_RETURN(r.relative_path, sql::checked::text(s, 2));
  QW_ASSIGN_OR_RETURN(r.kind, sql::checked::text(s, 3));
  QW_ASSIGN_OR_RETURN(r.created_at, s.get<std::int64_t>(4));
  return r;
}

}  // namespace

std::string normalize_relative_path(std::string_view path) {
  std::string s = base::paths::slash_form(path);
  std::string_view v = s;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return base::unicode::to_lower(v);
}

std::optional<std::string> relative_path_under(const std::filesystem::path& entry, const std::filesystem::path& root) {
  const std::string& e = entry.native();
  const std::string& r = root.native();
  const bool e_abs = !e.empty() && e.front() == '/';
  const bool r_abs = !r.empty() && r.front() == '/';
  if (e_abs != r_abs) return std::nullopt;
  const auto ec = components(e);
  const auto rc = components(r);
  if (ec.size() <= rc.size()) return std::nullopt;
  for (std::size_t i = 0; i < rc.size(); ++i)
    if (ec[i] != rc[i]) return std::nullopt;
  std::string rest;
  for (std::size_t i = rc.size(); i < ec.size(); ++i) {
    if (i > rc.size()) rest.push_back('/');
    rest.append(ec[i]);
  }
  if (!base::unicode::is_valid_utf8(rest)) return std::nullopt;
  return normalize_relative_path(rest);
}

bool ignore_rule_matches(std::string_view rule_path, std::string_view kind, std::string_view relative_path) {
  if (relative_path == rule_path) return true;
  return kind == "folder" && relative_path.size() > rule_path.size() && relative_path.starts_with(rule_path) &&
         relative_path[rule_path.size()] == '/';
}

bool ignored_folder_filter(const std::filesystem::path& entry, bool is_directory, const std::filesystem::path& root,
                           const std::unordered_set<std::string>& folders) {
  if (!is_directory) return true;
  const auto rel = relative_path_under(entry, root);
  return !rel || !folders.contains(*rel);
}

std::int64_t rule_clock_seconds() {
  const UnixSecondsFn fn = g_rule_clock.load(std::memory_order_relaxed);
  return fn ? fn() : system_seconds();
}

UnixSecondsFn set_rule_clock(UnixSecondsFn fn) { return g_rule_clock.exchange(fn); }

QwResult<std::vector<IgnoredPath>> list_ignored_paths(sql::Connection& conn, std::string_view source_id) {
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<IgnoredPath>(
      "SELECT id, source_id, relative_path, kind, created_at\n"
      "         FROM ignored_paths\n"
      "         WHERE source_id = ?1\n"
      "         ORDER BY created_at ASC, id ASC",
      read_ignored_path, source_id));
  return rows;
}

QwResult<IgnoredPath> get_ignored_path(sql::Connection& conn, std::int64_t id) {
  QW_ASSIGN_OR_RETURN(auto row, conn.query_optional<IgnoredPath>(
      "SELECT id, source_id, relative_path, kind, created_at\n"
      "         FROM ignored_paths WHERE id = ?1",
      read_ignored_path, id));
  if (!row) return std::unexpected(QwError::IgnoreNotFound("id=" + std::to_string(id)));
  return std::move(*row);
}

QwResult<IgnoredPath> insert_ignored_path(WriteTx& tx, std::string_view source_id, std::string_view relative_path,
                                          std::string_view kind) {
  sql::Connection& conn = tx.connection();
  const std::int64_t created_at = rule_clock_seconds();
  auto inserted = conn.execute(
      "INSERT INTO ignored_paths (source_id, relative_path, kind, created_at)\n"
      "         VALUES (?1, ?2, ?3, ?4)",
      source_id, relative_path, kind, created_at);
  if (!inserted) {
    if (inserted.error().is_constraint())
      return std::unexpected(
          QwError::IgnoreAlreadyExists(std::string(source_id) + "::" + std::string(relative_path)));
    return std::unexpected(QwError(inserted.error()));
  }
  return IgnoredPath{conn.last_insert_rowid(), std::string(source_id), std::string(relative_path),
                     std::string(kind), created_at};
}

QwResult<void> delete_ignored_path(WriteTx& tx, std::int64_t id) {
  QW_ASSIGN_OR_RETURN(auto deleted, tx.connection().execute("DELETE FROM ignored_paths WHERE id = ?1", id));
  if (deleted == 0) return std::unexpected(QwError::IgnoreNotFound("id=" + std::to_string(id)));
  return {};
}

QwResult<std::vector<StrippedPath>> apply_ignore_to_file_paths(WriteTx& tx, std::string_view source_path,
                                                               std::string_view relative_path, std::string_view kind) {
  sql::Connection& conn = tx.connection();
  const std::string root = base::paths::full_path_form(source_path);
  const std::string target = base::unicode::to_lower(root + "/" + std::string(relative_path));
  const std::string folder_prefix = target + "/";
  const bool folder_rule = kind == "folder";

  QW_ASSIGN_OR_RETURN(auto unit, tx.savepoint());

  using Row = PresentPathsRow;
  QW_ASSIGN_OR_RETURN(auto rows, read_present_paths_rows(conn));

  std::vector<StrippedPath> stripped;
  for (const Row& row : rows) {
    auto parsed = json::from_text<std::vector<std::string>>(row.paths);
    if (!parsed) continue;  // unreadable lists are left as they are
    std::vector<std::string> kept;
    kept.reserve(parsed->size());
    bool lost = false;
    for (std::string& p : *parsed) {
      const std::string cmp = base::unicode::to_lower(base::paths::slash_form(p));
      const bool hit = cmp == target || (folder_rule && cmp.starts_with(folder_prefix));
      if (hit) {
        stripped.push_back({row.content_hash, std::move(p)});
        lost = true;
      } else {
        kept.push_back(std::move(p));
      }
    }
    if (!lost) continue;
    QW_TRY(kept.empty() ? mark_paths_missing(tx, row.content_hash)
                        : set_listed_paths(tx, row.content_hash, json::to_string(kept)));
  }
  QW_TRY(unit.commit());
  return stripped;
}

QwResult<std::vector<IgnoreRule>> read_all_ignore_rules(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached("SELECT source_id, relative_path, kind FROM ignored_paths"));
  std::vector<IgnoreRule> rules;
  for (;;) {
    QW_ASSIGN_OR_RETURN(auto has, st.step());
    if (!has) break;
    QW_ASSIGN_OR_RETURN(auto source, sql::checked::text(st, 0));
    QW_ASSIGN_OR_RETURN(auto path, sql::checked::text(st, 1));
    QW_ASSIGN_OR_RETURN(auto kind, sql::checked::text(st, 2));
    rules.push_back(IgnoreRule{std::move(source), std::move(path), std::move(kind)});
  }
  return rules;
}

}  // namespace qw::app::db

// The writers that ignored_paths.hpp leaves to this file.
namespace qw::base::json {
template void write(std::string&, const app::db::IgnoredPath&);
}  // namespace qw::base::json
