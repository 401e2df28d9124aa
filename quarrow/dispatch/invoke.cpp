#include "quarrow/dispatch/invoke.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/fatal.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "quarrow/commands/app_handle.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::dispatch {

namespace {

// Runs the body and keeps an escaping exception from leaving the call
// unanswered: it is answered as an IO failure naming the command (a fatal
// error's text goes to the log instead of the answer).
// A body that handed its call on to a task has left it without a responder:
// the task answers, not this guard.
// The command is bound to the project open when it starts to run: every later
// step of it, here or on the blocking pool, finishes in that project or is
// refused once another took its place.
void invoke_run_guarded(const CommandEntry& entry, const DispatchContext& ctx, CommandCall& call) {
  std::optional<state::ProjectToken> began_in;
  if (ctx.state != nullptr) began_in = ctx.state->project_token();
  const state::AppState::ProjectBinding bound(began_in);
  try {
    entry.body(ctx, call);
  } catch (const base::FatalError& e) {
    // A broken invariant's text is for the log, not for the user.
    if (call.responder) {
      QwError answer = QwError::Io(fmt::format("command {} failed: {}", entry.name, kInternalStepFailed));
      base::log::error(kErrorLogTarget, "{}: {}", answer.message(), e.what());
      reject_error(call, command_error_from(std::move(answer)));
    }
  } catch (const std::exception& e) {
    if (call.responder) {
      reject_error(call, command_error_from(QwError::Io(fmt::format("command {} failed: {}", entry.name, e.what()))));
    }
  } catch (...) {
    if (call.responder) reject_error(call, command_error_from(QwError::Io(fmt::format("command {} failed", entry.name))));
  }
}

}  // namespace

bool invoke_handler(const DispatchContext& ctx, CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  // Nothing on the loop may wait for the engine or the project connection:
  // a long command holds them for its whole run.
  const bool on_loop =
      entry->mode == Mode::Loop || (entry->mode == Mode::Sync && !(ctx.sync_off_loop && entry->needs_state));
  if (on_loop || (ctx.spawner == nullptr && ctx.app == nullptr)) {
    invoke_run_guarded(*entry, ctx, call);
    return true;
  }
  if (entry->mode == Mode::Long || entry->mode == Mode::Sync) {
    auto owned = std::make_shared<CommandCall>(std::move(call));
    auto work = [entry, ctx, owned] { invoke_run_guarded(*entry, ctx, *owned); };
    if (ctx.app == nullptr) ctx.spawner->spawn(std::move(work));
    else if (!ctx.app->runtime().long_commands().submit(work)) work();  // rather than drop it
    return true;
  }
  // The future owns the call and decodes it on its worker; the context
  // outlives every task (the runtime is joined before the state goes).
  auto owned = std::make_shared<CommandCall>(std::move(call));
  auto future = [entry, ctx, owned] { invoke_run_guarded(*entry, ctx, *owned); };
  if (ctx.spawner != nullptr) {
    ctx.spawner->spawn(std::move(future));
  } else if (!worker_pool(ctx).submit(future)) {
    future();  // no worker could be started: run it here rather than drop it
  }
  return true;
}

}  // namespace qw::app::dispatch
