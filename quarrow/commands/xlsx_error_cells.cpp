/*
 * Patches the worksheet XML of a saved workbook in place, by exact text search instead of an XML
 * parser. The archive is opened once; each sheet part with listed cells is read whole into memory,
 * rewritten in one forward pass and queued as a replacement. The queued parts reach the disk only
 * when the archive is closed, so an error before that discards them all and leaves the file as it
 * was.
 */
#include "quarrow/commands/xlsx_error_cells.hpp"

#include <zip.h>

#include <span>
#include <string_view>
#include <utility>

#include "cascade/lang/builtins.hpp"
#include "quarrow/commands/xlsx_workbook.hpp"

namespace qw::app::commands {
namespace {

// One entry of an open archive, whole.
QwResult<std::string> xlsx_read_entry(zip_t* z, zip_uint64_t index) {
  zip_stat_t st;
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr || zip_stat_index(z, index, 0, &st) != 0) {
    if (f != nullptr) zip_fclose(f);
    return std::unexpected(describe_xlsx_error(zip_strerror(z)));
  }
  std::string out;
  out.resize(static_cast<std::size_t>(st.size));
  const zip_int64_t n = zip_fread(f, out.data(), st.size);
  zip_fclose(f);
  // A part read only partly must not go on: its shortened text would replace the whole sheet.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return std::unexpected(describe_xlsx_error("short read"));
  return out;
}

// Quotes stay as they are, since the result is placed only between tags, not inside an attribute.
std::string xlsx_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The writer stores every text-result formula (an error's or a boolean's
// among them) as <c r="A1" t="str">, and an array formula as
// <c r="A1"><f t="array" ref="A1">...</f><v>0</v></c> with the number given;
// the cells listed (in the part's order) get their type and, for an array
// formula, their result.
std::string xlsx_fix_cached_results_in(std::string_view xml, std::span<const XlsxCachedResult> cells) {
  std::string out;
  out.reserve(xml.size());
  // Everything before `from` is already copied or replaced. Searches start there, so a cell listed
  // out of order is not found; a skipped cell leaves `from` alone and its text is copied later.
  std::size_t from = 0;
  for (const XlsxCachedResult& cell : cells) {
    const std::string at = cascade::lang::a1_address(cell.row, cell.col);
    using Kind = XlsxCachedResult::Kind;
    const std::string type = cell.kind == Kind::ArrayText                              ? "str"
                             : cell.kind == Kind::Bool || cell.kind == Kind::ArrayBool ? "b"
                                                                                       : "e";
    if (cell.kind == Kind::Error || cell.kind == Kind::Bool) {
      // The quote after the address keeps A1 from matching A10. Only the opening tag changes, for
      // B3 from t="str" to t="e" or t="b"; the formula and value follow with the next copy.
      const std::string open = "<c r=\"" + at + "\" t=\"str\">";
      const std::size_t hit = xml.find(open, from);
      if (hit == std::string_view::npos) continue;
      out.append(xml.substr(from, hit - from));
      out.append("<c r=\"").append(at).append("\" t=\"").append(type).append("\">");
      from = hit + open.size();
      continue;
    }
    const std::string cell_open = "<c r=\"" + at + "\">";
    const std::string open = cell_open + "<f t=\"array\" ref=\"" + at + "\">";
    const std::size_t hit = xml.find(open, from);
    if (hit == std::string_view::npos) continue;
    // The formula's text holds no "<": the first "</f>" ends it.
    constexpr std::string_view kTail = "</f><v>0</v></c>";
    const std::size_t tail = xml.find(kTail, hit + open.size());
    // A "<" in between means the tail found belongs to a later cell, as when this one's stored
    // value is not 0; replacing up to it would swallow the cells between.
    if (tail == std::string_view::npos || xml.substr(hit + open.size(), tail - hit - open.size()).find('<') !=
                                              std::string_view::npos) {
      continue;
    }
    out.append(xml.substr(from, hit - from));
    out.append("<c r=\"").append(at).append("\" t=\"").append(type).append("\">");
    const std::size_t formula_at = hit + cell_open.size();
    out.append(xml.substr(formula_at, tail - formula_at));  // from "<f" to the formula's end
    out.append("</f><v>").append(xlsx_escaped(cell.text)).append("</v></c>");
    from = tail + kTail.size();
  }
  out.append(xml.substr(from));
  return out;
}

}  // namespace

QwResult<void> xlsx_fix_cached_results(const std::string& path,
                                       const std::vector<std::vector<XlsxCachedResult>>& by_sheet) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), 0, &err);
  if (z == nullptr) {
    // A failed open gives no archive to ask, so the message is built from the code alone.
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    QwError failure = describe_xlsx_error(zip_error_strerror(&e));
    zip_error_fini(&e);
    return std::unexpected(std::move(failure));
  }
  std::vector<std::string> parts;  // alive until the archive is closed
  // libzip keeps pointers into these strings. Room for one per sheet means adding a part never
  // moves the earlier ones.
  parts.reserve(by_sheet.size());
  for (std::size_t i = 0; i < by_sheet.size(); ++i) {
    if (by_sheet[i].empty()) continue;
    const std::string name = "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml";
    const zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
    auto xml = index < 0 ? QwResult<std::string>(std::unexpected(describe_xlsx_error("no part " + name)))
                         : xlsx_read_entry(z, static_cast<zip_uint64_t>(index));
    if (!xml) {
      zip_discard(z);
      return std::unexpected(std::move(xml.error()));
    }
    const std::string& part = parts.emplace_back(xlsx_fix_cached_results_in(*xml, by_sheet[i]));
    zip_source_t* src = zip_source_buffer(z, part.data(), part.size(), 0);
    if (src == nullptr || zip_file_replace(z, static_cast<zip_uint64_t>(index), src, 0) != 0) {
      // A successful replace hands the source to the archive; only after a failure is it still
      // ours to free.
      if (src != nullptr) zip_source_free(src);
      QwError failure = describe_xlsx_error(zip_strerror(z));
      zip_discard(z);
      return std::unexpected(std::move(failure));
    }
  }
  // A failed close leaves the archive open, so it still has to be discarded, after its message is
  // taken.
  if (zip_close(z) != 0) {
    QwError failure = describe_xlsx_error(zip_strerror(z));
    zip_discard(z);
    return std::unexpected(std::move(failure));
  }
  return {};
}

}  // namespace qw::app::commands
