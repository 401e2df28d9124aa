/*
 * Serves usage text on demand. `help` trims the requested topic, answers a blank one with the menu
 * and "all" with every topic joined, and otherwise looks the word up in an alias table that leads
 * to a HelpTopic. topic_text turns that topic into text: the prose comes from constants, except
 * that the write topic also gets worked examples, built as JSON values and printed after the
 * contract. Nothing is kept between calls, so each answer is built afresh.
 */
#include "quarrow/mcp/help.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace qw::app::mcp {

namespace json = base::json;

namespace {

// The topic names listed here also stand in the alias table and in the error message of `help`,
// and nothing ties the three together, so a new topic has to be added to each. The raw-string
// delimiter lets these texts hold quotes, backslashes and parentheses unescaped; only a closing
// parenthesis followed by a tilde and a quote would end them.
constexpr std::string_view kMenuText = R"~(# help — syntax & usage, on demand

Call `help` with a `topic` (the session preamble has the irreducible syntax; this is the detail):
- `write` — the `apply_changeset` contract: the per-verb field map + worked examples
- `spreadsheet` — addressing (`{sheetId,rowId,colId}`), `apply_changeset`, the read + `solve` tools
- `formulas` — Zuduz Udavoz: named columns, `[:col]` aggregation, lookups, cross-drawing scopes
- `markups` — geometry-only markups, Live projection, page scale, markup fields
- `images` — `documents.renderRegion` (see a drawing) + finding drawings by content hash
- `fields` — field values + property schemas (the dropdown options markup fields draw from)
- `workflow` — a worked self-pricing-takeoff example + operating posture
- `all` — everything above in one call)~";

// The rules on who mints which id, and on row handles against row ids, are told again in the write
// contract so that either topic can be read alone. A change to those rules has to be made in both
// texts.
constexpr std::string_view kSpreadsheetText = R"~(# Spreadsheet (the data layer)

ADDRESSING. A cell on the wire is `{sheetId, rowId, colId}` — opaque ids, never labels or coordinates. You SUPPLY ids when you create structure and read them back with `worksheets.list` / `worksheets.read` / `worksheets.search`.

WRITE — everything mutating goes through `apply_changeset` (one atomic batch = one undo for the user; see that tool's own description for the full per-verb field map). You mint the sheet and column ids and a `rowHandle` for each row you insert; the server mints the row ids. So `worksheets.create → addColumn → insertRows → setCell` composes in ONE changeset — a `rowHandle` you pick now is addressable by later `setCell` ops in the same batch — and the result hands the row ids back: each `insertRows` entry of `commandResults` carries `rowIds`, its rows' ids in the order of your handles, which later changesets and reads address. Only a server-assigned result forces a second changeset.

READ:
- `worksheets.list` — every sheet's meta (id, name, kind).
- `worksheets.read` — one sheet: columns + rows + each cell's RAW (not solved).
- `worksheets.query` — raw cells for specific addresses.
- `worksheets.search` — grep across cells (substring, case-insensitive, optional sheet scope, `truncated` flag). Beats dumping a whole sheet to find an id.
- `worksheets.solve` — THE value path: hand it cells, get computed values + a per-cell status: `Value` (a real value, incl. an error like `#DIV/0!`) · `Empty` (blank cell in a real column) · `Unknown` (no such sheet/column id — never errors the batch).

RULE: raw is the only truth; solved values are derived on demand. Write raw, then solve. Read ids back before solving — a typo'd id solves to `Unknown`, it does not kill the other cells.)~";

// As the text equates the aggregate form with SUMPRODUCT, quantities 2 and 3 with costs 10 and 20
// total 2*10 + 3*20 = 80. The default price formula at the end is used again in the workflow topic
// and in a worked example, so the three should keep the same spelling.
constexpr std::string_view kFormulasText = R"~(# Zuduz Udavoz (formulas)

Excel formulas plus estimating extensions; exports back to native Excel on the way out (lookups → `XLOOKUP`, scopes → one `SUMPRODUCT` per drawing). Start with `=`; argument separator `,`, decimal `.` — Anglo-invariant in every locale (display locale never touches formula text).

- Named columns — `=[quantity]*[cost]`  (≡ `B2*E2`): one name, every sheet, THIS row.
- Whole-column aggregation — `=SUM([:quantity]*[:cost])`  (≡ `SUMPRODUCT`): `[:col]` is the whole column bound to the data. `SUM([Cost])` ERRORS — use `[:Cost]`.
- Lookups as functions — `=rates.cost("concrete")`  (≡ `XLOOKUP` against a Promoted sheet, keyed by its key column).
- Scopes (cross-drawing — no Excel equivalent) — `=SUM.building=3([:total_cost])` totals that column across every drawing tagged building-3; `.project` spans all drawings.
- Combined — `=SUM.floor=3([:quantity] * contract_rates.rate([type]))`: scope + named column + lookup in one line.
- `#DUPLICATE!` — a duplicate lookup key is a loud error, never a silent first-match guess.

Default column formula: a column can carry a default formula applied to every row (e.g. a Live price column `=costs.cost([item]) * [quantity]`). Set it with `worksheets.setColumnDefaultFormula` (omit the formula to clear it).)~";

