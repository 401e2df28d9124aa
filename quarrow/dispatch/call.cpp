/*
 * Reads the arguments of one call, words its dispatch failures, and moves work together with the
 * call onto a pool. A body first takes the state and its arguments through the decode functions,
 * then either answers or hands the call to run_blocking. From that moment the task owns the
 * responder and the caller's copy is empty, which keeps two sides from answering. Rejections come
 * in two forms: text for a call that could not be dispatched, an object for a command that failed.
 */
#include "quarrow/dispatch/call.hpp"

#include <fmt/core.h>

#include <memory>
#include <utility>

#include "base/json/declare.hpp"
#include "base/json/write.hpp"
#include "base/threads.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::dispatch {

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

// The text names the key before the command, the reverse of the parameter order.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view failure) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, failure);
}

std::string state_not_managed_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
      command);
}

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string json_string(std::string_view text) {
  std::string out;
  base::json::write_string(out, text);
  return out;
}

std::expected<const base::json::Value*, std::string> find_arg(const CommandCall& call, std::string_view key) {
  if (std::holds_alternative<RawBytes>(call.payload)) return std::unexpected(bytes_payload_text(call.name, key));
  const auto& args = std::get<base::json::Value>(call.payload);
  if (!args.is_object()) return static_cast<const base::json::Value*>(nullptr);
  return args.find(key);
}

std::expected<RawBytes, std::string> decode_bytes_arg(const CommandCall& call, std::string_view key) {
  auto found = find_arg(call, key);
  if (found && *found != nullptr && (*found)->is_array()) {
    const auto& items = (*found)->as_array();
    RawBytes out;
    out.reserve(items.size());
    for (const base::json::Value& item : items) {
      // A value such as 256 ends the fast path: the partial buffer is dropped and the generic
      // reader goes over the whole argument to word the failure.
      if (!item.is_number() || item.as_number().kind != base::json::Number::Kind::U64 || item.as_number().u > 255) {
        return decode_arg<RawBytes>(call, key);
      }
      out.push_back(static_cast<std::uint8_t>(item.as_number().u));
    }
    return out;
  }
  return decode_arg<RawBytes>(call, key);
}

std::expected<state::AppState*, std::string> decode_state(const DispatchContext& ctx, const CommandCall& call) {
  if (ctx.state == nullptr) return std::unexpected(state_not_managed_text(call.name));
  return ctx.state;
}

base::TaskPool& worker_pool(const DispatchContext& ctx) { return ctx.app->runtime().workers(); }
base::TaskPool& blocking_pool(const DispatchContext& ctx) { return ctx.app->runtime().blocking(); }

void run_blocking(const DispatchContext& ctx, CommandCall& call, std::string_view join_text,
                  std::function<void(CommandCall&)> work, commands::WorkPool pool) {
  // Both closures below need the call, and std::function requires copyable targets, so they share
  // it by pointer.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  // The guard in invoke.cpp takes a null responder as the sign that the call was handed on.
  call.responder = nullptr;
  // The project token is read while the task is being built, so the task binds to the submitter's
  // project and not to one opened later.
  base::submit_joined(
      pool == commands::WorkPool::PickedFileCheck ? ctx.app->runtime().picked_file_checks() : blocking_pool(ctx),
      [owned, work = std::move(work), began_in = state::AppState::bound_token()] {
        const state::AppState::ProjectBinding bound(began_in);
        work(*owned);
      },
      [owned, text = std::string(join_text)](std::expected<void, base::WorkerFailure> joined) {
        // Not through the command frame: a join failure is not logged.
        if (!joined) reject_error(*owned, CommandError::from(QwError::Io(text + joined.error().message)));
      });
}

void reject_text(CommandCall& call, std::string_view text) { call.responder->reject(json_string(text)); }

void reject_error(CommandCall& call, const CommandError& e) {
  std::string out;
  write_json(out, e);
  call.responder->reject(std::move(out));
}

}  // namespace qw::app::dispatch
