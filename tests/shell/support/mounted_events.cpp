// Emitters resolve their event names through the mounted registry, which
// the program mounts in its set-up; tests that emit without a set-up need
// it mounted for the whole binary.
#include <gtest/gtest.h>

#include "quarrow/bindings/catalogue.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::shell::test_support {
namespace {

class ShellTestsMountTypedEvents final : public ::testing::Environment {
 public:
  void SetUp() override {
    app::state::AppState app;
    app::bindings::mount_typed_events(app, app::bindings::build_catalogue());
  }
};

[[maybe_unused]] ::testing::Environment* const kShellTestsEventsMounted =
    ::testing::AddGlobalTestEnvironment(new ShellTestsMountTypedEvents);

}  // namespace
}  // namespace qw::shell::test_support
