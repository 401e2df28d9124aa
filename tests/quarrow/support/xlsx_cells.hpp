// Test support: what a reader that does not recalculate sees of a workbook,
// cell by cell: each sheet's name and, per cell, its type, its stored value
// (a shared string resolved) and its formula. Written out here, not taken
// from the writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/quarrow/support/zip_entry.hpp"

namespace qw::test_support {

// Reads a workbook by plain text search in its XML parts, with no XML parser, so tags must be
// unprefixed and attributes double-quoted. read_xlsx_book first collects the shared strings, then
// the sheet names, then each sheet's cells, because a cell may refer to a shared string by index.
// The small readers below it cut out elements, attributes and addresses and undo the escaping, so
// the cells hold plain text.
struct XlsxCell {
  std::string type = "n";              // the t attribute: n, s, str, inlineStr, b, e
  std::optional<std::string> value;    // none: no <v> (nor inline text)
  std::optional<std::string> formula;  // the <f> text, unescaped
};

struct XlsxSheetRead {
  std::string name;
  // (1-based row, 0-based column) -> cell.
  std::map<std::pair<std::uint32_t, std::uint32_t>, XlsxCell> cells;
};

// Works in a single pass, so text it has produced is not unescaped again: "&amp;lt;" becomes
// "&lt;", not "<". An unknown name is copied through whole, as is an ampersand with no semicolon
// after it.
inline std::string xlsx_read_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const std::size_t end = s.find(';', i);
    if (end == std::string_view::npos) {
      out += s[i];
      continue;
    }
    const std::string_view name = s.substr(i + 1, end - i - 1);
    // The "#x" test has to come before "#", which would match it too and hand the "x" to a decimal
    // conversion. Both "&#x41;" and "&#65;" give "A".
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.starts_with("#x")) out += static_cast<char>(std::stoul(std::string(name.substr(2)), nullptr, 16));
    else if (name.starts_with("#")) out += static_cast<char>(std::stoul(std::string(name.substr(1))));
    else out.append(s.substr(i, end - i + 1));
    // Lands on the semicolon, and the loop's own step then moves past it.
    i = end;
  }
  return out;
}

// The text between <tag ...> and </tag> in `xml` (none when absent; empty
// for <tag/>).
inline std::optional<std::string> xlsx_read_element(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const std::size_t after = at + open.size();
    // The open text has no closing bracket, so the next character decides whether the name ends
    // there: a search for "f" must not stop at "<foo>".
    if (after >= xml.size() || (xml[after] != '>' && xml[after] != ' ' && xml[after] != '/')) continue;
    const std::size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos) return std::nullopt;
    if (xml[gt - 1] == '/') return std::string();
    // Takes the first closing tag, so an element nested in another of the same name would end the
    // text early.
    const std::size_t close = xml.find("</" + std::string(tag) + ">", gt);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(xml.substr(gt + 1, close - gt - 1));
  }
  return std::nullopt;
}

inline std::optional<std::string> xlsx_read_attribute(std::string_view tag, std::string_view name) {
  // The leading space keeps a short name from matching the tail of a longer one, such as "t" in
  // ht="20".
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + key.size();
  return xlsx_read_unescape(tag.substr(from, tag.find('"', from) - from));
}

// Every <t> text inside `xml`, joined.
inline std::string xlsx_read_texts(std::string_view xml) {
  std::string out;
  for (std::size_t at = xml.find("<t"); at != std::string_view::npos; at = xml.find("<t", at + 1)) {
    // Skips longer names that begin with t, and also the empty "<t/>", which has no text to add.
    if (at + 2 >= xml.size() || (xml[at + 2] != '>' && xml[at + 2] != ' ')) continue;
    const std::size_t gt = xml.find('>', at);
    const std::size_t close = xml.find("</t>", gt);
    if (gt == std::string_view::npos || close == std::string_view::npos) break;
    out += xlsx_read_unescape(xml.substr(gt + 1, close - gt - 1));
  }
  return out;
}

