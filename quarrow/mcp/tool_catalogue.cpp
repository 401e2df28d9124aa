/*
 * Builds the fixed table of tools the agent may call, and answers from it what to list and which
 * row to run. Small constexpr helpers bind a reader to a name and a schema text, tuples group
 * those keys per tool, and tool<Keys, Fn> turns a tuple and a function into a row. tools_list
 * walks the rows and calls each input_schema. A call goes through find_tool to the row's run,
 * which reads the keys in tuple order and passes the values to the function, so tuple order must
 * follow the function's parameters. The table is constant.
 */
#include "quarrow/mcp/tool_catalogue.hpp"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quarrow/mcp/help.hpp"
#include "quarrow/mcp/narrative.hpp"
#include "quarrow/mcp/solve.hpp"
#include "quarrow/mcp/tool_args.hpp"
#include "quarrow/mcp/tool_keys.hpp"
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

// Reader is a template argument, so reading<T, Reader> is a plain function of its own for each
// reader, and its address fits ToolKey::read with no captured state. made_schema stays null, so
// the listing parses the text given here. The required flag goes to the schema alone: whether
// absence is an error is up to the reader, and the two have to be kept in step by hand.
template <class T, QwResult<T> (*Reader)(const json::Value&, std::string_view)>
constexpr auto key(std::string_view name, bool required, std::string_view schema) {
  return ToolKey<T>{name, required, schema, &reading<T, Reader>};
}
// An empty string passes: required_string_arg checks presence and type, so "" reaches the tool's
// function.
constexpr auto text(std::string_view name, std::string_view schema = R"({"type":"string"})") {
  return key<std::string, &required_string_arg>(name, true, schema);
}
// Blank text is refused before the tool's function runs. The default schema is the same plain
// string as for text, so the agent learns of this rule from the error.
constexpr auto nonblank_text(std::string_view name, std::string_view schema = R"({"type":"string"})") {
  return key<std::string, &nonempty_string_arg>(name, true, schema);
}
// A value of the wrong type reads as none and does not fail: a contentHash of 5 acts like an
// omitted one.
constexpr auto text_or_none(std::string_view name, std::string_view schema) {
  return key<std::optional<std::string>, &string_or_absent>(name, false, schema);
}

// Shared by documents.pageSize and documents.renderRegion, which read the page through different
// readers, required_integer_arg and render_page_arg.
constexpr std::string_view kZeroBasedPage = R"({"type":"integer","minimum":0,"description":"0-based page."})";

// clang-format off
constexpr std::tuple kHelpKeys{text_or_none(
    "topic", R"({"type":"string","enum":["spreadsheet","formulas","markups","images","fields","write","workflow",)"
             R"("all"],"description":"Which reference to return. Omit for the menu of topics."})")};
// The key tuples are named objects because tool takes its keys by reference as a template
// argument, which needs static storage; a temporary written in the row would not compile.
constexpr std::tuple kTaskOpenKeys{nonblank_text("narrative")};
constexpr std::tuple kDocumentsGetKeys{text("documentId")};
// contentHash is read first, so when both members are bad the agent hears about the hash and not
// the page.
constexpr std::tuple kPageSizeKeys{nonblank_text("contentHash"),
                                   key<std::int64_t, &required_integer_arg>("page", true, kZeroBasedPage)};
constexpr std::tuple kVersionsReadKeys{nonblank_text("documentId")};
// Neither key is required, so the listed schema has no `required` member, and a call with empty
// arguments reads as two nones.
constexpr std::tuple kMarkupsReadKeys{
    text_or_none("contentHash", R"({"type":"string","description":"Optional version filter."})"),
    text_or_none("markupType", R"({"type":"string","description":"Optional type filter."})")};
constexpr std::tuple kMarkupsSummarizeKeys{text_or_none("contentHash", R"({"type":"string"})")};
// The reader gets the key's name explicitly; sheet_id_arg's default key plays no part in a call
// through the Reader pointer.
constexpr std::tuple kWorksheetsReadKeys{key<std::string, &sheet_id_arg>("sheetId", true, R"({"type":"string"})")};
// All three keys decode to std::string, so the type check in tool cannot tell them apart. Swapping
// two of them would still compile and hand worksheets_query the wrong text; keep its parameter
// order.
constexpr std::tuple kWorksheetsQueryKeys{text("sheetId"), text("whereColId"), text("whereRaw")};
// One key yields the whole list. The nested `required` matches what read_solve_cells demands of an
// element, so change the two together.
constexpr std::tuple kWorksheetsSolveKeys{key<std::vector<RequestedCell>, &read_solve_cells>(
    "cells", true,
    R"({"type":"array","items":{"type":"object","properties":{"sheetId":{"type":"string"},)"
    R"("rowId":{"type":"string"},"colId":{"type":"string"}},"required":["sheetId","rowId","colId"]}})")};
