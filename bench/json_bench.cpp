// Speed of the JSON layer: generic parse throughput on a realistic document,
// typed record reads (straight from text and from a generic value) and writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json/codec.hpp"

namespace json = qw::base::json;

namespace {

struct Point {
  double x = 0;
  double y = 0;
};
// Has to stay in the namespace of Point: the tag's template argument lets argument-dependent
// lookup find it there. The same holds for the other json_record and json_enum functions.
constexpr auto json_record(json::tag_t<Point>) {
  return json::record("Point", json::field("x", &Point::x), json::field("y", &Point::y));
}

enum class Kind { Count, Length, Area };
// A new enumerator needs its own pair here, and the i % 3 in sample_markup has to grow before the
// sample data contains it.
constexpr auto json_enum(json::tag_t<Kind>) {
  return json::enumeration<Kind>({{Kind::Count, "count"}, {Kind::Length, "length"}, {Kind::Area, "area"}});
}

// Shaped like a markup row on the command bridge.
struct Markup {
  std::string id;
  std::string content_hash;
  std::uint32_t page = 0;
  Kind kind = Kind::Count;
  std::vector<Point> points;
  std::optional<std::string> layer_id;
  std::string label;
  double measure = 0;
  std::optional<double> height;
  bool locked = false;
  std::string created_at;
};
// The keys are the camelCase names in the text, not the member names: content_hash travels as
// "contentHash". Changing a key changes the size of the sample document and so the byte counts
// reported.
constexpr auto json_record(json::tag_t<Markup>) {
  return json::record(
      "Markup", json::field("id", &Markup::id), json::field("contentHash", &Markup::content_hash),
      json::field("page", &Markup::page), json::field("kind", &Markup::kind), json::field("points", &Markup::points),
      json::field("layerId", &Markup::layer_id), json::field("label", &Markup::label),
      json::field("measure", &Markup::measure), json::field("height", &Markup::height),
      json::field("locked", &Markup::locked), json::field("createdAt", &Markup::created_at));
}

// The markup record as the command bridge carries it: the shape travels as
// JSON text inside the string `data`.
struct MarkupRow {
  std::string id;
  std::string content_hash;
  std::int32_t page = 0;
  std::string type;
  std::string data;
  std::optional<double> quantity;
  std::optional<std::string> unit;
  std::optional<double> markup_height;
  std::optional<double> markup_wall_thickness;
  std::string created_at;
  std::string updated_at;
};
constexpr auto json_record(json::tag_t<MarkupRow>) {
  return json::record("MarkupRow", json::field("id", &MarkupRow::id),
                      json::field("contentHash", &MarkupRow::content_hash), json::field("page", &MarkupRow::page),
                      json::field("type", &MarkupRow::type), json::field("data", &MarkupRow::data),
                      json::field("quantity", &MarkupRow::quantity), json::field("unit", &MarkupRow::unit),
                      json::field("markupHeight", &MarkupRow::markup_height),
                      json::field("markupWallThickness", &MarkupRow::markup_wall_thickness),
                      json::field("createdAt", &MarkupRow::created_at),
                      json::field("updatedAt", &MarkupRow::updated_at));
}

// The row depends on i alone, so every run measures the same text. For i = 7 it has page 7, type
// "count", four points, quantity 14.25 in "ea" and no markup height. The wall thickness stays
// empty in every row.
MarkupRow sample_row(int i) {
  static const char* kTypes[] = {"polyline", "polygon", "count", "rectangle", "text"};
  MarkupRow r;
  // The wide constant keeps the last group at twelve digits, so every id has the same length; i =
  // 7 ends in 100000000007.
  r.id = "6f1c2a4e-9b7d-4c3e-8a21-" + std::to_string(100000000000 + i);
  r.content_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  r.page = i % 40;
  r.type = kTypes[i % 5];
  std::string shape = R"({"points":[)";
  for (int k = 0; k < 3 + i % 6; ++k) {
    // The comma goes before each point except the first, which keeps the array valid without
    // trimming the end.
    if (k) shape += ',';
    shape += R"({"x":)";
    // Appends the number in the JSON layer's own format. For i = 7 and k = 1 the point is x
    // 140.75, y 876.625.
    json::write_f64(shape, 120.5 + k * 13.25 + i);
    shape += R"(,"y":)";
    json::write_f64(shape, 884.125 - k * 7.5);
    shape += '}';
  }
  shape += R"(],"style":{"color":"#e5484d","width":2,"opacity":0.8},"label":"Wall type A – L)" +
           std::to_string(i % 4) + R"(","layerId":"layer-)" + std::to_string(i % 7) + R"("})";
  // The shape is finished JSON, but here it is plain string content, so writing the row has to
  // escape each of its quotes.
  r.data = shape;
  // Index 4 is "text", which has nothing to measure and keeps quantity and unit empty. Index 2 is
  // "count" and gets "ea"; the three others get "ft".
  if (i % 5 != 4) {
    r.quantity = 12.5 + i * 0.25;
    r.unit = i % 5 == 2 ? "ea" : "ft";
  }
  if (i % 3 == 0) r.markup_height = 2.75;
  r.created_at = "2024-05-17 09:41:07";
  r.updated_at = "2024-05-18 14:02:55";
  return r;
}

