/*
 * Checks the decoders that turn Windows-1252, UTF-16 and UTF-8 bytes into UTF-8 text. Table-driven
 * cases cover the code page and both UTF-16 byte orders, then single calls show how a leading byte
 * order mark overrides the code page.
 */
#include "base/text_decode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qw::base::text {
namespace {

TEST(TextDecode, Windows1252TableHighHalf) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"\x80", "\u20AC"},                    // euro sign
      {"\x81\x8D\x8F\x90\x9D", "\u0081\u008D\u008F\u0090\u009D"},  // the five undefined bytes: C1 controls
      {"\x8A\x9F", "\u0160\u0178"},
      {"\x96\x97", "\u2013\u2014"},
      {"\xA0\xE9\xFF", "\u00A0\u00E9\u00FF"},  // Latin-1 identity above 0x9F
      {"abc", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_windows1252(c.bytes), c.text);
  }
}

TEST(TextDecode, Utf16BothOrdersWithMarksAndMalformedUnits) {
  struct Case {
    std::string bytes;
    Utf16Order order;
    std::string text;
  };
  using namespace std::string_literals;
  // The s suffix keeps embedded zero bytes, which a plain literal would lose at the first one.
  // Literals are split before "a" because a hex escape would otherwise swallow it as another
  // digit. The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  const Case cases[] = {
      {"\xFF\xFE" "a\0\xE9\0"s, Utf16Order::Little, "a\u00E9"},
      {"\xFE\xFF\0a\0\xE9"s, Utf16Order::Big, "a\u00E9"},
      {"a\0"s, Utf16Order::Little, "a"},                             // no mark: nothing removed
      {"\xFE\xFF"s, Utf16Order::Little, "\uFFFE"},                   // the other order's mark is a character
      {"\x3D\xD8\x00\xDE"s, Utf16Order::Little, "\U0001F600"},       // surrogate pair
      {"\x3D\xD8" "a\0"s, Utf16Order::Little, "\uFFFD" "a"},          // lone high surrogate
      {"\x00\xDE" "a\0"s, Utf16Order::Little, "\uFFFD" "a"},             // lone low surrogate
      {"a\0b"s, Utf16Order::Little, "a\uFFFD"},                      // odd last byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_utf16(c.bytes, c.order), c.text);
  }
}

TEST(TextDecode, BomSniffingComesBeforeTheCodePage) {
  using namespace std::string_literals;
  EXPECT_EQ(decode_windows1252_bom_sniffed("\xEF\xBB\xBF\xC3\xA9"), "\u00E9");
  EXPECT_EQ(decode_windows1252_bom_sniffed("\xFF\xFE" "a\0"s), "a");
  EXPECT_EQ(decode_windows1252_bom_sniffed("\xFE\xFF\0a"s), "a");
  // Without a mark each byte is one Windows-1252 character, so the bytes that gave one é above
  // give two here.
  EXPECT_EQ(decode_windows1252_bom_sniffed("\xC3\xA9"), "\u00C3\u00A9");
  // Unlike the sniffing decoder, this one keeps the mark as U+FEFF.
  EXPECT_EQ(decode_utf8_lossy("\xEF\xBB\xBF" "a\xE9"), "\uFEFF" "a\uFFFD");
}

}  // namespace
}  // namespace qw::base::text
