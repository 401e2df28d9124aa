/*
 * Builds lookup keys by handing names to the base Unicode routines, with byte-wise shortcuts for
 * ASCII text. A shortcut has to give the same bytes as the full upper-casing, because keys from
 * either path are compared with each other. The functions share no state, and the paired forms at
 * the end just combine the written and dot folds.
 */
#include "cascade/lang/names.hpp"

#include <cstddef>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace qw::cascade::lang {

namespace uc = base::unicode;

std::string sheet_key(std::string_view name) { return uc::to_upper(name); }

std::string written_key(std::string_view text) { return uc::to_upper(text); }

void assign_written_key(std::string& out, std::string_view text) {
  out.assign(text);
  char* p = out.data();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = p[i];
    // Folding can change a character's byte length, so the in-place pass is dropped and all of
    // `text` is folded afresh over the partial result.
    if (static_cast<unsigned char>(c) >= 0x80) {
      out = uc::to_upper(text);
      return;
    }
    p[i] = base::ascii_upper(c);
  }
}

bool has_written_key(std::string_view name, std::string_view key) {
  if (!uc::is_ascii(name)) return uc::to_upper(name) == key;
  // ASCII folding keeps the length, so sizes can settle it early; "ı" shrinks from two bytes to
  // one, hence the full fold above.
  if (name.size() != key.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (base::ascii_upper(name[i]) != key[i]) return false;
  }
  return true;
}

std::optional<std::string> label_key(std::string_view label) {
  const std::string_view trimmed = uc::trim(label);
  if (trimmed.empty()) return std::nullopt;
  return uc::to_upper(trimmed);
}

std::string dot_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool prev_white = false;
  std::size_t i = 0;
  std::size_t run_start = 0;  // start of the current run of non-white characters
  auto flush_run = [&](std::size_t end) {
    if (end <= run_start) return;
    const std::string_view run = name.substr(run_start, end - run_start);
    if (uc::is_ascii(run)) {
      for (char c : run) out.push_back(base::ascii_upper(c));
    } else {
      out.append(uc::to_upper(run));
    }
  };
  while (i < name.size()) {
    const std::size_t start = i;
    const char32_t cp = uc::next_code_point(name, i);
    if (uc::is_white_space(cp)) {
      // The pending run must go out before its "_". In " a  b" the leading blank adds nothing, the
      // next writes "A_", the second of the pair finds an empty run and adds no "_", and the final
      // flush gives "A_B".
      flush_run(start);
      if (!out.empty() && !prev_white) out.push_back('_');
      prev_white = true;
      run_start = i;
    } else {
      prev_white = false;
    }
  }
  flush_run(name.size());
  // Strips underscores typed in the name too, so "__" gives an empty key.
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::optional<std::string> preflight_key(std::string_view label) {
  const std::string_view trimmed = uc::trim(label);
  if (trimmed.empty()) return std::nullopt;
  return uc::to_lower(trimmed);
}

std::optional<std::string> display_label(std::string_view label) {
  const std::string_view trimmed = uc::trim(label);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

CollisionKeys collision_keys(std::string_view label) { return {written_key(label), dot_key(label)}; }

LabelForms label_forms(std::string_view name) { return {written_key(name), dot_key(name), std::string(name)}; }

}  // namespace qw::cascade::lang
