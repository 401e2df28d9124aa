// A tool's arguments declared once. Each key names a member of the call's
// `arguments`, gives the schema `tools/list` shows for it and reads it into
// the type the tool's function takes. `tool<Keys, Fn>` makes the row: its
// input schema lists the keys' schemas, and its body reads the keys in order
// and calls the function with what they read. The function's parameters
// after its context (the server, or the project's path) must be the keys'
// types in order; the row does not compile otherwise.
//
// A key's reader sees the arguments object and may take its member out of it
// (a large change set is not held twice). The first key that fails to read
// answers the call: as the tool's error result, or, for a function answering
// with an RpcResult, as invalid params with the error's text.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/fn_traits.hpp"
#include "base/json/value.hpp"
#include "base/try.hpp"
#include "quarrow/error.hpp"
#include "quarrow/mcp/open_project.hpp"
#include "quarrow/mcp/rpc.hpp"
#include "quarrow/mcp/tool_catalogue.hpp"

namespace qw::app::mcp {

template <class T>
struct ToolKey {
  using type = T;
  std::string_view name;
  // Listed in the schema's `required`.
  bool required = false;
  // The member's schema in `tools/list`, as JSON text.
  std::string_view schema;
  QwResult<T> (*read)(base::json::Value& arguments, std::string_view name) = nullptr;
  // The schema made at each listing instead, for one that lists what the
  // program knows. A key with neither is read but not shown to the agent.
  base::json::Value (*made_schema)() = nullptr;
};

// A reader that only looks at the arguments, as a key's reader.
template <class T, QwResult<T> (*Reader)(const base::json::Value&, std::string_view)>
QwResult<T> reading(base::json::Value& arguments, std::string_view name) {
  return Reader(arguments, name);
}

// What input_schema needs of one key.
struct KeySchema {
  std::string_view name;
  bool required = false;
  std::string_view schema;
  base::json::Value (*made_schema)() = nullptr;
};

// {"properties":{…},"required":[…],"type":"object"} of the shown keys, the
// required ones in key order (no `required` when none is); with no key at
// all, empty_input_schema().
base::json::Value keys_input_schema(std::span<const KeySchema> keys);

namespace tool_detail {

using base::fn_traits;

template <class P>
struct is_context_param : std::bool_constant<std::is_same_v<P, McpServer&> || std::is_same_v<P, const std::string&>> {};

template <class Params>
consteval std::size_t context_count() {
  return base::leading_count<Params, is_context_param>();
}

// What the keys read, in order.
template <class Keys>
struct decoded;
template <class... K>
struct decoded<std::tuple<K...>> {
  using type = std::tuple<typename K::type...>;
};
template <class Keys>
using decoded_t = typename decoded<Keys>::type;

// The function's parameters after its context, by value, are the keys' types.
template <class Keys, class Params, std::size_t Off>
consteval bool keys_match() {
  constexpr std::size_t n = std::tuple_size_v<Keys>;
  if constexpr (std::tuple_size_v<Params> - Off != n) {
    return false;
  } else {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::is_same_v<std::remove_cvref_t<std::tuple_element_t<Off + I, Params>>,
                             typename std::tuple_element_t<I, Keys>::type> &&
              ...);
    }(std::make_index_sequence<n>{});
  }
}

template <class R>
struct is_rpc_result : std::false_type {};
template <class T>
struct is_rpc_result<RpcResult<T>> : std::true_type {};

}  // namespace tool_detail

// The keys' schema as the row shows it.
template <const auto& Keys>
base::json::Value input_schema() {
  const auto keys = std::apply(
      [](const auto&... k) {
        return std::array<KeySchema, sizeof...(k)>{KeySchema{k.name, k.required, k.schema, k.made_schema}...};
      },
      Keys);
  return keys_input_schema(keys);
}

// Every key read in order, or the first failure.
template <const auto& Keys>
QwResult<tool_detail::decoded_t<std::remove_cvref_t<decltype(Keys)>>> decode_tool_args(
    base::json::Value& arguments) {
  using Decoded = tool_detail::decoded_t<std::remove_cvref_t<decltype(Keys)>>;
  constexpr std::size_t n = std::tuple_size_v<Decoded>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> QwResult<Decoded> {
    std::tuple<std::optional<std::tuple_element_t<I, Decoded>>...> read;
    std::optional<QwError> failure;
    const bool all = ([&] {
      auto v = std::get<I>(Keys).read(arguments, std::get<I>(Keys).name);
      if (!v) {
        failure.emplace(std::move(v.error()));
        return false;
      }
      std::get<I>(read).emplace(std::move(*v));
      return true;
    }() && ...);
    if (!all) return std::unexpected(std::move(*failure));
    return Decoded{std::move(*std::get<I>(read))...};
  }(std::make_index_sequence<n>{});
}

// The body of the row of `Fn` with `Keys`.
template <const auto& Keys, auto Fn>
RpcResult<base::json::Value> run_tool(McpServer& server, base::json::Value arguments) {
  using Params = typename tool_detail::fn_traits<decltype(Fn)>::params;
  using R = typename tool_detail::fn_traits<decltype(Fn)>::result;
  constexpr std::size_t kCtx = tool_detail::context_count<Params>();
  auto decoded = decode_tool_args<Keys>(arguments);
  // What the keys did not take goes before the tool runs.
  arguments = base::json::Value();
  if (!decoded) {
    if constexpr (tool_detail::is_rpc_result<R>::value) {
      return std::unexpected(RpcError{kInvalidParams, decoded.error().message(), std::nullopt});
    } else {
      return std::unexpected(tool_error_result(std::move(decoded.error())));
    }
  }
  auto context = [&]<class P>(std::type_identity<P>) -> P {
    if constexpr (std::is_same_v<P, McpServer&>) return server;
    else return server.project_path;
  };
  R r = [&]<std::size_t... C, std::size_t... I>(std::index_sequence<C...>, std::index_sequence<I...>) {
    return Fn(context(std::type_identity<std::tuple_element_t<C, Params>>{})..., std::move(std::get<I>(*decoded))...);
  }(std::make_index_sequence<kCtx>{}, std::make_index_sequence<std::tuple_size_v<Params> - kCtx>{});
  if constexpr (tool_detail::is_rpc_result<R>::value) {
    return r;
  } else if constexpr (std::is_same_v<R, base::json::Value>) {
    return r;
  } else {
    QW_TRY(r, tool_error_result(std::move(_)));
    return std::move(*r);
  }
}

// The row of one tool. Fails to compile when the keys disagree with the
// function's parameters after its context.
template <const auto& Keys, auto Fn>
consteval ToolRow tool(std::string_view name, std::string_view description) {
  using Params = typename tool_detail::fn_traits<decltype(Fn)>::params;
  static_assert(tool_detail::keys_match<std::remove_cvref_t<decltype(Keys)>, Params,
                                        tool_detail::context_count<Params>()>(),
                "the function's parameters after its context are not the row's keys, in order");
  return {name, description, &input_schema<Keys>, &run_tool<Keys, Fn>};
}

// A tool that reads no argument.
inline constexpr std::tuple<> kNoKeys{};

}  // namespace qw::app::mcp
