// The registry of running solve calls: call id -> cancel flag, with per-key
// preemption for viewport solves.
//
// Cancellation is cooperative: a solve polls its flag between cells, so it may
// compute one more cell after the flag is set. A flag, once set, is never
// cleared; a cancelled or preempted call stays registered until its task
// unregisters it.
//
// Every operation takes the registry's mutex for its whole run and takes no
// other lock; none fails. A poisoned mark is ignored without a log (the maps
// hold no invariant a cut-short operation could break).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/poison_mutex.hpp"

namespace qw::app::state {

using CallId = std::uint32_t;

// Shared between the registry and the running solve; true means stop.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A new call id from the process-wide counter: 1 for the first call, never
// repeated within a run (wrap-around after 2^32 ids is not handled).
CallId mint_call_id();

// A call registered before its command answers that the solve was accepted.
struct AcceptedCall {
  CallId id;
  CancelFlag flag;
};

class SolveDispatch {
 public:
  // Mints an id and registers it at once. A command answers "accepted" only
  // after this, so a cancel that arrives before its solve task starts is not
  // lost: the task's own register_call (or register_call_preempting) for the
  // id returns this same, possibly already set, flag.
  AcceptedCall register_new_call();
  // The flag registered for the id, created (false) when there is none.
  CancelFlag register_call(CallId id);
  // Records key -> id; when the key belonged to another call that is still
  // registered, that call's flag is set. Then as register_call.
  CancelFlag register_call_preempting(CallId id, std::string_view key);
  // Forgets the id and every key that still points at it.
  void unregister_call(CallId id);
  // Sets the id's flag; false (and no change) when the id is not registered.
  bool cancel(CallId id);
  // Sets every registered flag; the entries stay registered.
  void cancel_all();

 private:
  struct Maps {
    std::unordered_map<CallId, CancelFlag> calls;
    std::unordered_map<std::string, CallId> by_key;
  };
  static CancelFlag flag_for(Maps& maps, CallId id);

  base::PoisonMutex<Maps> maps_;
};

}  // namespace qw::app::state
