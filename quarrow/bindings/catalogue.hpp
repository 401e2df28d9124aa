// The typed-bindings catalogue of the program, for the shell's start-up and
// the generator of the front end's bindings module: the command descriptions
// in catalogue order, the typed events and every named type they reach.
// Building it writes nothing.
#pragma once

#include "base/bindings/model.hpp"

namespace qw::app::bindings {

base::bindings::Catalogue build_catalogue();

}  // namespace qw::app::bindings
