#include "quarrow/dispatch/invoke.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "quarrow/dispatch/table.hpp"

namespace qw::app::dispatch {

namespace {

// Runs the body and keeps an escaping exception from leaving the call
// unanswered: it is answered as an IO failure naming the command.
void invoke_run_guarded(const CommandEntry& entry, const DispatchContext& ctx, CommandCall& call) {
  try {
    entry.body(ctx, call);
  } catch (const std::exception& e) {
    reject_error(call, command_error_from(QwError::Io(fmt::format("command {} failed: {}", entry.name, e.what()))));
  } catch (...) {
    reject_error(call, command_error_from(QwError::Io(fmt::format("command {} failed", entry.name))));
  }
}

}  // namespace

bool invoke_handler(const DispatchContext& ctx, CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->mode == Mode::Sync || ctx.spawner == nullptr) {
    invoke_run_guarded(*entry, ctx, call);
    return true;
  }
  // The task owns the call; the context outlives every task (the runtime is
  // joined before the state goes).
  auto owned = std::make_shared<CommandCall>(std::move(call));
  ctx.spawner->spawn([entry, ctx, owned] { invoke_run_guarded(*entry, ctx, *owned); });
  return true;
}

}  // namespace qw::app::dispatch
