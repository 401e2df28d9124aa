/*
 * Turns the stored sources, present file paths and ignore rules into one display tree per source,
 * and finds documents by name. For the tree, build_file_tree loads all rows first, then gives each
 * source its own TreeBuilder: present files go in, ignored entries follow, finish nests the nodes,
 * and sort_tree_children orders every level. Paths are compared in the form full_path_form gives,
 * but file nodes and search results carry the path as it was stored. Sorting and destruction walk
 * the tree with their own lists instead of recursion, so a very deep folder chain does not use up
 * the call stack.
 */
#include "quarrow/db/sources/tree.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "base/json/codec.hpp"
#include "base/paths.hpp"
#include "base/sql_text.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "quarrow/db/file_paths.hpp"
#include "quarrow/db/sources/sources.hpp"

namespace qw::app::db {

namespace sql = base::sql;
namespace json = base::json;

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view s) {
  return s.size() == 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The last component with "\" and "/" both as separators and trailing
// separators ignored; nothing for a bare drive or root, or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view p) {
  // Each pass strips trailing separators and takes what follows the last one left. "C:\Docs\"
  // gives "Docs"; "a/b/." first yields ".", is cut to "a/b/" and gives "b" on the second pass.
  // Every repeat shortens p, so the loop ends.
  for (;;) {
    while (!p.empty() && is_sep(p.back())) p.remove_suffix(1);
    std::size_t at = p.size();
    while (at > 0 && !is_sep(p[at - 1])) --at;
    const std::string_view name = p.substr(at);
    if (name == "." && at > 0) {  // "a/." names "a"
      p = p.substr(0, at);
      continue;
    }
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // The drive tests apply only at the very start of the path: "C:\" is stripped to "C:" and has
    // no name, while the drive-relative "C:notes" gives "notes".
    if (at == 0 && is_drive(name)) return std::nullopt;
    if (at == 0 && name.size() > 2 && is_drive(name.substr(0, 2))) return name.substr(2);
    return name;
  }
}

// A path list that does not parse counts as empty, so one damaged record adds no nodes but does
// not fail the whole tree or search.
std::vector<std::string> tree_paths_or_empty(std::string_view text) {
  auto parsed = json::from_text<std::vector<std::string>>(text);
  return parsed ? std::move(*parsed) : std::vector<std::string>{};
}

struct VersionPlace {
  std::string document_id;
  std::optional<std::int32_t> position;
};

// One present record, prepared once and then tested against every source. normalized[i] belongs to
// paths[i], so the two vectors must keep the same length and order. place points into the versions
// map of build_file_tree, which has to outlive the row.
struct PresentRow {
  std::string content_hash;
  std::vector<std::string> paths;
  std::vector<std::string> normalized;  // base::paths::full_path_form of each path
  const VersionPlace* place = nullptr;  // null: the hash has no versions row
};

struct Ghost {
  std::int64_t id;
  std::string relative_path;
  std::string kind;
};

// The tree under construction: nodes live in a deque (stable addresses), each
// with the ids of its children and an index of its non-ignored folder
// children by name, so a folder step is one hash lookup.
class TreeBuilder {
 public:
  // The root takes id 0, which the placing functions use as their starting parent and finish
  // returns.
  explicit TreeBuilder(FileTreeNode root) { nodes_.push_back({std::move(root), {}, {}}); }

  // The first non-ignored folder child named `name`, or a new folder node
  // whose path is `path` (only read when the folder is made).
  std::uint32_t folder_child(std::uint32_t parent, std::string_view name, std::string_view path) {
    auto& index = nodes_[parent].folders;
    if (auto it = index.find(name); it != index.end()) return it->second;
    FileTreeNode folder;
    folder.name = std::string(name);
    folder.path = std::string(path);
    folder.kind = "folder";
    const std::uint32_t id = add(parent, std::move(folder));
    // The key views the name held by the stored node, not the `name` argument, whose text belongs
    // to the caller and may be gone before the next lookup.
    nodes_[parent].folders.emplace(std::string_view(nodes_[id].node.name), id);
    return id;
  }

