/*
 * Checks the lexer by turning its result into one line of text and comparing that with the
 * expected line. The helper lex feeds text to tokenize and renders either the token list or the
 * error; ref and ident build the longer expected tokens. Tables then cover valid text, refusals
 * with their positions, and references marked as gone. Column letters, token rendering, long input
 * and UTF-8 checking have tests of their own. The tests keep no shared state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cascade/lang/lexer.hpp"

namespace qw::cascade::lang {
namespace {

// The token list rendered and joined by spaces, or "ERR <display>: <message>".
std::string lex(std::string_view text) {
  auto tokens = tokenize(text);
  // Failure gives an error and no partial token list, so "1+22E-" shows nothing of its valid
  // start. An error with an empty message still ends in ": ", which is why some expected lines
  // close with a space.
  if (!tokens) {
    return "ERR " + std::string(tokens.error().display()) + ": " + tokens.error().message();
  }
  std::string out;
  for (const Token& t : *tokens) {
    if (!out.empty()) out.push_back(' ');
    out.append(render_token(t));
  }
  return out;
}

// Owns its strings because many expected texts are joined from temporaries returned by ref and
// ident. Views would dangle once the table is built.
struct Case {
  std::string text;
  std::string expected;
};

// Takes zero-based indexes, row before column, while the text is one-based with the column first:
// $B$3 is ref(2, 1, true, true). The wide parameters hold the largest row, 4294967294.
std::string ref(long long row, long long col, bool row_abs = false, bool col_abs = false) {
  return "Ref { row: " + std::to_string(row) + ", col: " + std::to_string(col) +
         ", row_abs: " + (row_abs ? "true" : "false") + ", col_abs: " + (col_abs ? "true" : "false") + " }";
}

// Inserts the names as they are, without escaping, so names that hold quotes are spelled out in
// the tables instead.
std::string ident(std::string canonical, std::string display) {
  return "Ident { canonical: \"" + canonical + "\", display: \"" + display + "\" }";
}

// The same letters can lex differently by what follows. Q1 before "!" is a sheet name, yet with a
// "$" it stays a reference. In A:B both sides are columns, but in A:B2 the A is an identifier.
// TRUE1 is a cell in column 364238, since T, R, U, E count 20, 18, 21, 5 in base 26, less one.
TEST(Lexer, TokenListsForValidText) {
  // Out-of-range numbers are no error: 1e999 is inf and 1e-999 is 0. A second point starts a new
  // number, so 1.5.3 is 1.5 and 0.3. Inside brackets, blanks at the ends of a column name are
  // dropped, the no-break space included, while quotes, "@" and ":" in its middle belong to the
  // name.
  const std::vector<Case> cases = {
      {"", "Eof"},
      {" \t\r\n\f ", "Eof"},
      {"1.", "Number(1.0) Eof"},
      {".5", "Number(0.5) Eof"},
      {"1.5.3", "Number(1.5) Number(0.3) Eof"},
      {"2e5", "Number(200000.0) Eof"},
      {"1.e2", "Number(100.0) Eof"},
      {"1e999", "Number(inf) Eof"},
      {"1e-999", "Number(0.0) Eof"},
      {"0.000000000000000000000000000000001e-400", "Number(0.0) Eof"},
      {"a1", ref(0, 0) + " Eof"},
      {"A1", ref(0, 0) + " Eof"},
      {"$B$3", ref(2, 1, true, true) + " Eof"},
      {"A$1", ref(0, 0, true, false) + " Eof"},
      {"A01", ref(0, 0) + " Eof"},
      {"A4294967295", ref(4294967294LL, 0) + " Eof"},
      {"Q1!A1", ident("Q1", "Q1") + " Bang " + ref(0, 0) + " Eof"},
      {"$Q1!A1", ref(0, 16, false, true) + " Bang " + ref(0, 0) + " Eof"},
      {"Q$1!A1", ref(0, 16, true, false) + " Bang " + ref(0, 0) + " Eof"},
      {"Sheet1!A1", ident("SHEET1", "Sheet1") + " Bang " + ref(0, 0) + " Eof"},
      {"Q1.x", ref(0, 16) + " Dot " + ident("X", "x") + " Eof"},
      {"x2y", ref(1, 23) + " " + ident("Y", "y") + " Eof"},
      {"Unit_Price2", ident("UNIT_PRICE2", "Unit_Price2") + " Eof"},
      {"A:B", "ColRef { col: 0, col_abs: false } Colon ColRef { col: 1, col_abs: false } Eof"},
      {"$A:$B", "ColRef { col: 0, col_abs: true } Colon ColRef { col: 1, col_abs: true } Eof"},
      {"A:B2", ident("A", "A") + " Colon " + ref(1, 1) + " Eof"},
      {"A:", ident("A", "A") + " Colon Eof"},
      {"true", "Bool(true) Eof"},
      {"True", "Bool(true) Eof"},
      {"FALSE", "Bool(false) Eof"},
      {"truex", ident("TRUEX", "truex") + " Eof"},
      {"TRUE_1", ident("TRUE_1", "TRUE_1") + " Eof"},
      {"TRUE1", ref(0, 364238) + " Eof"},
      {"\"a\"\"b\"", "Text(\"a\\\"b\") Eof"},
      {"\"\"", "Text(\"\") Eof"},
      {"\"x\ny\"", "Text(\"x\\ny\") Eof"},
      {"'it''s'", "QuotedName { canonical: \"IT'S\", display: \"it's\" } Eof"},
      {"'Größe'", "QuotedName { canonical: \"GRÖSSE\", display: \"Größe\" } Eof"},
      {"[ Unit Price ]", "LBracket ColName { canonical: \"UNIT PRICE\", display: \"Unit Price\" } RBracket Eof"},
      {"[@Qty]", "LBracket At ColName { canonical: \"QTY\", display: \"Qty\" } RBracket Eof"},
      {"[: Qty]", "LBracket Colon ColName { canonical: \"QTY\", display: \"Qty\" } RBracket Eof"},
      {"[a\"b@c:d]", "LBracket ColName { canonical: \"A\\\"B@C:D\", display: \"a\\\"b@c:d\" } RBracket Eof"},
      {"[\u00a0straße\u3000]", "LBracket ColName { canonical: \"STRASSE\", display: \"straße\" } RBracket Eof"},
      {"Prices[ \"x\"]", ident("PRICES", "Prices") + " LBracket Text(\"x\") RBracket Eof"},
      {"a==b", ident("A", "a") + " Eq Eq " + ident("B", "b") + " Eof"},
      {"50%", "Number(50.0) Percent Eof"},
      {"1<=2>=3<>4<5>6&7", "Number(1.0) Lte Number(2.0) Gte Number(3.0) Neq Number(4.0) Lt Number(5.0) Gt "
                           "Number(6.0) Amp Number(7.0) Eof"},
      {"(+-*/^,.:!)]", "LParen Plus Minus Star Slash Caret Comma Dot Colon Bang RParen RBracket Eof"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.text), c.expected) << "text: " << c.text;
}

