// Helpers of the record layer's row decoders: a decoder reads its columns in
// a fixed order and stops at the first that fails, keeping its error.
#pragma once

#include <utility>

#include "base/sqlite.hpp"

namespace qw::cascade::record_ops::detail {

// Moves a successful read into `out`, or hands back its error.
template <typename T, typename U>
bool take(base::sql::Result<T>&& r, U& out, base::sql::Error& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  out = std::move(*r);
  return true;
}

// A read whose value is not kept: only its failure counts.
template <typename T>
bool checked(base::sql::Result<T>&& r, base::sql::Error& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  return true;
}

}  // namespace qw::cascade::record_ops::detail
