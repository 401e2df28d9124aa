/*
 * Writes sample values through the program's JSON writer and assembles them into a TypeScript
 * module to be checked against the generated bindings. Hand-picked values come first, then a walk
 * over declared types adds default values, both appending to one vector. That vector becomes a
 * list of typed constants, while a widened catalogue supplies the types those constants name.
 */
#include "quarrow/bindings/writer_samples.hpp"

#include <set>

#include <fmt/format.h>

#include "base/bindings/describe.hpp"
#include "base/json/codec.hpp"
#include "quarrow/bindings/catalogue.hpp"
#include "cascade/lang/error.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/commands/bpx.hpp"
#include "quarrow/commands/csv_export.hpp"
#include "quarrow/commands/csv_import.hpp"
#include "quarrow/commands/diagnostics.hpp"
#include "quarrow/commands/formula.hpp"
#include "quarrow/commands/markup_records.hpp"
#include "quarrow/commands/mcp_maintenance.hpp"
#include "quarrow/commands/project_records.hpp"
#include "quarrow/commands/worksheet.hpp"
#include "quarrow/commands/xlsx.hpp"
#include "quarrow/db/documents/layers.hpp"
#include "quarrow/db/documents/page_dimensions.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/documents/saved_media.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/db/fields/field_definitions.hpp"
#include "quarrow/db/fields/property_schemas.hpp"
#include "quarrow/db/schema.hpp"
#include "quarrow/db/sources/hidden_folders.hpp"
#include "quarrow/db/sources/ignored_paths.hpp"
#include "quarrow/db/sources/tree.hpp"
#include "quarrow/db/user_schema.hpp"
#include "quarrow/db/worksheets/column_presets.hpp"
#include "quarrow/db/worksheets/records.hpp"
#include "quarrow/error.hpp"
#include "quarrow/events.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/state/cached_values.hpp"
#include "quarrow/types/imported_media.hpp"
#include "quarrow/types/markup_row.hpp"
#include "quarrow/types/worksheet_edits.hpp"
#include "quarrow/types/worksheet_targets.hpp"

namespace qw::app::bindings {

namespace {

namespace lang = cascade::lang;
namespace solver = cascade::solver;
namespace ss = spreadsheet;

// The type name is given by the caller and is not derived from T, so it must be the name under
// which the bindings export T.
template <class T>
void add_writer_sample(std::vector<WriterSample>& out, const char* type, const T& v) {
  out.push_back({type, base::json::to_string(v)});
}

// One value for each kind of source. The quotes in the sheet name make the writer escape them.
// writer_samples takes element 0 for its RefDetail, so the list must not become empty.
std::vector<lang::RefSource> sample_ref_sources() {
  return {{lang::RefSource::Row{"s1", "r1", 3}},
          {lang::RefSource::Column{"s1", "c1", 2}},
          {lang::RefSource::Sheet{"s2", "Prices \"old\""}},
          {lang::RefSource::Range{"s1", 1, 2, 3, 4}}};
}

// Starts with a reference error that has no detail, then one with detail for each of the four
// sources, then eight other errors, thirteen in all. The detail code stays RefLostRange throughout
// because writer_samples covers the codes separately.
std::vector<lang::FormulaError> sample_formula_errors() {
  std::vector<lang::FormulaError> out{lang::FormulaError::ref()};
  for (const auto& s : sample_ref_sources()) out.push_back(lang::FormulaError::ref({lang::RefCode::RefLostRange, "gone", s}));
  out.push_back(lang::FormulaError::div_zero());
  out.push_back(lang::FormulaError::name("bad token"));
  out.push_back(lang::FormulaError::value("not a number"));
  out.push_back(lang::FormulaError::na());
  out.push_back(lang::FormulaError::num("overflow"));
  out.push_back(lang::FormulaError::cycle());
  out.push_back(lang::FormulaError::duplicate("\"K-1\" appears in A!A2 and A!A5"));
  out.push_back(lang::FormulaError::solver("lost"));
  return out;
}

// The text value holds the characters that end a block comment, which must come through unchanged
// inside a string literal.
std::vector<lang::CellValue> sample_cell_values() {
  return {lang::CellValue::number(1.5), lang::CellValue::text("a*/b"), lang::CellValue::boolean(true),
          lang::CellValue::error(lang::FormulaError::div_zero()), lang::CellValue::empty()};
}

// Callers pass both an absent and a present raw text, so the null and the string form of the field
// are each written.
lang::ExportedChange sample_change(std::optional<std::string> raw) {
  return {lang::CellKey("s1", "r1", "c1"), lang::CellValue::number(2), lang::ChangeCause::Propagation,
          std::move(raw)};
}

// Declared types sampled from their default values: a record once, a union
// once per variant, an enum once per value, then every declared type their
// fields hold. Types declared in a .cpp file are sampled by hand above.
class DefaultSamples {
 public:
  explicit DefaultSamples(std::vector<WriterSample>& out) : out_(out) {}

