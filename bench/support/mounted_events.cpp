// Emitters resolve their event names through the mounted registry, which
// the program mounts in its set-up; every benchmark has it mounted before
// its main runs.
#include "quarrow/bindings/catalogue.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::bench {
namespace {

struct MountTypedEventsBeforeMain {
  MountTypedEventsBeforeMain() {
    app::state::AppState app;
    app::bindings::mount_typed_events(app, app::bindings::build_catalogue());
  }
};

const MountTypedEventsBeforeMain kBenchEventsMounted;

}  // namespace
}  // namespace qw::bench