  // Does not enter the node in the parent's folder index; only folder_child does that. An ignored
  // folder added here is therefore never found as a parent for other entries, even when the names
  // are equal.
  std::uint32_t add(std::uint32_t parent, FileTreeNode node) {
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({std::move(node), {}, {}});
    nodes_[parent].children.push_back(id);
    return id;
  }

  // Children always have larger ids than their parents, so assembling from the
  // last id down finds every child complete.
  FileTreeNode finish() {
    // Moves each node into its parent, which empties the builder: call it once, after the last
    // add. Children keep the order in which they were added.
    for (std::size_t id = nodes_.size(); id-- > 0;) {
      Slot& s = nodes_[id];
      s.node.children.reserve(s.children.size());
      for (std::uint32_t c : s.children) s.node.children.push_back(std::move(nodes_[c].node));
    }
    return std::move(nodes_[0].node);
  }

 private:
  struct Slot {
    FileTreeNode node;
    std::vector<std::uint32_t> children;
    std::unordered_map<std::string_view, std::uint32_t> folders;
  };
  // The folder indexes hold views into node names. A growing vector would move the nodes, and with
  // them short names stored inside the string object, leaving those views dangling; push_back on a
  // deque moves no element.
  std::deque<Slot> nodes_;
};

// Splits at every "/", keeping empty components.
void split_keep_empty(std::string_view s, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = s.find('/', at);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(at));
      return;
    }
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
}

// `prefix` is the root text followed by "/" (or the root text when it already
// ends in "/"). A folder's path is the root text, "/" and its components; as
// the normalised path begins with exactly that, it is a prefix of it (without
// the leading "/" when the root text is empty).
void place_under_folder_source(TreeBuilder& tree, const std::string& root_text, const std::string& prefix,
                               const PresentRow& row, std::vector<std::string_view>& parts) {
  // With root "c:/docs" the prefix is "c:/docs/" (8 characters). For "c:/docs/a/b.txt" the parts
  // are "a" and "b.txt"; end goes from 8 to 9, so folder "a" gets the path "c:/docs/a", and the
  // last part becomes the file. With an empty root the prefix is "/" and path_start is 1, so the
  // folder path for "/a/b.txt" is "a".
  const std::size_t path_start = root_text.empty() ? prefix.size() : 0;
  for (std::size_t i = 0; i < row.paths.size(); ++i) {
    const std::string_view norm = row.normalized[i];
    // Skips the root itself as well as paths elsewhere. Because the prefix ends in a slash,
    // "c:/docs2/x" is not taken for something below "c:/docs".
    if (norm.size() <= prefix.size() || !norm.starts_with(prefix)) continue;
    split_keep_empty(norm.substr(prefix.size()), parts);
    std::uint32_t current = 0;
    std::size_t end = prefix.size();
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      end += parts[k].size();
      current = tree.folder_child(current, parts[k], norm.substr(path_start, end - path_start));
      ++end;  // the "/" after the component
    }
    FileTreeNode file;
    file.name = std::string(parts.back());
    file.path = row.paths[i];
    file.kind = "file";
    file.content_hash = row.content_hash;
    if (row.place) {
      file.document_id = row.place->document_id;
      file.position = row.place->position;
    }
    tree.add(current, std::move(file));
  }
}

// A file source shows a path only when its normalised text equals the root's. Matches hang
// directly below the source node, with no folders between.
void place_under_file_source(TreeBuilder& tree, const std::string& root_text, const PresentRow& row) {
  for (std::size_t i = 0; i < row.paths.size(); ++i) {
    if (row.normalized[i] != root_text) continue;
    FileTreeNode file;
    file.name = std::string(last_component(row.paths[i]).value_or(""));
    file.path = row.paths[i];
    file.kind = "file";
    file.content_hash = row.content_hash;
    if (row.place) {
      file.document_id = row.place->document_id;
      file.position = row.place->position;
    }
    tree.add(0, std::move(file));
  }
}