  template <class T>
  void member() {
    namespace json = base::json;
    // Optionals and vectors are unwrapped to their element type and get no sample of their own. A
    // type that matches no branch, such as a plain number or string, ends the walk without a
    // sample.
    if constexpr (json::is_optional<T>::value || json::is_vector<T>::value) {
      member<typename T::value_type>();
    } else if constexpr (json::is_string_map<T>::value) {
      member<typename T::mapped_type>();
    } else if constexpr (json::HasUnion<T>) {
      constexpr auto& d = json::union_of<T>;
      // The name is recorded before the variants are walked, so a type that reaches itself through
      // its own fields stops at the second visit instead of recursing without end.
      if (!first_visit(d.name)) return;
      // The fold calls variant once for each entry of the tuple, in declared order.
      std::apply([&](const auto&... v) { (variant<T>(d.name, v), ...); }, d.variants);
    } else if constexpr (json::HasRecord<T>) {
      constexpr auto& d = json::record_of<T>;
      if (!first_visit(d.name)) return;
      // In a default value vectors are empty and optionals are null, so the types inside them
      // would go unchecked; the fields call below samples those types separately.
      add_writer_sample(out_, std::string(d.name).c_str(), T{});
      fields<T>();
    } else if constexpr (json::HasEnum<T>) {
      constexpr auto& d = json::enum_of<T>;
      if (!first_visit(d.type_name)) return;
      for (const T& e : d.values) add_writer_sample(out_, std::string(d.type_name).c_str(), e);
    }
  }

 private:
  bool first_visit(std::string_view name) { return seen_.insert(std::string(name)).second; }

  template <class R>
  void fields() {
    base::json::for_each_declared_field<R>([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      // Only descriptors marked as typed lead on to another type; other fields end the walk here.
      if constexpr (F::typed) member<typename F::member_type>();
    });
  }

  template <class U, class V>
  void variant(std::string_view name, const V& v) {
    using P = std::remove_cvref_t<decltype(v.payload)>;
    // Variants with another kind of payload get neither a sample nor a walk. The comparison names
    // P::type before it is decided, so each payload must have that nested type or the template
    // does not compile.
    if constexpr (std::is_same_v<P, base::json::FieldsPayload<typename P::type>>) {
      // A union that is only ever read (MarkupChange) has no writer output.
      if constexpr (base::json::HasWriteHook<U>) add_writer_sample(out_, std::string(name).c_str(), U{typename P::type{}});
      // Outside the write check on purpose: the types held by a union that is only read still need
      // their samples.
      fields<typename P::type>();
    }
  }