std::string markup_rows_document() {
  std::vector<MarkupRow> rows;
  for (int i = 0; i < 4000; ++i) rows.push_back(sample_row(i));
  return json::to_string(rows);
}

// Also a function of i alone. Record 7, which the single-record benchmarks use, has kind Length,
// six points, layer "layer-0", a label with quotes, measure about 1234.5748, no height, and is not
// locked.
Markup sample_markup(int i) {
  Markup m;
  m.id = "6f1c2a4e-9b7d-4c3e-8a21-" + std::to_string(100000000000 + i);
  m.content_hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  m.page = static_cast<std::uint32_t>(i % 40);
  // The remainder is 0, 1 or 2, which matches the three enumerators, so the cast always gives a
  // named kind.
  m.kind = static_cast<Kind>(i % 3);
  for (int k = 0; k < 4 + i % 5; ++k) m.points.push_back({120.5 + k * 13.25 + i, 884.125 - k * 7.5});
  if (i % 2) m.layer_id = "layer-" + std::to_string(i % 7);
  // Both forms need escaping, quotes in one and a tab in the other, so reads and writes cannot
  // treat the label as plain text throughout. The dash adds non-ASCII bytes.
  m.label = i % 5 ? "Wall \"type A\" — level " + std::to_string(i % 4) : "Door\tframe";
  m.measure = 1234.5678 + i * 0.001;
  if (i % 3 == 0) m.height = 2.75;
  m.locked = i % 4 == 0;
  m.created_at = "2024-05-17 09:41:07";
  return m;
}

std::string sample_document() {
  std::vector<Markup> rows;
  for (int i = 0; i < 4000; ++i) rows.push_back(sample_markup(i));
  return json::to_string(rows);
}

// Two documents: a list of markup rows as the bridge carries them (text
// heavy, with escaped JSON inside strings), and a dense one made of small
// objects and numbers (the hardest case for a generic tree).
std::string document(int which) { return which == 0 ? markup_rows_document() : sample_document(); }

// The document is built before the loop. The parsed tree is destroyed at the end of each pass, so
// freeing it counts as well as building it.
void BM_GenericParse(benchmark::State& state) {
  const std::string doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  // Throughput counts the input text, which makes this figure comparable with the typed reads and
  // the skip over the same document.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_GenericParse)->Arg(0)->Arg(1);

void BM_MarkupRowsFromText(benchmark::State& state) {
  const std::string doc = markup_rows_document();
  for (auto _ : state) {
    // `data` is a string member, so the inner shape is unescaped and stored as text but not parsed
    // into points.
    auto v = json::from_text<std::vector<MarkupRow>>(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_MarkupRowsFromText);

// Reads the same text as the second case of BM_GenericParse and as BM_SkipValue, so the three show
// what typed records, a generic tree and mere skipping cost.
void BM_TypedListFromText(benchmark::State& state) {
  const std::string doc = sample_document();
  for (auto _ : state) {
    auto v = json::from_text<std::vector<Markup>>(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_TypedListFromText);

void BM_SkipValue(benchmark::State& state) {
  const std::string doc = sample_document();
  for (auto _ : state) {
    // Skipping moves through the text, so each pass needs a new cursor to start at the beginning.
    json::Cursor cur(doc);
    benchmark::DoNotOptimize(cur.skip_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SkipValue);

void BM_RecordReadFromText(benchmark::State& state) {
  const std::string text = json::to_string(sample_markup(7));
  for (auto _ : state) {
    auto v = json::from_text<Markup>(text);
    benchmark::DoNotOptimize(v);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_RecordReadFromText);

void BM_RecordReadFromValue(benchmark::State& state) {
  // The conversion happens before the loop, so only the step from generic value to record is
  // measured. BM_RecordReadFromText reads the same record from text.
  const json::Value value = json::to_value(sample_markup(7));
  for (auto _ : state) {
    auto v = json::from_value<Markup>(value);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RecordReadFromValue);

void BM_RecordWrite(benchmark::State& state) {
  const Markup m = sample_markup(7);
  // The string outlives the passes and is only cleared, so its buffer can be reused and the time
  // is mostly encoding, not allocation.
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write(out, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RecordWrite);

void BM_WriteF64(benchmark::State& state) {
  std::string out;
  double v = 1234.5678;
  for (auto _ : state) {
    out.clear();
    json::write_f64(out, v);
    // A value that changes each pass keeps the compiler from reducing the write to a constant and
    // varies the digits to be formatted.
    v += 0.001;
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteF64);

}  // namespace