// The ratio is the N of 1:N: at 50, a length of 20 mm on the drawing stands for 1000 mm, or 1 m,
// in reality. The list of scale units and the default page are repeated in the write contract and
// have to agree with it.
constexpr std::string_view kMarkupsText = R"~(# Markups (geometry DATA, not pixels)

You write markup DATA, not pixels. Quantity + unit are DERIVED from geometry + the page scale — NEVER send them. Send geometry only, in the `data` field (a geometry JSON object, as a string); the engine computes the measurement.

- `markups.create` — R markupId, contentHash, markupType, data; O page (0-based, default 0), height, wallThickness (for area/volume extrusions).
- `markups.update` — FULL replace (not a patch); `markups.bulkUpdate` for many at once.
- `markups.delete` — R markupId, contentHash.
- Read: `markups.read` (optional contentHash / markupType filter), `markups.summarize`.

LIVE PROJECTION: a drawing's markups project into its **Live** sheet's quantity rectangle automatically. To change a Live quantity, change the MARKUP — not the cell.

MARKUP FIELDS: a markup can carry a field (e.g. `item`) whose value drives a Live row's lookup; its dropdown options come from a `select` property schema (see `help fields`).

PAGE SCALE: `pageScales.set` (R contentHash, page, ratio = the N of the drawing's 1:N scale, e.g. 50 for 1:50, scaleUnit = mm|cm|m|km|in|ft|yd) — markups re-derive their quantities when the scale changes. `pageScales.get` reads it back.)~";

// The default and greatest raster zoom, the status words and the error codes are plain prose here.
// No constant feeds them, so a change in the tools' behaviour has to be carried into this text by
// hand.
constexpr std::string_view kImagesText = R"~(# Seeing a drawing — documents.renderRegion

`documents.renderRegion` returns a PNG of a drawing region so you can SEE it (geometry, dimensions, text):
- R contentHash, page (0-based). O rect `{x,y,w,h}` (PDF page points; omit = whole page), scale (raster zoom, default 2, max 16), withMarkups (default true — composite that drawing's markups onto the image).
- Returns an image block you read directly.

REQUIRES THE APP: render drives the running Quarrow app's engine (MCP parity — you see what a user sees). If the app is not open on this project you get `APP_NOT_RUNNING` — ask the user to open Quarrow on the project, then retry. `RENDER_FAILED` means the app was reached but the render failed.

PAGE SIZE (coordinate frame): `documents.pageSize` (R contentHash, page) returns a page's size in PDF points — the SAME frame your `rect`s and markup geometry use, so it tells you the valid coordinate range. Pure read, no app needed. `status:"ok"` with `pageW`/`pageH` once a drawing has been opened/rendered; `status:"not_loaded"` (null dims) until then — `renderRegion` it once to populate. A page beyond the drawing's `pageCount` is a loud error, not a soft miss. `documents.get` also carries each version's `pageDimensions`.

FINDING DRAWINGS: `documents.read` / `documents.summarize` list drawings + their content hashes (content hash = identity). `documents.pdfPath` resolves a hash to its on-disk path (loud `HASH_NOT_FOUND` on a typo).)~";

// The two scopes and the four schema types also appear in the write contract's field map; a caller
// may read only one of the two topics, so both lists must stay equal.
constexpr std::string_view kFieldsText = R"~(# Fields & metadata

Per-document / per-version field VALUES, plus property SCHEMAS (typed field definitions — including the `select` dropdowns that markup fields draw their options from).

- Read: `fields.listDefs` (the schema definitions), `fields.get` (values).
- Write (via `apply_changeset`):
  - `fields.set` — R scope (document|version), targetId (the document id or version contentHash), key; O value (omit / null to clear).
  - `propertySchemas.create` / `update` — R schemaId (your stable id), label, schemaType (text|select|date|number); O options (for select).
  - `propertySchemas.delete` — R schemaId.

A `select` property schema's options ARE the dropdown a markup field offers — the bridge between a markup and a lookup key.)~";

// The steps build on each other: the formula in step 3 calls the sheet promoted in step 1 and
// reads the field made in step 2. With a cost of 80 for the picked item and a quantity of 3, the
// row prices at 240.
constexpr std::string_view kWorkflowText = R"~(# Worked example — a self-pricing takeoff

To make markups price themselves end-to-end:
1. Build a **costs** sheet and **promote** it, keyed by item id → `=costs.cost(id)` works anywhere.
2. Create a **markup field** (`item`) whose dropdown options are the costs sheet's keys (a `select` property schema).
3. On the drawing's **Live** sheet, give a price column the **default formula** `=costs.cost([item]) * [quantity]`.

Now picking the item on a markup feeds its quantity into the Live row, which prices through the lookup; totals update — no per-row formula authoring.

OPERATING POSTURE: you act on the user's request; they review and accept the result. Output is best-effort and can be wrong — show your working and flag what to check; the user is the professional responsible for the numbers. When asked, you can cross-reference QW's data against outside knowledge you bring (e.g. a UK steel-column drawing against the applicable BS/Eurocode). Read before you write; solve after.)~";

