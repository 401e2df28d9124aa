// Solve stream records as they go on the wire, and the batcher's rules.
#include "quarrow/spreadsheet/solve_stream.hpp"

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "tests/quarrow/support/event_recorder.hpp"

namespace qw::app::spreadsheet {
namespace {

using cascade::lang::CellKey;
using cascade::lang::CellValue;
using cascade::lang::ChangeCause;
using cascade::lang::ExportedChange;
using cascade::lang::FormulaError;

// Row id and value both come from i while sheet and column stay fixed, so change(2) is the cell
// s1/r2/c1 holding 2. The viewport tests below rely on this to match changes against requested
// triples.
ExportedChange change(int i) {
  return ExportedChange{CellKey("s1", "r" + std::to_string(i), "c1"), CellValue::number(i), ChangeCause::Propagation,
                        std::nullopt};
}

template <typename T>
std::string to_json(const T& v) {
  // The writer gets an empty string, so what comes back is the whole record and a comparison with
  // it covers every byte.
  std::string out;
  json::write(out, v);
  return out;
}

// Whole strings are compared, so field names, their order and the number format are all pinned:
// moving a field in a record fails here even if a JSON reader would not mind.
TEST(SolveStreamTest, RecordsByteForByte) {
  EXPECT_EQ(to_json(SolveAccepted{7, 42}), R"({"callId":7,"worldEpoch":42})");

  // The expected text takes the number's own encoding from to_json, so this check pins the
  // envelope and the status around the value, not how a CellValue is written.
  SolveStreamEvent cell{SolveCellEvent{3, "s", "r", "c", CellStatus{CellValue::number(2.5)}}};
  EXPECT_EQ(to_json(cell),
            R"({"kind":"cell","event":{"callId":3,"sheetId":"s","rowId":"r","colId":"c",)"
            R"("status":{"status":"ok","value":)" +
                to_json(CellValue::number(2.5)) + "}}}");
  // A failed cell carries "error" where a good one carries "value"; the two never appear together
  // in these records.
  SolveStreamEvent cell_error{SolveCellEvent{3, "s", "r", "c", CellStatus{FormulaError::div_zero()}}};
  EXPECT_EQ(to_json(cell_error), R"({"kind":"cell","event":{"callId":3,"sheetId":"s","rowId":"r","colId":"c",)"
                                 R"("status":{"status":"error","error":{"kind":"DivZero"}}}})");

  SolveBatchEvent batch{9, true, 5, {change(1)}};
  EXPECT_EQ(to_json(SolveStreamEvent{batch}),
            R"({"kind":"batch","event":{"callId":9,"partial":true,"worldEpoch":5,"changes":[)" + to_json(change(1)) +
                "]}}");
  // The viewport form puts worldEpoch last, after cellIndices, whereas the plain batch above has
  // it before changes.
  SolveViewportBatchEvent vp{9, false, {change(1)}, {4}, 5};
  EXPECT_EQ(to_json(SolveStreamEvent{vp}),
            R"({"kind":"viewportBatch","event":{"callId":9,"partial":false,"changes":[)" + to_json(change(1)) +
                R"(],"cellIndices":[4],"worldEpoch":5}})");

  // A terminal record is flat: callId sits beside kind with no "event" object around it, and
  // absent diagnostics are written as null rather than left out.
  EXPECT_EQ(to_json(SolveStreamEvent{SolveStreamEvent::Terminal{9, 5, SolveTerminal::ok(), std::nullopt}}),
            R"({"kind":"terminal","callId":9,"worldEpoch":5,"terminal":{"status":"ok"},"diagnostics":null})");
  EXPECT_EQ(to_json(SolveStreamEvent{SolveStreamEvent::Terminal{9, 5, SolveTerminal::cancelled(), std::nullopt}}),
            R"({"kind":"terminal","callId":9,"worldEpoch":5,"terminal":{"status":"cancelled"},"diagnostics":null})");
  SolveDiagnosticsDto d;
  d.solver_total_ms = 1.5;
  // 5,000,000,000 is above the 32-bit maximum, so it must come out as 4294967295; plain truncation
  // would give 705032704. The 12 below fits and passes unchanged, and counters left unset are
  // still written, as zeros.
  d.closure_cells = saturate_u32(5'000'000'000ull);
  d.rows_scanned = saturate_u32(12);
  EXPECT_EQ(to_json(SolveStreamEvent{SolveStreamEvent::Terminal{9, 5, SolveTerminal::error("boom"), d}}),
            R"({"kind":"terminal","callId":9,"worldEpoch":5,"terminal":{"status":"error","reason":"boom"},)"
            R"("diagnostics":{"spawnGapMs":0.0,"preLockMs":0.0,"lockWaitMs":0.0,"ctxBuildMs":0.0,)"
            R"("solverTotalMs":1.5,"solverPrewalkMs":0.0,"closureCells":4294967295,"columnsScanned":0,)"
            R"("rowsScanned":12,"scanExceptions":0,"scanRehydrations":0,"scanShards":0,"kernelLanewise":0,)"
            R"("kernelArrayFallback":0,"perCellSqlFallbacks":0}})");
}

TEST(SolveStreamTest, ViewportRequestReads) {
  auto req = json::from_text<SolveViewportRequest>(
      R"({"worldEpoch":3,"cells":[{"sheetId":"s","rowId":"r","colId":"c"}]})");
  ASSERT_TRUE(req) << req.error().message;
  ASSERT_EQ(req->cells.size(), 1u);
  EXPECT_EQ(req->cells[0].col_id, "c");
  EXPECT_FALSE(json::from_text<SolveViewportRequest>(R"({"cells":[]})"));  // the epoch is required
}

// A clock the test moves by hand.
std::chrono::steady_clock::time_point fake_now_value{};
// A plain function, so its address can be handed to the batcher as its clock. The time behind it
// is shared by the tests here, so one that depends on elapsed time sets it first.
std::chrono::steady_clock::time_point fake_now() { return fake_now_value; }

struct Recorder {
  std::vector<SolveBatchEvent> batches;
  SolveBatcher::Emit emit() {
    // The callback holds a pointer to this Recorder, which therefore has to outlive every callback
    // it hands out.
    return [this](SolveBatchEvent b) { batches.push_back(std::move(b)); };
  }
};

TEST(SolveStreamTest, BatcherFlushesOnSizeAndAtFinish) {
  // The 1000th push sends a partial batch at once. Finish then sends what is left as the
  // non-partial one, even when that is empty, so 1000 pushes give sizes 1000 and 0. With no pushes
  // at all, nothing is sent.
  struct Case {
    int pushes;
    std::vector<std::pair<std::size_t, bool>> batches;  // (size, partial)
  };
  const Case cases[] = {
      {0, {}},
      {999, {{999, false}}},
      {1000, {{1000, true}, {0, false}}},
      {2500, {{1000, true}, {1000, true}, {500, false}}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    SolveBatcher b(1, 7, &fake_now);
    // The clock stands still through this loop, so only the size limit can cause a flush before
    // finish.
    for (int i = 0; i < c.pushes; ++i) b.push(change(i), rec.emit());
    b.finish(rec.emit(), false);
    // A fatal check, because the loop below indexes rec.batches by the expected count.
    ASSERT_EQ(rec.batches.size(), c.batches.size()) << c.pushes;
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      EXPECT_EQ(rec.batches[i].changes.size(), c.batches[i].first) << c.pushes;
      EXPECT_EQ(rec.batches[i].partial, c.batches[i].second) << c.pushes;
      EXPECT_EQ(rec.batches[i].world_epoch, 7u);
      EXPECT_EQ(rec.batches[i].call_id, 1u);
    }
  }
}

// The age of the buffer is looked at during a push, and the change that finds it old enough leaves
// in the same batch: pushes at 0, 15 and 16 ms give one batch of three.
TEST(SolveStreamTest, BatcherSixteenMillisecondRuleWithoutATimer) {
  Recorder rec;
  SolveBatcher b(1, 7, &fake_now);
  fake_now_value = {};
  b.push(change(1), rec.emit());
  fake_now_value += std::chrono::milliseconds(15);
  b.push(change(2), rec.emit());
  EXPECT_TRUE(rec.batches.empty());
  fake_now_value += std::chrono::milliseconds(1);  // 16 ms after the first buffered change
  b.push(change(3), rec.emit());
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_EQ(rec.batches[0].changes.size(), 3u);
  EXPECT_TRUE(rec.batches[0].partial);
  // The next change starts a new window.
  fake_now_value += std::chrono::milliseconds(100);
  // The clock now reads 116 ms. Had the window still counted from the first change, this push
  // would flush immediately; the batch count staying at 1 shows that it restarted.
  b.push(change(4), rec.emit());
  EXPECT_EQ(rec.batches.size(), 1u);
  b.finish(rec.emit(), false);
  ASSERT_EQ(rec.batches.size(), 2u);
  EXPECT_FALSE(rec.batches[1].partial);
  EXPECT_EQ(rec.batches[1].changes.size(), 1u);
}

// Of 1300 pushes the first 1000 leave by size and 300 stay buffered. A cancelled finish discards
// those and sends no closing batch, so the only batch seen is a partial one.
TEST(SolveStreamTest, CancelledFinishDropsTheBuffer) {
  Recorder rec;
  SolveBatcher b(1, 7, &fake_now);
  for (int i = 0; i < 1300; ++i) b.push(change(i), rec.emit());
  b.finish(rec.emit(), true);
  ASSERT_EQ(rec.batches.size(), 1u);
  EXPECT_TRUE(rec.batches[0].partial);
  EXPECT_EQ(b.buffered(), 0u);
}

TEST(SolveStreamTest, ViewportBatchKeepsRequestedCellsWithTheirPositions) {
  // r1 is requested at positions 0 and 2, r2 at 1. The batch brings r2, r5 and r1: r5 was not
  // requested and is dropped, and the rest keep the batch's order, not the request's, giving
  // positions 1 and 2 in step with the changes.
  ViewportCellIndex index({{"s1", "r1", "c1"}, {"s1", "r2", "c1"}, {"s1", "r1", "c1"}});
  SolveBatchEvent batch{4, true, 9, {change(2), change(5), change(1)}};
  auto vp = to_viewport_batch(std::move(batch), index);
  ASSERT_EQ(vp.changes.size(), 2u);
  EXPECT_EQ(vp.changes[0].key.row_id, "r2");
  EXPECT_EQ(vp.changes[1].key.row_id, "r1");
  EXPECT_EQ(vp.cell_indices, (std::vector<std::uint32_t>{1, 2}));  // a repeated triple keeps its later position
  EXPECT_EQ(vp.call_id, 4u);
  EXPECT_TRUE(vp.partial);
  EXPECT_EQ(vp.world_epoch, 9u);
}

TEST(SolveStreamTest, EmitsGoOutAsSolveStreamEventsAndFailuresAreDropped) {
  test_support::EventRecorder sink;
  emit_batch(sink, SolveBatchEvent{2, false, 3, {change(1)}});
  ViewportCellIndex index({{"s1", "r1", "c1"}});
  emit_viewport_batch(sink, index, SolveBatchEvent{2, true, 3, {change(1), change(2)}});
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "solve-stream-event");
  // rfind with start 0 can match only at the beginning, so a result of 0 means the payload starts
  // with this text.
  EXPECT_EQ(events[0].payload.rfind(R"({"kind":"batch","event":{"callId":2,"partial":false)", 0), 0u);
  EXPECT_EQ(events[1].payload.rfind(R"({"kind":"viewportBatch")", 0), 0u);
  EXPECT_NE(events[1].payload.find(R"("cellIndices":[0])"), std::string::npos);
  // From here the sink fails its emits. The count staying at 2 shows that the failed batch was
  // neither recorded nor reported to the caller as an exception.
  sink.fail_emits();
  emit_batch(sink, SolveBatchEvent{2, false, 3, {}});  // no throw, nothing recorded
  EXPECT_EQ(sink.events().size(), 2u);
}

}  // namespace
}  // namespace qw::app::spreadsheet
