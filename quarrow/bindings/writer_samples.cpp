#include "quarrow/bindings/writer_samples.hpp"

#include <set>

#include <fmt/format.h>

#include "base/bindings/describe.hpp"
#include "base/json/codec.hpp"
#include "quarrow/bindings/catalogue.hpp"
#include "cascade/lang/error.hpp"
#include "cascade/lang/types.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"

namespace qw::app::bindings {

namespace {

namespace lang = cascade::lang;
namespace solver = cascade::solver;
namespace ss = spreadsheet;

template <class T>
void add_writer_sample(std::vector<WriterSample>& out, const char* type, const T& v) {
  out.push_back({type, base::json::to_string(v)});
}

std::vector<lang::RefSource> sample_ref_sources() {
  return {{lang::RefSource::Row{"s1", "r1", 3}},
          {lang::RefSource::Column{"s1", "c1", 2}},
          {lang::RefSource::Sheet{"s2", "Prices \"old\""}},
          {lang::RefSource::Range{"s1", 1, 2, 3, 4}}};
}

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

std::vector<lang::CellValue> sample_cell_values() {
  return {lang::CellValue::number(1.5), lang::CellValue::text("a*/b"), lang::CellValue::boolean(true),
          lang::CellValue::error(lang::FormulaError::div_zero()), lang::CellValue::empty()};
}

lang::ExportedChange sample_change(std::optional<std::string> raw) {
  return {lang::CellKey("s1", "r1", "c1"), lang::CellValue::number(2), lang::ChangeCause::Propagation,
          std::move(raw)};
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

  const std::vector<solver::CellTarget> targets{{solver::CellTarget::Cell{"s1", "r1", "c1"}},
                                                {solver::CellTarget::Range{"s1", 1, 2, 3, 4}},
                                                {solver::CellTarget::Cells{"s1", {{"r1", "c1"}, {"r2", "c2"}}}},
                                                {solver::CellTarget::Sheet{"s1"}}};
  for (const auto& t : targets) add_writer_sample(out, "CellTarget", t);
  add_writer_sample(out, "SolveRequest", solver::SolveRequest{targets, solver::SolveKind::All});

  add_writer_sample(out, "SolveAccepted", ss::SolveAccepted{7, 42});
  add_writer_sample(out, "ViewportCell", ss::ViewportCell{"s1", "r1", "c1"});
  add_writer_sample(out, "SolveViewportRequest", ss::SolveViewportRequest{{{"s1", "r1", "c1"}}, 41});
  const ss::CellStatus ok{lang::CellValue::number(3)};
  const ss::CellStatus err{lang::FormulaError::cycle()};
  add_writer_sample(out, "CellStatus", ok);
  add_writer_sample(out, "CellStatus", err);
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
  diagnostics.scan_shards = 4294967295u;
  add_writer_sample(out, "SolveDiagnosticsDto", diagnostics);
  add_writer_sample(out, "SolveStreamEvent", ss::SolveStreamEvent{cell});
  add_writer_sample(out, "SolveStreamEvent", ss::SolveStreamEvent{batch});
  add_writer_sample(out, "SolveStreamEvent", ss::SolveStreamEvent{viewport});
  add_writer_sample(out, "SolveStreamEvent",
             ss::SolveStreamEvent{ss::SolveStreamEvent::Terminal{7, 42, ss::SolveTerminal::error("x"), std::nullopt}});
  add_writer_sample(out, "SolveStreamEvent",
             ss::SolveStreamEvent{ss::SolveStreamEvent::Terminal{7, 42, ss::SolveTerminal::ok(), diagnostics}});
  add_writer_sample(out, "CommandError", CommandError{"IO_ERROR", "IO error: disk"});
  return out;
}

base::bindings::Catalogue sampled_types_catalogue() {
  auto out = build_catalogue();
  base::bindings::register_type<lang::CellSnapshot>(out.types);
  base::bindings::register_type<lang::ColumnSource>(out.types);
  base::bindings::register_type<lang::RowSource>(out.types);
  base::bindings::register_type<lang::WrapMode>(out.types);
  return out;
}

std::string conformance_module(const std::vector<WriterSample>& samples, const std::string& module) {
  std::set<std::string> types;
  for (const auto& s : samples) types.insert(s.type);
  std::string out = "// Writer output of every variant, checked against the bindings' types.\nimport type {";
  bool first = true;
  for (const auto& t : types) {
    out += first ? " " : ", ";
    first = false;
    out += t;
  }
  out += fmt::format(" }} from \"{}\";\n\n", module);
  for (std::size_t i = 0; i < samples.size(); ++i)
    out += fmt::format("export const sample{}: {} = {};\n", i, samples[i].type, samples[i].json);
  return out;
}

}  // namespace qw::app::bindings
