#include "quarrow/mcp/tool_catalogue.hpp"

#include <expected>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

#include "base/try.hpp"
#include "quarrow/mcp/help.hpp"
#include "quarrow/mcp/narrative.hpp"
#include "quarrow/mcp/solve.hpp"
#include "quarrow/mcp/tools_changeset.hpp"
#include "quarrow/mcp/tools_documents.hpp"
#include "quarrow/mcp/tools_pages.hpp"
#include "quarrow/mcp/tools_reads.hpp"
#include "quarrow/mcp/tools_render.hpp"
#include "quarrow/mcp/tools_search.hpp"
#include "quarrow/mcp/tools_sheets.hpp"

namespace qw::app::mcp {

namespace json = base::json;

namespace {

json::Value string_array(std::initializer_list<std::string_view> items) {
  json::Array out;
  for (std::string_view s : items) out.emplace_back(s);
  return out;
}

json::Value typed(std::string_view type) { return json::Object{{"type", json::Value(type)}}; }

json::Value typed(std::string_view type, std::string_view description) {
  return json::Object{{"type", json::Value(type)}, {"description", json::Value(description)}};
}

json::Value object_schema(json::Object properties, std::initializer_list<std::string_view> required) {
  json::Object schema;
  schema.insert_or_assign("type", "object");
  schema.insert_or_assign("properties", std::move(properties));
  if (required.size() > 0) schema.insert_or_assign("required", string_array(required));
  return schema;
}

json::Value zero_based_page() {
  return json::Object{{"type", json::Value("integer")}, {"minimum", json::Value(0)},
                      {"description", json::Value("0-based page.")}};
}

json::Value help_schema() {
  json::Object topic{{"type", json::Value("string")},
                     {"enum", string_array({"spreadsheet", "formulas", "markups", "images", "fields", "write",
                                            "workflow", "all"})},
                     {"description", json::Value("Which reference to return. Omit for the menu of topics.")}};
  return object_schema({{"topic", std::move(topic)}}, {});
}

json::Value apply_changeset_schema() {
  json::Object kind{{"type", json::Value("string")},
                    {"enum", string_array({"worksheets.create",
                                           "worksheets.setCell",
                                           "worksheets.bulkSetCells",
                                           "worksheets.addColumn",
                                           "worksheets.insertRows",
                                           "worksheets.deleteRows",
                                           "worksheets.deleteColumn",
                                           "markups.create",
                                           "markups.update",
                                           "markups.delete",
                                           "markups.bulkUpdate",
                                           "fields.set",
                                           "documents.ingest",
                                           "sources.add",
                                           "versions.link",
                                           "worksheets.promote",
                                           "worksheets.demote",
                                           "worksheets.setKeyColumn",
                                           "worksheets.setColumnDefaultFormula",
                                           "worksheets.renameColumn",
                                           "worksheets.renameSheet",
                                           "worksheets.deleteSheet",
                                           "worksheets.moveColumn",
                                           "pageScales.set",
                                           "propertySchemas.create",
                                           "propertySchemas.update",
                                           "propertySchemas.delete"})}};
  json::Object commands{
      {"type", json::Value("array")},
      {"items", object_schema({{"kind", std::move(kind)}}, {"kind"})},
      {"description", json::Value("Verbs applied atomically (all-or-nothing, one undo). Each is { kind, ...fields }. "
                                  "Call `help write` for the per-kind field map + worked examples.")}};
  return object_schema(
      {{"description", typed("string", "Optional one-line label for the activity log.")},
       {"commands", std::move(commands)}},
      {"commands"});
}

json::Value task_open_schema() { return object_schema({{"narrative", typed("string")}}, {"narrative"}); }

json::Value page_size_schema() {
  return object_schema({{"contentHash", typed("string")}, {"page", zero_based_page()}}, {"contentHash", "page"});
}

json::Value markups_read_schema() {
  return object_schema({{"contentHash", typed("string", "Optional version filter.")},
                        {"markupType", typed("string", "Optional type filter.")}},
                       {});
}

json::Value markups_summarize_schema() { return object_schema({{"contentHash", typed("string")}}, {}); }

json::Value worksheets_query_schema() {
  return object_schema(
      {{"sheetId", typed("string")}, {"whereColId", typed("string")}, {"whereRaw", typed("string")}},
      {"sheetId", "whereColId", "whereRaw"});
}

json::Value boolean_defaulting_to_false() {
  return json::Object{{"type", json::Value("boolean")}, {"default", json::Value(false)}};
}

json::Value worksheets_search_schema() {
  json::Object limit{{"type", json::Value("integer")},
                     {"minimum", json::Value(1)},
                     {"maximum", json::Value(1000)},
                     {"default", json::Value(100)}};
  return object_schema({{"pattern", typed("string", "Non-empty raw text pattern.")},
                        {"caseSensitive", boolean_defaulting_to_false()},
                        {"regex", boolean_defaulting_to_false()},
                        {"sheetId", typed("string", "Optional sheet scope.")},
                        {"limit", std::move(limit)}},
                       {"pattern"});
}

json::Value worksheets_solve_schema() {
  json::Object cells{
      {"type", json::Value("array")},
      {"items", object_schema({{"sheetId", typed("string")}, {"rowId", typed("string")}, {"colId", typed("string")}},
                              {"sheetId", "rowId", "colId"})}};
  return object_schema({{"cells", std::move(cells)}}, {"cells"});
}

json::Value page_scales_get_schema() {
  return object_schema({{"contentHash", typed("string")}, {"page", typed("integer", "Optional 0-based page.")}},
                       {"contentHash"});
}

json::Value positive_number() {
  return json::Object{{"type", json::Value("number")}, {"exclusiveMinimum", json::Value(0)}};
}

json::Value render_region_schema() {
  json::Object rect_properties{
      {"x", typed("number")}, {"y", typed("number")}, {"w", positive_number()}, {"h", positive_number()}};
  json::Object rect{{"type", json::Value("object")},
                    {"required", string_array({"x", "y", "w", "h"})},
                    {"properties", std::move(rect_properties)},
                    {"description", json::Value("Optional PDF-point region.")}};
  json::Object scale{
      {"type", json::Value("number")}, {"exclusiveMinimum", json::Value(0)}, {"maximum", json::Value(16)}};
  return object_schema({{"contentHash", typed("string")},
                        {"page", zero_based_page()},
                        {"rect", std::move(rect)},
                        {"scale", std::move(scale)},
                        {"withMarkups", typed("boolean")}},
                       {"contentHash", "page"});
}


json::Value document_id_schema() { return single_string_input_schema("documentId"); }
json::Value sheet_id_schema() { return single_string_input_schema("sheetId"); }
json::Value key_schema() { return single_string_input_schema("key"); }
json::Value content_hash_schema() { return single_string_input_schema("contentHash"); }

RpcResult<json::Value> from_tool(QwResult<json::Value> outcome) {
  QW_TRY(outcome, tool_error_result(std::move(_)));
  return std::move(*outcome);
}

// One row per tool, in catalogue order. Descriptions are written for the
// agent: they name the tools to reach for before and after others and the
// rules of the write path.
const ToolRow kTools[] = {
    {"help", R"~(START HERE — syntax & usage reference for this MCP, pulled on demand so your context isn't flooded with the whole manual. Call with a `topic`: spreadsheet | formulas | markups | images | fields | workflow | all (no topic returns the menu). Reach for it whenever you're unsure how to address cells, compose an apply_changeset, write Zuduz Udavoz, render/see a drawing, or wire markup fields. Read-only — touches nothing.)~",
     &help_schema,
     [](McpServer&, json::Value a) -> RpcResult<json::Value> { return from_tool(help(a)); }},
    {"apply_changeset", R"~(The one write entrypoint — every mutation, atomic (all-or-nothing, one undo). Returns the keys it touched, NEVER values (read those back with worksheets.solve). Each command is { kind, ...fields }: cell edits carry `raw`; markups carry geometry in `data` (never quantity/unit — derived). Wrong shapes are rejected, not coerced. Call `help write` for the per-kind field map + worked examples.)~",
     &apply_changeset_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return apply_changeset_tool(s, std::move(a)); }},
    {"task.open", R"~(Open an (unenforced) narrative grouping. Every subsequent apply_changeset attaches to it for the activity log. Pure legibility — closing is optional; a dangling task is harmless and is soft-closed by a competing human write or a quiescence timeout.)~",
     &task_open_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(task_open(s, a)); }},
    {"task.close", R"~(Close the open narrative grouping. Idempotent — closing with nothing open is a no-op.)~",
     &empty_input_schema,
     [](McpServer& s, json::Value) -> RpcResult<json::Value> { return task_close(s); }},
    {"project.read", R"~(Read the open project's metadata (name, created_at, file path).)~",
     &empty_input_schema,
     [](McpServer& s, json::Value) -> RpcResult<json::Value> { return from_tool(project_read(s.project_path)); }},
    {"project.summarize", R"~(Project-wide rollup: document / version / worksheet counts.)~",
     &empty_input_schema,
     [](McpServer& s, json::Value) -> RpcResult<json::Value> { return from_tool(project_summarize(s.project_path)); }},
    {"documents.read", R"~(List every document with its version rollup (count + latest content hash). No filter ⇒ all documents.)~",
     &empty_input_schema,
     [](McpServer& s, json::Value) -> RpcResult<json::Value> { return from_tool(documents_read(s.project_path)); }},
    {"documents.get", R"~(One document + its full version list. Requires documentId.)~",
     &document_id_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(documents_get(s.project_path, a)); }},
    {"documents.summarize", R"~(Project-wide document + version counts.)~",
     &empty_input_schema,
     [](McpServer& s, json::Value) -> RpcResult<json::Value> { return from_tool(documents_summarize(s.project_path)); }},
    {"documents.pageSize", R"~(A drawing page's size in PDF points — the coordinate frame markup geometry and renderRegion rects share. Requires contentHash + page (0-based). status:"ok" with pageW/pageH if known; status:"not_loaded" (null dims) if the drawing hasn't been opened/rendered yet — open or renderRegion it once to populate. Pure read, no app required.)~",
     &page_size_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(documents_page_size(s.project_path, a)); }},
    {"versions.read", R"~(Versions of a document, newest-first, latest flagged. Requires documentId.)~",
     &document_id_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(versions_read(s.project_path, a)); }},
    {"markups.read", R"~(Read markup rows and engine geometry data, optionally filtered by contentHash or markupType; use before measuring or rendering. Call `help markups` for geometry details.)~",
     &markups_read_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(markups_read(s.project_path, a)); }},
    {"markups.summarize", R"~(Count markups by type, optionally scoped to one contentHash.)~",
     &markups_summarize_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(markups_summarize(s.project_path, a)); }},
    {"worksheets.list", R"~(List every worksheet in the open project (id, name, kind, …).)~",
     &empty_input_schema,
     [](McpServer& s, json::Value) -> RpcResult<json::Value> { return from_tool(worksheets_list(s.project_path)); }},
    {"worksheets.read", R"~(Read one worksheet's columns, rows, and raw cells by sheetId; use to get rowId/colId before writes or solves.)~",
     &sheet_id_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(worksheets_read(s.project_path, a)); }},
    {"worksheets.query", R"~(Rows of a sheet whose cell in whereColId has RAW exactly equal to whereRaw (v0-minimal). Requires sheetId, whereColId, whereRaw.)~",
     &worksheets_query_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(worksheets_query(s.project_path, a)); }},
    {"worksheets.search", R"~(Grep raw worksheet cells by non-empty pattern, optional sheetId, regex, and limit; use instead of dumping sheets, and check truncated.)~",
     &worksheets_search_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(worksheets_search(s.project_path, a)); }},
    {"worksheets.solve", R"~(Solve requested cells by sheetId/rowId/colId after writes; unknown ids read as Empty/Unknown, so get ids from worksheets.read.)~",
     &worksheets_solve_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(worksheets_solve(s.project_path, a)); }},
    {"fields.listDefs", R"~(List every field definition (the document/version metadata schema).)~",
     &empty_input_schema,
     [](McpServer& s, json::Value) -> RpcResult<json::Value> { return from_tool(fields_list_defs(s.project_path)); }},
    {"fields.get", R"~(One field definition by its human key. Requires key.)~",
     &key_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(fields_get(s.project_path, a)); }},
    {"pageScales.get", R"~(Read page scale ratio/unit by contentHash and optional 0-based page; use to convert markup PDF points to real distances.)~",
     &page_scales_get_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(page_scales_get(s.project_path, a)); }},
    {"documents.pdfPath", R"~(Locate recorded on-disk PDF paths by contentHash before render/extract; HASH_NOT_FOUND means the hash is unknown.)~",
     &content_hash_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(documents_pdf_path(s.project_path, a)); }},
    {"documents.renderRegion", R"~(Render an expensive PNG image read you can SEE by contentHash/page through the open app; omit rect for whole page, scale default 2, withMarkups default true. Call `help images` for render details.)~",
     &render_region_schema,
     [](McpServer& s, json::Value a) -> RpcResult<json::Value> { return from_tool(documents_render_region(s.project_path, a)); }},
};

}  // namespace

json::Value empty_input_schema() {
  return json::Object{
      {"type", json::Value("object")}, {"properties", json::Object{}}, {"additionalProperties", json::Value(false)}};
}

json::Value single_string_input_schema(std::string_view name) {
  json::Object properties;
  properties.insert_or_assign(std::string(name), typed("string"));
  return object_schema(std::move(properties), {name});
}

std::span<const ToolRow> tool_rows() { return kTools; }

const ToolRow* find_tool(std::string_view name) {
  for (const ToolRow& row : kTools) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

json::Value tools_list() {
  json::Array tools;
  tools.reserve(std::size(kTools));
  for (const ToolRow& tool : kTools) {
    tools.push_back(json::Object{{"name", json::Value(tool.name)},
                                 {"description", json::Value(tool.description)},
                                 {"inputSchema", tool.input_schema()}});
  }
  return json::Object{{"tools", std::move(tools)}};
}

}  // namespace qw::app::mcp