constexpr std::tuple kFieldsGetKeys{nonblank_text("key")};
// page has a result type of its own, so read_page_scales_page settles what an absent page means.
// The listed `required` holds contentHash alone.
constexpr std::tuple kPageScalesGetKeys{
    nonblank_text("contentHash"),
    key<PageScalesPage, &read_page_scales_page>("page", false,
                                                R"({"type":"integer","description":"Optional 0-based page."})")};
constexpr std::tuple kPdfPathKeys{text("contentHash")};
// Each reader runs even when its member is absent. withMarkups and scale decode to a plain bool
// and double, so a default can come just from their readers, while rect keeps absence as an empty
// optional.
constexpr std::tuple kRenderRegionKeys{
    nonblank_text("contentHash"),
    key<std::int64_t, &render_page_arg>("page", true, kZeroBasedPage),
    key<bool, &render_flag_arg>("withMarkups", false, R"({"type":"boolean"})"),
    key<double, &render_scale_arg>("scale", false, R"({"type":"number","exclusiveMinimum":0,"maximum":16})"),
    key<std::optional<mcp_render::Rect>, &render_rect_arg>(
        "rect", false,
        R"({"type":"object","required":["x","y","w","h"],"properties":{"x":{"type":"number"},)"
        R"("y":{"type":"number"},"w":{"type":"number","exclusiveMinimum":0},)"
        R"("h":{"type":"number","exclusiveMinimum":0}},"description":"Optional PDF-point region."})")};
// clang-format on

// The search as the agent calls it: the whole walk the program picks.
QwResult<json::Value> search_tool(const std::string& project_path, std::string pattern, bool case_sensitive,
                                  bool regex, std::optional<std::string> sheet_id, std::size_t limit) {
  // The pattern and sheet id belong to this call and are moved on; project_path refers to the
  // server's own string. The parameters after it have to match kWorksheetsSearchKeys in type and
  // order.
  return search_worksheet_cells(project_path, std::move(pattern), case_sensitive, regex, std::move(sheet_id), limit);
}

