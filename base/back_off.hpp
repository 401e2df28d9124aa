// Waiting between attempts that keep failing for a reason that may pass on
// its own (no descriptor or memory left to accept a connection with): the
// first wait, doubled at each failure in a row up to the last one, and back
// to none once an attempt works. A loop that polls a source which stays
// ready meanwhile would otherwise spin, and log at each turn.
#pragma once

#include <algorithm>
#include <chrono>

namespace qw::base {

struct BackOffBounds {
  std::chrono::milliseconds first;
  std::chrono::milliseconds most;
};

class BackOff {
 public:
  explicit BackOff(BackOffBounds bounds) : bounds_(bounds) {}

  // The wait after one more failure in a row.
  std::chrono::milliseconds failed() {
    wait_ = failing() ? std::min(wait_ * 2, bounds_.most) : bounds_.first;
    return wait_;
  }
  void succeeded() { wait_ = std::chrono::milliseconds{0}; }
  // Whether the last attempt failed: a failure now goes on the same episode.
  bool failing() const { return wait_.count() != 0; }

 private:
  BackOffBounds bounds_;
  std::chrono::milliseconds wait_{0};
};

}  // namespace qw::base
