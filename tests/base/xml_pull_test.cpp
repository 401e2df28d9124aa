/*
 * Feeds short XML texts to PullReader, unescape_xml and parse_attributes and checks what comes
 * out. xml_pull_all drains a reader into one line per event, so a whole read compares against a
 * plain list, and a failure ends that list with its position. The reader hands text over still
 * escaped and attribute values are split off without decoding; turning references into characters
 * is tested as a separate step.
 */
#include "base/xml_pull.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qw::base::xml {
namespace {

// Each event as a short line: "S:name", "E:name", "M:name" (self-closing),
// "T:text", "C:cdata", "#", "?", "!", or "ERR@pos".
std::vector<std::string> xml_pull_all(std::string_view text) {
  PullReader r(text);
  std::vector<std::string> out;
  // The cap ends the loop even if the reader reports neither Eof nor an error, so a stuck reader
  // fails the comparison instead of hanging the run.
  for (int guard = 0; guard < 1000; ++guard) {
    auto ev = r.next();
    if (!ev) {
      out.push_back("ERR@" + std::to_string(ev.error().position));
      break;
    }
    switch (ev->kind) {
      case EventKind::Start: out.push_back("S:" + std::string(ev->name)); break;
      case EventKind::End: out.push_back("E:" + std::string(ev->name)); break;
      case EventKind::Empty: out.push_back("M:" + std::string(ev->name)); break;
      case EventKind::Text: out.push_back("T:" + std::string(ev->text)); break;
      case EventKind::CData: out.push_back("C:" + std::string(ev->text)); break;
      case EventKind::Comment: out.push_back("#"); break;
      case EventKind::Decl:
      case EventKind::PI: out.push_back("?"); break;
      case EventKind::DocType: out.push_back("!"); break;
      case EventKind::Eof: return out;
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(XmlPull, EventsOfWellFormedAndCutInput) {
  struct Case {
    std::string text;
    Lines events;
  };
  // Text comes out trimmed and blank runs vanish, while CDATA keeps its spaces. A bad end tag is
  // reported where it starts, as in <a></b> at 3; an unfinished tag, comment or CDATA section is
  // reported at the end of the input, so <a><b gives 5, its length.
  const Case cases[] = {
      {"", {}},
      {"<?xml version=\"1.0\"?>\n<a x=\"1\">\n  hi there \n<b/><c></c></a>",
       {"?", "S:a", "T:hi there", "M:b", "S:c", "E:c", "E:a"}},
      {"<a>x<!-- -- any -- -->y</a>", {"S:a", "T:x", "#", "T:y", "E:a"}},
      {"<a><![CDATA[ <raw> & ]]></a>", {"S:a", "C: <raw> & ", "E:a"}},
      {"<a b='>' c=\"/>\">t</a>", {"S:a", "T:t", "E:a"}},
      {"<p:a></p:a >", {"S:p:a", "E:p:a"}},
      {"<!DOCTYPE r [<!ENTITY e \"<x>\">]><r>&e;</r>", {"!", "S:r", "T:&e;", "E:r"}},
      {"<a><b>text", {"S:a", "S:b", "T:text"}},  // open at the end: no error
      {"<a></b>", {"S:a", "ERR@3"}},                // mismatched end tag
      {"</a>", {"ERR@0"}},                          // nothing open
      {"<a><b", {"S:a", "ERR@5"}},                  // cut inside a tag
      {"<a><!-- open", {"S:a", "ERR@12"}},
      {"<a><![CDATA[x", {"S:a", "ERR@13"}},
      {"< >", {"ERR@0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xml_pull_all(c.text), c.events);
  }
}

TEST(XmlPull, DeepNestingReadsIteratively) {
  constexpr int kDepth = 100000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "<e>";
  text += "x";
  for (int i = 0; i < kDepth; ++i) text += "</e>";
  PullReader r(text);
  int starts = 0, ends = 0;
  for (;;) {
    auto ev = r.next();
    ASSERT_TRUE(ev);
    if (ev->kind == EventKind::Eof) break;
    starts += ev->kind == EventKind::Start;
    ends += ev->kind == EventKind::End;
  }
  EXPECT_EQ(starts, kDepth);
  EXPECT_EQ(ends, kDepth);
}

TEST(XmlPull, ErrorsRepeat) {
  PullReader r("</x><a>");
  ASSERT_FALSE(r.next());
  // The second call must give the same failure at 0 and not resume at the <a> that starts at 4.
  auto again = r.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().position, 0u);
}

TEST(XmlUnescape, PredefinedEntitiesAndCharacterReferencesOnly) {
  struct Case {
    std::string raw;
    std::string text;  // "!" : an error
  };
  // A surrogate (D800), zero, and 110000, one past the last Unicode code point 10FFFF, are refused
  // although their digits parse. So are a bare ampersand and a byte that is not valid UTF-8.
  const Case cases[] = {
      {"A&amp;B", "A&B"},
      {"&lt;&gt;&apos;&quot;", "<>'\""},
      {"&#65;&#x42;&#xe9;", "AB\u00E9"},
      {"&#x1F600;", "\U0001F600"},
      {"&nbsp;", "!"},
      {"&e;", "!"},
      {"&#xD800;", "!"},
      {"&#0;", "!"},
      {"&#x110000;", "!"},
      {"a & b", "!"},
      {"&#;", "!"},
      {"\xFF", "!"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = unescape_xml(c.raw);
    if (c.text == "!") {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.text);
    }
  }
}

TEST(XmlAttributes, WrittenOrderAndUnparsableOnesPassedOver) {
  // The word junk has no value and d has no quotes, so both are dropped and reading goes on to e.
  // The &amp; in p:c stays as written.
  const auto attrs = parse_attributes(R"( a="1" junk b = '2' p:c="x&amp;y" d=noquote e="5")");
  std::vector<std::string> got;
  for (const auto& a : attrs) got.push_back(std::string(a.name) + "=" + std::string(a.value));
  EXPECT_EQ(got, (std::vector<std::string>{"a=1", "b=2", "p:c=x&amp;y", "e=5"}));
  EXPECT_EQ(local_name("p:c"), "c");
  EXPECT_EQ(local_name("a:b:c"), "c");
  EXPECT_EQ(local_name("c"), "c");
}

}  // namespace
}  // namespace qw::base::xml
