#include "quarrow/trace.hpp"

#include <utility>

namespace qw::app {

void TraceLog::mark(std::string_view name) {
  auto at = Clock::now();
  append(Mark{std::string(name), at});
}

void TraceLog::count(std::string_view name, std::uint64_t value) { append(Count{std::string(name), value}); }

void TraceLog::note(std::string_view text) { append(Note{std::string(text)}); }

void TraceLog::append(Entry entry) {
  // The entry's text is copied before the lock is taken; the lock covers only
  // the append.
  auto guard = entries_.lock();
  guard->push_back(std::move(entry));
}

std::vector<TraceLog::Entry> TraceLog::entries() const {
  auto guard = entries_.lock();
  return *guard;
}

std::shared_ptr<TraceLog> RecorderSlot::handle() const {
  auto guard = slot_.lock();
  return *guard;
}

std::shared_ptr<TraceLog> RecorderSlot::install(std::shared_ptr<TraceLog> recorder) {
  auto guard = slot_.lock();
  return std::exchange(*guard, std::move(recorder));
}

}  // namespace qw::app
