#include "quarrow/mcp/tool_catalogue.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace qw::app::mcp {

namespace json = base::json;

namespace {

struct ToolDescription {
  std::string_view name;
  std::string_view description;
};

// Written for the agent: they name the tools to reach for before and after
// others and the rules of the write path.
constexpr ToolDescription kToolDescriptions[] = {
    {"help", R"~(START HERE — syntax & usage reference for this MCP, pulled on demand so your context isn't flooded with the whole manual. Call with a `topic`: spreadsheet | formulas | markups | images | fields | workflow | all (no topic returns the menu). Reach for it whenever you're unsure how to address cells, compose an apply_changeset, write Zuduz Udavoz, render/see a drawing, or wire markup fields. Read-only — touches nothing.)~"},
    {"apply_changeset", R"~(The one write entrypoint — every mutation, atomic (all-or-nothing, one undo). Returns the keys it touched, NEVER values (read those back with worksheets.solve). Each command is { kind, ...fields }: cell edits carry `raw`; markups carry geometry in `data` (never quantity/unit — derived). Wrong shapes are rejected, not coerced. Call `help write` for the per-kind field map + worked examples.)~"},
    {"task.open", R"~(Open an (unenforced) narrative grouping. Every subsequent apply_changeset attaches to it for the activity log. Pure legibility — closing is optional; a dangling task is harmless and is soft-closed by a competing human write or a quiescence timeout.)~"},
    {"task.close", R"~(Close the open narrative grouping. Idempotent — closing with nothing open is a no-op.)~"},
    {"project.read", R"~(Read the open project's metadata (name, created_at, file path).)~"},
    {"project.summarize", R"~(Project-wide rollup: document / version / worksheet counts.)~"},
    {"documents.read", R"~(List every document with its version rollup (count + latest content hash). No filter ⇒ all documents.)~"},
    {"documents.get", R"~(One document + its full version list. Requires documentId.)~"},
    {"documents.summarize", R"~(Project-wide document + version counts.)~"},
    {"documents.pageSize", R"~(A drawing page's size in PDF points — the coordinate frame markup geometry and renderRegion rects share. Requires contentHash + page (0-based). status:"ok" with pageW/pageH if known; status:"not_loaded" (null dims) if the drawing hasn't been opened/rendered yet — open or renderRegion it once to populate. Pure read, no app required.)~"},
    {"versions.read", R"~(Versions of a document, newest-first, latest flagged. Requires documentId.)~"},
    {"markups.read", R"~(Read markup rows and engine geometry data, optionally filtered by contentHash or markupType; use before measuring or rendering. Call `help markups` for geometry details.)~"},
    {"markups.summarize", R"~(Count markups by type, optionally scoped to one contentHash.)~"},
    {"worksheets.list", R"~(List every worksheet in the open project (id, name, kind, …).)~"},
    {"worksheets.read", R"~(Read one worksheet's columns, rows, and raw cells by sheetId; use to get rowId/colId before writes or solves.)~"},
    {"worksheets.query", R"~(Rows of a sheet whose cell in whereColId has RAW exactly equal to whereRaw (v0-minimal). Requires sheetId, whereColId, whereRaw.)~"},
    {"worksheets.search", R"~(Grep raw worksheet cells by non-empty pattern, optional sheetId, regex, and limit; use instead of dumping sheets, and check truncated.)~"},
    {"worksheets.solve", R"~(Solve requested cells by sheetId/rowId/colId after writes; unknown ids read as Empty/Unknown, so get ids from worksheets.read.)~"},
    {"fields.listDefs", R"~(List every field definition (the document/version metadata schema).)~"},
    {"fields.get", R"~(One field definition by its human key. Requires key.)~"},
    {"pageScales.get", R"~(Read page scale ratio/unit by contentHash and optional 0-based page; use to convert markup PDF points to real distances.)~"},
    {"documents.pdfPath", R"~(Locate recorded on-disk PDF paths by contentHash before render/extract; HASH_NOT_FOUND means the hash is unknown.)~"},
    {"documents.renderRegion", R"~(Render an expensive PNG image read you can SEE by contentHash/page through the open app; omit rect for whole page, scale default 2, withMarkups default true. Call `help images` for render details.)~"},
};
static_assert(std::size(kToolDescriptions) == kToolCount);

constexpr bool descriptions_follow_tool_names() {
  for (std::size_t i = 0; i < kToolCount; ++i) {
    if (kToolDescriptions[i].name != kToolNames[i]) return false;
  }
  return true;
}
static_assert(descriptions_follow_tool_names(), "the dispatch routes by kToolNames; keep both lists in one order");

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

json::Value input_schema_for(std::string_view name) {
  if (name == "help") return help_schema();
  if (name == "apply_changeset") return apply_changeset_schema();
  if (name == "task.open") return task_open_schema();
  if (name == "documents.pageSize") return page_size_schema();
  if (name == "markups.read") return markups_read_schema();
  if (name == "markups.summarize") return markups_summarize_schema();
  if (name == "worksheets.query") return worksheets_query_schema();
  if (name == "worksheets.search") return worksheets_search_schema();
  if (name == "worksheets.solve") return worksheets_solve_schema();
  if (name == "pageScales.get") return page_scales_get_schema();
  if (name == "documents.renderRegion") return render_region_schema();
  if (name == "documents.get" || name == "versions.read") return single_string_input_schema("documentId");
  if (name == "worksheets.read") return single_string_input_schema("sheetId");
  if (name == "fields.get") return single_string_input_schema("key");
  if (name == "documents.pdfPath") return single_string_input_schema("contentHash");
  return empty_input_schema();
}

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

json::Value tools_list() {
  json::Array tools;
  tools.reserve(kToolCount);
  for (const ToolDescription& tool : kToolDescriptions) {
    tools.push_back(json::Object{{"name", json::Value(tool.name)},
                                 {"description", json::Value(tool.description)},
                                 {"inputSchema", input_schema_for(tool.name)}});
  }
  return json::Object{{"tools", std::move(tools)}};
}

}  // namespace qw::app::mcp