// Holds only the fixed half of the write topic; help_write_topic appends the examples. The kinds
// and field names used in changeset_kind_reference must match this map, since a reader sees both
// in one answer. The text ends without a newline, and the appended heading brings its own.
constexpr std::string_view kWriteContractText = R"~(# apply_changeset — the write contract

Every mutation goes through `apply_changeset`: an atomic batch (all-or-nothing, one undo) that returns the keys it touched, NEVER values (read those back with `worksheets.solve`). Each command is `{ kind, ...fields }`. Cell edits carry `raw`; markups carry geometry in `data` (a JSON-object string) — never put geometry in `raw`, never send quantity/unit (both DERIVED from geometry + page scale). Wrong-shaped writes are rejected, not coerced. You mint sheet/column ids and row handles; the server mints row ids. So create→addColumn→insertRows→setCell composes in ONE changeset (setCell addresses a new row by its rowHandle), and each insertRows result in `commandResults` returns `rowIds`: the new rows' ids, in handle order, for later changesets.

PER-KIND FIELD MAP (R = required, O = optional):
— WORKSHEETS (structure & cells) —
worksheets.create:                  R sheetId, name
worksheets.setCell:                 R sheetId, (rowId | rowHandle), colId, raw   [raw="" clears]
worksheets.bulkSetCells:            R sheetId, cells (array of {rowId|rowHandle, colId, raw})
worksheets.addColumn:               R sheetId, position(>=1), colId; O label
worksheets.insertRows:              R sheetId, position(>=1), rowHandle | rowHandles   [rowHandle = your label later setCell ops address; the result's rowIds give each handle's row id]
worksheets.deleteRows:              R sheetId, position | positions
worksheets.deleteColumn:            R sheetId, position
worksheets.promote:                 R sheetId; O keyColId   [absent ⇒ existing key, else leftmost; Custom only]
worksheets.demote:                  R sheetId
worksheets.setKeyColumn:            R sheetId, keyColId   [sheet must already be promoted]
worksheets.setColumnDefaultFormula: R sheetId, colId; O formula   [omit formula ⇒ clear]
worksheets.renameColumn:            R sheetId, colId, newName
worksheets.renameSheet:             R sheetId, newName   [Custom/Promoted only]
worksheets.deleteSheet:             R sheetId   [Custom/Promoted only]
worksheets.moveColumn:              R sheetId, colId, position(>=1)
— MARKUPS (geometry data; NOT pixels) —
markups.create:                     R markupId, contentHash, markupType, data; O page(0-based, default 0), height, wallThickness
markups.update:                     R markupId, contentHash, markupType, data; O page, height, wallThickness   [full replace, not a patch]
markups.delete:                     R markupId, contentHash
markups.bulkUpdate:                 R rows (array, each shaped exactly like a markups.update)
— METADATA & DRAWING SETUP —
fields.set:                         R scope(document|version), targetId(document id | version contentHash), key; O value   [omit/null ⇒ clear]
propertySchemas.create:             R schemaId(your stable id), label, schemaType(text|select|date|number); O options(for select)
propertySchemas.update:             R schemaId, label, schemaType; O options
propertySchemas.delete:             R schemaId
documents.ingest:                   R path   [register a PDF already on disk]
sources.add:                        R path, sourceKind(folder|file)   [watch a root]
versions.link:                      R sourceHash, targetHash   [link two versions into one document chain]
pageScales.set:                     R contentHash, page(0-based), ratio(N of the 1:N drawing scale, 50 = 1:50), scaleUnit(mm|cm|m|km|in|ft|yd)   [markups re-derive quantities])~";

