// The bindings model over the JSON declarations: type descriptions, entries,
// and the TypeScript module written from them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bindings/describe.hpp"
#include "base/bindings/typescript.hpp"
#include "base/json/codec.hpp"

namespace qw::bindings_model_test {

namespace json = base::json;
namespace bb = base::bindings;

// Refers to itself through the vector, so describing its fields leads back to the type being
// described. The declared name, "FileTreeNode", is the one registered, not the C++ name.
struct TreeNode {
  std::string name;
  std::vector<TreeNode> children;
};
constexpr auto json_record(json::tag_t<TreeNode>) {
  return json::record({"FileTreeNode", "A folder or a file."}, json::field("name", &TreeNode::name),
                      json::field("children", &TreeNode::children));
}

enum class Tone : std::uint8_t { Comma, Tab };
// Tab gives no description, so the tests can check how a missing one is kept and written.
constexpr auto json_enum(json::tag_t<Tone>) {
  return json::enumeration<Tone>({"Tone", ""}, {{Tone::Comma, "comma", "Splits at commas."}, {Tone::Tab, "tab"}});
}

// The initializer 7 shows whether a reader touched `kind`: it must still be 7 after parsing.
struct Request {
  std::vector<std::string> cells;
  int kind = 7;  // never travels
  std::optional<std::string> raw;
};
// The description holds a comment terminator and a line break, both of which need handling inside
// a generated block comment. The untyped field stands between two typed ones, so a reader that
// counted it would shift the array form by one.
constexpr auto json_record(json::tag_t<Request>) {
  return json::record({"Request", "Says */ and \"quotes\"\nover two lines."},
                      json::field("cells", &Request::cells), json::untyped("kind", &Request::kind),
                      json::field("raw", &Request::raw, json::optional_key, "May be missing."));
}

// Two declarations of one name, and a name that is a prefix of another.
namespace first {
// Shares its declared name with second::Twin but not its fields, so the two cannot be merged into
// one entry.
struct Twin {
  std::uint32_t a = 0;
};
constexpr auto json_record(json::tag_t<Twin>) { return json::record("Twin", json::field("a", &Twin::a)); }
}  // namespace first
namespace second {
struct Twin {
  std::string b;
};
constexpr auto json_record(json::tag_t<Twin>) { return json::record("Twin", json::field("b", &Twin::b)); }
}  // namespace second
struct Twinkle {
  bool c = false;
};
constexpr auto json_record(json::tag_t<Twinkle>) { return json::record("Twinkle", json::field("c", &Twinkle::c)); }

TEST(BindingsDeclarations, UntypedFieldIsSkippedByReaderAndWriter) {
  Request r{{"a"}, 9, std::nullopt};
  // The 9 in `kind` is dropped. An empty `raw` is still written as null, although its key may be
  // missing on input.
  EXPECT_EQ(json::to_string(r), R"({"cells":["a"],"raw":null})");
  // A `kind` key is skipped like an unknown one; the array form takes no element for it.
  auto from_object = json::from_text<Request>(R"({"kind":"All","cells":["x"]})");
  ASSERT_TRUE(from_object.has_value()) << from_object.error().message;
  // The text "All" is no int, so this holds only if the value is skipped without being converted.
  EXPECT_EQ(from_object->kind, 7);
  EXPECT_EQ(from_object->cells, std::vector<std::string>{"x"});
  auto from_array = json::from_text<Request>(R"([["x"],"r"])");
  ASSERT_TRUE(from_array.has_value()) << from_array.error().message;
  // "r" is the second element but belongs to the third declared member, because `kind` takes no
  // position.
  EXPECT_EQ(from_array->raw, "r");
  // A third element is surplus, not the untyped member.
  auto too_long = json::from_text<Request>(R"([["x"],"r",1])");
  ASSERT_FALSE(too_long.has_value());
  // Columns count from 1: the comma after "r" is column 11 and the surplus 1 is column 12.
  EXPECT_EQ(too_long.error().message, "trailing characters at line 1 column 12");
}

TEST(BindingsDeclarations, TypeDocSiteAndEnumDocsAreKept) {
  constexpr auto& d = json::record_of<Request>;
  EXPECT_EQ(d.doc, "Says */ and \"quotes\"\nover two lines.");
  EXPECT_NE(std::string_view(d.site.file).find("bindings_model_test.cpp"), std::string_view::npos);
  // Three fields are declared, but the untyped one is not counted.
  EXPECT_EQ(d.counted, 2u);
  constexpr auto& e = json::enum_of<Tone>;
  EXPECT_EQ(e.type_name, "Tone");
  // Descriptions are indexed in the order the values are declared; a value without one has an
  // empty string.
  EXPECT_EQ(e.docs[0], "Splits at commas.");
  EXPECT_EQ(e.docs[1], "");
  EXPECT_EQ(json::to_string(Tone::Tab), "\"tab\"");
}

TEST(BindingsDescribe, StandardShapes) {
  bb::TypeCollection c;
  using P = bb::Primitive;
  // An optional element is parenthesised in a list, since "number | null[]" would mean a number or
  // a list of nulls.
  const std::vector<std::pair<bb::TypeDesc, std::string>> cases{
      {bb::describe<bool>(c), "boolean"},
      {bb::describe<std::uint32_t>(c), "number"},
      {bb::describe<std::string>(c), "string"},
      {bb::describe<std::optional<std::int64_t>>(c), "number | null"},
      {bb::describe<std::unique_ptr<std::string>>(c), "string | null"},
      {bb::describe<std::vector<std::uint8_t>>(c), "number[]"},
      {bb::describe<std::vector<std::optional<double>>>(c), "(number | null)[]"},
      {bb::describe<std::map<std::string, std::string>>(c), "Partial<{ [key in string]: string }>"},
      {bb::describe<std::pair<std::string, std::string>>(c), "[string, string]"},
      {bb::describe<std::tuple<>>(c), "null"},
  };
  for (const auto& [desc, ts] : cases) EXPECT_EQ(bb::typescript_type(desc), ts);
  // Integer widths all become "number" in TypeScript, so the descriptions are compared directly to
  // tell them apart.
  EXPECT_EQ(bb::describe<std::vector<std::uint8_t>>(c), bb::TypeDesc::list(bb::TypeDesc::of(P::U8)));
  EXPECT_EQ(bb::describe<std::int16_t>(c), bb::TypeDesc::of(P::I16));
  EXPECT_EQ(bb::describe<std::uint64_t>(c), bb::TypeDesc::of(P::U64));
  // Only declared records and enums become entries; none of the shapes above may add one to the
  // collection.
  EXPECT_EQ(c.size(), 0u);
}

// The type's entry must be findable while its own fields are described, or the recursion through
// `children` would not end.
TEST(BindingsRegister, SelfReferenceFindsItsOwnEntryOnce) {
  bb::TypeCollection c;
  const bb::TypeDesc ref = bb::register_type<TreeNode>(c);
  ASSERT_EQ(c.size(), 1u);
  const bb::NamedType& e = *c.entries()[0];
  EXPECT_EQ(e.name, "FileTreeNode");
  EXPECT_EQ(e.doc, "A folder or a file.");
  const auto& fields = std::get<bb::RecordShape>(e.shape).fields;
  ASSERT_EQ(fields.size(), 2u);
  // The element type of `children` equals the reference returned for the whole type, so it points
  // back to the same entry.
  EXPECT_EQ(*fields[1].type, bb::TypeDesc::list(ref));
  EXPECT_EQ(ref.id, e.id);
  // Registering again returns the same reference and adds nothing.
  EXPECT_EQ(bb::register_type<TreeNode>(c), ref);
  EXPECT_EQ(c.size(), 1u);
}

TEST(BindingsRegister, SameNameTwoEntriesPrefixFirstAndTheGeneratorStops) {
  bb::Catalogue cat;
  bb::register_type<Twinkle>(cat.types);
  const auto a = bb::register_type<first::Twin>(cat.types);
  const auto b = bb::register_type<second::Twin>(cat.types);
  // Identity follows the C++ type, not the declared name, so a shared name still gives two ids.
  EXPECT_NE(a.id, b.id);
  // Twinkle was registered first but comes last: names are in sorted order, with a prefix before
  // the longer name.
  EXPECT_EQ(cat.types.names(), (std::vector<std::string>{"Twin", "Twin", "Twinkle"}));
  auto ts = bb::write_typescript(cat);
  ASSERT_FALSE(ts.has_value());
  EXPECT_NE(ts.error().find("two types are named Twin"), std::string::npos) << ts.error();
  // Both sites, from the repository root.
  const auto entries = cat.types.entries();
  // Sorted order puts the two Twins at indexes 0 and 1; Twinkle, at 2, is not part of the clash.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(ts.error().find(bb::site_text(entries[i]->site)), std::string::npos) << ts.error();
    EXPECT_TRUE(entries[i]->site.file.starts_with("tests/base/")) << entries[i]->site.file;
  }
}

