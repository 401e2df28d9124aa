// Giving freed memory back to the system. The shipped programs' allocator
// keeps what is freed for reuse; it registers here how to make it let go, and
// without one a purge does nothing.
#pragma once

#include <atomic>

namespace qw::base {

using MemoryPurge = void (*)();

inline std::atomic<MemoryPurge> g_memory_purge{nullptr};

inline void set_memory_purge(MemoryPurge purge) { g_memory_purge.store(purge); }

// Run on the program's main thread: the allocator gives back from there what
// every thread has freed.
inline void purge_memory() {
  if (MemoryPurge purge = g_memory_purge.load()) purge();
}

}  // namespace qw::base
