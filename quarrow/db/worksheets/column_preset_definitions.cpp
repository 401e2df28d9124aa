/*
 * Turns a JSON array of preset columns into typed definitions, one per element in array order.
 * Only `source` is strict: if it is missing or cannot be converted, the whole parse fails and no
 * partial list is returned. The other fields go through helpers that treat a missing or wrongly
 * typed value as absent.
 */
#include "quarrow/db/worksheets/column_preset_definitions.hpp"

#include <limits>

#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/try.hpp"

namespace qw::app::db {

namespace json = base::json;

namespace {

// Gives null for an element that is not an object as well as for a missing key, so such an element
// ends in the missing `source` error. The pointer refers into `element` and must not outlive it.
const json::Value* member(const json::Value& element, std::string_view key) {
  return element.is_object() ? element.as_object().find(key) : nullptr;
}

std::optional<std::string> string_member(const json::Value& element, std::string_view key) {
  const json::Value* v = member(element, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// An integer within the signed 64-bit range, cut to its low 32 bits.
std::optional<std::int32_t> integer_member(const json::Value& element, std::string_view key) {
  const json::Value* v = member(element, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const json::Number& n = v->as_number();
  std::int64_t wide = 0;
  // Fractional numbers and unsigned values above 9223372036854775807 fall through to absent.
  if (n.kind == json::Number::Kind::I64) {
    wide = n.i;
  } else if (n.kind == json::Number::Kind::U64 &&
             n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    wide = static_cast<std::int64_t>(n.u);
  } else {
    return std::nullopt;
  }
  // The detour through unsigned types makes the cut a plain modulo 2^32: 4294967298 becomes 2, and
  // 2147483648 becomes -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
}

}  // namespace

QwResult<std::vector<PresetColumnDefinition>> parse_preset_columns(std::string_view columns_json) {
  QW_ASSIGN_OR_RETURN(auto elements, json::from_text<std::vector<json::Value>>(columns_json));
  std::vector<PresetColumnDefinition> out;
  out.reserve(elements.size());
  for (const json::Value& element : elements) {
    const json::Value* source_value = member(element, "source");
    if (source_value == nullptr) return std::unexpected(QwError::SerializeError("missing field `source`"));
    QW_ASSIGN_OR_RETURN(auto source, cascade::lang::column_source_from_value(*source_value));
    PresetColumnDefinition d;
    d.label = string_member(element, "label");
    d.source = std::move(source);
    d.default_formula = string_member(element, "default_formula");
    const json::Value* key = member(element, "is_key");
    // Only a JSON true counts; 1 or "true" gives false.
    d.is_key = key != nullptr && key->is_bool() && key->as_bool();
    d.format = string_member(element, "format");
    d.decimals = integer_member(element, "decimals");
    // An unusable position becomes 0, indistinguishable from a stored 0, whereas `decimals` stays
    // absent.
    d.position = integer_member(element, "position").value_or(0);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qw::app::db
