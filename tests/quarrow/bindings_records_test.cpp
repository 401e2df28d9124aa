// Record shapes as the catalogue describes them: the integer widths that
// differ between records describing one quantity, and the record and field
// docs with their marker words.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>

#include "base/bindings/model.hpp"
#include "quarrow/bindings/catalogue.hpp"

namespace qw::app::bindings_records_test {
namespace {

namespace bb = base::bindings;

const bb::Catalogue& records_catalogue() {
  static const bb::Catalogue c = bindings::build_catalogue();
  return c;
}

const bb::NamedType* entry_named(const std::string& name) {
  for (const bb::NamedType* t : records_catalogue().types.entries())
    if (t->name == name) return t;
  return nullptr;
}

const bb::FieldDesc* field_of(const std::string& type, const std::string& field) {
  const bb::NamedType* t = entry_named(type);
  if (t == nullptr) return nullptr;
  const auto* r = std::get_if<bb::RecordShape>(&t->shape);
  if (r == nullptr) return nullptr;
  for (const auto& f : r->fields)
    if (f.name == field) return &f;
  return nullptr;
}

std::string notation(const bb::TypeDesc& t) {
  using K = bb::TypeDesc::Kind;
  static const std::map<bb::Primitive, std::string> kPrimitives{
      {bb::Primitive::Bool, "bool"}, {bb::Primitive::U8, "u8"},   {bb::Primitive::U16, "u16"},
      {bb::Primitive::U32, "u32"},   {bb::Primitive::U64, "u64"}, {bb::Primitive::I8, "i8"},
      {bb::Primitive::I16, "i16"},   {bb::Primitive::I32, "i32"}, {bb::Primitive::I64, "i64"},
      {bb::Primitive::F32, "f32"},   {bb::Primitive::F64, "f64"}, {bb::Primitive::String, "string"}};
  switch (t.kind) {
    case K::Primitive:
      return kPrimitives.at(t.primitive);
    case K::Optional:
      return notation(t.items.at(0)) + "?";
    case K::List:
      return notation(t.items.at(0)) + "[]";
    case K::Map:
      return "map<string, " + notation(t.items.at(0)) + ">";
    case K::Named:
      return t.name;
    case K::Tuple:
      return t.items.empty() ? "nothing" : "tuple";
  }
  return "?";
}

TEST(BindingsRecordShapes, IntegerWidthsFollowEachRecord) {
  struct Case {
    const char* type;
    const char* field;
    const char* want;
  };
  const Case cases[] = {
      {"VersionInfo", "position", "i32?"},
      {"VersionInfo", "pageCount", "i32?"},
      {"IgnoredPath", "id", "i32"},
      {"IgnoredPath", "createdAt", "i32"},
      {"HiddenFolder", "id", "i32"},
      {"HiddenFolder", "createdAt", "i32"},
      {"PageScale", "page", "i32"},
      {"PageScalePatchEntry", "page", "i32"},
      {"PageDimInput", "page", "i64"},
      {"PageDim", "page", "i64"},
      {"ColumnWidthUpdate", "widthPx", "u32?"},
      {"RowHeightUpdate", "heightPx", "u32?"},
      {"WorksheetColumnSizing", "widthPx", "i32?"},
      {"WorksheetRowSizing", "heightPx", "i32?"},
      {"ExternalChangeRefresh", "seq", "i64"},
      {"ExternalChangeRefresh", "worldEpoch", "u64"},
      {"FileIngested", "position", "i32?"},
      {"RangeEdit", "col", "u32"},
  };
  for (const auto& c : cases) {
    const bb::FieldDesc* f = field_of(c.type, c.field);
    ASSERT_NE(f, nullptr) << c.type << "." << c.field;
    ASSERT_TRUE(f->type.has_value()) << c.type << "." << c.field;
    EXPECT_EQ(notation(*f->type), c.want) << c.type << "." << c.field;
  }
}

// Each record's doc, and the marker word it opens with ("" when it has none).
TEST(BindingsRecordDocs, RecordsCarryTheirDocsWithMarkers) {
  struct Case {
    const char* type;
    const char* marker;
  };
  const Case cases[] = {
      {"IgnoredPath", "PERF:"},
      {"HiddenFolder", "NARRATIVE:"},
      {"PackedRows", "PERF:"},
      {"DuplicateKeyGroup", "NARRATIVE:"},
      {"PromotedSheetTarget", "DEPENDENCY:"},
      {"WorksheetColumnSizing", "DEPENDENCY:"},
      {"WorksheetRowSizing", "NARRATIVE:"},
      {"ColumnWidthUpdate", "NARRATIVE:"},
      {"ColumnWrapUpdate", "NARRATIVE:"},
      {"RowHeightUpdate", "NARRATIVE:"},
      {"ColumnPresetApplyPreview", "DEPENDENCY:"},
      {"ActivityFeedRow", "DEPENDENCY:"},
      {"MeasurementEntry", ""},
      {"MarkupChangeResponse", ""},
      {"ReconvertResponse", ""},
      {"RelabeledOverride", ""},
      {"MarkupMeasures", ""},
      {"MarkupMeasure", ""},
      {"LayerInfo", ""},
      {"LayerSweepResult", ""},
      {"PageDimInput", ""},
      {"RangeEdit", ""},
      {"ShiftRefItem", ""},
  };
  for (const auto& c : cases) {
    const bb::NamedType* t = entry_named(c.type);
    ASSERT_NE(t, nullptr) << c.type;
    EXPECT_FALSE(t->doc.empty()) << c.type;
    EXPECT_TRUE(t->doc.starts_with(c.marker)) << c.type << ": " << t->doc.substr(0, 40);
  }
  // The records that the Parts leave without a doc of their own keep none.
  for (const char* none : {"PageScale", "PageDim", "VersionInfo", "ImportedMedia", "ProjectMeta"}) {
    const bb::NamedType* t = entry_named(none);
    ASSERT_NE(t, nullptr) << none;
    EXPECT_TRUE(t->doc.empty()) << none;
  }
}

TEST(BindingsRecordDocs, FieldDocsOpenWithTheirMarkers) {
  struct Case {
    const char* type;
    const char* field;
    const char* marker;
  };
  const Case cases[] = {
      {"PageScale", "ratio", "NARRATIVE:"},
      {"WorksheetColumnSizing", "widthPx", "NARRATIVE:"},
      {"WorksheetColumnSizing", "wrapMode", "DEPENDENCY:"},
      {"WorksheetRowSizing", "heightPx", "NARRATIVE:"},
      {"ColumnPresetApplyPreview", "userColumnsWithDataToDelete", "DEPENDENCY:"},
      {"PackedRows", "ids", "NARRATIVE:"},
      {"ImportStarted", "sourcePath", "DEPENDENCY:"},
      {"ExternalChangeRefresh", "worldEpoch", "DEPENDENCY:"},
  };
  for (const auto& c : cases) {
    const bb::FieldDesc* f = field_of(c.type, c.field);
    ASSERT_NE(f, nullptr) << c.type << "." << c.field;
    EXPECT_TRUE(f->doc.starts_with(c.marker)) << c.type << "." << c.field << ": " << f->doc.substr(0, 40);
  }
}

TEST(BindingsRecordDocs, ActivityFeedVariantsAreDocumented) {
  const bb::NamedType* t = entry_named("ActivityFeedRow");
  ASSERT_NE(t, nullptr);
  const auto* u = std::get_if<bb::UnionShape>(&t->shape);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->variants.size(), 3u);
  std::map<std::string, std::string> documented_fields;
  for (const auto& v : u->variants) {
    EXPECT_TRUE(v.doc.starts_with("DEPENDENCY:")) << v.name;
    for (const auto& f : v.fields)
      if (!f.doc.empty()) documented_fields[v.name + "." + f.name] = f.doc.substr(0, 11);
  }
  const std::map<std::string, std::string> want{
      {"changeset.cell_count", "DEPENDENCY:"},   {"changeset.markup_count", "DEPENDENCY:"},
      {"changeset.row_count", "DEPENDENCY:"},    {"changeset.column_count", "DEPENDENCY:"},
      {"changeset.sheet_count", "DEPENDENCY:"},  {"changeset.reverted", "DEPENDENCY:"},
      {"connection.connection_kind", "DEPENDENCY:"}};
  EXPECT_EQ(documented_fields, want);
}

}  // namespace
}  // namespace qw::app::bindings_records_test