// Must run after the present files are placed. Folders made here get an empty path, whereas
// folder_child returns an existing folder unchanged; in the reverse order, present files would
// land in folders without a path.
void place_ghosts(TreeBuilder& tree, const std::string& source_path, const std::vector<Ghost>& ghosts) {
  // Trailing "/" go before backslashes are replaced, so a root stored with a
  // trailing "\" keeps it as a doubled "/" in ghost paths.
  std::string_view trimmed = source_path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string base(trimmed);
  std::replace(base.begin(), base.end(), '\\', '/');
  std::vector<std::string_view> parts;
  for (const Ghost& g : ghosts) {
    split_keep_empty(g.relative_path, parts);
    // Empty components would become nameless folders, so they are dropped. A rule path with
    // nothing left, such as "" or "/", gives no node.
    std::erase_if(parts, [](std::string_view p) { return p.empty(); });
    if (parts.empty()) continue;
    std::uint32_t current = 0;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) current = tree.folder_child(current, parts[k], std::string_view());
    FileTreeNode ghost;
    ghost.name = std::string(parts.back());
    ghost.path = base + "/" + g.relative_path;
    ghost.kind = g.kind == "folder" ? "folder" : "file";
    ghost.is_ignored = true;
    ghost.ignored_path_id = g.id;
    tree.add(current, std::move(ghost));
  }
}

// Byte order with a prefix first, as std::string_view compares.
int compare_bytes(std::string_view a, std::string_view b) { return a.compare(b); }

}  // namespace

FileTreeNode::~FileTreeNode() {
  // Leaves stop here, and so does each node the loop below has emptied; that is what keeps
  // destruction from nesting.
  if (children.empty()) return;
  // Unlink the subtree level by level so no destructor call nests.
  std::vector<FileTreeNode> pending = std::move(children);
  while (!pending.empty()) {
    FileTreeNode last = std::move(pending.back());
    pending.pop_back();
    for (FileTreeNode& c : last.children) pending.push_back(std::move(c));
    last.children.clear();
  }
}

// Reads columns by position: id, kind, path, label, recursive, added_at, watch_state. The label
// may be NULL. `available` is set to true without looking at the disk; list_sources replaces it
// with a real probe.
sql::Result<Source> source_from_row(const sql::Statement& s) {
  QW_ASSIGN_OR_RETURN(auto id, sql::checked::text(s, 0));
  QW_ASSIGN_OR_RETURN(auto kind, sql::checked::text(s, 1));
  QW_ASSIGN_OR_RETURN(auto path, sql::checked::text(s, 2));
  QW_ASSIGN_OR_RETURN(auto label, sql::checked::optional_text(s, 3));
  QW_ASSIGN_OR_RETURN(auto recursive, s.get<bool>(4));
  QW_ASSIGN_OR_RETURN(auto added, sql::checked::text(s, 5));
  QW_ASSIGN_OR_RETURN(auto state, sql::checked::text(s, 6));
  return Source{std::move(id), std::move(kind), std::move(path), std::move(label), recursive,
                std::move(added), true, std::move(state)};
}

QwResult<std::vector<Source>> list_sources(sql::Connection& conn) {
  QW_ASSIGN_OR_RETURN(auto rows, read_sources(conn));
  for (Source& src : rows) src.available = base::paths::path_exists(src.path);
  return rows;
}

