// qw_mcp driven end to end by the official MCP client SDK over stdio, on a
// project made by `qw_mcp --init` in a temporary folder.
//
// QW_MCP_EXE names the server program. The SDK's stdio transport passes only
// a few variables of its own choosing to the server, so every QW_MCP_* one is
// handed over explicitly.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const exe = process.env.QW_MCP_EXE;
assert.ok(exe, 'QW_MCP_EXE must name the qw_mcp program');

const TOOLS = [
  'help', 'apply_changeset', 'task.open', 'task.close', 'project.read', 'project.summarize', 'documents.read',
  'documents.get', 'documents.summarize', 'documents.pageSize', 'versions.read', 'markups.read',
  'markups.summarize', 'worksheets.list', 'worksheets.read', 'worksheets.query', 'worksheets.search',
  'worksheets.solve', 'fields.listDefs', 'fields.get', 'pageScales.get', 'documents.pdfPath',
  'documents.renderRegion',
];

// The costs sheet's items and prices, and W1 at N rows: row i (from 1) takes
// item i mod 3 and quantity i; its total prices it through the costs lookup.
const ITEMS = [['concrete', '100'], ['rebar', '2.5'], ['formwork', '40']];
const N = 1000;
// Worked out by hand: a row's total is its quantity times its item's price;
// the grand total sums all N of them.
const EXPECTED_TOTALS = [
  { position: 1, total: 100 },
  { position: 2, total: 5 },
  { position: 3, total: 120 },
  { position: 500, total: 1250 },
  { position: 999, total: 39960 },
  { position: 1000, total: 100000 },
];
const EXPECTED_GRAND_TOTAL = 23806270;

let dir;
let project;
let pdf;
let client;
let negotiated;

function qwMcpEnv() {
  const env = getDefaultEnvironment();
  for (const [key, value] of Object.entries(process.env)) {
    if (key.startsWith('QW_MCP_') || key.startsWith('ASAN_') || key.startsWith('LSAN_')) env[key] = value;
  }
  return env;
}

// The client's own default gives up on any request after 60 s. The calls here
// are small, but the server under test is a sanitizer build on a machine that
// may be busy with other work: a time-out must mean a hang, never a slow host.
const CALL_OPTIONS = { timeout: 600000 };

async function call(name, args = {}) {
  const result = await client.callTool({ name, arguments: args }, undefined, CALL_OPTIONS);
  assert.notEqual(result.isError, true, `${name} failed: ${JSON.stringify(result)}`);
  return result;
}

async function structured(name, args = {}) {
  const result = await call(name, args);
  assert.ok(result.structuredContent, `${name} has structured content`);
  return result.structuredContent;
}

