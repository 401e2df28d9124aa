// Page dimensions: the size of each page of a document version in PDF points,
// as the drawing viewport reports it when the version is first shown (the
// page's own rotation applied, framed by the crop box). Rows are written once
// and never changed: the first report of a page wins. Metadata only; no
// measure depends on them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/declare.hpp"
#include "quarrow/error.hpp"

namespace qw::base::sql {
class Connection;
}

namespace qw::app::db {

class WriteTx;  // quarrow/db/write_tx.hpp

struct PageDimInput {
  std::int64_t page = 0;
  double page_w = 0;
  double page_h = 0;
  friend bool operator==(const PageDimInput&, const PageDimInput&) = default;
};

constexpr auto json_record(base::json::tag_t<PageDimInput>) {
  namespace json = base::json;
  return json::record(
      {"PageDimInput",
       "One page's dimensions exactly as the viewer engine's `getPageSizes` reports them (`page`, `pageW`,\n"
       "`pageH`), passed through from the front end unchanged so no key needs remapping. The frame is the\n"
       "one the page-dimensions store defines: the page's intrinsic `/Rotate` applied, the view rotation\n"
       "excluded."},
      json::field("page", &PageDimInput::page, "Page number, from 0."),
      json::field("pageW", &PageDimInput::page_w, "Width in points."),
      json::field("pageH", &PageDimInput::page_h, "Height in points."));
}

struct PageDim {
  std::int64_t page = 0;
  double page_w = 0;
  double page_h = 0;
  friend bool operator==(const PageDim&, const PageDim&) = default;
};

constexpr auto json_record(base::json::tag_t<PageDim>) {
  namespace json = base::json;
  return json::record("PageDim", json::field("page", &PageDim::page, "Page number."),
                      json::field("pageW", &PageDim::page_w, "Width in points (w_pt)."),
                      json::field("pageH", &PageDim::page_h, "Height in points (h_pt)."));
}

// Inserts each page's size unless the page already has one; stops at the
// first failure (a version that is not stored fails its foreign key).
[[nodiscard]] QwResult<void> insert_page_dimensions(WriteTx& tx, std::string_view content_hash,
                                                    std::span<const PageDimInput> dims);

// The version's page sizes ordered by page.
[[nodiscard]] QwResult<std::vector<PageDim>> list_page_dimensions(base::sql::Connection& conn,
                                                                  std::string_view content_hash);

// One page's size; none when it was never stored (a negative page included).
[[nodiscard]] QwResult<std::optional<PageDim>> read_page_dimension(base::sql::Connection& conn,
                                                                   std::string_view content_hash, std::int64_t page);

// The payload check of a dimension write, with the first failure as
// InvalidArgument: a blank hash, a negative count, an entry count other than
// `page_count`, then per entry a page outside 0 … page_count − 1, a size that
// is not finite and > 0, a page given twice.
[[nodiscard]] QwResult<void> validate_page_dims(std::string_view content_hash, std::int64_t page_count,
                                                std::span<const PageDimInput> dims);

}  // namespace qw::app::db

// The writers are built once, in page_dimensions.cpp.
namespace qw::base::json {
extern template void write(std::string&, const app::db::PageDim&);
extern template void write(std::string&, const app::db::PageDimInput&);
}  // namespace qw::base::json