// The menu and "all" have no enumerator because `help` answers them before it consults the table.
// A new enumerator needs a case in topic_text, at least one alias, and a place in the order list
// of help_all_topics.
enum class HelpTopic { Write, Spreadsheet, Formulas, Markups, Images, Fields, Workflow };

struct HelpAlias {
  // Must be written in lower case: the lookup lowers the request and then compares exactly, so an
  // entry with a capital letter could not match. This is why `renderRegion` stands in the table as
  // "renderregion".
  std::string_view name;
  HelpTopic topic;
};

// Searched from the top with the first match winning. The names are all different, so their order
// has no effect, and a repeated name further down would be dead. An entry called "all" would not
// be reached either.
constexpr HelpAlias kHelpAliases[] = {
    {"spreadsheet", HelpTopic::Spreadsheet}, {"sheet", HelpTopic::Spreadsheet},
    {"sheets", HelpTopic::Spreadsheet},      {"worksheet", HelpTopic::Spreadsheet},
    {"worksheets", HelpTopic::Spreadsheet},  {"data", HelpTopic::Spreadsheet},
    {"formulas", HelpTopic::Formulas},       {"formula", HelpTopic::Formulas},
    {"power", HelpTopic::Formulas},          {"syntax", HelpTopic::Formulas},
    {"markups", HelpTopic::Markups},         {"markup", HelpTopic::Markups},
    {"measure", HelpTopic::Markups},         {"takeoff", HelpTopic::Markups},
    {"images", HelpTopic::Images},           {"image", HelpTopic::Images},
    {"render", HelpTopic::Images},           {"renderregion", HelpTopic::Images},
    {"see", HelpTopic::Images},              {"view", HelpTopic::Images},
    {"fields", HelpTopic::Fields},           {"field", HelpTopic::Fields},
    {"schemas", HelpTopic::Fields},          {"metadata", HelpTopic::Fields},
    {"properties", HelpTopic::Fields},       {"workflow", HelpTopic::Workflow},
    {"example", HelpTopic::Workflow},        {"takeoff-example", HelpTopic::Workflow},
    {"write", HelpTopic::Write},             {"writes", HelpTopic::Write},
    {"verbs", HelpTopic::Write},             {"commands", HelpTopic::Write},
    {"changeset", HelpTopic::Write},         {"apply_changeset", HelpTopic::Write},
};

