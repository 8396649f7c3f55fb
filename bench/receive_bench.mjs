// Receiving a 1 GiB file through the window against the headless driver
// (quillferry-transfer receive), both from the same sender in the same
// isolated display session, alternating runs.
//
//   window    the transfer code pasted on the Receive tab, from the click on
//             "Connect & Receive" until the completion screen shows and the
//             whole file is in the Downloads folder
//   headless  `quillferry-transfer receive` from its start until it exits
//
// ratio = headless time / window time (the window's share of the headless
// throughput; the progress events it draws must not slow the transfer).
// The CPU time the window's process and its web process spend during the
// transfer is read from /proc; the headless receiver's is told by bash's
// `times` after it exits.
//
//   node receive_bench.mjs <program> <quillferry-transfer>   (run by the receive_bench script)
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Copy, By, until } from '../tests/e2e/lib/harness.mjs';

const [app, tool] = process.argv.slice(2);
const runs = Number(process.env.QF_BENCH_RUNS ?? 3);
const size = Number(process.env.QF_BENCH_BYTES ?? 1024 * 1024 * 1024);
const work = fs.mkdtempSync(path.join(process.env.TMPDIR ?? os.tmpdir(), 'qf-receive-bench-'));
const ticks = 100;  // clock ticks per second of /proc/<pid>/stat on Linux
const fileName = 'bench-1gib.bin';
const shaderCache = path.join(work, 'shader-cache');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// Incompressible content, written in pieces.
function makeFile(file) {
  const fd = fs.openSync(file, 'w');
  const piece = 16 * 1024 * 1024;
  for (let written = 0; written < size; written += piece) {
    fs.writeSync(fd, crypto.randomBytes(Math.min(piece, size - written)));
  }
  fs.closeSync(fd);
}

// The process's own user + system CPU seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

function childrenOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function descendantsOf(pid) {
  return childrenOf(pid).flatMap((child) => [child, ...descendantsOf(child)]);
}

// What the kernel said about the program lately (a crash or a kill leaves
// nothing in its own log), where the kernel's log may be read.
function kernelLines() {
  const dmesg = spawnSync('dmesg', [], { encoding: 'utf8' });
  const lines = dmesg.status === 0 ? dmesg.stdout.split('\n').filter((l) => /quillferry|out of memory|oom/i.test(l)) : [];
  return lines.length ? `\nthe kernel's log:\n${lines.slice(-5).join('\n')}` : '';
}

const command = (pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();

// The sender: the headless driver sharing the file on loopback; resolves with the ticket.
async function startSender(file) {
  const sender = spawn(tool, ['send', '--loopback', '--no-relay', file], {
    env: { ...process.env, QUILLFERRY_RELAYS: '', TMPDIR: work }, stdio: ['ignore', 'pipe', 'ignore'],
  });
  const lines = readline.createInterface({ input: sender.stdout });
  const ticket = await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      if (line.startsWith('ticket ')) resolve(line.slice('ticket '.length).trim());
      if (line.startsWith('error ')) reject(new Error(`sender: ${line}`));
    });
    sender.on('exit', (code) => reject(new Error(`sender exited (${code}) before its ticket`)));
  });
  // Its event lines are not read further; let them drain.
  sender.stdout.resume();
  return { sender, ticket };
}

async function headlessRun(ticket, round) {
  const out = path.join(work, `headless-${round}`);
  fs.mkdirSync(out);
  const started = process.hrtime.bigint();
  // Through bash, whose `times` tells the receiver's CPU time once it has exited.
  const receiver = spawn('bash', ['-c', '"$@" >&3; status=$?; times; exit $status', 'bash',
    tool, 'receive', '--loopback', '--no-relay', ticket, out], {
    env: { ...process.env, QUILLFERRY_RELAYS: '', TMPDIR: work }, stdio: ['ignore', 'pipe', 'inherit', 'pipe'],
  });
  let last = '';
  let times = '';
  receiver.stdio[3].on('data', (d) => { last = (last + d).slice(-4096); });
  receiver.stdout.on('data', (d) => { times += d; });
  const code = await new Promise((resolve) => receiver.on('close', resolve));
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  if (code !== 0) throw new Error(`headless receive failed (${code}): ${last}`);
  const received = path.join(out, fileName);
  if (fs.statSync(received).size !== size) throw new Error('headless: the file is incomplete');
  fs.rmSync(out, { recursive: true, force: true });
  // `times` prints the shell's own user and system time, then its children's: "0m3.120s 0m1.050s".
  const seconds = (text) => { const [, m, s] = /(\d+)m([\d.]+)s/.exec(text); return Number(m) * 60 + Number(s); };
  const [user, system] = times.trim().split('\n').at(-1).split(' ');
  return { ms, cpu: seconds(user) + seconds(system) };
}

const completed = "return document.body.innerText.includes('Transfer Completed Successfully')";

