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
//
// Apart from the calls, the registry counts the solve tasks that hold the
// project file (the project connection or connections of their own), so that
// closing can wait for the cancelled ones to let go before it leaves
// write-ahead logging, which needs every other connection gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/poison_mutex.hpp"
#include "base/sqlite.hpp"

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

  // Held by a solve task for as long as it holds the project file; declared
  // before the task's connections, so it ends after them.
  class FileHold {
   public:
    explicit FileHold(SolveDispatch& dispatch);
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

   private:
    SolveDispatch& dispatch_;
  };
  // Waits until no solve task holds the file, at most `limit`; true when none
  // does. Takes only the counter's own mutex.
  [[nodiscard]] bool wait_until_file_released(std::chrono::milliseconds limit);

 private:
  struct Maps {
    std::unordered_map<CallId, CancelFlag> calls;
    std::unordered_map<std::string, CallId> by_key;
  };
  static CancelFlag flag_for(Maps& maps, CallId id);

  base::PoisonMutex<Maps> maps_;
  std::mutex holds_mu_;
  std::condition_variable released_;
  std::size_t holds_ = 0;
};

// The read-only connection the last cold edit solve used, kept for the next
// one of the same project: opening a connection reads the schema and starts a
// page cache from nothing, which costs the solve more than the walk itself.
// At most one is kept; a solve that finds none opens its own. The solve
// leaves BEGIN and ROLLBACK to itself and hands back only a connection that
// is out of any transaction. Every operation takes the slot's mutex alone.
class ReadConnectionSlot {
 public:
  struct Lease {
    std::optional<base::sql::Connection> conn;  // none: open a new one
    std::uint64_t generation = 0;
  };
  // The kept connection when it was opened on `path`; a kept connection of
  // another path is dropped.
  Lease take(std::string_view path);
  // Keeps `conn` for `path` unless the slot was cleared since `generation`
  // was leased or a connection is already kept; otherwise it is closed.
  void give_back(std::string_view path, std::uint64_t generation, base::sql::Connection conn);
  // Closes the kept connection; a leased one is not kept when handed back.
  // Called whenever the project connection or path is replaced.
  void clear();
  bool holds_connection();

 private:
  struct Kept {
    std::string path;
    std::optional<base::sql::Connection> conn;
    std::uint64_t generation = 0;
  };
  base::PoisonMutex<Kept> kept_;
};

}  // namespace qw::app::state
