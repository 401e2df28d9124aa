#include "cascade/lang/types.hpp"

#include <functional>

namespace qw::cascade::lang {

std::string_view CellValue::kind_name(Kind k) {
  switch (k) {
    case Kind::Number: return "Number";
    case Kind::Text: return "Text";
    case Kind::Bool: return "Bool";
    case Kind::Error: return "Error";
    case Kind::Empty: return "Empty";
  }
  return "Empty";
}

std::size_t CellKeyHash::operator()(const CellKey& k) const noexcept {
  std::hash<std::string_view> h;
  std::size_t seed = h(k.sheet_id);
  seed ^= h(k.row_id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(k.col) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

std::string_view ColumnSource::kind_name() const {
  switch (v.index()) {
    case 0: return "engine";
    case 1: return "engine_tag";
    default: return "user";
  }
}

std::string_view row_source_name(RowSource s) { return s == RowSource::User ? "user" : "engine.markup"; }
std::string_view wrap_mode_name(WrapMode m) { return m == WrapMode::NoWrap ? "nowrap" : "wrap"; }
std::string_view change_cause_name(ChangeCause c) {
  return c == ChangeCause::UserEdit ? "UserEdit" : "Propagation";
}

std::optional<RowSource> row_source_from_stored(std::string_view text) {
  if (text == "user") return RowSource::User;
  if (text == "engine.markup") return RowSource::EngineMarkup;
  return std::nullopt;
}

std::optional<WrapMode> wrap_mode_from_stored(std::string_view text) {
  if (text == "nowrap") return WrapMode::NoWrap;
  if (text == "wrap") return WrapMode::Wrap;
  return std::nullopt;
}

}  // namespace qw::cascade::lang
