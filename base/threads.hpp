// Thread utilities: running work on a thread with a large stack (deep
// recursion in the parser, printer, evaluator and solver walk), and joining
// with error capture so that a worker's exception becomes a value at the join
// instead of terminating the process.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qw::base {

inline constexpr std::size_t kBigStackBytes = std::size_t{256} << 20;

// Why a worker did not return normally.
struct WorkerFailure {
  std::string message;  // the exception's what(), or a fixed text
};

// Runs `body` on a new thread with `stack_bytes` of stack and an optional
// name (at most 15 characters on Linux), waits for it, and returns its result.
[[nodiscard]] std::expected<void, WorkerFailure> run_with_stack(std::size_t stack_bytes, std::string_view name,
                                                                const std::function<void()>& body);

template <typename F>
[[nodiscard]] auto run_on_big_stack(F&& f, std::string_view name = "qw-deep")
    -> std::expected<std::invoke_result_t<F>, WorkerFailure> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    return run_with_stack(kBigStackBytes, name, [&] { f(); });
  } else {
    std::optional<R> out;
    auto r = run_with_stack(kBigStackBytes, name, [&] { out.emplace(f()); });
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*out);
  }
}

}  // namespace qw::base
