#include "quarrow/events.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/json/codec.hpp"

namespace qw::app {

void TypedEventRegistry::mount(std::span<const Entry> entries) {
  std::unique_lock guard(lock_);
  for (const Entry& e : entries) names_.try_emplace(e.type_id, e.name);
}

std::optional<std::string_view> TypedEventRegistry::find(std::string_view type_id) const {
  std::shared_lock guard(lock_);
  auto it = names_.find(type_id);
  if (it == names_.end()) return std::nullopt;
  return std::string_view(it->second);
}

namespace {

std::atomic<const TypedEventRegistry*> g_mounted_registry{nullptr};

struct PublishedRegistries {
  std::mutex lock;
  std::vector<std::shared_ptr<const TypedEventRegistry>> kept;
};

PublishedRegistries& published_registries() {
  static PublishedRegistries p;
  return p;
}

[[noreturn]] void typed_event_fault(const char* what, std::string_view type_id) {
  std::fprintf(stderr, "%s%.*s\n", what, static_cast<int>(type_id.size()), type_id.data());
  std::abort();
}

}  // namespace

void publish_event_registry(std::shared_ptr<const TypedEventRegistry> registry) {
  if (!registry) return;
  auto& p = published_registries();
  std::lock_guard guard(p.lock);
  const TypedEventRegistry* raw = registry.get();
  if (std::ranges::none_of(p.kept, [&](const auto& r) { return r.get() == raw; }))
    p.kept.push_back(std::move(registry));
  g_mounted_registry.store(raw, std::memory_order_release);
}

const TypedEventRegistry* mounted_event_registry() { return g_mounted_registry.load(std::memory_order_acquire); }

namespace detail {

std::string_view resolve_event_name(const TypedEventRegistry* registry, std::string_view type_id) {
  if (registry == nullptr) {
    typed_event_fault("typed events are not mounted (mount_typed_events has not run); cannot emit ", type_id);
  }
  auto name = registry->find(type_id);
  if (!name) typed_event_fault("no typed event is registered for ", type_id);
  return *name;
}

}  // namespace detail

}  // namespace qw::app

// The payloads' writers that events.hpp leaves to this file.
namespace qw::base::json {
template void write(std::string&, const app::ExternalChangeRefresh&);
template void write(std::string&, const app::FileIngested&);
template void write(std::string&, const app::FileMissing&);
template void write(std::string&, const app::ImportFinished&);
template void write(std::string&, const app::ImportStarted&);
template void write(std::string&, const app::OpenPathRequested&);
template void write(std::string&, const app::SourceErrored&);
}  // namespace qw::base::json
