/*
 * Pins the stored form of a formula tree: three magic letters, a version byte, then JSON whose
 * exact text is part of the contract. Trees from node_cases go through encode_ast_blob and
 * decode_ast_blob, while hand-written JSON wrapped by blob_of reaches accepted variants and errors
 * that a round trip does not. Later tests push depth, both through calls, which are limited, and
 * through operator chains, which are not, and check how Expr is copied, moved and destroyed.
 * ScopeSet, built from a list of scope filters, is tested last on its own.
 */
#include "cascade/lang/ast_blob.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qw::cascade::lang {
namespace {

// Both sides are bound by id, and the flags default to relative, so a case names them only where
// it needs an absolute side.
RefPart bound(std::string row, std::string col, bool row_abs = false, bool col_abs = false) {
  return RefPart{RowBinding::bound(std::move(row)), ColBinding::bound(std::move(col)), row_abs, col_abs};
}
// Takes ready-made bindings, unlike bound(), so that one side can be unbound: the CrossCell case
// pairs row id "r" with column position 30.
CrossRef cross(RowBinding row, ColBinding col, bool row_abs, bool col_abs) {
  return CrossRef{std::move(row), std::move(col), row_abs, col_abs};
}

// Puts the four header bytes in front of any text, valid JSON or not, so a test can reach the JSON
// reader without going through the encoder.
std::string blob_of(std::string_view json) {
  std::string b = "QWA";
  b.push_back('\x01');
  b.append(json);
  return b;
}

// One tree of every node kind, each with its exact JSON.
struct NodeCase {
  std::string_view name;
  Expr tree;
  std::string_view json;
};

// The expected strings are exact, member order included, because stored blobs are compared byte
// for byte. Changing one of them means that blobs already written would no longer match what the
// encoder now produces.
std::vector<NodeCase> node_cases() {
  std::vector<NodeCase> v;
  // A whole number is written with a fraction, 3 as 3.0, though the reader also accepts a plain 1.
  v.push_back({"Number", Expr::number(3), R"({"Number":3.0})"});
  v.push_back({"NumberSmall", Expr::number(1.5e-7), R"({"Number":1.5e-7})"});
  v.push_back({"NegativeZero", Expr::number(-0.0), R"({"Number":-0.0})"});
  v.push_back({"Text", Expr::text("a\"b\\\n\x01/é"), "{\"Text\":\"a\\\"b\\\\\\n\\u0001/é\"}"});
  v.push_back({"Bool", Expr::boolean(true), R"({"Bool":true})"});
  v.push_back({"Ref", Expr(Expr::Ref{bound("r1", "c1", true, false)}),
               R"({"Ref":{"row":{"Bound":"r1"},"col":{"Bound":"c1"},"row_abs":true,"col_abs":false}})"});
  // 4294967295 is the largest unsigned 32-bit value, so the position must not pass through a
  // signed or narrower type on its way out or back.
  v.push_back({"RefUnbound",
               Expr(Expr::Ref{RefPart{RowBinding::unbound(4294967295u), ColBinding::unbound(1), false, true}}),
               R"({"Ref":{"row":{"Unbound":4294967295},"col":{"Unbound":1},"row_abs":false,"col_abs":true}})"});
  v.push_back({"Range", Expr(Expr::Range{bound("r1", "c1"), bound("r2", "c2", true, true)}),
               R"({"Range":{"start":{"row":{"Bound":"r1"},"col":{"Bound":"c1"},"row_abs":false,"col_abs":false},)"
               R"("end":{"row":{"Bound":"r2"},"col":{"Bound":"c2"},"row_abs":true,"col_abs":true}}})"});
  v.push_back({"StructuredRef", Expr(Expr::StructuredRef{"UNIT_COST", true, "Unit Cost", "col-7"}),
               R"({"StructuredRef":{"col_name":"UNIT_COST","this_row":true,"display_name":"Unit Cost","col_id":"col-7"}})"});
  // An absent id is written as an explicit null and an empty display name as "", so the writer
  // keeps the same four members whatever the node holds.
  v.push_back({"StructuredRefNoId", Expr(Expr::StructuredRef{"QTY", false, "", std::nullopt}),
               R"({"StructuredRef":{"col_name":"QTY","this_row":false,"display_name":"","col_id":null}})"});
  v.push_back({"Unary", Expr::unary(UnaryOp::Neg, Expr::number(2)),
               R"({"Unary":{"op":"Neg","arg":{"Number":2.0}}})"});
  v.push_back({"Binary", Expr::binary(BinaryOp::Gte, Expr::number(1), Expr::text("x")),
               R"({"Binary":{"op":"Gte","lhs":{"Number":1.0},"rhs":{"Text":"x"}}})"});
  v.push_back({"CallNoArgs", Expr::call("NOW", {}), R"({"Call":{"name":"NOW","args":[]}})"});
  v.push_back({"Call", Expr::call("SUM", {Expr::number(1), Expr::boolean(false)}),
               R"({"Call":{"name":"SUM","args":[{"Number":1.0},{"Bool":false}]}})"});
  v.push_back({"DotCall", Expr(Expr::DotCall{"PRICES", "COST", {Expr::text("K-1")}, "Prices", "Cost"}),
               R"({"DotCall":{"sheet":"PRICES","col":"COST","args":[{"Text":"K-1"}],"display_sheet":"Prices","display_col":"Cost"}})"});
  v.push_back({"CrossCell",
               Expr(Expr::CrossSheetRef{CrossSheetRefData{
                   "PRICES", "sh-1", CrossTarget{CrossTarget::Cell{cross(RowBinding::bound("r"), ColBinding::unbound(30), true, true)}},
                   "Prices"}}),
               R"({"CrossSheetRef":{"sheet_name":"PRICES","sheet_id":"sh-1","target":{"Cell":{"row":{"Bound":"r"},"col":{"Unbound":30},"row_abs":true,"col_abs":true}},"display_sheet":"Prices"}})"});
  v.push_back({"CrossRange",
               Expr(Expr::CrossSheetRef{CrossSheetRefData{
                   "S", "sh-2",
                   CrossTarget{CrossTarget::Range{cross(RowBinding::bound("a"), ColBinding::bound("b"), false, false),
                                                  cross(RowBinding::bound("c"), ColBinding::bound("d"), false, false)}},
                   ""}}),
               R"({"CrossSheetRef":{"sheet_name":"S","sheet_id":"sh-2","target":{"Range":{"start":{"row":{"Bound":"a"},"col":{"Bound":"b"},"row_abs":false,"col_abs":false},"end":{"row":{"Bound":"c"},"col":{"Bound":"d"},"row_abs":false,"col_abs":false}}},"display_sheet":""}})"});
  v.push_back({"CrossWholeColumn",
               Expr(Expr::CrossSheetRef{CrossSheetRefData{
                   "S", "sh-3", CrossTarget{CrossTarget::WholeColumn{ColBinding::bound("c9"), true, "Qty"}}, "s"}}),
               R"({"CrossSheetRef":{"sheet_name":"S","sheet_id":"sh-3","target":{"WholeColumn":{"col":{"Bound":"c9"},"col_abs":true,"display_col":"Qty"}},"display_sheet":"s"}})"});
  // The live flag appears twice on purpose: the tree and its JSON keep the filters as a list, in
  // order and with repeats. Merging them is the work of ScopeSet::from_filters.
  v.push_back({"ScopedCall",
               Expr(Expr::ScopedCall{"SUM",
                                     {ScopeFilter::flag(ScopeFlag::Live), ScopeFilter::predicate("trade", "Elec"),
                                      ScopeFilter::flag(ScopeFlag::Live)},
                                     {Expr(Expr::StructuredRef{"QTY", false, "", std::nullopt})},
                                     "sum"}),
               R"({"ScopedCall":{"fn_name":"SUM","scope":[{"kind":"flag","flag":"live"},{"kind":"predicate","field_key":"trade","value":"Elec"},{"kind":"flag","flag":"live"}],"args":[{"StructuredRef":{"col_name":"QTY","this_row":false,"display_name":"","col_id":null}}],"display_fn":"sum"}})"});
  return v;
}

TEST(AstBlobTest, EveryNodeKindWritesItsJsonAndRoundTrips) {
  for (const NodeCase& c : node_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expr_to_json(c.tree), c.json);
    const std::string blob = encode_ast_blob(c.tree);
    // The four extra bytes are the header. Checking the size before the prefix also shows that
    // nothing is appended after the JSON.
    ASSERT_EQ(blob.size(), c.json.size() + 4);
    EXPECT_EQ(blob.substr(0, 4), std::string("QWA\x01"));
    const auto back = decode_ast_blob(blob);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.tree);
    // Writing the decoded tree again catches what a number comparison hides: -0.0 equals 0.0 as a
    // double, yet a lost sign would turn the text from -0.0 into 0.0.
    EXPECT_EQ(expr_to_json(*back), c.json);
  }
}

