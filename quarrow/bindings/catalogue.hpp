// The typed-bindings catalogue of the program, for the shell's start-up and
// the generator of the front end's bindings module: the command descriptions
// in catalogue order, the typed events and every named type they reach.
// Building it writes nothing.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "base/bindings/model.hpp"

namespace qw::app::state {
class AppState;
}  // namespace qw::app::state

namespace qw::app::bindings {

// Events by name, each with its payload's description.
using EventTable = std::map<std::string, base::bindings::TypeDesc>;

// Enters an event under the kebab-case form of its payload type's name. A
// second event of one name is refused with the text that stops the start-up.
[[nodiscard]] std::expected<void, std::string> add_event(EventTable& events, base::bindings::TypeDesc payload);

// The nine typed events' payloads entered into `c`, in registration order,
// then kept by name. Fatal on a repeated name.
EventTable register_events(base::bindings::TypeCollection& c);

base::bindings::Catalogue build_catalogue();

// The set-up step's first action: enters every event of `catalogue` into the
// typed events' registry of `state` and makes that registry the one every
// emitter resolves names through. No event may be emitted before it.
void mount_typed_events(state::AppState& state, const base::bindings::Catalogue& catalogue);

}  // namespace qw::app::bindings
