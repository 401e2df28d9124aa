// One IPC call as the invoke handler receives it, the conventions every
// command shares for reading its arguments by key, and the three shapes of an
// answer: a resolved result, a rejected {code, message} object (the command
// failed) and a rejected string (the call itself could not be dispatched).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json/declare.hpp"
#include "base/json/value.hpp"
#include "base/try.hpp"
#include "quarrow/commands/blocking_work.hpp"
#include "quarrow/error.hpp"

namespace qw::base {
class TaskPool;
}

namespace qw::app {
namespace state {
class AppState;
class ProjectServices;
}  // namespace state
namespace commands {
class AppHandle;
}
}  // namespace qw::app

namespace qw::app::dispatch {

// Receives the one answer of a call; both sides carry JSON text.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
};

// Arguments travel as JSON, or, from some callers, as a raw byte payload.
using RawBytes = std::vector<std::uint8_t>;
using Payload = std::variant<base::json::Value, RawBytes>;

struct CommandCall {
  std::string name;
  Payload payload;
  std::shared_ptr<Responder> responder;
};

// What the handler hands to a command besides its call: the application
// handle (always there) and the registered state and services (absent when
// nothing was registered; the commands that need them then reject).
// Runs a task on the asynchronous runtime's threads.
class TaskSpawner {
 public:
  virtual ~TaskSpawner() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

struct DispatchContext {
  commands::AppHandle* app = nullptr;
  state::AppState* state = nullptr;
  state::ProjectServices* services = nullptr;
  // Where the futures of the asynchronous commands run; without one, on the
  // workers of the handle's runtime.
  TaskSpawner* spawner = nullptr;
  // The caller's thread is a loop that must keep answering (the shell's):
  // a synchronous command that needs the state runs on the long-command
  // thread instead, in the order the calls came.
  bool sync_off_loop = false;
};

// The pools of the handle's runtime.
base::TaskPool& worker_pool(const DispatchContext& ctx);
base::TaskPool& blocking_pool(const DispatchContext& ctx);

std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view failure);
std::string state_not_managed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// A JSON string holding `text`: the form of a dispatch failure.
std::string json_string(std::string_view text);

// The argument value stored under `key`; nullptr when the arguments are not an
// object or the key is absent. A byte payload fails with its own text.
[[nodiscard]] std::expected<const base::json::Value*, std::string> find_arg(const CommandCall& call,
                                                                            std::string_view key);

// Decodes one required argument; the failure is the whole invalid-args text.
template <class T>
[[nodiscard]] std::expected<T, std::string> decode_arg(const CommandCall& call, std::string_view key) {
  QW_ASSIGN_OR_RETURN(const base::json::Value* found, find_arg(call, key), invalid_args_text(call.name, key, _));
  if (found == nullptr) return std::unexpected(invalid_args_text(call.name, key, missing_key_text(call.name, key)));
  QW_ASSIGN_OR_RETURN(auto v, base::json::from_value<T>(*found), invalid_args_text(call.name, key, _.message));
  return v;
}

// An optional argument: missing, null and arguments that are not an object all
// mean absent; any other value is read like a required one.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, std::string> decode_optional_arg(const CommandCall& call,
                                                                               std::string_view key) {
  QW_ASSIGN_OR_RETURN(const base::json::Value* found, find_arg(call, key), invalid_args_text(call.name, key, _));
  if (found == nullptr || found->is_null()) return std::optional<T>{};
  QW_ASSIGN_OR_RETURN(auto v, base::json::from_value<T>(*found), invalid_args_text(call.name, key, _.message));
  return std::optional<T>(std::move(v));
}

// A byte array: an image is millions of elements, so plain integers 0 to 255
// are read straight from the argument; anything else goes through the generic
// reader, so failures read as for every other argument.
[[nodiscard]] std::expected<RawBytes, std::string> decode_bytes_arg(const CommandCall& call, std::string_view key);

// The registered state, or the state-not-managed failure.
[[nodiscard]] std::expected<state::AppState*, std::string> decode_state(const DispatchContext& ctx,
                                                                        const CommandCall& call);

void reject_text(CommandCall& call, std::string_view text);
void reject_error(CommandCall& call, const CommandError& e);

// Answers with a body's result: the value's JSON, or the failure's object.
template <class T>
void answer(CommandCall& call, std::expected<T, CommandError> result) {
  if (!result) {
    reject_error(call, result.error());
    return;
  }
  std::string out;
  if constexpr (std::is_void_v<T>) {
    out = "null";
  } else {
    base::json::write(out, *result);
  }
  call.responder->resolve(std::move(out));
}

// Moves the call into one task on the blocking pool that runs `work`, which
// answers it. When the task cannot be joined the call is answered IO
// `join_text` + the failure, without a log line. `call` is left empty.
// The task runs bound to the project the call's body was bound to, on the
// pool `pool` names.
void run_blocking(const DispatchContext& ctx, CommandCall& call, std::string_view join_text,
                  std::function<void(CommandCall&)> work, commands::WorkPool pool = commands::WorkPool::Blocking);

// The same for a body in its frame: the task answers with its result.
template <class T>
void answer_blocking(const DispatchContext& ctx, CommandCall& call, std::string_view join_text,
                     std::function<std::expected<T, CommandError>()> work,
                     commands::WorkPool pool = commands::WorkPool::Blocking) {
  run_blocking(
      ctx, call, join_text, [work = std::move(work)](CommandCall& c) { answer(c, work()); }, pool);
}

// Answers with a plain value (a body that cannot fail).
template <class T>
void answer_value(CommandCall& call, const T& value) {
  std::string out;
  base::json::write(out, value);
  call.responder->resolve(std::move(out));
}

}  // namespace qw::app::dispatch