// Positions are byte offsets from zero. The "€" in the row with "é" stands at 11, not 10, because
// "é" takes two bytes. A malformed exponent points to the start of its number, so 1+22E- reports
// 2, and a zero row points to the start of the reference, "$" included.
TEST(Lexer, FailuresCarryMessagesWithBytePositions) {
  // Q1_total fails although Unit_Price2 is a name: Q1 is taken as a cell first, which leaves "_"
  // to start a token. Row 4294967296 is one past the largest accepted. The no-break space is
  // trimmed within brackets but refused outside them. "#REF" and "#ref!" show that the gone form
  // needs its exact capitals and the "!".
  const std::vector<Case> cases = {
      {"1e", "ERR #NAME?: malformed exponent at position 0"},
      {"1e+", "ERR #NAME?: malformed exponent at position 0"},
      {"1ex", "ERR #NAME?: malformed exponent at position 0"},
      {"2each", "ERR #NAME?: malformed exponent at position 0"},
      {"1+22E-", "ERR #NAME?: malformed exponent at position 2"},
      {"A0", "ERR #NAME?: row index must be >= 1 (got 0) at 0"},
      {"1+$B$0", "ERR #NAME?: row index must be >= 1 (got 0) at 2"},
      {"A4294967296", "ERR #NAME?: bad row number '4294967296' at 0"},
      {"$A", "ERR #NAME?: '$' prefix used on an identifier at 0"},
      {"$A:B2", "ERR #NAME?: '$' prefix used on an identifier at 0"},
      {"A1$", "ERR #NAME?: unexpected '$' without column letters at 2"},
      {"$1", "ERR #NAME?: unexpected '$' without column letters at 0"},
      {"_x", "ERR #NAME?: unexpected '_' — names must start with a letter at 0"},
      {"Q1_total", "ERR #NAME?: unexpected '_' — names must start with a letter at 2"},
      {"[]", "ERR #NAME?: structured ref has empty column name"},
      {"[   ]", "ERR #NAME?: structured ref has empty column name"},
      {"[:]", "ERR #NAME?: structured ref has empty column name"},
      {"[a[b]", "ERR #NAME?: nested '[' inside structured ref at 2"},
      {"[", "ERR #NAME?: unterminated structured ref (missing ']')"},
      {"[  ", "ERR #NAME?: unterminated structured ref (missing ']')"},
      {"[@ ", "ERR #NAME?: unterminated structured ref (missing ']')"},
      {"[Qty", "ERR #NAME?: unterminated structured ref (missing ']')"},
      {"\"abc", "ERR #NAME?: unterminated string literal"},
      {"\"a\"\"", "ERR #NAME?: unterminated string literal"},
      {"'abc", "ERR #NAME?: unterminated quoted sheet name (missing closing ')"},
      {"''", "ERR #NAME?: quoted sheet name is empty ('')"},
      {"@", "ERR #NAME?: '@' outside structured ref at 0"},
      {"1+@A", "ERR #NAME?: '@' outside structured ref at 2"},
      {"#N/A", "ERR #NAME?: unexpected character '#' at position 0"},
      {"#REF", "ERR #NAME?: unexpected character '#' at position 0"},
      {"A1+#ref!", "ERR #NAME?: unexpected character '#' at position 3"},
      {"$#N/A", "ERR #NAME?: unexpected '$' without column letters at 0"},
      {"1;2", "ERR #NAME?: unexpected character ';' at position 1"},
      {"\v", "ERR #NAME?: unexpected character '\v' at position 0"},
      {"1+é", "ERR #NAME?: unexpected character 'é' at position 2"},
      {"A1+\u00a0", "ERR #NAME?: unexpected character '\u00a0' at position 3"},
      {"1 + \"é\" + €", "ERR #NAME?: unexpected character '€' at position 11"},
      {"ZZZZZZZ1", "ERR #REF!: "},
      {"A:ZZZZZZZ", "ERR #REF!: "},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.text), c.expected) << "text: " << c.text;
}

