// Frees what a container holds, now rather than when it goes out of scope.
// `x = {}` would not: it picks the initializer-list assignment, which empties
// the container and keeps its allocation.
#pragma once

namespace qw::base {

template <class Container>
void release(Container& x) {
  Container().swap(x);
}

}  // namespace qw::base
