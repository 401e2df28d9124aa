#include "cascade/lang/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qw::cascade::lang {
namespace {

const std::optional<std::string> kNone;

// Every key of one input. Each row parts at least two keys, so a lookup that
// takes the wrong key fails a row here.
struct KeyRow {
  std::string in;
  std::string sheet;  // sheet_key, and written_key (the same fold)
  std::optional<std::string> label;
  std::string dot;
  std::optional<std::string> preflight;
  std::optional<std::string> display;
};

const std::vector<KeyRow>& key_rows() {
  static const std::vector<KeyRow> rows = {
      {"Unit Price", "UNIT PRICE", "UNIT PRICE", "UNIT_PRICE", "unit price", "Unit Price"},
      // Blanks at the ends: only sheet and written keys keep them; inner runs
      // stay for every key but the dot key, which makes one "_" of each.
      {"  Unit \t Price ", "  UNIT \t PRICE ", "UNIT \t PRICE", "UNIT_PRICE", "unit \t price", "Unit \t Price"},
      // No-break and ideographic spaces are White_Space too.
      {"\u00a0Qty\u3000", "\u00a0QTY\u3000", "QTY", "QTY", "qty", "Qty"},
      // Full case mapping: "ß" upper-cases to two letters, lower-cases to itself.
      {"Straße", "STRASSE", "STRASSE", "STRASSE", "straße", "Straße"},
      {"ß", "SS", "SS", "SS", "ß", "ß"},
      // Root locale, not Turkish: "i" and dotless "ı" both upper to "I";
      // dotted "İ" uppers to itself and lowers to "i" + U+0307.
      {"iı", "II", "II", "II", "iı", "iı"},
      {"İ", "İ", "İ", "İ", "i\u0307", "İ"},
      // No normalisation: a composed and a decomposed "é" keep apart.
      {"Café", "CAFÉ", "CAFÉ", "CAFÉ", "café", "Café"},
      {"Cafe\u0301", "CAFE\u0301", "CAFE\u0301", "CAFE\u0301", "cafe\u0301", "Cafe\u0301"},
      // "_" is trimmed by the dot key alone.
      {"_a_b_", "_A_B_", "_A_B_", "A_B", "_a_b_", "_a_b_"},
      {"a-b c", "A-B C", "A-B C", "A-B_C", "a-b c", "a-b c"},
      // Blank names: no label, preflight or display key; empty sheet and dot keys.
      {"", "", kNone, "", kNone, kNone},
      {" \t\u00a0", " \t\u00a0", kNone, "", kNone, kNone},
  };
  return rows;
}

TEST(NameKeys, EachKeyOverTrickyNames) {
  for (const KeyRow& r : key_rows()) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(sheet_key(r.in), r.sheet);
    EXPECT_EQ(written_key(r.in), r.sheet);
    EXPECT_EQ(label_key(r.in), r.label);
    EXPECT_EQ(dot_key(r.in), r.dot);
    EXPECT_EQ(preflight_key(r.in), r.preflight);
    EXPECT_EQ(display_label(r.in), r.display);
  }
}

// The lexer's in-place form and the parser's comparison give the written key,
// ASCII or not, whatever the buffer held before.
TEST(NameKeys, WrittenKeyInPlaceAndComparedAgree) {
  for (const KeyRow& r : key_rows()) {
    SCOPED_TRACE(r.in);
    std::string buffer = "left over from a longer token";
    assign_written_key(buffer, r.in);
    EXPECT_EQ(buffer, r.sheet);
    EXPECT_TRUE(has_written_key(r.in, r.sheet));
    EXPECT_FALSE(has_written_key(r.in, r.sheet + "X"));
    if (!r.sheet.empty()) {
      EXPECT_FALSE(has_written_key(r.in, r.sheet.substr(0, r.sheet.size() - 1) + "?"));
    }
  }
  // Compared as upper case, never as lower case or as the input.
  EXPECT_FALSE(has_written_key("qty", "qty"));
  EXPECT_FALSE(has_written_key("straße", "STRAßE"));
}

TEST(NameKeys, LabelFormsTakeTheWrittenAndDotKeys) {
  const LabelForms f = label_forms("Unit Größe");
  EXPECT_EQ(f.written, "UNIT GRÖSSE");
  EXPECT_EQ(f.dot, "UNIT_GRÖSSE");
  EXPECT_EQ(f.supplied, "Unit Größe");
}

TEST(NameKeys, LabelsCollideUnderEitherKey) {
  struct Case {
    std::string a, b;
    bool collide;
  };
  const std::vector<Case> cases = {
      {"Qty", "qty", true},                // written key
      {"Straße", "STRASSE", true},         // full case mapping
      {"Unit Price", "unit_price", true},  // dot key only
      {"A  B", "a b", true},               // dot key only: blank runs
      {" Qty", "Qty", true},               // dot key only: the written key keeps the blank
      {"Qty", "Qty2", false},
      {"a-b", "a b", false},
      {"Café", "Cafe\u0301", false},  // not normalised
      {"İ", "i", false},              // "İ" uppers to itself
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collision_keys(c.a).collides_with(collision_keys(c.b)), c.collide) << c.a << " / " << c.b;
    EXPECT_EQ(collision_keys(c.b).collides_with(collision_keys(c.a)), c.collide) << c.b << " / " << c.a;
  }
  const CollisionKeys k = collision_keys(" Unit price");
  EXPECT_EQ(k.written, " UNIT PRICE");
  EXPECT_EQ(k.dot, "UNIT_PRICE");
}

}  // namespace
}  // namespace qw::cascade::lang
