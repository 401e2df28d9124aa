// OpenProjectResult: everything the interface needs to show a project it has
// just opened or re-attached to (`project_open`, `project_current`). Written
// only; `project_current` answers null when no project is open.
#pragma once

#include <vector>

#include "base/json/declare.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/sources/tree.hpp"

namespace qw::app::commands {

struct OpenProjectResult {
  db::ProjectMeta meta;
  std::vector<db::Source> sources;      // in the order sources_list gives
  std::vector<db::FileTreeNode> file_tree;  // without ghost entries
  friend bool operator==(const OpenProjectResult&, const OpenProjectResult&) = default;
};

constexpr auto json_record(base::json::tag_t<OpenProjectResult>) {
  namespace json = base::json;
  using R = OpenProjectResult;
  return json::record("OpenProjectResult", json::field("meta", &R::meta, "The project's identity."),
                      json::field("sources", &R::sources, "Every tracked source, in the order sources_list gives."),
                      json::field("fileTree", &R::file_tree,
                                  "The file tree as file_graph_list builds it without ignored entries."));
}

}  // namespace qw::app::commands
