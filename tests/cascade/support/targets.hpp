// Short constructors for solve targets.
#pragma once

#include <string>
#include <utility>

#include "cascade/solver/request.hpp"

namespace qw::test_support::targets {

using cascade::solver::CellTarget;

inline CellTarget cell(std::string sheet, std::string row, std::string col) {
  return {CellTarget::Cell{std::move(sheet), std::move(row), std::move(col)}};
}
inline CellTarget whole(std::string sheet) { return {CellTarget::Sheet{std::move(sheet)}}; }

}  // namespace qw::test_support::targets
