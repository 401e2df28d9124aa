// A command's row built from its declared keys and its one function. The body
// that the row gets fetches what the function's leading parameters ask for,
// by type: the state, the services, the handle or one of its pieces (events,
// opener), the solve app (its pool as the row declares) or the change-set
// revert's steps. It then decodes each declared key in turn into the
// function's remaining parameters, calls it and answers with what it returns,
// or hands the work it returns to the blocking pool. Keys, state, solve pool
// and result are checked against the function's types when the table is
// compiled, so a row cannot drift from its function. Included by the table,
// where every body is instantiated.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/fn_traits.hpp"
#include "cascade/solver/request.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/commands/blocking_work.hpp"
#include "quarrow/commands/mcp_maintenance.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/error.hpp"
#include "quarrow/spreadsheet/solve_tasks.hpp"

namespace qw::app::dispatch {

// Reads one declared key; specialised where a type has a reader of its own.
// The failure is the whole invalid-args text.
template <class T>
struct ArgReader {
  static std::expected<T, std::string> read(const CommandCall& call, std::string_view key) {
    return decode_arg<T>(call, key);
  }
};
template <class T>
struct ArgReader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const CommandCall& call, std::string_view key) {
    return decode_optional_arg<T>(call, key);
  }
};
template <>
struct ArgReader<Bytes> {
  static std::expected<Bytes, std::string> read(const CommandCall& call, std::string_view key) {
    return decode_bytes_arg(call, key);
  }
};
// A solve request has a reader of its own.
template <>
struct ArgReader<cascade::solver::SolveRequest> {
  static std::expected<cascade::solver::SolveRequest, std::string> read(const CommandCall& call,
                                                                         std::string_view key);
};

// Where the solves that a command starts run; a function that takes the
// solve app gets one on this pool.
enum class SolvesOn : std::uint8_t {
  None,
  Workers,    // the runtime's workers: streamed solves hold the project's locks
  Blocking,   // the runtime's blocking pool: the value solve after a write
  SolvePool,  // the spreadsheet's own solve pool
};

// The solve app of a command: the state, the handle's events and the pool
// `where` names.
spreadsheet::SolveApp solve_app(const DispatchContext& ctx, state::AppState& st, SolvesOn where);
// The change-set revert's steps as the program runs them: the revert on the
// lent connection, then the watcher's hard refresh.
commands::RevertSteps revert_steps(state::AppState& st, state::ProjectServices& services);

namespace typed_detail {

using base::fn_traits;

template <class P>
inline constexpr bool is_state =
    std::is_lvalue_reference_v<P> && std::is_same_v<std::remove_cvref_t<P>, state::AppState>;
template <class P>
inline constexpr bool is_services =
    std::is_lvalue_reference_v<P> && std::is_same_v<std::remove_cvref_t<P>, state::ProjectServices>;
template <class P>
inline constexpr bool is_events = std::is_same_v<P, EventSink&>;
template <class P>
inline constexpr bool is_opener = std::is_same_v<P, commands::SystemOpener&>;
template <class P>
inline constexpr bool is_handle = std::is_same_v<P, commands::AppHandle&>;
template <class P>
inline constexpr bool is_solve = std::is_same_v<P, const spreadsheet::SolveApp&>;
template <class P>
inline constexpr bool is_revert = std::is_same_v<P, const commands::RevertSteps&>;
template <class P>
inline constexpr bool is_context_param =
    is_state<P> || is_services<P> || is_events<P> || is_opener<P> || is_handle<P> || is_solve<P> || is_revert<P>;

// How many leading parameters are context rather than keys.
template <class P>
struct context_pred : std::bool_constant<is_context_param<P>> {};
template <class Params>
consteval std::size_t context_count() {
  return base::leading_count<Params, context_pred>();
}

template <class Params, template <class> class Pred>
consteval bool any_of() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (Pred<std::tuple_element_t<I, Params>>::value || ...);
  }(std::make_index_sequence<std::tuple_size_v<Params>>{});
}
// The solve app and the revert's steps are built from the state; the steps
// also from the services.
template <class P>
struct state_pred : std::bool_constant<is_state<P> || is_solve<P> || is_revert<P>> {};
template <class P>
struct services_pred : std::bool_constant<is_services<P> || is_revert<P>> {};
template <class P>
struct solve_pred : std::bool_constant<is_solve<P>> {};
template <class P>
struct revert_pred : std::bool_constant<is_revert<P>> {};

