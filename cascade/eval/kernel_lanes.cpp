#include "cascade/eval/kernel_lanes.hpp"

#include <cstdlib>

namespace qw::cascade::eval {

bool read_kernel_lanes_off_env() noexcept {
  // Presence is what counts: an empty value also switches the lanes off.
  return std::getenv("QW_KERNEL_LANES_OFF") != nullptr;
}

bool kernel_lanes_off() noexcept {
  static const bool off = read_kernel_lanes_off_env();
  return off;
}

}  // namespace qw::cascade::eval