// The printer's "#REF!" forms of a reference whose row or column is gone
// read back as references marked gone, keeping the column letters and the
// "$" they were written with.
TEST(Lexer, GoneReferenceFormsAreRefTokens) {
  // The column is passed as text because it may be gone too, in which case it renders as #REF!
  // instead of an index. The row is gone in each form, and row_abs is false.
  const auto gone = [](const char* col, bool col_abs) {
    return std::string("Ref { row: #REF!, col: ") + col + ", row_abs: false, col_abs: " + (col_abs ? "true" : "false") +
           " }";
  };
  // B#REF! lost only its row and keeps column 1. The last row shows that the letters before #REF!
  // are still checked for overflow.
  const std::vector<Case> cases = {
      {"#REF!", gone("#REF!", false) + " Eof"},
      {"$#REF!", gone("#REF!", true) + " Eof"},
      {"B#REF!", gone("1", false) + " Eof"},
      {"$AA#REF!", gone("26", true) + " Eof"},
      {"A1:B#REF!", ref(0, 0) + " Colon " + gone("1", false) + " Eof"},
      {"Prices!#REF!*2", ident("PRICES", "Prices") + " Bang " + gone("#REF!", false) + " Star Number(2.0) Eof"},
      {"'P-1'!C#REF!", "QuotedName { canonical: \"P-1\", display: \"P-1\" } Bang " + gone("2", false) + " Eof"},
      {"ZZZZZZZ#REF!", "ERR #REF!: "},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.text), c.expected) << "text: " << c.text;
}