TEST(AstBlobTest, EveryOperatorRoundTrips) {
  // The loop relies on the operators being numbered from 0 without gaps and on Gte being the last
  // one. An operator added after Gte is not covered until this bound moves.
  for (int i = 0; i <= static_cast<int>(BinaryOp::Gte); ++i) {
    const Expr e = Expr::binary(static_cast<BinaryOp>(i), Expr::number(1), Expr::number(2));
    EXPECT_EQ(decode_ast_blob(encode_ast_blob(e)), e) << binary_op_name(static_cast<BinaryOp>(i));
  }
  for (UnaryOp op : {UnaryOp::Neg, UnaryOp::Plus}) {
    const Expr e = Expr::unary(op, Expr::text("t"));
    EXPECT_EQ(decode_ast_blob(encode_ast_blob(e)), e);
  }
  // The same reliance on numbering holds here, with Orphan as the last flag. The empty argument
  // list and display name show that a scoped call needs neither in order to round-trip.
  for (int i = 0; i <= static_cast<int>(ScopeFlag::Orphan); ++i) {
    const Expr e(Expr::ScopedCall{"COUNT", {ScopeFilter::flag(static_cast<ScopeFlag>(i))}, {}, ""});
    EXPECT_EQ(decode_ast_blob(encode_ast_blob(e)), e);
  }
}

