#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace json = qw::base::json;

namespace {

std::string f64(double v) {
  std::string out;
  json::write_f64(out, v);
  return out;
}

TEST(JsonWrite, FloatRule) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {3.0, "3.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {100.0, "100.0"},
      {1234.5, "1234.5"},
      {123.456, "123.456"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {0.001, "0.001"},
      {1.2345e-5, "0.000012345"},
      {2.5e20, "2.5e+20"},
      {-1e16, "-1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {9007199254740993.0, "9007199254740992.0"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(f64(c.v), c.text) << c.text;
}

// An independent statement of the float rule, from to_chars' shortest
// scientific digits.
std::string reference_f64(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const bool neg = sci[0] == '-';
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = neg ? 1 : 0; i < epos; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int e = std::stoi(sci.substr(epos + 1));
  const int n = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  if (e >= -5 && e <= 15) {
    if (e >= n - 1) out += digits + std::string(e - n + 1, '0') + ".0";
    else if (e >= 0) out += digits.substr(0, e + 1) + "." + digits.substr(e + 1);
    else out += "0." + std::string(-e - 1, '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

TEST(JsonWrite, FloatRuleAgreesWithReferenceAndReadsBack) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> small(-1e6, 1e6);
  for (int i = 0; i < 200000; ++i) {
    double v;
    switch (i % 4) {
      case 0: v = std::bit_cast<double>(rng()); break;
      case 1: v = small(rng); break;
      case 2: v = std::round(small(rng) * 1000) / 1000; break;
      default: v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 70); break;
    }
    const std::string text = f64(v);
    ASSERT_EQ(text, reference_f64(v)) << std::hexfloat << v;
    if (std::isfinite(v)) {
      const auto back = json::parse(text);
      ASSERT_TRUE(back.has_value()) << text;
      ASSERT_EQ(std::bit_cast<std::uint64_t>(back->as_f64()), std::bit_cast<std::uint64_t>(v)) << text;
    }
  }
}

TEST(JsonWrite, FloatForMessagesOmitsPlusSign) {
  std::string out;
  json::append_f64_for_message(out, 1e16);
  out += ' ';
  json::append_f64_for_message(out, 2.5);
  out += ' ';
  json::append_f64_for_message(out, 1e-7);
  EXPECT_EQ(out, "1e16 2.5 1e-7");
}

TEST(JsonWrite, Integers) {
  std::string out;
  json::write_int(out, std::int64_t{-12});
  out += ' ';
  json::write_int(out, 0);
  out += ' ';
  json::write_int(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  json::write_int(out, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out, "-12 0 18446744073709551615 -9223372036854775808");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* text;
  };
  const Case cases[] = {
      {"a\tb", R"("a\tb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x1f", R"("\u001f")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_string(out, c.in);
    EXPECT_EQ(out, c.text);
  }
}

// Readers refuse JSON that is not UTF-8, so the writer never emits such
// bytes: each ill-formed sequence becomes U+FFFD and the rest is kept.
TEST(JsonWrite, IllFormedUtf8IsWrittenAsTheReplacementCharacter) {
  struct Case {
    std::string in;
    const char* text;
  };
  const Case cases[] = {
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},                          // a byte that never starts a sequence
      {"\xC3", "\"\xEF\xBF\xBD\""},                                      // truncated at the end
      {"\xE2\x82" "x", "\"\xEF\xBF\xBD" "x\""},                        // truncated mid-text: one replacement
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong "/"
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // past U+10FFFF
      {"caf\xC3\xA9 \"\xFF\"\n", "\"caf\xC3\xA9 \\\"\xEF\xBF\xBD\\\"\\n\""},  // escapes still apply
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                            // a genuine U+FFFD is kept
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_string(out, c.in);
    EXPECT_EQ(out, c.text);
    EXPECT_TRUE(json::parse(out).has_value()) << out;
  }
  // A list of file names with one foreign name stays readable as a whole.
  const std::vector<std::string> paths = {"plans/a.pdf", "plans/b\xE9.pdf"};
  const auto back = json::from_text<std::vector<std::string>>(json::to_string(paths));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, (std::vector<std::string>{"plans/a.pdf", "plans/b\xEF\xBF\xBD.pdf"}));
}

struct Inner {
  std::string name;
  std::optional<double> height;
};
constexpr auto json_record(json::tag_t<Inner>) {
  return json::record("Inner", json::field("name", &Inner::name), json::field("height", &Inner::height));
}

enum class Wrap { NoWrap, Wrap };
constexpr auto json_enum(json::tag_t<Wrap>) {
  return json::enumeration<Wrap>({{Wrap::NoWrap, "nowrap"}, {Wrap::Wrap, "wrap"}});
}

struct Outer {
  std::vector<Inner> items;
  Wrap wrap = Wrap::NoWrap;
  std::optional<std::uint32_t> count;
  std::pair<std::uint32_t, Wrap> pair;
  bool flag = false;
};
constexpr auto json_record(json::tag_t<Outer>) {
  return json::record("Outer", json::field("items", &Outer::items), json::field("wrap", &Outer::wrap),
                      json::field("count", &Outer::count), json::field("pair", &Outer::pair),
                      json::field("flag", &Outer::flag));
}

TEST(JsonWrite, RecordsInDeclarationOrderWithNullForAbsent) {
  Outer o;
  o.items = {{"a", std::nullopt}, {"b", 2.0}};
  o.wrap = Wrap::Wrap;
  o.pair = {7, Wrap::NoWrap};
  EXPECT_EQ(json::to_string(o),
            R"({"items":[{"name":"a","height":null},{"name":"b","height":2.0}],"wrap":"wrap","count":null,)"
            R"("pair":[7,"nowrap"],"flag":false})");
  EXPECT_EQ(json::to_string(Outer{}), R"({"items":[],"wrap":"nowrap","count":null,"pair":[0,"nowrap"],"flag":false})");
}

TEST(JsonWrite, NanInsideARecordIsNull) {
  EXPECT_EQ(json::to_string(Inner{"x", std::nan("")}), R"({"name":"x","height":null})");
}

}  // namespace
