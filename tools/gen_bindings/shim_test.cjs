// The generated methods over a recording transport: what they send and how
// they hand back answers and rejections.
const test = require("node:test");
const assert = require("node:assert");
const path = require("node:path");

const dir = process.env.QW_BINDINGS_JS;
const ipc = require(path.join(dir, "ipc.js"));
const { commands } = require(path.join(dir, "sample_bindings.js"));
const { events } = require(path.join(dir, "bindings.js"));

function recording(answer) {
  const calls = [];
  ipc.setTransport({
    invoke: (...args) => {
      calls.push(args);
      return answer();
    },
    listen: async () => () => {},
    emit: async () => {},
  });
  return calls;
}

test("ping resolves to the bare answer and lets a rejection through", async () => {
  const calls = recording(() => Promise.resolve("pong: hi"));
  assert.strictEqual(await commands.ping("hi"), "pong: hi");
  assert.deepStrictEqual(calls, [["ping", { message: "hi" }]]);
  recording(() => Promise.reject("no"));
  await assert.rejects(commands.ping("hi"), (e) => e === "no");
});

test("a command without parameters sends no arguments object; nothing is null", async () => {
  const calls = recording(() => Promise.resolve(undefined));
  assert.deepStrictEqual(await commands.projectClose(), { status: "ok", data: null });
  assert.deepStrictEqual(calls, [["project_close"]]);
  assert.strictEqual(calls[0].length, 1);
});

test("keys are camelCase and injected parameters are never sent", async () => {
  const calls = recording(() => Promise.resolve([]));
  const key = { sheet_id: "s", row_id: "r", col: "c" };
  assert.deepStrictEqual(await commands.markupsApplyChange(key, null), { status: "ok", data: [] });
  assert.deepStrictEqual(calls, [["markups_apply_change", { change: key, activeSheetId: null }]]);
  await commands.cancelSolve(7);
  assert.deepStrictEqual(calls[1], ["cancel_solve", { callId: 7 }]);
  await commands.solveCellsStream({ cells: [] });
  assert.deepStrictEqual(calls[2], ["solve_cells_stream", { req: { cells: [] } }]);
});

test("rejections: a CommandError or a string is wrapped, an Error rethrown", async () => {
  const failure = { code: "IO_ERROR", message: "IO error: disk" };
  recording(() => Promise.reject(failure));
  assert.deepStrictEqual(await commands.solveViewportStream({ cells: [], worldEpoch: 1 }), {
    status: "error",
    error: failure,
  });
  recording(() => Promise.reject("invalid args `callId` for command `cancel_solve`"));
  assert.deepStrictEqual(await commands.cancelSolve(1), {
    status: "error",
    error: "invalid args `callId` for command `cancel_solve`",
  });
  const boom = new TypeError("boom");
  recording(() => Promise.reject(boom));
  await assert.rejects(commands.cancelSolve(1), (e) => e === boom);
});

test("events go out under their kebab-case names, for all windows or one", async () => {
  const sent = [];
  ipc.setTransport({
    invoke: async () => null,
    listen: async () => () => {},
    emit: async (...args) => sent.push(args),
  });
  await events.solveStreamEvent.emit({ kind: "terminal" });
  await events.solveStreamEvent("main").emit({ kind: "terminal" });
  assert.deepStrictEqual(sent, [
    ["solve-stream-event", { kind: "terminal" }, undefined],
    ["solve-stream-event", { kind: "terminal" }, "main"],
  ]);
});