// "AB12" -> (12, 27): the 1-based row and the 0-based column.
inline std::pair<std::uint32_t, std::uint32_t> xlsx_read_place(std::string_view address) {
  std::uint32_t col = 0;
  std::size_t i = 0;
  // Letters count from A = 1, with no zero digit: "AB" is 1 * 26 + 2 = 28, which becomes column 27
  // below.
  for (; i < address.size() && address[i] >= 'A' && address[i] <= 'Z'; ++i) col = col * 26 + (address[i] - 'A' + 1);
  std::uint32_t row = 0;
  for (; i < address.size() && address[i] >= '0' && address[i] <= '9'; ++i) row = row * 10 + (address[i] - '0');
  // An address without letters gives column 0; subtracting 1 from the unsigned zero would wrap
  // around.
  return {row, col == 0 ? 0 : col - 1};
}

inline std::vector<XlsxSheetRead> read_xlsx_book(const std::string& archive) {
  std::vector<std::string> shared;
  const std::string table = zip_entry_text(archive, "xl/sharedStrings.xml");
  // Each "<si>" adds one entry even when it holds no text, since cells refer to these strings by
  // position.
  for (std::size_t at = table.find("<si>"); at != std::string::npos; at = table.find("<si>", at + 1)) {
    shared.push_back(xlsx_read_texts(std::string_view(table).substr(at, table.find("</si>", at) - at)));
  }
  std::vector<XlsxSheetRead> out;
  const std::string book = zip_entry_text(archive, "xl/workbook.xml");
  // The trailing space keeps the enclosing "<sheets>" from matching.
  for (std::size_t at = book.find("<sheet "); at != std::string::npos; at = book.find("<sheet ", at + 1)) {
    out.push_back(
        {xlsx_read_attribute(std::string_view(book).substr(at, book.find('>', at) - at), "name").value_or(""), {}});
  }
  for (std::size_t k = 0; k < out.size(); ++k) {
    // The part is chosen by position, not through the workbook's relationships: the first name
    // gets sheet1.xml, the second sheet2.xml. This relies on the parts being numbered in workbook
    // order.
    const std::string xml = zip_entry_text(archive, "xl/worksheets/sheet" + std::to_string(k + 1) + ".xml");
    for (std::size_t at = xml.find("<c "); at != std::string::npos; at = xml.find("<c ", at + 1)) {
      const std::size_t tag_end = xml.find('>', at);
      const std::string_view tag = std::string_view(xml).substr(at, tag_end - at);
      // The tag text stops before its ">", so a cell without content ends in "/". It needs an
      // empty body, because looking for "</c>" would run on into the next cell.
      const bool empty = tag.ends_with("/");
      const std::string_view body =
          empty ? std::string_view()
                : std::string_view(xml).substr(tag_end + 1, xml.find("</c>", tag_end) - tag_end - 1);
      XlsxCell c;
      c.type = xlsx_read_attribute(tag, "t").value_or("n");
      if (c.type == "inlineStr") {
        if (auto is = xlsx_read_element(body, "is")) c.value = xlsx_read_texts(*is);
      } else if (auto v = xlsx_read_element(body, "v")) {
        c.value = xlsx_read_unescape(*v);
        // For type s the stored text is an index: "3" picks the fourth shared string. An index
        // past the end yields a visible marker, so a comparison shows the mismatch.
        if (c.type == "s") {
          const std::size_t i = std::stoul(*c.value);
          c.value = i < shared.size() ? shared[i] : std::string("<no shared string>");
        }
      }
      // Read whatever the type or value, so a formula cell keeps both its formula and its stored
      // result.
      if (auto f = xlsx_read_element(body, "f")) c.formula = xlsx_read_unescape(*f);
      out[k].cells[xlsx_read_place(xlsx_read_attribute(tag, "r").value_or(""))] = std::move(c);
    }
  }
  return out;
}

}  // namespace qw::test_support
