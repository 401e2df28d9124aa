/*
 * Checks that trace entries are kept whole and in order, and that recording costs nothing while
 * nobody listens. A RecorderSlot holds at most one recorder: install swaps it and returns the
 * previous one, and handle gives callers a shared pointer that is null while the slot is empty.
 * Callers record marks, counts and notes through that handle, and the tests read them back from
 * the TraceLog, as text where the order of mixed kinds matters.
 */
#include "quarrow/trace.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qw::app {
namespace {

// Tries Mark, then Count; std::get throws for an entry that is neither of these nor a Note, so an
// unexpected kind fails the test instead of being misprinted.
std::string describe(const TraceLog::Entry& e) {
  if (auto* m = std::get_if<TraceLog::Mark>(&e)) return "mark " + m->name;
  if (auto* c = std::get_if<TraceLog::Count>(&e)) return "count " + c->name + "=" + std::to_string(c->value);
  return "note " + std::get<TraceLog::Note>(e).text;
}

std::vector<std::string> describe_all(const TraceLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) out.push_back(describe(e));
  return out;
}

// A recording path as the command bodies write it: one handle taken at the
// start, the payload serialised only when someone records it.
struct FakePath {
  int serialisations = 0;

  void run(const RecorderSlot& slot) {
    auto rec = slot.handle();
    if (rec) rec->mark("sheet_switch.start");
    if (rec) rec->mark("sheet_switch.engine_done");
    if (rec) {
      // Counts only the runs that built the payload. The text is 12 bytes long, which is where the
      // count of 12 in the expected entries comes from.
      ++serialisations;
      std::string payload = R"({"cells":[]})";
      rec->count("sheet_switch.payload", payload.size());
    }
    if (rec) rec->note("cell_edit");
    if (rec) rec->mark("sheet_switch.end");
  }
};

TEST(TraceLog, EmptySlotRecordsNothingAndSkipsPayloadWork) {
  RecorderSlot slot;
  EXPECT_EQ(slot.handle(), nullptr);
  FakePath path;
  path.run(slot);
  EXPECT_EQ(path.serialisations, 0);

  auto rec = std::make_shared<TraceLog>();
  slot.install(rec);
  path.run(slot);
  EXPECT_EQ(path.serialisations, 1);
  EXPECT_EQ(describe_all(*rec),
            (std::vector<std::string>{"mark sheet_switch.start", "mark sheet_switch.engine_done",
                                      "count sheet_switch.payload=12", "note cell_edit",
                                      "mark sheet_switch.end"}));

  // Emptied again: the next run leaves the old recorder untouched.
  EXPECT_EQ(slot.install(nullptr), rec);
  path.run(slot);
  EXPECT_EQ(path.serialisations, 1);
  EXPECT_EQ(rec->entries().size(), 5u);
}

TEST(TraceLog, MarksCarryNonDecreasingMonotonicTimes) {
  TraceLog log;
  auto before = TraceLog::Clock::now();
  log.mark("a");
  log.mark("b");
  auto after = TraceLog::Clock::now();
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  auto a = std::get<TraceLog::Mark>(entries[0]).at;
  auto b = std::get<TraceLog::Mark>(entries[1]).at;
  // Less-or-equal, because two marks may fall on the same clock tick.
  EXPECT_LE(before, a);
  EXPECT_LE(a, b);
  EXPECT_LE(b, after);
}

TEST(TraceLog, EntriesOwnTheirText) {
  TraceLog log;
  {
    std::string name = "install.fn_entered";
    log.mark(name);
    log.note(name);
    // Overwrites the characters at the same length, so an entry that only pointed at this buffer
    // would now read as a row of x.
    name.assign(name.size(), 'x');
  }
  EXPECT_EQ(describe_all(log), (std::vector<std::string>{"mark install.fn_entered", "note install.fn_entered"}));
}

TEST(TraceLog, HandleOutlivesTheSlot) {
  std::shared_ptr<TraceLog> held;
  {
    RecorderSlot slot;
    slot.install(std::make_shared<TraceLog>());
    held = slot.handle();
  }
  held->mark("project_close.end");  // still alive through the caller's handle
  EXPECT_EQ(held->entries().size(), 1u);
}

TEST(TraceLog, ConcurrentRecordersEachLandWhole) {
  RecorderSlot slot;
  auto rec = std::make_shared<TraceLog>();
  slot.install(rec);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&slot, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Takes a new handle on each pass, so reading the slot is exercised concurrently as well
        // as appending to the log.
        auto h = slot.handle();
        h->mark("thread" + std::to_string(t) + ".mark_with_a_name_long_enough_to_allocate");
        h->count("thread" + std::to_string(t), static_cast<std::uint64_t>(i));
      }
    });
  }
  for (auto& th : threads) th.join();

  auto entries = rec->entries();
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kPerThread * 2));
  std::map<std::string, int> marks;
  // A missing name starts at 0, so each thread's counts must arrive as 0, 1, 2 and so on, while
  // entries of different threads may interleave freely.
  std::map<std::string, std::uint64_t> next_count;
  for (const auto& e : entries) {
    if (auto* m = std::get_if<TraceLog::Mark>(&e)) {
      ++marks[m->name];
    } else {
      const auto& c = std::get<TraceLog::Count>(e);
      // Each thread's own entries keep their order.
      EXPECT_EQ(c.value, next_count[c.name]++);
    }
  }
  ASSERT_EQ(marks.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [name, n] : marks) EXPECT_EQ(n, kPerThread) << name;
}

}  // namespace
}  // namespace qw::app