std::string topic_text(HelpTopic topic) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a topic added without its text.
  switch (topic) {
    case HelpTopic::Write: return help_write_topic();
    case HelpTopic::Spreadsheet: return std::string(kSpreadsheetText);
    case HelpTopic::Formulas: return std::string(kFormulasText);
    case HelpTopic::Markups: return std::string(kMarkupsText);
    case HelpTopic::Images: return std::string(kImagesText);
    case HelpTopic::Fields: return std::string(kFieldsText);
    case HelpTopic::Workflow: return std::string(kWorkflowText);
  }
  // Reached only by a value outside the enumerators, which gives empty text instead of running off
  // the end of the function.
  return {};
}

// Wraps a single command in the `commands` array that the tool takes, with the description beside
// it. The array is filled through emplace_back so that the command is moved; elements of an
// initializer list would be copied.
json::Value worked_example(std::string_view description, json::Object command) {
  json::Array commands;
  commands.emplace_back(std::move(command));
  return json::Object{{"description", json::Value(description)}, {"commands", json::Value(std::move(commands))}};
}

json::Value help_result(std::string text, std::string topic) {
  return json::Object{{"text", json::Value(std::move(text))}, {"topic", json::Value(std::move(topic))}};
}

}  // namespace

// The examples tell one story in the order of the workflow topic before turning to drawings: fill
// and promote the costs sheet, price through it, then offer its keys as a dropdown. Their order
// here is the order in which the write topic prints them.
json::Array changeset_kind_reference() {
  json::Array examples;
  // `raw` is text even for a number, hence "85.50" in quotes: a cell holds what would be typed
  // into it.
  examples.push_back(worked_example("rename a cell to a literal value",
                                    {{"kind", json::Value("worksheets.setCell")},
                                     {"sheetId", json::Value("sheet-costs")},
                                     {"rowId", json::Value("row-concrete")},
                                     {"colId", json::Value("col-rate")},
                                     {"raw", json::Value("85.50")}}));
  examples.push_back(worked_example("promote a costs sheet to a callable lookup keyed by its item column",
                                    {{"kind", json::Value("worksheets.promote")},
                                     {"sheetId", json::Value("sheet-costs")},
                                     {"keyColId", json::Value("col-item")}}));
  // Depends on the promotion shown just before, because `costs.cost` can be called only once that
  // sheet is a lookup. `[item]` and `[quantity]` are read from the row being priced.
  examples.push_back(worked_example(
      "give a Live price column a default formula that prices each markup through the costs lookup",
      {{"kind", json::Value("worksheets.setColumnDefaultFormula")},
       {"sheetId", json::Value("sheet-live-A1")},
       {"colId", json::Value("col-price")},
       {"formula", json::Value("=costs.cost([item]) * [quantity]")}}));
  // The schema id is the same word as the `[item]` column in the formula above, and the options
  // stand for lookup keys. An option that is not a key of the costs sheet would find no price.
  examples.push_back(worked_example(
      "create a markup field whose dropdown options are the costs sheet's keys",
      {{"kind", json::Value("propertySchemas.create")},
       {"schemaId", json::Value("item")},
       {"label", json::Value("Item")},
       {"schemaType", json::Value("select")},
       {"options", json::Value(json::Array{json::Value("concrete"), json::Value("rebar"), json::Value("formwork")})}}));
  // `ratio` is given as a floating-point number and `page` as an integer, matching the fields of
  // the page-scale step. Pages count from 0, so this sets the first page.
  examples.push_back(worked_example(
      "set a drawing page's real-world scale (1:50 in metres) \u2014 markups re-derive their quantities",
      {{"kind", json::Value("pageScales.set")},
       {"contentHash", json::Value("ab12cd34")},
       {"page", json::Value(0)},
       {"ratio", json::Value(50.0)},
       {"scaleUnit", json::Value("m")}}));
  // The geometry travels as a string that itself holds JSON, not as a nested object, so its quotes
  // come out escaped when the example is printed. The three points form a right triangle 100 wide
  // and 50 high, an area of 2500 in page units; that figure is left out of the command because
  // quantities are derived.
  examples.push_back(worked_example(
      "create a polygon markup (geometry in data; quantity/unit are derived, never sent)",
      {{"kind", json::Value("markups.create")},
       {"markupId", json::Value("mk-001")},
       {"contentHash", json::Value("ab12cd34")},
       {"markupType", json::Value("polygon")},
       {"data", json::Value(R"({"type":"polygon","points":[{"x":10,"y":10},{"x":110,"y":10},{"x":110,"y":60}]})")},
       {"page", json::Value(0)}}));
  return examples;
}

