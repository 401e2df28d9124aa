// A read-write lock that owns the value it guards and marks itself poisoned
// when an exception leaves a section that holds it for writing.
//
// The companion of PoisonMutex for values many threads read at once. Only a
// writer can leave the value half-updated, so only a write section that is cut
// short by an exception sets the mark; a reader that unwinds leaves none.
// Locking never fails and never throws because of the mark: each guard
// reports whether the mark was set when it took the lock, and `clear_poison`
// removes it once the owner has repaired or replaced the value.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/poison_mutex.hpp"

namespace qw::base {

template <typename T>
class PoisonRwMutex {
 public:
  // Shared access: many readers at a time, no writer.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          was_poisoned_(other.was_poisoned_) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() = default;

    bool was_poisoned() const { return was_poisoned_; }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }
    const T& get() const { return owner_->value_; }

   private:
    friend class PoisonRwMutex;
    explicit ReadGuard(const PoisonRwMutex& owner)
        : owner_(&owner), lock_(owner.mu_), was_poisoned_(owner.poisoned_.load(std::memory_order_acquire)) {}

    const PoisonRwMutex* owner_;
    std::shared_lock<std::shared_mutex> lock_;
    bool was_poisoned_;
  };

  // Exclusive access; marks the lock poisoned when released during unwinding.
  using WriteGuard = PoisonWriteGuard<T, std::shared_mutex>;

  PoisonRwMutex() = default;
  explicit PoisonRwMutex(T value) : value_(std::move(value)) {}
  PoisonRwMutex(const PoisonRwMutex&) = delete;
  PoisonRwMutex& operator=(const PoisonRwMutex&) = delete;

  // Block until the lock is held. Check `was_poisoned()` on the guard.
  ReadGuard read() const { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(value_, poisoned_, mu_); }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Removes the mark; call it only after the guarded value is known sound again.
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }

 private:
  mutable std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace qw::base
