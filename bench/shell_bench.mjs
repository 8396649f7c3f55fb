// The shell's start-up and channel cost against an empty WebKitGTK window
// (shell_baseline), both started the same way in the same run: through
// WebKitWebDriver with --automation, inside one isolated display session.
//
//   first paint   from the moment the driver is asked to start the program
//                 to the page's first contentful paint (the page's own paint
//                 timing, on the same wall clock)
//   paint after   first paint less the start of the page's load, and the
//   load start    rounds in which it came more than 80 ms after it
//   invoke        one command round trip through the "quill" channel, timed
//                 in the page; WebKit rounds performance.now() to 1 ms, so
//                 calls are timed in batches and the median batch mean taken
//
// Each start gets a fresh home, so the GL driver compiles its shaders afresh,
// as on a program's first start; without a GPU (Mesa's llvmpipe) that takes the
// web process's compositor a few hundred milliseconds (the application then
// draws without GL compositing; the empty window still compiles them).
// QF_BENCH_SHADERS=warm keeps each program's shader cache between its starts
// instead (one untimed start fills it), as on every later start.
//
//   node shell_bench.mjs <application> <baseline>   (run by the shell_bench script)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Copy } from '../tests/e2e/lib/harness.mjs';

const [app, baseline] = process.argv.slice(2);
const runs = Number(process.env.QF_BENCH_RUNS ?? 5);
const batches = 30;
const callsPerBatch = 50;
const stallMs = 80;
const warmShaders = process.env.QF_BENCH_SHADERS === 'warm';
const shaderCaches = {};
function shaderEnv(label) {
  if (!warmShaders) return {};
  shaderCaches[label] ??= fs.mkdtempSync(path.join(os.tmpdir(), `qf-shaders-${label}-`));
  return { MESA_SHADER_CACHE_DIR: shaderCaches[label] };
}

const firstPaintScript = `
  const deadline = Date.now() + 20000;
  return new Promise((resolve, reject) => {
    const look = () => {
      const paint = performance.getEntriesByName('first-contentful-paint')[0];
      if (paint) return resolve([performance.timeOrigin, paint.startTime]);
      if (Date.now() > deadline) return reject(new Error('no first contentful paint'));
      setTimeout(look, 20);
    };
    look();
  });`;

const invokeScript = `
  const [cmd, warmup, batches, perBatch] = arguments;
  const channel = window.webkit.messageHandlers.quill;
  const call = () => channel.postMessage({kind: 'invoke', cmd, args: {}});
  return (async () => {
    for (let i = 0; i < warmup; i++) await call();
    const means = [];
    for (let b = 0; b < batches; b++) {
      const start = performance.now();
      for (let i = 0; i < perBatch; i++) await call();
      means.push((performance.now() - start) / perBatch);
    }
    return means;
  })();`;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function oneRun(label, binary, round, commands) {
  const copy = new Copy(`${label}-${round}`, { binary, group: 'shell-bench', env: shaderEnv(label) });
  try {
    await copy.start();
    const [navigationStart, paintAfterStart] = await copy.driver.executeScript(firstPaintScript);
    let cmd = null;
    for (const candidate of commands) {
      if ((await copy.invoke(candidate)).ok) {
        cmd = candidate;
        break;
      }
    }
    if (cmd === null) throw new Error(`${label}: none of ${commands.join(', ')} answers`);
    const means = await copy.driver.executeScript(invokeScript, cmd, 200, batches, callsPerBatch);
    return {
      firstPaint: navigationStart + paintAfterStart - copy.launchedAt,
      // Where the time goes: until the page's load starts, and from there to the paint.
      untilLoad: navigationStart - copy.launchedAt,
      invoke: median(means),
      cmd,
    };
  } finally {
    await copy.stop();
  }
}

const results = { app: [], baseline: [] };
let appCommand = '';
if (warmShaders) {
  await oneRun('baseline', baseline, 'warm-up', ['echo']);
  await oneRun('app', app, 'warm-up', ['get_os_username', 'plugin:os|platform']);
  for (const [label, dir] of Object.entries(shaderCaches)) {
    if (fs.readdirSync(dir).length === 0) console.log(`warning: the ${label}'s start left no shader cache in ${dir}`);
  }
}
// Alternate the two so drift on the machine hits both alike.
for (let round = 0; round < runs; round++) {
  const base = await oneRun('baseline', baseline, round, ['echo']);
  const ours = await oneRun('app', app, round, ['get_os_username', 'plugin:os|platform']);
  appCommand = ours.cmd;
  results.baseline.push(base);
  results.app.push(ours);
  console.log(`round ${round + 1}: first paint app ${ours.firstPaint.toFixed(0)} ms (load starts at ${ours.untilLoad.toFixed(0)}),`
    + ` baseline ${base.firstPaint.toFixed(0)} ms (load starts at ${base.untilLoad.toFixed(0)});`
    + ` invoke app ${(ours.invoke * 1000).toFixed(0)} us, baseline ${(base.invoke * 1000).toFixed(0)} us`);
}

const paintApp = median(results.app.map((r) => r.firstPaint));
const paintBase = median(results.baseline.map((r) => r.firstPaint));
const invokeApp = median(results.app.map((r) => r.invoke));
const invokeBase = median(results.baseline.map((r) => r.invoke));
// The paint comes a few tens of milliseconds after the load starts, or, when
// the web process's compositor holds the page's frames back meanwhile (it
// compiles its shaders for the first frames it draws), some hundred more.
const afterLoad = (r) => r.firstPaint - r.untilLoad;
const stalled = (list) => list.filter((r) => afterLoad(r) > stallMs).length;
console.log(`paint_after_load_start_ms app=${median(results.app.map(afterLoad)).toFixed(0)}`
  + ` baseline=${median(results.baseline.map(afterLoad)).toFixed(0)};`
  + ` rounds painted more than ${stallMs} ms after it: app ${stalled(results.app)}/${runs},`
  + ` baseline ${stalled(results.baseline)}/${runs}`);
console.log(`invoke command: ${appCommand}; shader cache: ${warmShaders ? 'kept between starts' : 'empty at each start'}`);
console.log(`invoke_us app=${(invokeApp * 1000).toFixed(0)} baseline=${(invokeBase * 1000).toFixed(0)} ratio=${(invokeApp / invokeBase).toFixed(3)} (goal app <= 1000 us)`);
console.log(`first_paint_ms app=${paintApp.toFixed(0)} baseline=${paintBase.toFixed(0)} ratio=${(paintApp / paintBase).toFixed(3)} (goal <= 1.15)`);