TEST(AstBlobTest, AcceptedVariantsOfTheText) {
  struct Case {
    std::string_view name;
    std::string_view json;
    Expr expected;
  };
  const Expr one = Expr::number(1);
  // These are texts the encoder does not write but the reader has to take. Objects may list their
  // members in any order, and unknown members of a reference part or a scope filter are skipped. A
  // record may also come as an array in writing order, where only the trailing col_id may be left
  // out. An operator or flag may be an object with a null value, so {"Plus":null} reads as "Plus".
  const std::vector<Case> cases = {
      {"white space around and inside", " \n\t{ \"Number\" : 1 }\r\n ", one},
      {"integer literal", R"({"Number":1})", one},
      {"exponent literal", R"({"Number":0.01e2})", one},
      {"extra member in a reference part is skipped",
       R"({"Ref":{"zzz":{"a":[1,2]},"col":{"Bound":"c"},"row_abs":false,"row":{"Bound":"r"},"col_abs":false}})",
       Expr(Expr::Ref{bound("r", "c")})},
      {"missing col_id reads as absent", R"({"StructuredRef":{"col_name":"A","this_row":true,"display_name":"a"}})",
       Expr(Expr::StructuredRef{"A", true, "a", std::nullopt})},
      {"array form of a field object", R"({"StructuredRef":["A",true,"a","id"]})",
       Expr(Expr::StructuredRef{"A", true, "a", "id"})},
      {"array form stopping after display_name", R"({"StructuredRef":["A",false,""]})",
       Expr(Expr::StructuredRef{"A", false, "", std::nullopt})},
      {"operator as a keyed unit", R"({"Unary":{"op":{"Plus":null},"arg":{"Number":1}}})",
       Expr::unary(UnaryOp::Plus, one)},
      {"scope flag as a keyed unit and kind last",
       R"({"ScopedCall":{"fn_name":"F","scope":[{"flag":{"orphan":null},"kind":"flag"}],"args":[],"display_fn":""}})",
       Expr(Expr::ScopedCall{"F", {ScopeFilter::flag(ScopeFlag::Orphan)}, {}, ""})},
      {"scope filter with extra members and array form",
       R"({"ScopedCall":{"fn_name":"F","scope":[{"value":"v","x":1,"kind":"predicate","field_key":"k"},["flag","this"],["predicate","a","b"]],"args":[],"display_fn":""}})",
       Expr(Expr::ScopedCall{"F",
                             {ScopeFilter::predicate("k", "v"), ScopeFilter::flag(ScopeFlag::This),
                              ScopeFilter::predicate("a", "b")},
                             {},
                             ""})},
      {"largest unbound position",
       R"({"Ref":{"row":{"Unbound":4294967295},"col":{"Unbound":0},"row_abs":false,"col_abs":false}})",
       Expr(Expr::Ref{RefPart{RowBinding::unbound(4294967295u), ColBinding::unbound(0), false, false}})},
  };
  for (const Case& c : cases) {
    const auto got = decode_ast_blob(blob_of(c.json));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(AstBlobTest, ValidityRulesAndTheirMessages) {
  struct Case {
    std::string_view name;
    std::string blob;
    // An empty message means that the exact wording is left open; the loop below then only asks
    // that the decode fails and says something.
    std::string_view message;
  };
  // Supplies the valid fields for the skipped-member case. substr(1) drops the opening brace so a
  // broken member can be put in front, which leaves that member as the only thing wrong.
  const std::string ref_body = R"({"row":{"Bound":"r"},"col":{"Bound":"c"},"row_abs":false,"col_abs":false})";
  // Columns count from the start of the JSON, not of the blob, and point at the last byte read: in
  // the duplicate-field case the second "op" ends at column 25. A missing field is reported at the
  // brace that closes its object, column 64 in the example. The version 0 and trailing NUL cases
  // pass an explicit length because a plain C string would end at the zero byte, and the first
  // would then be refused as too short instead.
  const std::vector<Case> cases = {
      {"empty", "", "blob too short: 0 bytes"},
      {"three bytes", "QWA", "blob too short: 3 bytes"},
      {"other letters", std::string("QWB\x01{\"Number\":1}"), "bad magic"},
      {"version 0", std::string("QWA\x00{\"Number\":1}", 17), "unsupported version 0"},
      {"version 2", std::string("QWA\x02{\"Number\":1}"), "unsupported version 2"},
      {"header only", blob_of(""), "EOF while parsing a value at line 1 column 0"},
      {"truncated JSON", blob_of(R"({"Number":1)"), "EOF while parsing an object at line 1 column 11"},
      {"trailing byte", blob_of(R"({"Number":1} x)"), "trailing characters at line 1 column 14"},
      {"trailing NUL", blob_of(std::string_view("{\"Number\":1}\0", 13)), "trailing characters at line 1 column 13"},
      {"extra member beside the variant key", blob_of(R"({"Number":1,"Text":"a"})"),
       "expected value at line 1 column 11"},
      {"empty object", blob_of("{}"), ""},
      {"bare string", blob_of(R"("Number")"), "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {"unknown variant", blob_of(R"({"number":1})"), ""},
      {"not an object", blob_of("[1]"), ""},
      {"out-of-range literal", blob_of(R"({"Number":1e400})"), ""},
      {"missing field", blob_of(R"({"Ref":{"row":{"Bound":"r"},"col":{"Bound":"c"},"row_abs":false}})"),
       "missing field `col_abs` at line 1 column 64"},
      {"duplicate field", blob_of(R"({"Unary":{"op":"Neg","op":"Neg","arg":{"Number":1}}})"),
       "duplicate field `op` at line 1 column 25"},
      {"unbound negative", blob_of(R"({"Ref":{"row":{"Unbound":-1},"col":{"Unbound":1},"row_abs":false,"col_abs":false}})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {"unbound too large",
       blob_of(R"({"Ref":{"row":{"Unbound":4294967296},"col":{"Unbound":1},"row_abs":false,"col_abs":false}})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 35"},
      {"unbound float", blob_of(R"({"Ref":{"row":{"Unbound":1.0},"col":{"Unbound":1},"row_abs":false,"col_abs":false}})"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 28"},
      {"boolean as number", blob_of(R"({"Bool":1})"), "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"binding with two members", blob_of(R"({"Ref":{"row":{"Bound":"r","Unbound":1},"col":{"Bound":"c"},"row_abs":false,"col_abs":false}})"), ""},
      {"bad operator", blob_of(R"({"Unary":{"op":"Minus","arg":{"Number":1}}})"), ""},
      {"operator keyed with a value", blob_of(R"({"Unary":{"op":{"Neg":1},"arg":{"Number":1}}})"), ""},
      {"scope filter without kind",
       blob_of(R"({"ScopedCall":{"fn_name":"F","scope":[{"flag":"live"}],"args":[],"display_fn":""}})"), ""},
      {"unknown scope flag",
       blob_of(R"({"ScopedCall":{"fn_name":"F","scope":[{"kind":"flag","flag":"Live"}],"args":[],"display_fn":""}})"), ""},
      {"array form too short", blob_of(R"({"StructuredRef":["A",true]})"), ""},
      {"array form too long", blob_of(R"({"StructuredRef":["A",true,"a",null,1]})"), ""},
      {"invalid JSON inside a skipped member", blob_of(R"({"Ref":{"x":[1,},)" + ref_body.substr(1) + "}"), ""},
      {"raw control byte in a string", blob_of("{\"Text\":\"a\x01\"}"), ""},
  };
  for (const Case& c : cases) {
    // The header is judged before the body: length first, then the letters, then the version. That
    // is why three correct letters alone count as too short and not as an unsupported version.
    const auto got = decode_ast_blob(c.blob);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_FALSE(got.error().message.empty()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message) << c.name;
    }
  }
}

TEST(AstBlobTest, FailedReadLeavesTheTargetUntouched) {
  // Fails deep inside: the right operand is missing.
  base::json::Cursor cur(R"({"Binary":{"op":"Add","lhs":{"Call":{"name":"F","args":[{"Number":1}]}}}})");
  // A recognisable old value shows whether the reader builds the tree aside and assigns it only on
  // success. Writing into the target as it goes would leave half a Binary here.
  Expr target = Expr::text("keep");
  EXPECT_FALSE(read_json(cur, target));
  EXPECT_EQ(target, Expr::text("keep"));
  // Column 72 is the brace that closes the Binary's fields, the first point at which rhs is known
  // to be missing. The left operand, call and argument included, had been read in full by then.
  EXPECT_EQ(cur.take_error().message, "missing field `rhs` at line 1 column 72");
  // Through the JSON layer, as a member of a larger record.
  const auto list = base::json::from_text<std::vector<Expr>>(R"([{"Number":1},{"Bool":true}])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<Expr>{Expr::number(1), Expr::boolean(true)}));
}

TEST(AstBlobTest, ByteSpanOverloadMatchesText) {
  const std::string blob = encode_ast_blob(Expr::call("SUM", {Expr::number(1)}));
  // Copies the chars into unsigned bytes, the form in which binary storage hands a blob over. Both
  // overloads must agree on the whole result, error or tree.
  const std::vector<std::uint8_t> bytes(blob.begin(), blob.end());
  EXPECT_EQ(decode_ast_blob(std::span<const std::uint8_t>(bytes)), decode_ast_blob(blob));
}

// A literal past the float range is the one non-finite number a parsed tree
// holds; JSON writes it as null, which reads back as +infinity, so blobs
// stored before and after keep decoding to the tree.
TEST(AstBlobTest, InfiniteLiteralRoundTrips) {
  const double inf = std::numeric_limits<double>::infinity();
  const Expr e = Expr::binary(BinaryOp::Add, Expr::number(inf), Expr::number(1));
  const std::string blob = encode_ast_blob(e);
  // substr(4) steps over the header. Only the infinite operand becomes null; its finite neighbour
  // is still written as 1.0.
  EXPECT_EQ(blob.substr(4), R"({"Binary":{"op":"Add","lhs":{"Number":null},"rhs":{"Number":1.0}}})");
  const auto back = decode_ast_blob(blob);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, e);
  EXPECT_EQ(encode_ast_blob(*back), blob);

  // Anywhere a number stands, and with white space about the null.
  const auto number_at = [](std::string_view json) -> std::optional<double> {
    // A failed parse, a node other than a call and a wrong argument count all give nullopt, which
    // compares unequal to any number, so the checks below fail cleanly instead of reading a
    // missing node.
    auto t = expr_from_json(json);
    if (!t) return std::nullopt;
    const auto* c = std::get_if<Expr::Call>(&t->node);
    if (c == nullptr || c->args.size() != 1) return std::nullopt;
    const auto* n = std::get_if<Expr::Number>(&c->args[0].node);
    return n ? std::optional(n->value) : std::nullopt;
  };
  // Here the number is an argument of a call, so null has to work below the top level and with
  // spaces on both sides of it.
  EXPECT_EQ(number_at(R"({"Call":{"name":"F","args":[{"Number": null }]}})"), inf);
  EXPECT_EQ(number_at(R"({"Call":{"name":"F","args":[{"Number":2.5}]}})"), 2.5);
  // A misspelt null or a text is no number.
  EXPECT_FALSE(expr_from_json(R"({"Number":nul})").has_value());
  EXPECT_FALSE(expr_from_json(R"({"Number":"inf"})").has_value());
}

// A chain of `levels` unary operators over a number leaf: 2 levels of JSON
// nesting per operator plus 1 for the leaf.
Expr unary_chain(int levels) {
  // Builds from the leaf outwards, moving the tree into its new parent at each step. Copying it
  // instead would make the cost grow with the square of the length.
  Expr e = Expr::number(1);
  for (int i = 0; i < levels; ++i) e = Expr::unary(UnaryOp::Neg, std::move(e));
  return e;
}

TEST(AstBlobTest, DepthLimitAtAndPastTheLimit) {
  // Operators are read without recursion and their levels do not count: a
  // chain of any length keeps its tree, at the old limit and far past it.
  for (const int levels : {63, 64, 65, 200, 20'000}) {
    // By the count above, 63 operators make 127 levels of JSON and 64 make 129, so the list steps
    // across the limit that raw nesting meets further down. 20,000 is there to exhaust the stack
    // of a reader that recurses per operator.
    const Expr chain = unary_chain(levels);
    const auto back = decode_ast_blob(encode_ast_blob(chain));
    ASSERT_TRUE(back.has_value()) << levels << ": " << back.error().message;
    EXPECT_EQ(*back, chain) << levels;
  }

  // Calls nest as deep as the parser lets them (kMaxNesting - 1 calls) and
  // no deeper, whatever the kind of call and wherever it stands in an
  // operator chain: as the operand of a sign, as each term of a long sum
  // (whatever came before it), and with signs between their levels.
  auto call_chain = [](int levels, Expr::Kind kind = Expr::Kind::Call) {
    // Starts at the number and wraps it once per pass, so levels = 2 gives F(F(1)). The innermost
    // argument is always a plain number and adds no call of its own.
    Expr e = Expr::number(1);
    for (int i = 0; i < levels; ++i) {
      std::vector<Expr> args;
      args.push_back(std::move(e));
      if (kind == Expr::Kind::DotCall) {
        e = Expr(Expr::DotCall{"S", "C", std::move(args), "", ""});
      } else if (kind == Expr::Kind::ScopedCall) {
        e = Expr(Expr::ScopedCall{"SUM", {ScopeFilter::flag(ScopeFlag::Live)}, std::move(args), ""});
      } else {
        e = Expr::call("F", std::move(args));
      }
    }
    return e;
  };
  // Puts a sign between neighbouring calls, so two levels read F(-F(-1)). The limit must still
  // count the calls alone: if the signs counted too, the deepest allowed chain would be refused.
  auto signed_calls = [](int levels) {
    Expr e = Expr::number(1);
    for (int i = 0; i < levels; ++i) {
      std::vector<Expr> args;
      args.push_back(Expr::unary(UnaryOp::Neg, std::move(e)));
      e = Expr::call("F", std::move(args));
    }
    return e;
  };
  // 70 terms of the deepest calls, then `last`: read after all the others.
  auto sum_then = [&](const Expr& last) {
    // One term here and 69 from the loop make 70. A depth counter that was not brought back down
    // after a term would add up across the sum and refuse even the tree that fits.
    Expr e = call_chain(kMaxNesting - 1);
    for (int i = 1; i < 70; ++i) e = Expr::binary(BinaryOp::Add, std::move(e), call_chain(kMaxNesting - 1));
    return Expr::binary(BinaryOp::Sub, std::move(e), last);
  };
  constexpr int kDeepest = kMaxNesting - 1;
  // Each row holds the deepest tree that must pass and the same shape with one more call, so the
  // two differ by a single level and the limit is pinned from both sides.
  for (const auto& [name, fits, past] : {
           std::tuple{"calls", call_chain(kDeepest), call_chain(kDeepest + 1)},
           std::tuple{"lookups", call_chain(kDeepest, Expr::Kind::DotCall),
                      call_chain(kDeepest + 1, Expr::Kind::DotCall)},
           std::tuple{"scoped calls", call_chain(kDeepest, Expr::Kind::ScopedCall),
                      call_chain(kDeepest + 1, Expr::Kind::ScopedCall)},
           std::tuple{"under a sign", Expr::unary(UnaryOp::Neg, call_chain(kDeepest)),
                      Expr::unary(UnaryOp::Neg, call_chain(kDeepest + 1))},
           std::tuple{"terms of a sum", sum_then(call_chain(kDeepest)), sum_then(call_chain(kDeepest + 1))},
           std::tuple{"signs between calls", signed_calls(kDeepest), signed_calls(kDeepest + 1)},
       }) {
    const auto ok = decode_ast_blob(encode_ast_blob(fits));
    ASSERT_TRUE(ok.has_value()) << name << ": " << ok.error().message;
    EXPECT_EQ(*ok, fits) << name;
    // The encoder applies no limit of its own, so the tree that is too deep still becomes a blob
    // and the refusal comes from the decoder.
    const auto bad = decode_ast_blob(encode_ast_blob(past));
    ASSERT_FALSE(bad.has_value()) << name;
    // The 25 characters end at the opening bracket, which leaves the detail after it free to
    // change.
    EXPECT_EQ(bad.error().message.substr(0, 25), "formula nested too deep (") << name;
  }
  // The deepest calls with the deepest leaf a call holds: a cross-sheet
  // range keeps its record's containers under the JSON limit.
  {
    Expr e = Expr(Expr::CrossSheetRef{CrossSheetRefData{"S", "s1", CrossTarget{CrossTarget::Range{}}, ""}});
    // The growing tree goes in as the second argument, so an earlier sibling has been read and
    // closed at every level before the reader descends.
    for (int i = 0; i < kDeepest; ++i) e = Expr::call("F", {Expr::number(i), std::move(e)});
    const auto back = decode_ast_blob(encode_ast_blob(e));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, e);
  }

  // Raw nesting in a skipped member counts too, and a huge depth is refused
  // without recursing through it.
  std::string deep_member = R"({"Number":1,"x":)";
  // 100,000 arrays stand inside a member that the reader would otherwise skip. Skipping must count
  // levels as well, or a short text could use up the stack.
  std::string hostile = R"({"Ref":{"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_FALSE(decode_ast_blob(blob_of(hostile)).has_value());
  // The two enclosing objects and 125 arrays make 127 open containers, which is still accepted.
  // The valid fields after the skipped member let the decode succeed as a whole.
  std::string at = R"({"Ref":{"x":)" + std::string(125, '[') + std::string(125, ']') +
                   R"(,"row":{"Bound":"r"},"col":{"Bound":"c"},"row_abs":false,"col_abs":false}})";
  EXPECT_TRUE(decode_ast_blob(blob_of(at)).has_value());
  // One more array makes 128 and is refused. Everything else matches the accepted text, so depth
  // alone explains the failure.
  std::string past = R"({"Ref":{"x":)" + std::string(126, '[') + std::string(126, ']') +
                     R"(,"row":{"Bound":"r"},"col":{"Bound":"c"},"row_abs":false,"col_abs":false}})";
  EXPECT_FALSE(decode_ast_blob(blob_of(past)).has_value());
}

// Operator chains are written and read without recursion: the record
// writer's bytes, and the same tree back however long the chain.
TEST(AstBlobTest, LongChainsEncodeWithoutRecursion) {
  Expr chain = Expr::number(1);
  for (int i = 0; i < 100'000; ++i) {
    // The chain grows on its left side, and its last step has i = 99,999, which is odd, so the
    // outermost operator is Sub. This is why one_level below starts with Sub.
    chain = Expr::binary(i % 2 ? BinaryOp::Sub : BinaryOp::Pow, std::move(chain),
                         Expr::unary(UnaryOp::Plus, Expr::text("t")));
  }
  const std::string json = expr_to_json(chain);
  const std::string one_level = R"({"Binary":{"op":"Sub","lhs":)";
  EXPECT_EQ(json.substr(0, one_level.size()), one_level);
  // Of the five closing braces, three end the operand and two end the outermost Binary. The right
  // operand is written after the whole left chain, so the writer must have come back to the top
  // level to produce this tail.
  const std::string last_operand = R"(,"rhs":{"Unary":{"op":"Plus","arg":{"Text":"t"}}}}})";
  EXPECT_EQ(json.substr(json.size() - last_operand.size()), last_operand);
  const auto decoded = decode_ast_blob(encode_ast_blob(chain));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // The comparison walks 100,000 levels as well, so operator== must cope with this depth too.
  EXPECT_TRUE(*decoded == chain);
  // A small mixed tree: the work-list writer matches the record layout.
  const Expr small = Expr::binary(BinaryOp::Add, Expr::unary(UnaryOp::Neg, Expr::call("F", {Expr::number(1)})),
                                  Expr::binary(BinaryOp::Mul, Expr::boolean(true), Expr::text("x")));
  EXPECT_EQ(expr_to_json(small),
            R"({"Binary":{"op":"Add","lhs":{"Unary":{"op":"Neg","arg":{"Call":{"name":"F","args":[{"Number":1.0}]}}}},)"
            R"("rhs":{"Binary":{"op":"Mul","lhs":{"Bool":true},"rhs":{"Text":"x"}}}}})");
  const auto back = decode_ast_blob(encode_ast_blob(small));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, small);
}

TEST(ExprTest, DeepTreesAreDestroyedWithoutRecursion) {
  // Far deeper than any stack could unwind recursively.
  { Expr e = unary_chain(200'000); }
  {
    Expr e = Expr::number(0);
    for (int i = 0; i < 100'000; ++i) {
      // The vector is filled by hand so that e can be moved in. An initializer list would copy its
      // elements, which here means a deep copy of the whole tree at every level.
      std::vector<Expr> args;
      args.push_back(Expr::number(i));
      args.push_back(std::move(e));
      e = Expr::call("F", std::move(args));
    }
    // Operators and call arguments are held in different ways, so both shapes are taken down: the
    // call tree by the assignment and the operator chain at the end of the block.
    Expr f = unary_chain(100'000);
    e = std::move(f);  // the old tree is torn down by the assignment
    EXPECT_EQ(e.kind(), Expr::Kind::Unary);
  }
  {
    // Moving a subtree out of its own parent keeps it alive.
    Expr e = Expr::binary(BinaryOp::Add, Expr::text("l"), Expr::text("r"));
    // The source of this assignment is owned by e itself. The subtree has to be lifted out before
    // the old Binary is dropped, or the move would read a node that is already gone.
    e = std::move(*std::get<Expr::Binary>(e.node).rhs);
    EXPECT_EQ(e, Expr::text("r"));
  }
}

TEST(ExprTest, CopiesAreDeep) {
  Expr a = Expr::binary(BinaryOp::Mul, Expr::number(2), Expr::call("SUM", {Expr::text("x")}));
  Expr b = a;
  EXPECT_EQ(a, b);
  // Replaces a child of the copy only. If the two trees shared their children, a would change as
  // well, and both checks that follow would fail.
  std::get<Expr::Binary>(b.node).lhs = Expr::number(3);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::get<Expr::Number>(std::get<Expr::Binary>(a.node).lhs->node).value, 2.0);
}

TEST(ScopeSetTest, FromFilters) {
  using F = ScopeFilter;
  struct Case {
    std::string_view name;
    std::vector<ScopeFilter> filters;
    // The flags expected after merging, which can be fewer than the filters passed in.
    std::set<ScopeFlag> flags;
    std::map<std::string, std::string> predicates;
    bool live_and_orphan;
    bool this_scope;
  };
  // Project is dropped as soon as Live or Orphan is present but stays when alone, whereas This is
  // kept beside Live. Only no filters at all, or This by itself, count as this scope; a single
  // predicate is enough to end that. Repeated flags merge, and a repeated predicate key keeps its
  // last value, so k = a followed by k = b gives b.
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, false, true},
      {"this alone", {F::flag(ScopeFlag::This)}, {ScopeFlag::This}, {}, false, true},
      {"this with a predicate", {F::flag(ScopeFlag::This), F::predicate("k", "v")}, {ScopeFlag::This}, {{"k", "v"}},
       false, false},
      {"predicate alone", {F::predicate("k", "v")}, {}, {{"k", "v"}}, false, false},
      {"project alone", {F::flag(ScopeFlag::Project)}, {ScopeFlag::Project}, {}, false, false},
      {"project with live", {F::flag(ScopeFlag::Project), F::flag(ScopeFlag::Live)}, {ScopeFlag::Live}, {}, false,
       false},
      {"orphan with project", {F::flag(ScopeFlag::Orphan), F::flag(ScopeFlag::Project)}, {ScopeFlag::Orphan}, {},
       false, false},
      {"project live orphan", {F::flag(ScopeFlag::Project), F::flag(ScopeFlag::Live), F::flag(ScopeFlag::Orphan)},
       {ScopeFlag::Live, ScopeFlag::Orphan}, {}, true, false},
      {"live with orphan", {F::flag(ScopeFlag::Orphan), F::flag(ScopeFlag::Live)},
       {ScopeFlag::Live, ScopeFlag::Orphan}, {}, true, false},
      {"live twice", {F::flag(ScopeFlag::Live), F::flag(ScopeFlag::Live)}, {ScopeFlag::Live}, {}, false, false},
      {"this stays beside live", {F::flag(ScopeFlag::Live), F::flag(ScopeFlag::This)},
       {ScopeFlag::This, ScopeFlag::Live}, {}, false, false},
      {"later predicate wins", {F::predicate("k", "a"), F::predicate("j", "x"), F::predicate("k", "b")}, {},
       {{"j", "x"}, {"k", "b"}}, false, false},
  };
  for (const Case& c : cases) {
    const ScopeSet s = ScopeSet::from_filters(c.filters);
    EXPECT_EQ(s.flags, c.flags) << c.name;
    EXPECT_EQ(s.predicates, c.predicates) << c.name;
    EXPECT_EQ(s.has_live_and_orphan(), c.live_and_orphan) << c.name;
    EXPECT_EQ(s.is_this_scope(), c.this_scope) << c.name;
  }
}

}  // namespace
}  // namespace qw::cascade::lang
