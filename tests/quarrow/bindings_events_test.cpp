// The typed events' registry: mounting the catalogue's events into the
// application state, resolving names through it, and the faults of resolving
// before a mount or for a payload type that was never entered.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bindings/model.hpp"
#include "quarrow/bindings/catalogue.hpp"
#include "quarrow/db/user_schema.hpp"
#include "quarrow/events.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::bindings_events_test {
namespace {

namespace bb = base::bindings;

// Every emitter of this test binary resolves its event names through the
// mounted registry, as the program does once its set-up step has run.
class MountTypedEventsForAllTests final : public ::testing::Environment {
 public:
  void SetUp() override {
    state::AppState app;
    bindings::mount_typed_events(app, bindings::build_catalogue());
  }
};
[[maybe_unused]] ::testing::Environment* const kBindingsEventsMounted =
    ::testing::AddGlobalTestEnvironment(new MountTypedEventsForAllTests);

using Resolver = std::string_view (*)(const TypedEventRegistry*);

struct EventCase {
  const char* type;
  const char* name;
  Resolver resolve;
  const std::string& (*id)();
};

template <class E>
std::string_view resolve_in(const TypedEventRegistry* r) {
  return event_name<E>(r);
}

// The nine payload types and the names they travel under.
const std::array<EventCase, 9> kEventCases{{
    {"ImportStarted", "import-started", &resolve_in<ImportStarted>, &detail::event_type_id<ImportStarted>},
    {"FileIngested", "file-ingested", &resolve_in<FileIngested>, &detail::event_type_id<FileIngested>},
    {"ImportFinished", "import-finished", &resolve_in<ImportFinished>, &detail::event_type_id<ImportFinished>},
    {"UserSettingsLoaded", "user-settings-loaded", &resolve_in<db::UserSettingsLoaded>,
     &detail::event_type_id<db::UserSettingsLoaded>},
    {"FileMissing", "file-missing", &resolve_in<FileMissing>, &detail::event_type_id<FileMissing>},
    {"SourceErrored", "source-errored", &resolve_in<SourceErrored>, &detail::event_type_id<SourceErrored>},
    {"ExternalChangeRefresh", "external-change-refresh", &resolve_in<ExternalChangeRefresh>,
     &detail::event_type_id<ExternalChangeRefresh>},
    {"OpenPathRequested", "open-path-requested", &resolve_in<OpenPathRequested>,
     &detail::event_type_id<OpenPathRequested>},
    {"SolveStreamEvent", "solve-stream-event", &resolve_in<spreadsheet::SolveStreamEvent>,
     &detail::event_type_id<spreadsheet::SolveStreamEvent>},
}};

TEST(BindingsEventRegistry, MountEntersEveryEventIntoTheStateAndPublishesIt) {
  state::AppState app;
  const TypedEventRegistry* registry = app.event_registry().get();
  ASSERT_NE(registry, nullptr);
  for (const auto& c : kEventCases) EXPECT_FALSE(registry->find(c.id()).has_value()) << c.type;

  bindings::mount_typed_events(app, bindings::build_catalogue());
  EXPECT_EQ(mounted_event_registry(), registry);
  for (const auto& c : kEventCases) {
    EXPECT_EQ(c.resolve(registry), c.name) << c.type;
    EXPECT_EQ(c.resolve(mounted_event_registry()), c.name) << c.type;
  }
  EXPECT_EQ(event_name(base::json::tag<FileMissing>), "file-missing");

  // A second mount changes nothing, and a name handed out stays valid.
  const std::string_view before = event_name<ImportStarted>(registry);
  bindings::mount_typed_events(app, bindings::build_catalogue());
  EXPECT_EQ(event_name<ImportStarted>(registry).data(), before.data());
}

TEST(BindingsEventRegistry, EmitUsesTheRegisteredName) {
  struct Recorder final : EventSink {
    std::vector<std::pair<std::string, std::string>> seen;
    std::expected<void, EmitError> emit(std::string_view name, std::string_view payload) override {
      seen.emplace_back(name, payload);
      return {};
    }
  } sink;
  state::AppState app;
  bindings::mount_typed_events(app, bindings::build_catalogue());
  ASSERT_TRUE(emit_event(sink, OpenPathRequested{"/jobs/a.qw"}).has_value());
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].first, "open-path-requested");
  EXPECT_EQ(sink.seen[0].second, R"({"path":"/jobs/a.qw"})");
}

TEST(BindingsEventRegistry, EightThreadsResolveAtOnce) {
  state::AppState app;
  bindings::mount_typed_events(app, bindings::build_catalogue());
  const TypedEventRegistry* registry = app.event_registry().get();
  constexpr int kThreads = 8;
  std::vector<int> wrong(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          const auto& c = kEventCases[static_cast<std::size_t>(i + t) % kEventCases.size()];
          if (c.resolve(registry) != c.name) ++wrong[static_cast<std::size_t>(t)];
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

using BindingsEventRegistryDeathTest = ::testing::Test;

TEST_F(BindingsEventRegistryDeathTest, ResolvingBeforeAMountOrForAnUnenteredTypeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)event_name<FileMissing>(nullptr), "typed events are not mounted");

  // A registry that holds every event but "file-missing".
  const bb::Catalogue catalogue = bindings::build_catalogue();
  std::vector<TypedEventRegistry::Entry> entries;
  for (const auto& e : catalogue.events)
    if (e.name != "file-missing") entries.push_back({e.payload.id, e.name});
  TypedEventRegistry partial;
  partial.mount(entries);
  EXPECT_EQ(event_name<SourceErrored>(&partial), "source-errored");
  EXPECT_DEATH((void)event_name<FileMissing>(&partial), "no typed event is registered for FileMissing@");
}

}  // namespace
}  // namespace qw::app::bindings_events_test