async function windowRun(ticket, round) {
  // Each copy has a new home; the compiled shaders of the software renderer
  // are kept across them, as a user's cache keeps them from one start to the next.
  const copy = new Copy(`window-${round}`, { binary: app, group: 'receive-bench', env: { MESA_SHADER_CACHE_DIR: shaderCache } });
  try {
    await copy.start();
    const { driver } = copy;
    await driver.wait(() => driver.executeScript('return document.getElementById("root")?.childElementCount > 0'),
      20000, 'the interface did not mount');
    await copy.click(await copy.byRole('tab', 'Receive', 20000));
    const field = await driver.wait(until.elementLocated(By.css('textarea[placeholder="Paste transfer code here..."]')),
      20000, 'no field for the transfer code');
    // Pasted at once, as a paste does (typing it key by key is slow and not what is measured).
    await driver.executeScript(`
      const [field, text] = arguments;
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
      set.call(field, text);
      field.dispatchEvent(new Event('input', {bubbles: true}));`, field, ticket);
    await driver.wait(async () => (await driver.executeScript(
      'return document.querySelector(\'[data-testid="ticket-preview"]\')?.innerText || ""')).includes(fileName),
    30000, 'no preview of the file');
    const receive = await copy.byText('Connect & Receive', 10000);
    await driver.wait(() => receive.isEnabled(), 10000, '"Connect & Receive" stays disabled');

    // The program is the driver's child that runs this binary (not some other
    // helper the driver may have started, which could end at any time).
    const binary = fs.realpathSync(app);
    const program = childrenOf(copy.driverProcess.pid).find((pid) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/exe`) === binary;
      } catch {
        return false;
      }
    });
    if (program === undefined) throw new Error('the program is not among the driver\'s children');
    // comm is cut at 15 characters: "WebKitWebProces".
    const web = descendantsOf(program).filter((pid) => /^WebKitWebProc/.test(command(pid)));
    if (web.length === 0) throw new Error('no web process under the program');
    const cpuBefore = [cpuSeconds(program), web.reduce((s, pid) => s + cpuSeconds(pid), 0)];
    const started = process.hrtime.bigint();
    await receive.click();
    // The file on disk first (watched from here, which costs the page nothing), then the screen.
    const received = path.join(copy.env.XDG_DOWNLOAD_DIR, fileName);
    const deadline = Date.now() + 600000;
    while (!fs.existsSync(received) || fs.statSync(received).size !== size) {
      if (!fs.existsSync(`/proc/${program}`) || Date.now() > deadline) {
        throw new Error(`the window's receive did not finish (${fs.existsSync(`/proc/${program}`) ? 'timed out' : 'the program is gone'});`
          + ` its log:\n${copy.log().split('\n').slice(-30).join('\n')}${kernelLines()}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    // Asked every 10 ms (not the driver's default 200 ms, which would count up
    // to a fifth of a second that the window did not take).
    await driver.wait(() => driver.executeScript(completed), 120000, 'no completion screen', 10);
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    const cpu = [cpuSeconds(program) - cpuBefore[0], web.reduce((s, pid) => s + cpuSeconds(pid), 0) - cpuBefore[1]];
    // The program's peak resident memory: a receive that buffers what it
    // downloads shows here (and is what an out-of-memory kill would end).
    const peakMib = Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${program}/status`, 'utf8'))?.[1] ?? 0) / 1024;
    await copy.screenshot('completed');
    return { ms, programCpu: cpu[0], webCpu: cpu[1], peakMib };
  } finally {
    await copy.stop();
    // The web process may still be writing its caches as it goes.
    fs.rmSync(copy.dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

const file = path.join(work, fileName);
makeFile(file);
const { sender, ticket } = await startSender(file);
const results = { window: [], headless: [] };
try {
  // One untimed receive of each first, so that both start from a warm sender,
  // page cache and (for the window) shader cache.
  await headlessRun(ticket, 'warm-up');
  await windowRun(ticket, 'warm-up');
  for (let round = 0; round < runs; round++) {
    const headless = await headlessRun(ticket, round);
    const windowed = await windowRun(ticket, round);
    results.headless.push(headless);
    results.window.push(windowed);
    const mibs = (ms) => (size / 1048576 / (ms / 1000)).toFixed(0);
    console.log(`round ${round + 1}: window ${windowed.ms.toFixed(0)} ms (${mibs(windowed.ms)} MiB/s; CPU: window process`
      + ` ${windowed.programCpu.toFixed(2)} s, web process ${windowed.webCpu.toFixed(2)} s;`
      + ` window process peak ${windowed.peakMib.toFixed(0)} MiB),`
      + ` headless ${headless.ms.toFixed(0)} ms (${mibs(headless.ms)} MiB/s; CPU ${headless.cpu.toFixed(2)} s);`
      + ` load average ${os.loadavg()[0].toFixed(1)}`);
  }
} finally {
  sender.kill('SIGTERM');
  await new Promise((resolve) => sender.on('exit', resolve));
  fs.rmSync(work, { recursive: true, force: true });
}

const windowMs = median(results.window.map((r) => r.ms));
const headlessMs = median(results.headless.map((r) => r.ms));
console.log(`cpu_s window_process=${median(results.window.map((r) => r.programCpu)).toFixed(2)}`
  + ` web_process=${median(results.window.map((r) => r.webCpu)).toFixed(2)}`
  + ` headless=${median(results.headless.map((r) => r.cpu)).toFixed(2)} (median per transfer)`);
console.log(`receive_1gib_ms window=${windowMs.toFixed(0)} headless=${headlessMs.toFixed(0)}`
  + ` ratio=${(headlessMs / windowMs).toFixed(3)} (goal >= 0.95)`);