QwResult<std::vector<FileTreeNode>> build_file_tree(sql::Connection& conn, bool include_ignored) {
  QW_ASSIGN_OR_RETURN(auto sources, list_sources(conn));

  QW_ASSIGN_OR_RETURN(auto present, read_present_paths_rows(conn));
  std::vector<PresentRow> rows;
  rows.reserve(present.size());
  for (PresentPathsRow& stored : present) {
    PresentRow row{std::move(stored.content_hash), tree_paths_or_empty(stored.paths), {}, nullptr};
    row.normalized.reserve(row.paths.size());
    // Normalised once here, since every row is compared with every source below.
    for (const auto& p : row.paths) row.normalized.push_back(base::paths::full_path_form(p));
    rows.push_back(std::move(row));
  }

  std::unordered_map<std::string, VersionPlace> versions;
  {
    QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached("SELECT content_hash, document_id, position FROM versions"));
    for (;;) {
      QW_ASSIGN_OR_RETURN(auto has, st.step());
      if (!has) break;
      QW_ASSIGN_OR_RETURN(auto hash, sql::checked::text(st, 0));
      QW_ASSIGN_OR_RETURN(auto doc, sql::checked::text(st, 1));
      QW_ASSIGN_OR_RETURN(auto pos, st.get<std::optional<int>>(2));
      // If a hash occurred twice, the row read last would win.
      versions.insert_or_assign(std::move(hash), VersionPlace{std::move(doc), pos});
    }
  }
  for (PresentRow& row : rows) {
    // Pointers are taken only once the map is full, and nothing changes it afterwards, so they
    // hold until the function returns.
    if (auto it = versions.find(row.content_hash); it != versions.end()) row.place = &it->second;
  }

  std::unordered_map<std::string, std::vector<Ghost>> ghosts;
  if (include_ignored) {
    QW_ASSIGN_OR_RETURN(auto st, conn.prepare_cached("SELECT id, source_id, relative_path, kind FROM ignored_paths"));
    for (;;) {
      QW_ASSIGN_OR_RETURN(auto has, st.step());
      if (!has) break;
      QW_ASSIGN_OR_RETURN(auto id, st.get<std::int64_t>(0));
      QW_ASSIGN_OR_RETURN(auto source, sql::checked::text(st, 1));
      QW_ASSIGN_OR_RETURN(auto rel, sql::checked::text(st, 2));
      QW_ASSIGN_OR_RETURN(auto kind, sql::checked::text(st, 3));
      ghosts[std::move(source)].push_back({id, std::move(rel), std::move(kind)});
    }
  }

  std::vector<FileTreeNode> roots;
  roots.reserve(sources.size());
  std::vector<std::string_view> parts;
  // Each source scans all rows, so a file under two overlapping sources appears in both trees.
  for (const Source& src : sources) {
    const std::string root_text = base::paths::full_path_form(src.path);
    // A root that already ends in a slash, such as "/" or "c:/", must not get a second one, or no
    // path would match it.
    const std::string prefix = root_text.ends_with('/') ? root_text : root_text + "/";
    FileTreeNode root;
    root.name = src.label ? *src.label : std::string(last_component(src.path).value_or(src.path));
    root.path = src.path;
    root.kind = "source";
    root.source_id = src.id;
    TreeBuilder tree(std::move(root));
    const bool file_source = src.kind == "file";
    for (const PresentRow& row : rows) {
      if (file_source) place_under_file_source(tree, root_text, row);
      else place_under_folder_source(tree, root_text, prefix, row, parts);
    }
    if (include_ignored && src.kind == "folder") {
      if (auto it = ghosts.find(src.id); it != ghosts.end()) place_ghosts(tree, src.path, it->second);
    }
    FileTreeNode built = tree.finish();
    sort_tree_children(built);
    roots.push_back(std::move(built));
  }
  return roots;
}

