/*
 * Answers the agent's plain questions about a project by running database queries and turning the
 * rows into JSON. A read opens its connection first, so a project that fails to open ends the call
 * before any query, and a failed step returns its error in place of a partial answer. Single
 * records go through `record_value`, while lists and counts are wrapped in an object under a named
 * key. The markup rows are the exception: `markup_row_json` builds them key by key. No state is
 * kept between calls.
 */
#include "quarrow/mcp/tools_reads.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "base/json/codec.hpp"
#include "base/sqlite.hpp"
#include "base/try.hpp"
#include "quarrow/db/documents/markups.hpp"
#include "quarrow/db/documents/page_dimensions.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/worksheets/worksheet.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/queries.hpp"
#include "quarrow/mcp/record_value.hpp"

namespace qw::app::mcp {

namespace json = base::json;

namespace {

// JSON has no NaN or infinity, so those become null just as a missing measure does; 2.5 stays 2.5.
json::Value reads_finite_or_null(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? json::Value(*v) : json::Value();
}

}  // namespace

QwResult<json::Value> project_read(const std::string& project_path) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_ASSIGN_OR_RETURN(auto meta, db::read_project_meta(conn, project_path));
  return record_value(meta);
}

// The document and version counts come from the same query helper as in `documents_summarize`, so
// the two tools count alike. The worksheet count is the length of the full sheet list.
QwResult<json::Value> project_summarize(const std::string& project_path) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_ASSIGN_OR_RETURN(auto counts, count_documents_and_versions(conn));
  QW_ASSIGN_OR_RETURN(auto sheets, db::list_worksheets(conn));
  return json::Value(json::Object{{"documents", json::Value(counts.documents)},
                                  {"versions", json::Value(counts.versions)},
                                  {"worksheets", json::Value(static_cast<std::uint64_t>(sheets.size()))}});
}

QwResult<json::Value> documents_read(const std::string& project_path) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  auto documents = list_documents(conn);
  QW_TRY(documents);
  return json::Value(json::Object{{"documents", json::to_value(*documents)}});
}

// Builds the document's record first, then adds to it in place: a version with a content hash
// gains a `pageDimensions` entry, read with one query per hash. A failure in any of these queries
// fails the whole call.
QwResult<json::Value> documents_get(const std::string& project_path, std::string id) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_ASSIGN_OR_RETURN(auto detail, get_document(conn, id));
  auto form = record_value(detail);
  QW_TRY(form);
  // Points into `form`, so the edits below change the value that is returned. A record without a
  // `versions` array goes back as it is.
  json::Value* versions = form->as_object().find("versions");
  if (versions != nullptr && versions->is_array()) {
    for (json::Value& version : versions->as_array()) {
      const json::Value* hash = version.is_object() ? version.find("contentHash") : nullptr;
      // A version without a text hash has nothing to look its pages up by; it stays in the answer
      // without `pageDimensions`.
      if (hash == nullptr || !hash->is_string()) continue;
      // `hash` points inside `version`, so it is read before the insertion below, which may move
      // the object's entries. Keep this order.
      QW_ASSIGN_OR_RETURN(auto dims, db::list_page_dimensions(conn, hash->as_string()));
      version.as_object().insert_or_assign("pageDimensions", json::to_value(dims));
    }
  }
  return form;
}

QwResult<json::Value> documents_summarize(const std::string& project_path) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_ASSIGN_OR_RETURN(auto counts, count_documents_and_versions(conn));
  return json::Value(json::Object{{"documents", json::Value(counts.documents)},
                                  {"versions", json::Value(counts.versions)}});
}

QwResult<json::Value> worksheets_list(const std::string& project_path) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_ASSIGN_OR_RETURN(auto sheets, db::list_worksheets(conn));
  return json::Value(json::Object{{"worksheets", json::to_value(sheets)}});
}

QwResult<json::Value> fields_get(const std::string& project_path, std::string key) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_ASSIGN_OR_RETURN(auto def, db::get_field_definition(conn, key));
  return record_value(def);
}

// Keeps the order of the rows given, and no rows give an empty array. An absent unit is written as
// null, so a reader can rely on the key being there.
json::Array markup_row_json(const std::vector<MarkupRow>& rows) {
  json::Array out;
  out.reserve(rows.size());
  for (const MarkupRow& r : rows) {
    out.emplace_back(json::Object{{"markupId", json::Value(r.id)},
                                  {"contentHash", json::Value(r.content_hash)},
                                  {"markupType", json::Value(r.type)},
                                  {"page", json::Value(static_cast<std::int64_t>(r.page))},
                                  {"data", json::Value(r.data)},
                                  {"quantity", reads_finite_or_null(r.quantity)},
                                  {"unit", r.unit ? json::Value(*r.unit) : json::Value()},
                                  {"height", reads_finite_or_null(r.markup_height)},
                                  {"wallThickness", reads_finite_or_null(r.markup_wall_thickness)},
                                  {"createdAt", json::Value(r.created_at)},
                                  {"updatedAt", json::Value(r.updated_at)}});
  }
  return out;
}

// Both filters are optional and combine: the hash chooses which query runs, the type then thins
// out its rows.
QwResult<json::Value> markups_read(const std::string& project_path, std::optional<std::string> hash,
                                   std::optional<std::string> type) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_ASSIGN_OR_RETURN(auto rows, hash ? db::markups::load_markups_with_measures(conn, *hash) : list_live_markups(conn));
  // The type is compared exactly, case included. One that no row has leaves an empty `markups`
  // array, not an error.
  if (type) std::erase_if(rows, [&](const MarkupRow& r) { return r.type != *type; });
  return json::Value(json::Object{{"markups", json::Value(markup_row_json(rows))}});
}

// The optional hash is handed on as it is, so the narrowing happens in the counting query and not
// here.
QwResult<json::Value> markups_summarize(const std::string& project_path, std::optional<std::string> hash) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_ASSIGN_OR_RETURN(auto counts, markup_counts_by_type(conn, hash));
  return json::Value(json::Object{{"byType", json::to_value(counts)}});
}

}  // namespace qw::app::mcp
