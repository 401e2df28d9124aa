#include "quarrow/commands/xlsx_error_cells.hpp"

#include <zip.h>

#include <span>
#include <string_view>
#include <utility>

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
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return std::unexpected(describe_xlsx_error("short read"));
  return out;
}

// The writer stores every text-result formula as <c r="A1" t="str">; the
// cells listed (in the order they were written, which is the part's order)
// become error cells, their cached "#DIV/0!" read as that error.
std::string xlsx_mark_error_cells_in(std::string_view xml, std::span<const std::string> cells) {
  std::string out;
  out.reserve(xml.size());
  std::size_t from = 0;
  for (const std::string& at : cells) {
    const std::string open = "<c r=\"" + at + "\" t=\"str\">";
    const std::size_t hit = xml.find(open, from);
    if (hit == std::string_view::npos) continue;
    out.append(xml.substr(from, hit - from));
    out.append("<c r=\"").append(at).append("\" t=\"e\">");
    from = hit + open.size();
  }
  out.append(xml.substr(from));
  return out;
}

}  // namespace

// Rewrites the worksheet parts of the saved file that hold error results.
QwResult<void> xlsx_mark_error_cells(const std::string& path, const std::vector<std::vector<std::string>>& by_sheet) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), 0, &err);
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    QwError failure = describe_xlsx_error(zip_error_strerror(&e));
    zip_error_fini(&e);
    return std::unexpected(std::move(failure));
  }
  std::vector<std::string> parts;  // alive until the archive is closed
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
    const std::string& part = parts.emplace_back(xlsx_mark_error_cells_in(*xml, by_sheet[i]));
    zip_source_t* src = zip_source_buffer(z, part.data(), part.size(), 0);
    if (src == nullptr || zip_file_replace(z, static_cast<zip_uint64_t>(index), src, 0) != 0) {
      if (src != nullptr) zip_source_free(src);
      QwError failure = describe_xlsx_error(zip_strerror(z));
      zip_discard(z);
      return std::unexpected(std::move(failure));
    }
  }
  if (zip_close(z) != 0) {
    QwError failure = describe_xlsx_error(zip_strerror(z));
    zip_discard(z);
    return std::unexpected(std::move(failure));
  }
  return {};
}

}  // namespace qw::app::commands