// The rendered line shows only an empty message. Here the kind is checked directly, and the detail
// must be a null pointer rather than some text.
TEST(Lexer, ColumnLetterOverflowIsRefWithoutDetail) {
  auto r = tokenize("ZZZZZZZ1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), FormulaError::Kind::Ref);
  EXPECT_EQ(r.error().ref_detail(), nullptr);
}

// Letters count from A = 1 to Z = 26 in base 26, and one is taken off at the end: AA is 1*26 + 1 -
// 1 = 26, BA is 2*26 + 1 - 1 = 52. Case makes no difference.
TEST(Lexer, ColumnLettersToIndex) {
  EXPECT_EQ(column_letters_to_index("A").value(), 0u);
  EXPECT_EQ(column_letters_to_index("z").value(), 25u);
  EXPECT_EQ(column_letters_to_index("AA").value(), 26u);
  EXPECT_EQ(column_letters_to_index("AZ").value(), 51u);
  EXPECT_EQ(column_letters_to_index("BA").value(), 52u);
  // The largest run that fits 32 bits, and the first that does not.
  EXPECT_EQ(column_letters_to_index("MWLQKWU").value(), 4294967294u);
  // This run counts to 4294967296 before the one is taken off. The limit applies to that count, so
  // it is refused although the index would be 4294967295.
  EXPECT_EQ(column_letters_to_index("MWLQKWV").error().kind(), FormulaError::Kind::Ref);
  // Empty or non-letter input is a different failure from overflow and says so in its message.
  EXPECT_EQ(column_letters_to_index("").error().message(), "empty column letters");
  EXPECT_EQ(column_letters_to_index("A1").error().message(), "non-letter '1' in column reference");
}

TEST(Lexer, TokenRendering) {
  // Token numbers follow a rule of their own, unlike the JSON one: exponents carry no "+", 0.00001
  // is already 1e-5, and infinity is written as inf. Digits are the fewest that read back to the
  // same double, as 0.1 + 0.2 shows with its seventeen.
  const std::vector<std::pair<double, std::string>> numbers = {
      {2.0, "2.0"},         {0.5, "0.5"},         {123.25, "123.25"},        {0.0, "0.0"},
      {0.0001, "0.0001"},   {0.00001, "1e-5"},    {1.5e-5, "1.5e-5"},        {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"}, {1.2345678901234567e19, "1.2345678901234567e19"},
      {1e300, "1e300"},     {0.1 + 0.2, "0.30000000000000004"},              {1.0 / 0.0, "inf"},
  };
  for (const auto& [v, text] : numbers) EXPECT_EQ(render_token_number(v), text) << v;

  EXPECT_EQ(render_token(Token::simple(TokenKind::RParen)), "RParen");
  EXPECT_EQ(render_token(Token::make_text("a\"b\\c\td\x01")), "Text(\"a\\\"b\\\\c\\td\\u{1}\")");
  EXPECT_EQ(render_token(Token::make_bool(false)), "Bool(false)");
  EXPECT_EQ(render_token(Token::make_ref(0, 2, false, true)), "Ref { row: 0, col: 2, row_abs: false, col_abs: true }");
  EXPECT_EQ(render_token(Token::make_col_ref(0, false)), "ColRef { col: 0, col_abs: false }");
  EXPECT_EQ(render_token(Token::make_name(TokenKind::ColName, "UNIT PRICE", "Unit Price")),
            "ColName { canonical: \"UNIT PRICE\", display: \"Unit Price\" }");
  // Walks the kinds by number, so they must run from 0 without gaps and kTokenKindCount must grow
  // with them. A new kind left without a name fails here.
  for (int k = 0; k < kTokenKindCount; ++k) EXPECT_FALSE(token_kind_name(static_cast<TokenKind>(k)).empty());
  EXPECT_EQ(token_kind_name(TokenKind::Eof), "Eof");
  EXPECT_EQ(token_kind_name(TokenKind::Percent), "Percent");
}

TEST(Lexer, LongInputIsOnePass) {
  std::string text(100000, '-');
  text += "1";
  auto r = tokenize(text);
  ASSERT_TRUE(r.has_value());
  // One Minus for each of the 100000 signs, one Number and the Eof; runs of operators are not
  // merged.
  EXPECT_EQ(r->size(), 100002u);
}

// Bytes that are no well-formed UTF-8 would be copied into names and strings
// and make the stored tree unreadable; the lexer refuses them where they
// stand, inside quotes and brackets too.
TEST(Lexer, InvalidUtf8IsRefusedAtItsBytePosition) {
  // The position is that of the first byte of the bad sequence, not of the byte that breaks it. In
  // the truncated row the opening quote is byte 7 and the lead byte 8.
  const std::vector<std::pair<std::string, std::size_t>> bad = {
      {"\"a\xff\"", 2},                 // a byte that starts nothing
      {"[Q\x80ty]", 2},                 // a lone continuation byte
      {"'S\xc3'!A1", 2},                // a lead byte without its continuation
      {"\"\xc0\xaf\"", 1},              // an overlong "/"
      {"\"\xe0\x80\xaf\"", 1},          // an overlong three-byte form
      {"\"\xed\xa0\x80\"", 1},          // a surrogate
      {"\"\xf4\x90\x80\x80\"", 1},      // past U+10FFFF
      {"1+\"ok\"&\"\xe2\x82\"", 8},     // truncated at the end of the text
      {"SUM(1) + #\xff", 10},           // reported at the byte, before the '#' fails
  };
  for (const auto& [text, pos] : bad) {
    EXPECT_EQ(lex(text), "ERR #NAME?: invalid UTF-8 at position " + std::to_string(pos)) << text;
  }
  // Well-formed multi-byte text of every length passes.
  EXPECT_EQ(lex("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""),
            "Text(\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\") Eof");
  // The name is the same in both forms because "€" has no upper case.
  EXPECT_EQ(lex("[\xe2\x82\xac]"), "LBracket ColName { canonical: \"\xe2\x82\xac\", display: \"\xe2\x82\xac\" } RBracket Eof");
}

}  // namespace
}  // namespace qw::cascade::lang
