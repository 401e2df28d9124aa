// Giving freed memory back to the system. The shipped programs' allocator
// keeps what is freed for reuse; it registers here how to make it let go, and
// without one a purge does nothing.
#pragma once

#include <atomic>

namespace qw::base {

using MemoryPurge = void (*)();

inline std::atomic<MemoryPurge> g_memory_purge{nullptr};

inline void set_memory_purge(MemoryPurge purge) { g_memory_purge.store(purge); }

// Gives back what the calling thread's allocator holds free.
inline void purge_this_thread() {
  if (MemoryPurge purge = g_memory_purge.load()) purge();
}

// Defined with the task pools (base/threads.cpp).
void purge_pool_threads();

// Run on the program's main thread once something large was freed: it gives
// back its own, and asks the pools' and the kept threads to give back theirs
// (a block allocated on a solve thread and freed elsewhere is only given back
// by the solve thread).
inline void purge_memory() {
  if (g_memory_purge.load() == nullptr) return;
  purge_this_thread();
  purge_pool_threads();
}

}  // namespace qw::base
