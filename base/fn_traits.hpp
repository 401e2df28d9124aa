// A function pointer's result and parameters, and how many of its leading
// parameters a predicate accepts: what the rows that call a function with
// decoded arguments (commands, tools) need to know of its type.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qw::base {

template <class F>
struct fn_traits;
template <class R, class... P>
struct fn_traits<R (*)(P...)> {
  using result = R;
  using params = std::tuple<P...>;
};
template <class R, class... P>
struct fn_traits<R (*)(P...) noexcept> : fn_traits<R (*)(P...)> {};

// How many of the leading types of the tuple `Params` satisfy `Pred`.
template <class Params, template <class> class Pred>
consteval std::size_t leading_count() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t n = 0;
    bool leading = true;
    ((leading = leading && Pred<std::tuple_element_t<I, Params>>::value, n += leading ? 1 : 0), ...);
    return n;
  }(std::make_index_sequence<std::tuple_size_v<Params>>{});
}

}  // namespace qw::base
