// A field with three states, for records that say what a change touched: the
// field is absent (not part of the change), present without a value (part of
// the change, held nothing) or present with a value.
//
// Declared with json::defaulted in a record, so a missing key or a trailing
// array element left off reads as absent; null reads as present without a
// value. write_record_omitting_absent leaves an absent field's key out and
// writes present-without-a-value as null.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/json/cursor.hpp"
#include "base/json/declare.hpp"
#include "base/json/write.hpp"

namespace qw::base::json {

template <class T>
struct TwoLevel : std::optional<std::optional<T>> {
  using std::optional<std::optional<T>>::optional;
  using std::optional<std::optional<T>>::operator=;
  bool operator==(const TwoLevel&) const = default;
};

template <class T>
struct is_two_level : std::false_type {};
template <class T>
struct is_two_level<TwoLevel<T>> : std::true_type {};

template <class T>
bool read_json(Cursor& cur, TwoLevel<T>& out) {
  bool is_null = false;
  if (!cur.take_null(is_null)) return false;
  if (is_null) {
    out.emplace(std::nullopt);
    return true;
  }
  T v{};
  if (!read(cur, v)) return false;
  out.emplace(std::move(v));
  return true;
}

// Reached only where a record is written with every key (write_record); an
// absent field then reads back as present without a value.
template <class T>
void write_json(std::string& out, const TwoLevel<T>& v) {
  if (v && *v) write(out, **v);
  else write_null(out);
}

// A record's object form with every field in declaration order, except the
// two-level fields that are absent and the defaulted flags that are false,
// whose keys are left out.
template <HasRecord T>
void write_record_omitting_absent(std::string& out, const T& v) {
  out.push_back('{');
  bool first = true;
  for_each_field<T>([&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if constexpr (is_two_level<M>::value) {
      if (!(v.*(f.member)).has_value()) return;
    } else if constexpr (std::is_same_v<M, bool>) {
      if (f.presence == Presence::Defaulted && !(v.*(f.member))) return;
    }
    if (!first) out.push_back(',');
    first = false;
    write_key(out, f.name);
    write(out, v.*(f.member));
  });
  out.push_back('}');
}

}  // namespace qw::base::json