  // Held by reference, so the vector must outlive this object.
  std::vector<WriterSample>& out_;
  // Keyed by declared name, so two types sharing a name would be sampled once. Samples added by
  // hand are not recorded here.
  std::set<std::string> seen_;
};

// One walker serves the whole list, so a type shared by several roots is sampled only at the first
// one that reaches it. A type that no root reaches needs its own line here or a hand-made sample.
void add_default_samples(std::vector<WriterSample>& out) {
  DefaultSamples s(out);
  // What the commands take and answer.
  s.member<commands::BpxImportOptions>();
  s.member<commands::BpxPreview>();
  s.member<commands::CsvExportOptions>();
  s.member<commands::CsvImportOptions>();
  s.member<commands::CsvPreview>();
  s.member<commands::DiagnosticsSummary>();
  s.member<commands::MarkupChange>();
  s.member<commands::MarkupChangeResponse>();
  s.member<commands::MarkupMeasures>();
  s.member<commands::McpInstallInfo>();
  s.member<commands::OpenProjectResult>();
  s.member<commands::PackedRows>();
  s.member<commands::PageScaleWriteReceipt>();
  s.member<commands::ReconvertResponse>();
  s.member<commands::XlsxExportRequest>();
  s.member<db::ActivityFeedRow>();
  s.member<db::ColumnPreset>();
  s.member<db::ColumnPresetApplyPreview>();
  s.member<db::FieldDefinition>();
  s.member<db::FileTreeNode>();
  s.member<db::HiddenFolder>();
  s.member<db::IgnoredPath>();
  s.member<db::PageDim>();
  s.member<db::PageDimInput>();
  s.member<db::PageScale>();
  s.member<db::PageScalePatchEntry>();
  s.member<db::ProjectMeta>();
  s.member<db::PropertySchema>();
  s.member<db::SavedSignature>();
  s.member<db::SavedStamp>();
  s.member<db::SearchResult>();
  s.member<db::Source>();
  s.member<db::VersionInfo>();
  s.member<db::Worksheet>();
  s.member<db::WorksheetColumn>();
  s.member<db::WorksheetColumnSizing>();
  s.member<db::WorksheetRow>();
  s.member<db::WorksheetRowSizing>();
  s.member<db::layers::LayerSweepResult>();
  s.member<db::layers::LayersList>();
  s.member<ColumnWidthUpdate>();
  s.member<ColumnWrapUpdate>();
  s.member<RowHeightUpdate>();
  s.member<RangeEdit>();
  s.member<ImportedMedia>();
  s.member<MarkupRow>();
  s.member<PromotedSheetTarget>();
  s.member<state::DuplicateKeyGroup>();
  s.member<lang::ShiftRefItem>();
  // The events' payloads.
  s.member<ImportStarted>();
  s.member<FileIngested>();
  s.member<ImportFinished>();
  s.member<db::UserSettingsLoaded>();
  s.member<FileMissing>();
  s.member<SourceErrored>();
  s.member<ExternalChangeRefresh>();
  // Eight of the nine event payloads are listed here; the ninth, SolveStreamEvent, gets its
  // samples by hand in writer_samples.
  s.member<OpenPathRequested>();
}

}  // namespace

std::vector<WriterSample> writer_samples() {
  std::vector<WriterSample> out;
  for (const auto& s : sample_ref_sources()) add_writer_sample(out, "RefSource", s);
  for (const auto& c : {lang::RefCode::RefLostRow, lang::RefCode::RefLostColumn, lang::RefCode::RefLostSheet,
                        lang::RefCode::RefLostRange})
    add_writer_sample(out, "RefCode", c);
  add_writer_sample(out, "RefDetail", lang::RefDetail{lang::RefCode::RefLostRow, "row gone", sample_ref_sources()[0]});
  for (const auto& e : sample_formula_errors()) add_writer_sample(out, "FormulaError", e);
  for (const auto& v : sample_cell_values()) add_writer_sample(out, "CellValue", v);
  add_writer_sample(out, "CellKey", lang::CellKey("s1", "r1", "c1"));
  for (const auto& s : {lang::ColumnSource::engine("Length"), lang::ColumnSource::engine_tag("Wall"),
                        lang::ColumnSource::user()})
    add_writer_sample(out, "ColumnSource", s);
  for (const auto& s : {lang::RowSource::User, lang::RowSource::EngineMarkup}) add_writer_sample(out, "RowSource", s);
  for (const auto& m : {lang::WrapMode::NoWrap, lang::WrapMode::Wrap}) add_writer_sample(out, "WrapMode", m);
  for (const auto& c : {lang::ChangeCause::UserEdit, lang::ChangeCause::Propagation}) add_writer_sample(out, "ChangeCause", c);
  add_writer_sample(out, "ExportedChange", sample_change(std::nullopt));
  add_writer_sample(out, "ExportedChange", sample_change("=A1*2"));
  add_writer_sample(out, "CellSnapshot", lang::CellSnapshot{lang::CellKey("s1", "r1", "c1"), lang::CellValue::text("x"), "x"});

  // One target of each kind. They are written singly and then together in one SolveRequest, which
  // checks the union both alone and as an array element.
  const std::vector<solver::CellTarget> targets{{solver::CellTarget::Cell{"s1", "r1", "c1"}},
                                                {solver::CellTarget::Range{"s1", 1, 2, 3, 4}},
                                                {solver::CellTarget::Cells{"s1", {{"r1", "c1"}, {"r2", "c2"}}}},
                                                {solver::CellTarget::Sheet{"s1"}}};
  for (const auto& t : targets) add_writer_sample(out, "CellTarget", t);
  add_writer_sample(out, "SolveRequest", solver::SolveRequest{targets, solver::SolveKind::All});

  add_writer_sample(out, "SolveAccepted", ss::SolveAccepted{7, 42});
  // The two answers differ in the flag and in the text, so the last field is written once as null
  // and once as a string.
  add_writer_sample(out, "ReplayAccepted", commands::ReplayAccepted{7, 42, true, std::nullopt});
  add_writer_sample(out, "ReplayAccepted", commands::ReplayAccepted{8, 42, false, "Nothing to undo."});
  add_writer_sample(out, "ViewportCell", ss::ViewportCell{"s1", "r1", "c1"});
  add_writer_sample(out, "SolveViewportRequest", ss::SolveViewportRequest{{{"s1", "r1", "c1"}}, 41});
  // A status is built from either a value or an error, so both forms are needed. The value form is
  // used again in the cell event below.
  const ss::CellStatus ok{lang::CellValue::number(3)};
  const ss::CellStatus err{lang::FormulaError::cycle()};
  add_writer_sample(out, "CellStatus", ok);
  add_writer_sample(out, "CellStatus", err);
  // This event and the two batches are kept as named values because each is written twice: alone
  // under its own type, and later wrapped in a SolveStreamEvent.
  const ss::SolveCellEvent cell{7, "s1", "r1", "c1", ok};
  add_writer_sample(out, "SolveCellEvent", cell);
  const ss::SolveBatchEvent batch{7, true, 42, {sample_change(std::nullopt), sample_change("=1")}};
  add_writer_sample(out, "SolveBatchEvent", batch);
  const ss::SolveViewportBatchEvent viewport{7, false, {sample_change(std::nullopt)}, {0}, 42};
  add_writer_sample(out, "SolveViewportBatchEvent", viewport);
  for (const auto& t : {ss::SolveTerminal::ok(), ss::SolveTerminal::cancelled(), ss::SolveTerminal::error("boom")})
    add_writer_sample(out, "SolveTerminal", t);
  ss::SolveDiagnosticsDto diagnostics;
  diagnostics.spawn_gap_ms = 0.25;
  // The largest unsigned 32-bit value, so the sample shows a count at the top of its range.
  diagnostics.scan_shards = 4294967295u;
  add_writer_sample(out, "SolveDiagnosticsDto", diagnostics);
  add_writer_sample(out, "SolveStreamEvent", ss::SolveStreamEvent{cell});
  add_writer_sample(out, "SolveStreamEvent", ss::SolveStreamEvent{batch});
  add_writer_sample(out, "SolveStreamEvent", ss::SolveStreamEvent{viewport});
  // The terminal event is written without diagnostics here and with them below, covering both
  // forms of its last field.
  add_writer_sample(out, "SolveStreamEvent",
             ss::SolveStreamEvent{ss::SolveStreamEvent::Terminal{7, 42, ss::SolveTerminal::error("x"), std::nullopt}});
  add_writer_sample(out, "SolveStreamEvent",
             ss::SolveStreamEvent{ss::SolveStreamEvent::Terminal{7, 42, ss::SolveTerminal::ok(), diagnostics}});
  add_writer_sample(out, "CommandError", CommandError{"IO_ERROR", "IO error: disk"});
  // Comes last, so the default samples take the highest numbers. A hand-made sample added above
  // shifts the constant number of each sample after it.
  add_default_samples(out);
  return out;
}

base::bindings::Catalogue sampled_types_catalogue() {
  auto out = build_catalogue();
  // These four types have samples but are not reached by a command yet. Without these entries the
  // module would import names that the bindings do not export.
  base::bindings::register_type<lang::CellSnapshot>(out.types);
  base::bindings::register_type<lang::ColumnSource>(out.types);
  base::bindings::register_type<lang::RowSource>(out.types);
  base::bindings::register_type<lang::WrapMode>(out.types);
  return out;
}

std::string conformance_module(const std::vector<WriterSample>& samples, const std::string& module) {
  // The set drops repeats, since an import may name each type only once, and sorts the names, so
  // the import line does not depend on sample order.
  std::set<std::string> types;
  for (const auto& s : samples) types.insert(s.type);
  std::string out = "// Writer output of every variant, checked against the bindings' types.\nimport type {";
  bool first = true;
  for (const auto& t : types) {
    // The first name follows a space and later ones a comma, so A and B give "{ A, B }" once the
    // closing brace is added.
    out += first ? " " : ", ";
    first = false;
    out += t;
  }
  // Doubled braces are fmt's way of writing a single one. The module name goes in unescaped, so it
  // must not contain a quote or a backslash.
  out += fmt::format(" }} from \"{}\";\n\n", module);
  // The position makes each constant's name unique even when many share a type. In the list from
  // writer_samples the four RefSource values take 0 to 3 and the four RefCode values 4 to 7, so
  // RefDetail becomes sample8. The JSON is pasted as it stands, because it is also a valid
  // TypeScript expression.
  for (std::size_t i = 0; i < samples.size(); ++i)
    out += fmt::format("export const sample{}: {} = {};\n", i, samples[i].type, samples[i].json);
  return out;
}

}  // namespace qw::app::bindings
