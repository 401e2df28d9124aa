/*
 * Builds the catalogue of commands and typed events, and enters its events into the running
 * program's registry. One type collection is filled from the command table first and the event
 * payloads second. Mounting then reads names and type ids from a finished catalogue.
 */
#include "quarrow/bindings/catalogue.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/bindings/describe.hpp"
#include "quarrow/bindings/commands.hpp"
#include "quarrow/db/user_schema.hpp"
#include "quarrow/dispatch/table.hpp"
#include "quarrow/events.hpp"
#include "quarrow/spreadsheet/solve_stream.hpp"
#include "quarrow/state/app_state.hpp"

namespace qw::app::bindings {

namespace bb = base::bindings;

std::expected<void, std::string> add_event(EventTable& events, bb::TypeDesc payload) {
  std::string name = bb::kebab_case(payload.name);
  // Checked first because emplace would keep the earlier event and give no error for the second.
  if (events.contains(name)) return std::unexpected("Another event with name " + name + " is already registered!");
  events.emplace(std::move(name), std::move(payload));
  return {};
}

EventTable register_events(bb::TypeCollection& c) {
  EventTable events;
  // A braced list is evaluated left to right, so the types enter the collection in the order
  // written.
  const bb::TypeDesc payloads[] = {
      bb::register_type<ImportStarted>(c),      bb::register_type<FileIngested>(c),
      bb::register_type<ImportFinished>(c),     bb::register_type<db::UserSettingsLoaded>(c),
      bb::register_type<FileMissing>(c),        bb::register_type<SourceErrored>(c),
      bb::register_type<ExternalChangeRefresh>(c), bb::register_type<OpenPathRequested>(c),
      bb::register_type<spreadsheet::SolveStreamEvent>(c),
  };
  for (const bb::TypeDesc& p : payloads) {
    if (auto ok = add_event(events, p); !ok) {
      // A programming error in the fixed list: nothing can run with two events of one name.
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      std::abort();
    }
  }
  return events;
}

bb::Catalogue build_catalogue() {
  bb::Catalogue out;
  out.commands = describe_commands(out.types, dispatch::command_table());
  // The map iterates by name, so the events come out sorted and not in registration order.
  for (auto& [name, payload] : register_events(out.types)) out.events.push_back({name, payload});
  return out;
}

void mount_typed_events(state::AppState& state, const bb::Catalogue& catalogue) {
  std::vector<TypedEventRegistry::Entry> entries;
  entries.reserve(catalogue.events.size());
  for (const bb::EventDesc& e : catalogue.events) entries.push_back({e.payload.id, e.name});
  // Mounted before it is published, so names can be resolved as soon as emitters see the registry.
  state.event_registry()->mount(entries);
  publish_event_registry(state.event_registry());
}

}  // namespace qw::app::bindings