// The type a key is decoded into for a parameter of type P.
template <class T>
struct decoded {
  using type = T;
};
template <>
struct decoded<std::string_view> {
  using type = std::string;
};
template <class T>
struct decoded<std::span<const T>> {
  using type = std::vector<T>;
};
template <class P>
using decoded_t = typename decoded<std::remove_cvref_t<P>>::type;

// A function's answer: its ok type, and how it reaches the call.
enum class Answer { Plain, Nothing, Result, CommandResult, Blocking, BlockingOrRefused };
template <class R>
struct answer_of {
  static constexpr Answer how = Answer::Plain;
  using ok = R;
};
template <>
struct answer_of<void> {
  static constexpr Answer how = Answer::Nothing;
  using ok = Nothing;
};
template <class T>
struct answer_of<std::expected<T, QwError>> {
  static constexpr Answer how = Answer::Result;
  using ok = std::conditional_t<std::is_void_v<T>, Nothing, T>;
};
template <class T>
struct answer_of<std::expected<T, CommandError>> {
  static constexpr Answer how = Answer::CommandResult;
  using ok = std::conditional_t<std::is_void_v<T>, Nothing, T>;
};
template <class T>
struct answer_of<commands::BlockingWork<T>> {
  static constexpr Answer how = Answer::Blocking;
  using ok = std::conditional_t<std::is_void_v<T>, Nothing, T>;
};
// Refused before the work starts: the refusal answers as it is, unlogged.
template <class T>
struct answer_of<std::expected<commands::BlockingWork<T>, CommandError>> {
  static constexpr Answer how = Answer::BlockingOrRefused;
  using ok = std::conditional_t<std::is_void_v<T>, Nothing, T>;
};

template <class T>
consteval bool key_declares(const ArgKey& k) {
  const ArgKey want = arg<T>(k.key);
  return want.wire == k.wire && want.optional == k.optional && want.record == k.record && want.type == k.type;
}

template <const auto& Keys, class Params, std::size_t Off>
consteval bool keys_match() {
  if (std::tuple_size_v<Params> - Off != std::size(Keys)) return false;
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (key_declares<decoded_t<std::tuple_element_t<Off + I, Params>>>(Keys[I]) && ...);
  }(std::make_index_sequence<std::size(Keys)>{});
}

// Runs `w` as one task on the blocking pool; its result answers the call.
template <class T>
void hand_to_blocking(const DispatchContext& ctx, CommandCall& call, commands::BlockingWork<T> w) {
  answer_blocking<T>(
      ctx, call, w.join_text, [work = std::move(w.work)] { return run_command(work()); }, w.pool);
}

}  // namespace typed_detail

