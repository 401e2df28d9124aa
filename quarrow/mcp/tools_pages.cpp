#include "quarrow/mcp/tools_pages.hpp"

#include <climits>
#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "base/json/codec.hpp"
#include "base/try.hpp"
#include "quarrow/db/documents/page_dimensions.hpp"
#include "quarrow/db/documents/page_scales.hpp"
#include "quarrow/db/documents/versions.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/tool_args.hpp"

namespace qw::app::mcp {

namespace json = base::json;
namespace sql = base::sql;

QwResult<void> version_exists(sql::Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto row, db::version_exists(conn, content_hash));
  if (!row) return std::unexpected(QwError::HashNotFound(std::string(content_hash)));
  return {};
}

QwResult<std::optional<VersionPageCount>> version_page_count(sql::Connection& conn, std::string_view content_hash) {
  QW_ASSIGN_OR_RETURN(auto row, db::stored_page_count(conn, content_hash));
  if (!row) return std::optional<VersionPageCount>();
  return std::optional<VersionPageCount>(VersionPageCount{*row});
}

namespace {

json::Value page_size_number(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

json::Value page_count_json(const std::optional<std::int64_t>& n) { return n ? json::Value(*n) : json::Value(); }

}  // namespace

QwResult<json::Value> documents_page_size(const std::string& project_path, std::string hash,
                                          std::int64_t page) {
  if (page < 0) return std::unexpected(QwError::InvalidArgument("documents.pageSize page must be >= 0"));

  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_ASSIGN_OR_RETURN(auto count, version_page_count(conn, hash));
  if (!count) return std::unexpected(QwError::HashNotFound(hash));
  const std::optional<std::int64_t> page_count = (count)->page_count;
  if (page_count && page >= *page_count) {
    return std::unexpected(QwError::PageOutOfRange(
        fmt::format("documents.pageSize: page {} is out of range for {} ({} pages)", page, hash, *page_count)));
  }
  QW_ASSIGN_OR_RETURN(auto dim, db::read_page_dimension(conn, hash, page));
  json::Object out{{"contentHash", json::Value(hash)},
                   {"page", json::Value(page)},
                   {"pageCount", page_count_json(page_count)}};
  if (dim) {
    out.insert_or_assign("status", json::Value("ok"));
    out.insert_or_assign("pageW", page_size_number((dim)->page_w));
    out.insert_or_assign("pageH", page_size_number((dim)->page_h));
  } else {
    out.insert_or_assign("status", json::Value("not_loaded"));
    out.insert_or_assign("pageW", json::Value());
    out.insert_or_assign("pageH", json::Value());
    out.insert_or_assign("hint", json::Value("open or renderRegion this drawing once to populate its page geometry"));
  }
  return json::Value(std::move(out));
}

QwResult<PageScalesPage> read_page_scales_page(const json::Value& arguments, std::string_view key) {
  return PageScalesPage(optional_integer_arg(arguments, key));
}

QwResult<json::Value> page_scales_get(const std::string& project_path, std::string hash, PageScalesPage page) {
  QW_ASSIGN_OR_RETURN(auto conn, open_read_connection(project_path));
  QW_TRY(version_exists(conn, hash));

  QW_TRY(page);
  if (!*page) {
    auto scales = db::list_page_scales(conn, hash);
    QW_TRY(scales);
    return json::Value(json::Object{{"contentHash", json::Value(hash)}, {"scales", json::to_value(*scales)}});
  }
  const std::int64_t p = **page;
  // The range is judged before the sign: -3000000000 is out of range, not negative.
  if (p < INT32_MIN || p > INT32_MAX) return std::unexpected(QwError::InvalidArgument("pageScales.get page out of range"));
  if (p < 0) return std::unexpected(QwError::InvalidArgument("pageScales.get page must be >= 0"));
  auto scale = db::get_page_scale(conn, hash, static_cast<std::int32_t>(p));
  QW_TRY(scale);
  return json::Value(json::Object{{"contentHash", json::Value(hash)},
                                  {"page", json::Value(p)},
                                  {"scale", *scale ? json::to_value(**scale) : json::Value()}});
}

}  // namespace qw::app::mcp