async function rejected(name, args) {
  try {
    await client.callTool({ name, arguments: args }, undefined, CALL_OPTIONS);
  } catch (e) {
    assert.ok(e instanceof McpError, `${name} threw ${e}`);
    return e;
  }
  assert.fail(`${name} should have failed`);
}

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'qw-mcp-e2e-'));
  project = path.join(dir, 'takeoff.qw');
  execFileSync(exe, ['--init', project], { stdio: ['ignore', 'ignore', 'inherit'] });
  pdf = path.join(dir, 'Ground floor.pdf');
  writeFileSync(pdf, '%PDF-1.4\n% a drawing for the agent\n');

  process.env.QW_MCP_WRITE_BUSY_TIMEOUT_MS = '20000';
  const transport = new StdioClientTransport({ command: exe, args: [project], env: qwMcpEnv(), stderr: 'inherit' });
  const setVersion = transport.setProtocolVersion?.bind(transport);
  transport.setProtocolVersion = (version) => {
    negotiated = version;
    setVersion?.(version);
  };
  client = new Client({ name: 'quarrow-e2e', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  await client?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('an agent works through a project with the SDK client', async (t) => {
  await t.test('connects, pings and lists the tools in order', async () => {
    assert.match(negotiated ?? '', /^\d{4}-\d{2}-\d{2}$/, 'a protocol version was negotiated');
    assert.ok(client.getServerCapabilities()?.tools);
    assert.deepEqual(await client.ping(), {});
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), TOOLS);
    for (const tool of tools) assert.equal(tool.inputSchema.type, 'object', tool.name);
  });

  await t.test('help and a task narrative', async () => {
    const menu = await call('help');
    assert.equal(menu.content[0].type, 'text');
    const write = await call('help', { topic: 'write' });
    assert.match(write.content[0].text, /worksheets\.bulkSetCells/);
    assert.deepEqual(await structured('task.open', { narrative: 'price the ground floor' }),
      { taskId: 'price the ground floor' });
  });

  let hash;
  await t.test('ingests a drawing, adds a markup and a page scale, reads the quantity back', async () => {
    await structured('apply_changeset', {
      description: 'ingest the drawing',
      commands: [{ kind: 'documents.ingest', path: pdf }],
    });
    const { documents } = await structured('documents.read');
    assert.equal(documents.length, 1);
    hash = documents[0].latestContentHash;
    assert.match(hash, /^[0-9a-f]+$/);
    assert.deepEqual((await structured('documents.pdfPath', { contentHash: hash })).paths, [pdf]);

    const done = await structured('apply_changeset', {
      description: 'measure the wall',
      commands: [
        { kind: 'pageScales.set', contentHash: hash, page: 0, ratio: 4, scaleUnit: 'm' },
        { kind: 'markups.create', markupId: 'wall-1', contentHash: hash, markupType: 'length',
          data: JSON.stringify({ type: 'polyline', points: [{ x: 0, y: 0 }, { x: 6, y: 8 }] }) },
      ],
    });
    assert.deepEqual(done.touchedMarkups, ['wall-1']);

    const scale = await structured('pageScales.get', { contentHash: hash, page: 0 });
    assert.deepEqual(scale.scale, { contentHash: hash, page: 0, ratio: 4, unit: 'm' });
    const { markups } = await structured('markups.read', { contentHash: hash });
    assert.equal(markups.length, 1);
    assert.equal(markups[0].markupId, 'wall-1');
    // 10 PDF points of 0.3528 mm each, drawn at 1:4.
    assert.ok(Math.abs(markups[0].quantity - 0.014112) < 1e-12, `quantity ${markups[0].quantity}`);
    assert.equal(markups[0].unit, 'm');
    assert.deepEqual((await structured('markups.summarize', { contentHash: hash })).byType,
      [{ count: 1, markupType: 'length' }]);
  });

  const rowIds = new Map();  // W1 position -> row id
  await t.test('one change set builds a promoted costs sheet and W1 at N rows', async () => {
    const rows = Array.from({ length: N }, (_, i) => `r${i + 1}`);
    const cells = [];
    rows.forEach((handle, i) => {
      cells.push({ rowHandle: handle, colId: 'w1-item', raw: ITEMS[i % 3][0] });
      cells.push({ rowHandle: handle, colId: 'w1-qty', raw: String(i + 1) });
      cells.push({ rowHandle: handle, colId: 'w1-total', raw: '=costs.cost([item]) * [qty]' });
    });
    cells.push({ rowHandle: 'r1', colId: 'w1-grand', raw: '=SUM([:total])' });
    const done = await structured('apply_changeset', {
      description: 'costs and W1',
      commands: [
        { kind: 'worksheets.create', sheetId: 'costs', name: 'costs' },
        { kind: 'worksheets.addColumn', sheetId: 'costs', position: 1, colId: 'item', label: 'item' },
        { kind: 'worksheets.addColumn', sheetId: 'costs', position: 2, colId: 'cost', label: 'cost' },
        { kind: 'worksheets.insertRows', sheetId: 'costs', position: 1, rowHandles: ['c1', 'c2', 'c3'] },
        { kind: 'worksheets.bulkSetCells', sheetId: 'costs',
          cells: ITEMS.flatMap(([item, cost], i) => [
            { rowHandle: `c${i + 1}`, colId: 'item', raw: item },
            { rowHandle: `c${i + 1}`, colId: 'cost', raw: cost },
          ]) },
        { kind: 'worksheets.promote', sheetId: 'costs', keyColId: 'item' },
        { kind: 'worksheets.create', sheetId: 'w1', name: 'W1' },
        { kind: 'worksheets.addColumn', sheetId: 'w1', position: 1, colId: 'w1-item', label: 'item' },
        { kind: 'worksheets.addColumn', sheetId: 'w1', position: 2, colId: 'w1-qty', label: 'qty' },
        { kind: 'worksheets.addColumn', sheetId: 'w1', position: 3, colId: 'w1-total', label: 'total' },
        { kind: 'worksheets.addColumn', sheetId: 'w1', position: 4, colId: 'w1-grand', label: 'grand' },
        { kind: 'worksheets.insertRows', sheetId: 'w1', position: 1, rowHandles: rows },
        { kind: 'worksheets.bulkSetCells', sheetId: 'w1', cells },
      ],
    });
    assert.equal(done.touchedCells.length, 6 + 3 * N + 1);
    assert.ok(done.changesetSeq >= 1);

    const { worksheets } = await structured('worksheets.list');
    const byId = Object.fromEntries(worksheets.map((w) => [w.id, w]));
    assert.equal(byId.costs.isLookupTable, true);
    assert.equal(byId.w1.name, 'W1');

    const w1 = await structured('worksheets.read', { sheetId: 'w1' });
    assert.equal(w1.rows.length, N);
    assert.deepEqual(w1.columns.map((c) => c.id), ['w1-item', 'w1-qty', 'w1-total', 'w1-grand']);
    w1.rows.forEach((row, i) => rowIds.set(i + 1, row.id));  // rows come by position
    assert.equal(w1.cells.length, 3 * N + 1);

    const search = await structured('worksheets.search', { pattern: 'rebar', sheetId: 'w1', limit: 5 });
    assert.equal(search.cells.length, 5);
    assert.equal(search.truncated, true);
    const formulas = await structured('worksheets.search', { pattern: '^=SUM', regex: true });
    assert.deepEqual(formulas.cells, [{ sheetId: 'w1', rowId: rowIds.get(1), colId: 'w1-grand', raw: '=SUM([:total])' }]);
    assert.equal(formulas.truncated, false);

    const query = await structured('worksheets.query', { sheetId: 'w1', whereColId: 'w1-qty', whereRaw: '500' });
    assert.deepEqual(query.rows.map((r) => r.id), [rowIds.get(500)]);
  });

  await t.test('solves the W1 totals', async () => {
    const wanted = EXPECTED_TOTALS.map(({ position }) => ({ sheetId: 'w1', rowId: rowIds.get(position), colId: 'w1-total' }));
    wanted.push({ sheetId: 'w1', rowId: rowIds.get(1), colId: 'w1-grand' });
    const solved = await structured('worksheets.solve', { cells: wanted });
    assert.equal(solved.cancelled, false);
    const values = solved.cells.map((c) => [c.status, c.value]);
    assert.deepEqual(values, [
      ...EXPECTED_TOTALS.map(({ total }) => ['value', { kind: 'Number', value: total }]),
      ['value', { kind: 'Number', value: EXPECTED_GRAND_TOTAL }],
    ]);
  });

  await t.test('a change set failing at its third command changes nothing', async () => {
    const before = await structured('worksheets.read', { sheetId: 'costs' });
    const [first] = before.rows;
    const e = await rejected('apply_changeset', {
      commands: [
        { kind: 'worksheets.setCell', sheetId: 'costs', rowId: first.id, colId: 'cost', raw: '999' },
        { kind: 'worksheets.setCell', sheetId: 'costs', rowId: first.id, colId: 'item', raw: 'gravel' },
        // The markup exists already.
        { kind: 'markups.create', markupId: 'wall-1', contentHash: hash, markupType: 'length',
          data: JSON.stringify({ type: 'polyline', points: [{ x: 0, y: 0 }, { x: 1, y: 0 }] }) },
      ],
    });
    assert.equal(e.code, -32000);
    assert.match(e.message, /#2: [A-Z_]+: /);
    assert.ok(e.data?.code, 'the error carries its code');
    assert.match(e.message, new RegExp(`#2: ${e.data.code}: `));
    assert.deepEqual((await structured('worksheets.read', { sheetId: 'costs' })).cells, before.cells);
  });

  await t.test('rendering without the desktop program running', async () => {
    const e = await rejected('documents.renderRegion', { contentHash: hash, page: 0 });
    assert.equal(e.code, -32000);
    assert.deepEqual(e.data, { code: 'APP_NOT_RUNNING' });
    assert.match(e.message, /^MCP error -32000: APP_NOT_RUNNING: .*documents\.renderRegion renders through the running/);
  });

  // Past the client's 10 MiB message bound (from about 12,800 rows) had every
  // touched cell been written out twice (text and structured content), as it
  // once was; the answer stays small and still says what was done.
  await t.test('a change set too large to list whole still answers with its seq and counts', async () => {
    // Past the reply's list bound of 10,000 entries, and no larger: the
    // figures at 100,000 rows belong to the change-set benchmark.
    const rows = 4000;
    const handles = Array.from({ length: rows }, (_, i) => `b${i + 1}`);
    const cells = handles.flatMap((handle, i) => [
      { rowHandle: handle, colId: 'big-item', raw: ITEMS[i % 3][0] },
      { rowHandle: handle, colId: 'big-qty', raw: String(i + 1) },
      { rowHandle: handle, colId: 'big-total', raw: '=costs.cost([item]) * [qty]' },
    ]);
    const result = await call('apply_changeset', {
      description: 'a large W1',
      commands: [
        { kind: 'worksheets.create', sheetId: 'big', name: 'Big W1' },
        { kind: 'worksheets.addColumn', sheetId: 'big', position: 1, colId: 'big-item', label: 'item' },
        { kind: 'worksheets.addColumn', sheetId: 'big', position: 2, colId: 'big-qty', label: 'qty' },
        { kind: 'worksheets.addColumn', sheetId: 'big', position: 3, colId: 'big-total', label: 'total' },
        { kind: 'worksheets.insertRows', sheetId: 'big', position: 1, rowHandles: handles },
        { kind: 'worksheets.bulkSetCells', sheetId: 'big', cells },
      ],
    });
    const done = result.structuredContent;
    assert.ok(done.changesetSeq >= 1);
    assert.equal(done.truncated, true);
    assert.equal(done.touchedCellsTotal, 3 * rows);
    assert.equal(done.touchedMarkupsTotal, 0);
    assert.equal(done.commandResultsTotal, 6);
    assert.ok(done.touchedCells.length < 3 * rows, 'the cell list is cut');
    assert.deepEqual(done.touchedCells[0], { sheetId: 'big', rowId: done.touchedCells[0].rowId, colId: 'big-item' });
    assert.deepEqual(done.commandResults.map((r) => r.cells), [0, 0, 0, 0, 0, 3 * rows]);
    assert.deepEqual(done.affectedSheets, ['big']);
    // The text block says what was done instead of repeating the lists.
    assert.equal(result.content.length, 1);
    const text = result.content[0].text;
    assert.ok(text.length < 1000, `a short text: ${text.length} characters`);
    assert.match(text, new RegExp(`^Change set ${done.changesetSeq} committed `));
    assert.match(text, new RegExp(`${3 * rows} touched cells`));
    assert.match(text, /truncated/);

    // The cut lists leave the rows the agent made addressable: the insert's
    // result names every row by its id, in the order of the handles.
    const inserted = done.commandResults[4];
    assert.equal(inserted.kind, 'worksheets.insertRows');
    assert.equal(inserted.rowIds.length, rows);
    const big = await structured('worksheets.read', { sheetId: 'big' });
    assert.deepEqual(big.rows.map((r) => r.id), inserted.rowIds);
    const lastId = inserted.rowIds[rows - 1];
    const last = await structured('worksheets.query', { sheetId: 'big', whereColId: 'big-qty', whereRaw: String(rows) });
    assert.deepEqual(last.rows.map((r) => r.id), [lastId]);
    // A later change set writes to the last handle's row by that id, and its
    // total solves: 4000 of rebar at 2.5.
    const again = await structured('apply_changeset', {
      description: 'the last row takes rebar',
      commands: [{ kind: 'worksheets.setCell', sheetId: 'big', rowId: lastId, colId: 'big-item', raw: 'rebar' }],
    });
    assert.deepEqual(again.touchedCells, [{ sheetId: 'big', rowId: lastId, colId: 'big-item' }]);
    const solved = await structured('worksheets.solve', { cells: [{ sheetId: 'big', rowId: lastId, colId: 'big-total' }] });
    assert.deepEqual(solved.cells.map((c) => [c.status, c.value]), [['value', { kind: 'Number', value: rows * 2.5 }]]);
  });

  await t.test('closes the task', async () => {
    assert.deepEqual(await structured('task.close'), { closed: 'price the ground floor' });
    const summary = await structured('project.summarize');
    assert.deepEqual(summary, { documents: 1, versions: 1, worksheets: summary.worksheets });
    assert.ok(summary.worksheets >= 2);
  });
});
