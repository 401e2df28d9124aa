#include <gtest/gtest.h>

#include <compare>
#include <set>
#include <string>

#include "base/ascii.hpp"
#include "base/crypto.hpp"
#include "base/debug_text.hpp"
#include "base/unicode.hpp"

namespace qw::base {
namespace {

TEST(Unicode, FullCaseMappingInRootLocale) {
  struct Case {
    const char* in;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"Straße", "STRASSE", "straße"},
      {"unit price", "UNIT PRICE", "unit price"},
      {"ǅemal", "ǄEMAL", "ǆemal"},
      {"İstanbul", "İSTANBUL", "i̇stanbul"},  // no Turkish rules in the root locale
      {"ΣΊΣΥΦΟΣ", "ΣΊΣΥΦΟΣ", "σίσυφος"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::to_upper(c.in), c.upper) << c.in;
    EXPECT_EQ(unicode::to_lower(c.in), c.lower) << c.in;
  }
}

TEST(Unicode, WhiteSpacePropertyAndTrim) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00a0', U'\u2003', U'\u3000'})
    EXPECT_TRUE(unicode::is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'_', U'\u200b', U'\0'}) EXPECT_FALSE(unicode::is_white_space(c));
  EXPECT_EQ(unicode::trim("\u00a0 a b\u3000\n"), "a b");
  EXPECT_EQ(unicode::trim("  "), "");
  EXPECT_EQ(unicode::trim_start(" x "), "x ");
  EXPECT_EQ(unicode::trim_end(" x\u2003"), " x");
}

TEST(Unicode, FirstInvalidUtf8FindsTheFirstIllFormedSequence) {
  const std::size_t npos = std::string_view::npos;
  // A long ASCII run first, so the bad byte lies past the word-at-a-time skip.
  const std::string run(37, 'a');
  struct Case {
    std::string text;
    std::size_t at;
  };
  const Case cases[] = {
      {"", npos},
      {run, npos},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD", npos},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", npos},  // range edges
      {run + "\xFF", 37},
      {run + "\x80", 37},              // a lone continuation byte
      {"ab\xC0\xAF", 2},               // overlong two-byte form
      {"\xC1\xBF", 0},
      {"\xE0\x9F\xBF", 0},             // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0},         // overlong four-byte form
      {"x\xED\xA0\x80", 1},            // a surrogate
      {"\xF4\x90\x80\x80", 0},         // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"ok\xE2\x82", 2},               // truncated at the end
      {"\xE2\x82x", 0},                // truncated before another character
      {"\xE2\x82\xAC\xC3", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::first_invalid_utf8(c.text), c.at) << c.text;
    EXPECT_EQ(unicode::is_valid_utf8(c.text), c.at == npos) << c.text;
  }
}

TEST(Unicode, LossyCopyReplacesOnlyIllFormedSequences) {
  std::string out = ">";
  unicode::append_utf8_lossy(out, "a\xFF" "b\xE2\x82\xAC\xE2\x82");
  EXPECT_EQ(out, ">a\xEF\xBF\xBD" "b\xE2\x82\xAC\xEF\xBF\xBD");
}

// Escaped text names every byte: ill-formed bytes as \xHH, a backslash
// doubled, so two different byte strings never read the same.
TEST(Unicode, EscapedCopyIsWellFormedAndTellsEveryByte) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain.pdf", "plain.pdf"},
      {"bad\xff.pdf", "bad\\xFF.pdf"},
      {"a\\b", "a\\\\b"},
      {"\\xFF", "\\\\xFF"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"cut\xc3", "cut\\xC3"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // a surrogate's encoding
  };
  std::set<std::string> seen;
  for (const auto& [raw, want] : cases) {
    std::string out;
    qw::base::append_utf8_escaped(out, raw);
    EXPECT_EQ(out, want) << raw;
    EXPECT_TRUE(qw::base::unicode::is_valid_utf8(out)) << raw;
    EXPECT_TRUE(seen.insert(out).second) << raw;
  }
}

TEST(Ascii, CaseBlindComparisonTouchesOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("Total Price", "tOTAL pRICE"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("[", "{"));  // 0x5B and 0x7B differ by the case bit but are not letters
  EXPECT_FALSE(ascii_iequals("\xC3\xA9", "\xC3\x89"));  // é and É: no case folding beyond ASCII
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering want;
  };
  const Case cases[] = {
      {"apple", "APPLE", std::strong_ordering::equal},
      {"Apple", "banana", std::strong_ordering::less},
      {"b", "A", std::strong_ordering::greater},
      {"ab", "ABC", std::strong_ordering::less},  // a prefix sorts first
      {"Z", "_", std::strong_ordering::greater},  // "z" (0x7A) after "_" (0x5F): compared lower-cased
      {"a", "\xC3\xA9", std::strong_ordering::less},  // bytes compare unsigned
  };
  for (const auto& c : cases) EXPECT_TRUE(ascii_icompare(c.a, c.b) == c.want) << c.a << " " << c.b;
}

TEST(DebugText, QuotesAndEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"back\\slash\r\t", "\"back\\\\slash\\r\\t\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"it's é", "\"it's é\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"nb\u00a0sp\u200b", "\"nb\\u{a0}sp\\u{200b}\""},
      {"\xff", "\"\xef\xbf\xbd\""},  // ill-formed UTF-8 shows as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>("a"), 1));
  h.update(std::span(reinterpret_cast<const std::uint8_t*>("bc"), 2));
  EXPECT_EQ(to_hex(h.finish()), sha256_hex(std::string_view("abc")));
}

TEST(Crypto, UuidForms) {
  auto is_v4 = [](const std::string& u) {
    if (u.size() != 36 || u[14] != '4' || std::string_view("89ab").find(u[19]) == std::string_view::npos)
      return false;
    for (std::size_t i = 0; i < u.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (u[i] == '-')) return false;
      if (!dash && std::string_view("0123456789abcdef").find(u[i]) == std::string_view::npos) return false;
    }
    return true;
  };
  auto a = uuid_v4(), b = uuid_v4();
  EXPECT_TRUE(is_v4(a)) << a;
  EXPECT_NE(a, b);
  // Many at once: more than one draw of the generator, every one a v4 and
  // none repeated.
  const auto many = uuid_v4_many(5000);
  ASSERT_EQ(many.size(), 5000u);
  for (const auto& u : many) ASSERT_TRUE(is_v4(u)) << u;
  EXPECT_EQ(std::set<std::string>(many.begin(), many.end()).size(), many.size());
  EXPECT_TRUE(uuid_v4_many(0).empty());
  // The DNS namespace and "python.org" give a well-known v5 UUID.
  UuidBytes dns{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(uuid_v5(dns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

}  // namespace
}  // namespace qw::base
