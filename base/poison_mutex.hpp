// A mutex that owns the value it guards and marks itself poisoned when an
// exception leaves a section holding it.
//
// Exceptions in this code base mean a programming error; a value whose update
// was cut short by one may be half-changed. The mark lets the code that uses
// the value decide what to do about that (drop it, replace it, or carry on),
// instead of silently trusting it. Locking never fails and never throws
// because of the mark: the guard reports whether the mark was set when the
// lock was taken, and `clear_poison` removes it once the owner has repaired or
// replaced the value.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace qw::base {

// Exclusive access to a poisonable value; marks it poisoned when released
// during unwinding. The guard of PoisonMutex, and the write guard of
// PoisonRwMutex (`Mutex` its std::shared_mutex).
template <typename T, typename Mutex>
class PoisonWriteGuard {
 public:
  PoisonWriteGuard(T& value, std::atomic<bool>& poisoned, Mutex& mu)
      : value_(&value),
        poisoned_(&poisoned),
        lock_(mu),
        exceptions_at_entry_(std::uncaught_exceptions()),
        was_poisoned_(poisoned.load(std::memory_order_acquire)) {}
  PoisonWriteGuard(PoisonWriteGuard&& other) noexcept
      : value_(other.value_),
        poisoned_(std::exchange(other.poisoned_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_at_entry_(other.exceptions_at_entry_),
        was_poisoned_(other.was_poisoned_) {}
  PoisonWriteGuard& operator=(PoisonWriteGuard&&) = delete;
  PoisonWriteGuard(const PoisonWriteGuard&) = delete;
  PoisonWriteGuard& operator=(const PoisonWriteGuard&) = delete;

  ~PoisonWriteGuard() {
    // More exceptions in flight than when the lock was taken: this section
    // is being unwound, so the value may be half-updated.
    if (poisoned_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
      poisoned_->store(true, std::memory_order_release);
    }
  }

  // True when the mutex was poisoned at the moment this guard took it.
  bool was_poisoned() const { return was_poisoned_; }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T& get() const { return *value_; }

 private:
  T* value_;
  std::atomic<bool>* poisoned_;  // none once moved from
  std::unique_lock<Mutex> lock_;
  int exceptions_at_entry_;
  bool was_poisoned_;
};

template <typename T>
class PoisonMutex {
 public:
  using Guard = PoisonWriteGuard<T, std::mutex>;

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is held. Check `was_poisoned()` on the guard.
  Guard lock() { return Guard(value_, poisoned_, mu_); }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Removes the mark; call it only after the guarded value is known sound again.
  void clear_poison() { poisoned_.store(false, std::memory_order_release); }
  // Sets the mark by hand, for an owner that copies a poisoned value over.
  void mark_poisoned() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace qw::base