// Orders every level: folders first, then by lower-cased name, then by the name's own bytes.
// Folder "z" with files "b", "a" and "A" gives "z", "A", "a", "b". Names equal in full keep their
// earlier order, because the sort is stable.
void sort_tree_children(FileTreeNode& node) {
  std::vector<FileTreeNode*> stack{&node};
  struct Key {
    int rank;
    std::string lower;
    std::size_t index;
  };
  // Keys hold the lower-cased name so that it is computed once per child, not once per comparison.
  // The comparator reads the original names through `index`, so the children must stay in place
  // until the sort is done.
  std::vector<Key> keys;
  std::vector<FileTreeNode> sorted;
  while (!stack.empty()) {
    FileTreeNode* n = stack.back();
    stack.pop_back();
    auto& kids = n->children;
    if (kids.size() > 1) {
      keys.clear();
      for (std::size_t i = 0; i < kids.size(); ++i)
        keys.push_back({kids[i].kind == "folder" ? 0 : 1, base::unicode::to_lower(kids[i].name), i});
      std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (const int c = compare_bytes(a.lower, b.lower); c != 0) return c < 0;
        return compare_bytes(kids[a.index].name, kids[b.index].name) < 0;
      });
      sorted.clear();
      sorted.reserve(kids.size());
      for (const Key& k : keys) sorted.push_back(std::move(kids[k.index]));
      kids.swap(sorted);
    }
    // Pushed only after the swap, when the children have their final addresses. Sorting one of
    // them later rearranges its own children and does not move its siblings.
    for (FileTreeNode& c : kids) stack.push_back(&c);
  }
}

QwResult<std::vector<SearchResult>> search_documents(sql::Connection& conn, std::string_view query) {
  // An empty query would make the pattern "%%", which matches every name.
  if (query.empty()) return std::vector<SearchResult>{};
  const std::string lowered = base::unicode::to_lower(query);
  std::string pattern = "%";
  for (char c : lowered) {
    // Makes the wildcards literal, with "!" as the escape character and so escaped itself. The
    // query "50%" becomes "%50!%%": text containing "50%", not merely "50".
    if (c == '!' || c == '%' || c == '_') pattern.push_back('!');
    pattern.push_back(c);
  }
  pattern.push_back('%');

  QW_ASSIGN_OR_RETURN(auto sources, list_sources(conn));
  // Holds pointers to the labels inside `sources`, which must stay unchanged while the rows are
  // read.
  std::vector<std::pair<std::string, const std::optional<std::string>*>> roots;
  roots.reserve(sources.size());
  for (const Source& s : sources) roots.emplace_back(base::paths::full_path_form(s.path), &s.label);

  // The inner joins leave out versions without a document or a present path record. Each remaining
  // version is a result of its own, so one document can appear several times, highest position
  // first; SQLite sorts NULL positions last in descending order.
  QW_ASSIGN_OR_RETURN(auto rows, conn.query_all<SearchResult>(
      "SELECT v.content_hash, d.display_name, fp.paths, v.document_id, v.position\n"
      "         FROM versions v\n"
      "         JOIN documents d ON v.document_id = d.id\n"
      "         JOIN file_paths fp ON v.content_hash = fp.content_hash\n"
      "         WHERE fp.status = 'present'\n"
      "           AND LOWER(d.display_name) LIKE ?1 ESCAPE '!'\n"
      "         ORDER BY d.display_name, v.position DESC",
      [&](const sql::Statement& s) -> sql::Result<SearchResult> {
        SearchResult r;
        QW_ASSIGN_OR_RETURN(r.content_hash, sql::checked::text(s, 0));
        QW_ASSIGN_OR_RETURN(r.display_name, sql::checked::text(s, 1));
        QW_ASSIGN_OR_RETURN(auto paths, sql::checked::text(s, 2));
        auto list = tree_paths_or_empty(paths);
        // A record can hold several paths; only the first is shown. With none, the path stays
        // empty and the result is still returned.
        if (!list.empty()) r.path = std::move(list.front());
        QW_ASSIGN_OR_RETURN(r.document_id, sql::checked::text(s, 3));
        QW_ASSIGN_OR_RETURN(r.position, s.get<std::optional<int>>(4));
        const std::string norm = base::paths::full_path_form(r.path);
        for (const auto& [root, label] : roots) {
          if (norm.starts_with(root)) {
            r.source_label = *label;
            break;
          }
        }
        return r;
      },
      pattern));
  return rows;
}

}  // namespace qw::app::db

// The writers that tree.hpp leaves to this file.
namespace qw::base::json {
template void write(std::string&, const app::db::FileTreeNode&);
template void write(std::string&, const app::db::SearchResult&);
template void write(std::string&, const app::db::Source&);
}  // namespace qw::base::json
