// Command descriptions for the typed bindings, derived from the rows of a
// command table: one row per command with its name, mode, declared parameter
// names, doc and the handler's signature (parameters as they travel).
//
// Names pair with parameters by position. A parameter through which the
// framework injects the application handle or the application state has no
// description and is dropped with its name, as is a parameter without a
// name. A handler returning a result (std::expected) gets the pair (ok
// side, CommandError), an ok side of nothing being the empty tuple; any other
// return type is a plain value (`ping`).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bindings/describe.hpp"
#include "base/bindings/model.hpp"
#include "quarrow/error.hpp"

namespace qw::app {
namespace state {
class AppState;
}
namespace spreadsheet {
struct SolveApp;
}
}  // namespace qw::app

namespace qw::app::bindings {

namespace bb = base::bindings;

// Parameter types the framework injects (never described, never sent).
template <class T>
inline constexpr bool injected_parameter =
    std::is_same_v<T, state::AppState> || std::is_same_v<T, spreadsheet::SolveApp>;

template <class Signature>
struct CommandRow;

template <class R, class... Params>
struct CommandRow<R(Params...)> {
  using result_type = R;
  std::string_view name;
  bool is_async = false;
  // Declared names, injected parameters included; "" leaves a parameter out.
  std::array<std::string_view, sizeof...(Params)> params{};
  std::string_view doc;
};

namespace detail {

template <class T>
struct expected_traits : std::false_type {};
template <class T, class E>
struct expected_traits<std::expected<T, E>> : std::true_type {
  using value_type = T;
};

template <class R, class... Params>
bb::CommandDesc describe_row(bb::TypeCollection& c, const CommandRow<R(Params...)>& row) {
  bb::CommandDesc out;
  out.name = std::string(row.name);
  out.is_async = row.is_async;
  out.doc = std::string(row.doc);
  std::size_t i = 0;
  auto param = [&]<class P>() {
    const std::string_view name = row.params[i++];
    if constexpr (!injected_parameter<std::remove_cvref_t<P>>) {
      if (!name.empty()) out.params.push_back({std::string(name), bb::describe<std::remove_cvref_t<P>>(c)});
    }
  };
  (param.template operator()<Params>(), ...);
  if constexpr (expected_traits<R>::value) {
    using T = typename expected_traits<R>::value_type;
    out.result = bb::CommandDesc::Result::OkOrError;
    if constexpr (std::is_void_v<T>) out.ok = bb::TypeDesc::nothing();
    else out.ok = bb::describe<T>(c);
    out.error = bb::register_type<CommandError>(c);
  } else {
    out.result = bb::CommandDesc::Result::Plain;
    out.ok = bb::describe<R>(c);
  }
  return out;
}

}  // namespace detail

// The descriptions of `rows`, in their order, entering every named type they
// refer to into `c`.
template <class... Rows>
std::vector<bb::CommandDesc> describe_commands(bb::TypeCollection& c, const Rows&... rows) {
  std::vector<bb::CommandDesc> out;
  out.reserve(sizeof...(Rows));
  (out.push_back(detail::describe_row(c, rows)), ...);
  return out;
}

}  // namespace qw::app::bindings