// One row per tool, in catalogue order. Descriptions are written for the
// agent: they name the tools to reach for before and after others and the
// rules of the write path.
// clang-format off
const ToolRow kTools[] = {
    tool<kHelpKeys, &help>("help",
                   R"~(START HERE — syntax & usage reference for this MCP, pulled on demand so your context isn't flooded with the whole manual. Call with a `topic`: spreadsheet | formulas | markups | images | fields | workflow | all (no topic returns the menu). Reach for it whenever you're unsure how to address cells, compose an apply_changeset, write Zuduz Udavoz, render/see a drawing, or wire markup fields. Read-only — touches nothing.)~"),
    tool<kApplyChangesetKeys, &apply_changeset_tool>("apply_changeset",
                   R"~(The one write entrypoint — every mutation, atomic (all-or-nothing, one undo). Returns the keys it touched, NEVER values (read those back with worksheets.solve). Each command is { kind, ...fields }: cell edits carry `raw`; markups carry geometry in `data` (never quantity/unit — derived). Wrong shapes are rejected, not coerced. Call `help write` for the per-kind field map + worked examples.)~"),
    tool<kTaskOpenKeys, &task_open>("task.open",
                   R"~(Open an (unenforced) narrative grouping. Every subsequent apply_changeset attaches to it for the activity log. Pure legibility — closing is optional; a dangling task is harmless and is soft-closed by a competing human write or a quiescence timeout.)~"),
    tool<kNoKeys, &task_close>("task.close",
                   R"~(Close the open narrative grouping. Idempotent — closing with nothing open is a no-op.)~"),
    tool<kNoKeys, &project_read>("project.read",
                   R"~(Read the open project's metadata (name, created_at, file path).)~"),
    tool<kNoKeys, &project_summarize>("project.summarize",
                   R"~(Project-wide rollup: document / version / worksheet counts.)~"),
    tool<kNoKeys, &documents_read>("documents.read",
                   R"~(List every document with its version rollup (count + latest content hash). No filter ⇒ all documents.)~"),
    tool<kDocumentsGetKeys, &documents_get>("documents.get",
                   R"~(One document + its full version list. Requires documentId.)~"),
    tool<kNoKeys, &documents_summarize>("documents.summarize",
                   R"~(Project-wide document + version counts.)~"),
    tool<kPageSizeKeys, &documents_page_size>("documents.pageSize",
                   R"~(A drawing page's size in PDF points — the coordinate frame markup geometry and renderRegion rects share. Requires contentHash + page (0-based). status:"ok" with pageW/pageH if known; status:"not_loaded" (null dims) if the drawing hasn't been opened/rendered yet — open or renderRegion it once to populate. Pure read, no app required.)~"),
    tool<kVersionsReadKeys, &versions_read>("versions.read",
                   R"~(Versions of a document, newest-first, latest flagged. Requires documentId.)~"),
    tool<kMarkupsReadKeys, &markups_read>("markups.read",
                   R"~(Read markup rows and engine geometry data, optionally filtered by contentHash or markupType; use before measuring or rendering. Call `help markups` for geometry details.)~"),
    tool<kMarkupsSummarizeKeys, &markups_summarize>("markups.summarize",
                   R"~(Count markups by type, optionally scoped to one contentHash.)~"),
    tool<kNoKeys, &worksheets_list>("worksheets.list",
                   R"~(List every worksheet in the open project (id, name, kind, …).)~"),
    tool<kWorksheetsReadKeys, &worksheets_read>("worksheets.read",
                   R"~(Read one worksheet's columns, rows, and raw cells by sheetId; use to get rowId/colId before writes or solves.)~"),
    tool<kWorksheetsQueryKeys, &worksheets_query>("worksheets.query",
                   R"~(Rows of a sheet whose cell in whereColId has RAW exactly equal to whereRaw (v0-minimal). Requires sheetId, whereColId, whereRaw.)~"),
    tool<kWorksheetsSearchKeys, &search_tool>("worksheets.search",
                   R"~(Grep raw worksheet cells by non-empty pattern, optional sheetId, regex, and limit; use instead of dumping sheets, and check truncated.)~"),
    tool<kWorksheetsSolveKeys, &solve_requested_cells>("worksheets.solve",
                   R"~(Solve requested cells by sheetId/rowId/colId after writes; unknown ids read as Empty/Unknown, so get ids from worksheets.read.)~"),
    tool<kNoKeys, &fields_list_defs>("fields.listDefs",
                   R"~(List every field definition (the document/version metadata schema).)~"),
    tool<kFieldsGetKeys, &fields_get>("fields.get",
                   R"~(One field definition by its human key. Requires key.)~"),
    tool<kPageScalesGetKeys, &page_scales_get>("pageScales.get",
                   R"~(Read page scale ratio/unit by contentHash and optional 0-based page; use to convert markup PDF points to real distances.)~"),
    tool<kPdfPathKeys, &documents_pdf_path>("documents.pdfPath",
                   R"~(Locate recorded on-disk PDF paths by contentHash before render/extract; HASH_NOT_FOUND means the hash is unknown.)~"),
    tool<kRenderRegionKeys, &documents_render_region>("documents.renderRegion",
                   R"~(Render an expensive PNG image read you can SEE by contentHash/page through the open app; omit rect for whole page, scale default 2, withMarkups default true. Call `help images` for render details.)~"),
};
// clang-format on

}  // namespace

// Reached through keys_input_schema for the kNoKeys tools. A stray member is not refused when such
// a tool is called: run_tool reads no key and drops the arguments.
json::Value empty_input_schema() {
  return json::Object{
      {"type", json::Value("object")}, {"properties", json::Object{}}, {"additionalProperties", json::Value(false)}};
}

// The span and the texts in its rows point at static storage, so callers may keep them for the
// life of the program.
std::span<const ToolRow> tool_rows() { return kTools; }

// The match is case-sensitive and the first row wins, so names must stay unique: a second row of
// the same name would be listed but never found here. The pointer leads into kTools and needs no
// freeing.
const ToolRow* find_tool(std::string_view name) {
  for (const ToolRow& row : kTools) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

json::Value tools_list() {
  json::Array tools;
  tools.reserve(std::size(kTools));
  for (const ToolRow& row : kTools) {
    // input_schema runs here, at each listing, so a key with made_schema shows what that function
    // returns at this moment.
    tools.push_back(json::Object{{"name", json::Value(row.name)},
                                 {"description", json::Value(row.description)},
                                 {"inputSchema", row.input_schema()}});
  }
  return json::Object{{"tools", std::move(tools)}};
}

}  // namespace qw::app::mcp
