/*
 * Turns a markup's JSON text into an ordered set of names, with a parse failure ending in a log
 * line and an empty set rather than an error.
 */
#include "quarrow/spreadsheet/meta_keys.hpp"

#include "base/json/value.hpp"
#include "base/log.hpp"

namespace qw::app::spreadsheet {

namespace {
// The markup commands own this log line; readers filter on the target.
constexpr std::string_view kMetaKeysLogTarget = "quarrow_lib::commands::markups";
}  // namespace

std::set<std::string> extract_meta_keys(std::string_view data) {
  std::set<std::string> keys;
  auto parsed = base::json::parse(data);
  if (!parsed) {
    base::log::debug(kMetaKeysLogTarget, "extract_meta_keys: malformed change.data JSON, falling back to empty set: {}",
                     parsed.error().message);
    return keys;
  }
  const base::json::Value* meta = parsed->find("meta");
  if (meta == nullptr || !meta->is_object()) return keys;
  for (const auto& [name, value] : meta->as_object()) {
    // With "meta" as {"a":1,"b":null,"c":""} the set is a and c: an empty string still counts as a
    // value.
    if (!value.is_null()) keys.insert(name);
  }
  return keys;
}

}  // namespace qw::app::spreadsheet