// Decodes, runs and answers the command whose keys are `Keys` and whose
// function is `Fn`; its solves run where `Where` says.
template <const auto& Keys, auto Fn, SolvesOn Where>
void typed_body(const DispatchContext& ctx, CommandCall& call) {
  using namespace typed_detail;
  using Traits = fn_traits<decltype(Fn)>;
  using Params = typename Traits::params;
  constexpr std::size_t kCtx = context_count<Params>();
  constexpr std::size_t kKeys = std::size(Keys);

  state::AppState* st = nullptr;
  state::ProjectServices* services = nullptr;
  if constexpr (any_of<Params, state_pred>()) {
    auto decoded_state = decode_state(ctx, call);
    if (!decoded_state) return reject_text(call, decoded_state.error());
    st = *decoded_state;
  }
  if constexpr (any_of<Params, services_pred>()) {
    if (ctx.services == nullptr) return reject_text(call, state_not_managed_text(call.name));
    services = ctx.services;
  }

  auto run = [&]<std::size_t... C, std::size_t... I>(std::index_sequence<C...>, std::index_sequence<I...>) {
    std::tuple<std::optional<decoded_t<std::tuple_element_t<kCtx + I, Params>>>...> args;
    std::string failure;
    const bool decoded_all = ([&] {
      using D = decoded_t<std::tuple_element_t<kCtx + I, Params>>;
      auto v = ArgReader<D>::read(call, Keys[I].key);
      if (!v) {
        failure = std::move(v.error());
        return false;
      }
      std::get<I>(args).emplace(std::move(*v));
      return true;
    }() && ...);
    if (!decoded_all) return reject_text(call, failure);

    std::optional<spreadsheet::SolveApp> solve;
    if constexpr (any_of<Params, solve_pred>()) solve.emplace(solve_app(ctx, *st, Where));
    std::optional<commands::RevertSteps> steps;
    if constexpr (any_of<Params, revert_pred>()) steps.emplace(revert_steps(*st, *services));
    auto context_arg = [&]<class P>(std::type_identity<P>) -> P {
      if constexpr (is_state<P>) return *st;
      else if constexpr (is_services<P>) return *services;
      else if constexpr (is_events<P>) return ctx.app->events();
      else if constexpr (is_opener<P>) return ctx.app->opener();
      else if constexpr (is_handle<P>) return *ctx.app;
      else if constexpr (is_solve<P>) return *solve;
      else return *steps;
    };
    using R = typename Traits::result;
    constexpr Answer how = answer_of<R>::how;
    if constexpr (how == Answer::Nothing) {
      Fn(context_arg(std::type_identity<std::tuple_element_t<C, Params>>{})..., std::move(*std::get<I>(args))...);
      call.responder->resolve("null");
    } else {
      R r = Fn(context_arg(std::type_identity<std::tuple_element_t<C, Params>>{})...,
               std::move(*std::get<I>(args))...);
      if constexpr (how == Answer::Plain) answer_value(call, r);
      else if constexpr (how == Answer::Result) answer(call, run_command(std::move(r)));
      else if constexpr (how == Answer::CommandResult) answer(call, std::move(r));
      else if constexpr (how == Answer::Blocking) hand_to_blocking(ctx, call, std::move(r));
      else if (!r) reject_error(call, r.error());  // BlockingOrRefused
      else hand_to_blocking(ctx, call, std::move(*r));
    }
  };
  run(std::make_index_sequence<kCtx>{}, std::make_index_sequence<kKeys>{});
}

// The argument decoding of typed_body alone.
template <const auto& Keys, auto Fn>
std::expected<void, std::string> typed_decode(const CommandCall& call) {
  using namespace typed_detail;
  using Params = typename fn_traits<decltype(Fn)>::params;
  constexpr std::size_t kCtx = context_count<Params>();
  std::string failure;
  const bool decoded_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      using D = decoded_t<std::tuple_element_t<kCtx + I, Params>>;
      auto v = ArgReader<D>::read(call, Keys[I].key);
      if (v) return true;
      failure = std::move(v.error());
      return false;
    }() && ...);
  }(std::make_index_sequence<std::size(Keys)>{});
  if (!decoded_all) return std::unexpected(std::move(failure));
  return {};
}

// The overload of a command's function that takes the state first, where
// another overload takes a connection.
template <class R, class... P>
consteval auto on_state(R (*f)(state::AppState&, P...)) {
  return f;
}

// The row of one command. Fails to compile when the keys, the state, the
// solve pool or the result declared here disagree with the function's types.
template <const ResultDesc& Result, const auto& Keys, auto Fn, SolvesOn Where = SolvesOn::None>
consteval CommandEntry command(std::string_view name, Mode mode, NeedsState state, TakesHandle handle,
                               std::string_view doc) {
  const bool needs_state = state == NeedsState::Yes;
  const bool takes_handle = handle == TakesHandle::Yes;
  using namespace typed_detail;
  using Traits = fn_traits<decltype(Fn)>;
  using Params = typename Traits::params;
  using Ans = answer_of<typename Traits::result>;
  static_assert(keys_match<Keys, Params, context_count<Params>()>(),
                "the function's parameters after its context are not the row's keys, in order");
  static_assert(Result.type == &base::bindings::describe<typename Ans::ok>,
                "the function answers another type than the row declares");
  static_assert(!Result.plain || Ans::how == Answer::Plain, "a plain result cannot fail");
  static_assert((Where != SolvesOn::None) == any_of<Params, solve_pred>(),
                "a function that takes the solve app, and only such a one, has its pool declared");
  if (needs_state != any_of<Params, state_pred>()) throw "the row's needs_state disagrees with the function";
  return {name, mode, needs_state, takes_handle, Result, Keys, &typed_body<Keys, Fn, Where>, doc, &typed_decode<Keys, Fn>};
}

}  // namespace qw::app::dispatch
