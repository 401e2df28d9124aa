// One writer output per variant of every type the catalogue carries (nulls
// included), for checking the generated bindings against what the program
// really writes: each becomes `const x: T = <json>;` in a module that the
// TypeScript compiler checks.
#pragma once

#include <string>
#include <vector>

#include "base/bindings/model.hpp"

namespace qw::app::bindings {

struct WriterSample {
  std::string type;  // the named type the value has
  std::string json;  // the writer's output
};

std::vector<WriterSample> writer_samples();

// The program's catalogue with every sampled type entered, including the
// engine types that no command reaches yet.
base::bindings::Catalogue sampled_types_catalogue();

// `import type {...} from "<module>";` then one const per sample.
std::string conformance_module(const std::vector<WriterSample>& samples, const std::string& module);

}  // namespace qw::app::bindings