TEST(BindingsTypeScript, RecordEnumAndDocs) {
  bb::Catalogue cat;
  bb::register_type<Request>(cat.types);
  bb::register_type<Tone>(cat.types);
  auto ts = bb::write_typescript(cat);
  ASSERT_TRUE(ts.has_value()) << ts.error();
  EXPECT_NE(ts->find("/**\n * Says *\\/ and \"quotes\"\n * over two lines.\n */\n"
                     "export type Request = {\n  cells: string[];\n  /**\n   * May be missing.\n   */\n"
                     "  raw?: string | null;\n};\n"),
            std::string::npos)
      << *ts;
  // A value without a description gets no comment block, not an empty one.
  EXPECT_NE(ts->find("export type Tone =\n  /**\n   * Splits at commas.\n   */\n  | \"comma\"\n  | \"tab\";\n"),
            std::string::npos)
      << *ts;
  EXPECT_EQ(ts->find("kind"), std::string::npos);
  // Declaration sites appear in error messages but must stay out of the generated module.
  EXPECT_EQ(ts->find("bindings_model_test"), std::string::npos);
}

TEST(BindingsNames, CamelCase) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"open_external_url", "openExternalUrl"}, {"file_path", "filePath"}, {"ping", "ping"},
      {"call_id", "callId"},                    {"_app", "app"},           {"active_sheet_id", "activeSheetId"}};
  // A leading underscore is dropped without capitalising what follows: "_app" gives "app", not
  // "App".
  for (const auto& [in, out] : cases) EXPECT_EQ(bb::camel_case(in), out) << in;
  // Only the first letter changes; the inner capitals stay.
  EXPECT_EQ(bb::lower_first("SolveStreamEvent"), "solveStreamEvent");
}

}  // namespace qw::bindings_model_test
