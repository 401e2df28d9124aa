// The front end's bindings module, written from a catalogue.
//
// The module imports the IPC shim ("./ipc") and holds, in this order: the
// Result type; the commands object, one async method per command in
// catalogue order (camelCase name; parameters sent under camelCase keys, no
// arguments object without parameters; ok/error results wrapped, a rejection
// with an Error rethrown, plain results bare); the events object (camelCase
// payload name -> kebab-case event); one `export type` per entry of the
// collection, in collection order. Docs become JSDoc with their line breaks;
// "*/" inside a doc is escaped, string literals are JSON strings. Sites
// never appear, so the output is stable when code moves.
#pragma once

#include <expected>
#include <string>

#include "base/bindings/model.hpp"

namespace qw::base::bindings {

// Fails, naming both sites, when two entries share a name (the module would
// declare one type twice).
[[nodiscard]] std::expected<std::string, std::string> write_typescript(const Catalogue& catalogue);

// One type description as TypeScript ("SolveAccepted", "number[]", "X | null").
std::string typescript_type(const TypeDesc& t);

}  // namespace qw::base::bindings