std::string help_write_topic() {
  std::string text(kWriteContractText);
  text += "\n\nWORKED EXAMPLES (each is a full `apply_changeset` arguments object):\n";
  // Puts the newline between examples and not after the last one: six examples give five line
  // breaks, and each example fills one line of compact JSON.
  bool first = true;
  // The array returned here is a temporary that lives until the loop ends, so the references into
  // it stay valid in the body.
  for (const json::Value& example : changeset_kind_reference()) {
    if (!first) text += '\n';
    first = false;
    json::write_value(text, example);
  }
  return text;
}

std::string help_all_topics() {
  constexpr std::string_view kSeparator = "\n\n---\n\n";
  // This list alone decides what "all" contains and in which order; a topic missing from it can
  // still be asked for by name but is absent here.
  constexpr std::array kOrder = {HelpTopic::Write,  HelpTopic::Spreadsheet, HelpTopic::Formulas, HelpTopic::Markups,
                                 HelpTopic::Images, HelpTopic::Fields,      HelpTopic::Workflow};
  std::string text;
  for (HelpTopic topic : kOrder) {
    // Tests the text so far instead of an index, which works because the first topic is not empty.
    // Seven topics therefore get six separators, with none at either end.
    if (!text.empty()) text += kSeparator;
    text += topic_text(topic);
  }
  return text;
}

// Fails only for a word that is neither blank, "all" nor an alias. An absent topic and one made of
// blanks are treated alike and give the menu.
QwResult<json::Value> help(std::optional<std::string> topic) {
  // `requested` is a view into the `topic` parameter, which this function owns, so it stays valid
  // to the end. Results that echo it copy it into a string of their own.
  std::string_view requested = topic ? base::unicode::trim(*topic) : "";
  if (requested.empty()) return help_result(std::string(kMenuText), "menu");
  // Compared without regard to case and ahead of the table, so "ALL" works as well; the answer
  // then names the topic as "all", whatever the spelling.
  if (base::ascii_iequals(requested, "all")) return help_result(help_all_topics(), "all");
  std::string key(requested);
  // Lowers a copy, leaving `requested` in the caller's spelling for the answer and the error
  // message.
  for (char& c : key) c = base::ascii_lower(c);
  for (const HelpAlias& alias : kHelpAliases) {
    // The answer names the word that was asked for, not the main topic it leads to: " Sheet " is
    // trimmed to "Sheet", matched as "sheet", and returns the spreadsheet text with the topic
    // "Sheet".
    if (alias.name == key) return help_result(topic_text(alias.topic), std::string(requested));
  }
  // The message lists the main names only and leaves the aliases out, so a caller that mistypes
  // one is led back to the names in the menu.
  return std::unexpected(QwError::InvalidArgument(
      "unknown help topic '" + std::string(requested) +
      "' \u2014 valid topics: write, spreadsheet, formulas, markups, images, fields, workflow, all"));
}

}  // namespace qw::app::mcp
