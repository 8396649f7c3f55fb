// Starts copies of the program under the current (isolated) X display, each
// behind its own WebKitWebDriver, and drives their windows.
//
// Environment, set by the CTest runner (run-flow.sh):
//   QF_APP                the program to start (with --automation)
//   QF_E2E_ARTIFACTS      folder for screenshots and logs kept after the run
//   QF_E2E_NODE_MODULES   node_modules installed by `npm ci` in the build tree
import { afterEach } from 'node:test';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const requireFromModules = createRequire(
  path.resolve(process.env.QF_E2E_NODE_MODULES ?? path.join(import.meta.dirname, '..', 'node_modules'), 'x.js'));
const webdriver = requireFromModules('selenium-webdriver');
const wdhttp = requireFromModules('selenium-webdriver/http');
export const { By, until, Key } = webdriver;

export const appPath = process.env.QF_APP ?? '';
const artifactsRoot = process.env.QF_E2E_ARTIFACTS ?? path.join(process.cwd(), 'e2e-artifacts');
const workRoot = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'qf-e2e-'));

// A fixed identity, so that runs are reproducible and two copies differ.
const secretKeys = [
  '0101010101010101010101010101010101010101010101010101010101010101',
  '0202020202020202020202020202020202020202020202020202020202020202',
];

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function artifactsDir(group) {
  const dir = path.join(artifactsRoot, group);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Saves the whole X screen (every mapped window of every copy).
export function screenshotScreen(group, name) {
  const file = path.join(artifactsDir(group), `${name}.png`);
  const r = spawnSync('import', ['-window', 'root', file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`import failed: ${r.stderr}`);
  return file;
}

// The X windows by title, with their map state ("IsViewable", "IsUnMapped").
export function xWindows() {
  const r = spawnSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const ids = [...r.stdout.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)"/gm)];
  return ids.map(([, id, title]) => {
    const info = spawnSync('xwininfo', ['-id', id], { encoding: 'utf8' }).stdout;
    return { id, title, mapState: /Map State: (\w+)/.exec(info)?.[1] ?? 'unknown' };
  });
}

// Picks `file` in the program's file dialog titled `title` (GTK's own
// chooser: no portal runs in the session) by typing its path into the
// location field, as a user can. Needs xdotool.
export async function chooseInFileDialog(title, file, timeout = 60000) {
  const xdotool = (...args) => {
    const r = spawnSync('xdotool', args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')} failed: ${r.stderr}`);
    return r.stdout;
  };
  let id = null;
  await waitFor(() => {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8' });
    id = r.stdout.split('\n').find(Boolean) ?? null;
    return id !== null;
  }, timeout, `the file dialog "${title}"`);
  const open = () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).stdout.length > 0;
  const deadline = Date.now() + timeout;
  while (open()) {
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for the file dialog "${title}" to close`);
    // The whole path is typed again on each round: on a busy display the
    // first keys can arrive before the location field has opened and land
    // elsewhere, leaving the field with the path's tail only.
    xdotool('windowfocus', '--sync', id);
    xdotool('key', '--clearmodifiers', 'ctrl+l');
    xdotool('key', '--clearmodifiers', 'ctrl+a');
    xdotool('type', '--delay', '20', file);
    // The chooser may still be busy completing the typed name and drop a
    // first Return: a second one follows before the path is typed again.
    for (let i = 0; i < 2 && open(); i++) {
      xdotool('windowfocus', '--sync', id);
      xdotool('key', '--clearmodifiers', 'Return');
      await waitFor(() => !open(), 3000, 'the dialog to close').catch(() => {});
    }
  }
}

// Caps the session's loopback at `mbit` megabits per second, or lifts the
// cap (null), so that a transfer surely lasts long enough to act during it.
// The session has its own network namespace, so nothing outside it slows.
export function limitLoopback(mbit) {
  const args = mbit === null
    ? ['qdisc', 'del', 'dev', 'lo', 'root']
    // A queue long enough that the cap delays packets rather than drops them.
    : ['qdisc', 'replace', 'dev', 'lo', 'root', 'tbf', 'rate', `${mbit}mbit`, 'burst', '128kb', 'latency', '5s'];
  const r = spawnSync('tc', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`tc ${args.join(' ')} failed: ${r.stderr}`);
}

export class Copy {
  // `launcher` runs the driver (and so the program) through a command such as
  // ['ip', 'netns', 'exec', NAME]; `driverHost` is the address the driver
  // listens on and the flow reaches it at.
  constructor(name, {
    index = 0, env = {}, multiInstance = false, args = [], binary = appPath, group = 'e2e',
    launcher = [], driverHost = '127.0.0.1',
  } = {}) {
    this.name = name;
    this.launcher = launcher;
    this.driverHost = driverHost;
    this.group = group;
    this.binary = binary;
    this.args = args;
    this.dir = path.join(workRoot, name);
    this.logPath = path.join(artifactsDir(group), `${name}.log`);
    const home = path.join(this.dir, 'home');
    this.env = {
      ...process.env,
      HOME: home,
      TMPDIR: path.join(this.dir, 'tmp'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_STATE_HOME: path.join(home, '.local', 'state'),
      XDG_DOWNLOAD_DIR: path.join(home, 'Downloads'),
      QUILLFERRY_SECRET_KEY: secretKeys[index % secretKeys.length],
      QUILLFERRY_RELAYS: '',
      // The display here has only Mesa's software GL, on which WebKit's GPU
      // painting threads crashed the web process under load; its CPU
      // painting draws the same pages.
      WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1',
      ...(multiInstance ? { QUILLFERRY_ALLOW_MULTI_INSTANCE: '1' } : {}),
      ...env,
    };
    delete this.env.QF_E2E_NODE_MODULES;
    for (const key of ['HOME', 'TMPDIR', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME',
      'XDG_STATE_HOME', 'XDG_DOWNLOAD_DIR']) {
      fs.mkdirSync(this.env[key], { recursive: true });
    }
  }

  // Starts WebKitWebDriver and, through it, the program; resolves once the
  // session is open (the program's first window is then the current one).
  async start() {
    this.port = await freePort();
    const log = fs.openSync(this.logPath, 'w');
    // The driver hands its own output streams to the program it starts, so
    // this file is the program's log too.
    const hostArgs = this.driverHost === '127.0.0.1' ? [] : [`--host=${this.driverHost}`];
    const [command, ...prefix] = [...this.launcher, 'WebKitWebDriver'];
    this.driverProcess = spawn(command, [...prefix, `--port=${this.port}`, ...hostArgs], {
      env: this.env, stdio: ['ignore', log, log],
    });
    fs.closeSync(log);
    this.driverExit = new Promise((resolve) => this.driverProcess.on('exit', resolve));
    const url = `http://${this.driverHost}:${this.port}`;
    await waitFor(async () => {
      try {
        return (await fetch(`${url}/status`)).ok;
      } catch {
        return false;
      }
    }, 10000, 'WebKitWebDriver to listen');
    const capabilities = new webdriver.Capabilities({
      'webkitgtk:browserOptions': { binary: this.binary, args: ['--automation', ...this.args] },
    });
    const executor = new wdhttp.Executor(new wdhttp.HttpClient(url));
    // The driver starts the program while it opens the session.
    this.launchedAt = Date.now();
    // Returns at once; the session itself is a promise inside.
    const driver = webdriver.WebDriver.createSession(executor, capabilities);
    // WebKitWebDriver waits for a program that never connects; notice one
    // that exited (or never came up) instead of waiting for the test timeout.
    let opened = false;
    const watch = (async () => {
      const started = Date.now();
      let seen = false;
      while (!opened) {
        const alive = childPids(this.driverProcess.pid).length > 0;
        seen ||= alive;
        if ((seen && !alive) || (!seen && Date.now() - started > 5000) || Date.now() - started > 60000) {
          throw new Error(`${this.name}: the program ${seen ? 'exited' : 'exited at once or never started'} before the WebDriver`
            + ` session opened; its log:\n${this.log().split('\n').slice(-40).join('\n')}`);
        }
        await sleep(200);
      }
    })();
    try {
      await Promise.race([driver.getSession(), watch]);
      this.driver = driver;
    } finally {
      opened = true;
    }
    // The driver may open a session even for a program that went away.
    if (childPids(this.driverProcess.pid).length === 0) {
      throw new Error(`${this.name}: the program exited as the session opened; its log:\n`
        + this.log().split('\n').slice(-40).join('\n'));
    }
    return this;
  }

  // Ends the session and makes sure the program is gone too: a copy left
  // running would take the next start's arguments as a second launch.
  async stop() {
    const programs = this.driverProcess ? childPids(this.driverProcess.pid) : [];
    if (this.driver) {
      // A session whose program is gone never answers.
      await Promise.race([this.driver.quit().catch(() => {}), sleep(5000)]);
      this.driver = null;
    }
    if (this.driverProcess && this.driverProcess.exitCode === null) {
      this.driverProcess.kill('SIGTERM');
      await Promise.race([this.driverExit, sleep(3000)]);
      if (this.driverProcess.exitCode === null) this.driverProcess.kill('SIGKILL');
    }
    for (const pid of programs) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }

  log() {
    return fs.readFileSync(this.logPath, 'utf8');
  }

  // The page's address and text, a screenshot of it and of the whole screen,
  // and the tail of the program's log, as one text. Each part is bounded in
  // time: a copy that hangs must not hang its own report.
  async failureReport(testName, logLines = 60) {
    const slug = `failed-${testName.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '').slice(0, 60)}`;
    const part = async (what, work) => {
      try {
        return await Promise.race([work(), sleep(15000).then(() => { throw new Error('no answer within 15 s'); })]);
      } catch (error) {
        return `(${what} unavailable: ${error.message.split('\n')[0]})`;
      }
    };
    const lines = [`\n===== ${this.name} when "${testName}" failed =====`];
    if (this.driver) {
      lines.push(`address: ${await part('address', () => this.driver.getCurrentUrl())}`);
      lines.push(`window screenshot: ${await part('screenshot', () => this.screenshot(slug))}`);
      const text = await part('page text', () => this.driver.executeScript('return document.body ? document.body.innerText : ""'));
      lines.push('page text:', String(text).slice(0, 4000));
    }
    lines.push(`screen screenshot: ${await part('screen', async () => screenshotScreen(this.group, `${this.name}-${slug}-screen`))}`);
    // Without the colour codes of a terminal.
    const log = await part('log', async () => this.log().replace(/\x1b\[[0-9;]*m/g, ''));
    lines.push(`log (${this.logPath}), last ${logLines} lines:`, ...log.split('\n').slice(-logLines));
    return `${lines.join('\n')}\n===== end of ${this.name} =====\n`;
  }

  async waitForLog(pattern, timeout = 10000) {
    let match = null;
    await waitFor(() => (match = pattern.exec(this.log())) !== null, timeout, `log line ${pattern}`);
    return match;
  }

  // The page as drawn. A composited page answers with the last frame it
  // painted, so let two frames pass first (a hidden window draws none: give
  // up after a second then). A page drawn without GL compositing answers with
  // the next frame it paints, and where nothing changes it paints none and the
  // answer never comes: while it is asked for, one invisible pixel changes at
  // every frame (a fully transparent colour for another), which draws the same
  // picture.
  async screenshot(name) {
    await this.driver.executeScript(`return Promise.race([
      new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
      new Promise((r) => setTimeout(r, 1000))])`);
    await this.driver.executeScript(`
      const pixel = document.createElement('div');
      pixel.id = 'qf-e2e-frame-pixel';
      pixel.style = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
      document.documentElement.append(pixel);
      let odd = false;
      const step = () => {
        if (!pixel.isConnected) return;
        odd = !odd;
        pixel.style.background = odd ? 'rgba(1,0,0,0)' : 'rgba(0,0,0,0)';
        requestAnimationFrame(step);
      };
      step();`);
    let png;
    try {
      png = await this.driver.takeScreenshot();
    } finally {
      await this.driver.executeScript("document.getElementById('qf-e2e-frame-pixel')?.remove()");
    }
    const file = path.join(artifactsDir(this.group), `${this.name}-${name}.png`);
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  // Switches the colour theme the way a change in another window of the
  // copy arrives: the stored choice, then the storage signal its store follows.
  async setTheme(theme) {
    await this.driver.executeScript(`
      const [theme] = arguments;
      localStorage.setItem('active-theme', JSON.stringify({ state: { activeTheme: theme }, version: 0 }));
      window.dispatchEvent(new StorageEvent('storage', { key: 'active-theme', storageArea: localStorage }));`, theme);
    await this.driver.wait(() => this.driver.executeScript(
      'return document.documentElement.classList.contains(arguments[0])', theme), 5000, `${this.name}: no ${theme} theme`);
  }

  // One screenshot of the page in the light and one in the dark theme
  // ("<name>-light", "<name>-dark"); the copy is left in the light theme.
  async screenshotThemes(name) {
    const files = [];
    for (const theme of ['light', 'dark']) {
      await this.setTheme(theme);
      files.push(await this.screenshot(`${name}-${theme}`));
    }
    await this.setTheme('light');
    return files;
  }

  // Window handles by the path of their page ("/", "/dropzone", "/tray").
  async windowsByPath() {
    const current = await this.driver.getWindowHandle();
    const byPath = {};
    for (const handle of await this.driver.getAllWindowHandles()) {
      await this.driver.switchTo().window(handle);
      byPath[await this.driver.executeScript('return location.pathname')] = handle;
    }
    await this.driver.switchTo().window(current);
    return byPath;
  }

  // The element whose own visible text is `text` (exactly, spaces folded),
  // the innermost one when several nest.
  async byText(text, timeout = 5000) {
    const literal = xpathLiteral(text);
    const locator = By.xpath(`//*[normalize-space(.)=${literal} and not(.//*[normalize-space(.)=${literal}])]`);
    return this.driver.wait(until.elementLocated(locator), timeout, `no element with text "${text}"`);
  }

  // The first element of an ARIA role (explicit, or implied by its tag) whose
  // accessible name (aria-label, else visible text) is `name`.
  async byRole(role, name, timeout = 5000) {
    let found = null;
    await waitFor(async () => {
      found = await this.driver.executeScript(findByRoleScript, role, name);
      return found !== null;
    }, timeout, `no ${role} named "${name}"`);
    return found;
  }

  async click(element) {
    await element.click();
  }

  // Finds and clicks in one step. A list that redraws (an inbox refreshing,
  // a contact arriving) can replace the element between the find and the
  // click, and a page that repaints (a theme switched, a toast fading) can
  // cover it for a moment; WebDriver then refuses the click, which never
  // happened, so the element is found and clicked again.
  async clickText(text, timeout = 5000) {
    await this.#clickFound(() => this.byText(text, timeout), timeout);
  }

  async clickRole(role, name, timeout = 5000) {
    await this.#clickFound(() => this.byRole(role, name, timeout), timeout);
  }

  async #clickFound(find, timeout) {
    const refused = new Set(['StaleElementReferenceError', 'ElementClickInterceptedError', 'ElementNotInteractableError']);
    const deadline = Date.now() + timeout;
    for (;;) {
      try {
        await (await find()).click();
        return;
      } catch (error) {
        if (!refused.has(error?.name) || Date.now() >= deadline) throw error;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    }
  }

  async type(element, text) {
    await element.sendKeys(text);
  }

  // Calls a command through the page's channel, as the web interface does.
  // Resolves with {ok: true, value} or {ok: false, error: <the refusal text>}.
  async invoke(cmd, args = {}) {
    return this.driver.executeScript(invokeScript, cmd, args);
  }

  // Starts collecting the shell's events in the page; `events()` reads them.
  async listenForEvents() {
    await this.driver.executeScript(`
      if (!window.__qfEvents) {
        window.__qfEvents = [];
        window.addEventListener('quill:native-event', (e) => window.__qfEvents.push(e.detail));
      }`);
  }

  async events() {
    return this.driver.executeScript('return window.__qfEvents || []');
  }

  async waitForEvent(name, timeout = 10000) {
    let event = null;
    await waitFor(async () => {
      event = (await this.events()).find((e) => e.event === name) ?? null;
      return event !== null;
    }, timeout, `event "${name}"`);
    return event;
  }

  // Runs the program once more, directly, as this copy's user (same HOME,
  // XDG folders and session bus); resolves with its exit status and output.
  async launchAgain(args, timeout = 20000) {
    return new Promise((resolve, reject) => {
      const child = spawn(this.binary, args, { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      child.stdout.on('data', (d) => { output += d; });
      child.stderr.on('data', (d) => { output += d; });
      const timer = setTimeout(() => {
        child.kill('SIGKILL');
        reject(new Error(`second launch did not exit within ${timeout} ms:\n${output}`));
      }, timeout);
      child.on('exit', (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal, output });
      });
    });
  }
}

const invokeScript = `
  const [cmd, args] = arguments;
  return window.webkit.messageHandlers.quill.postMessage({kind: 'invoke', cmd, args})
    .then((value) => ({ok: true, value: value === undefined ? null : value}),
          (error) => ({ok: false, error: String(error && error.message !== undefined ? error.message : error)}));`;

const findByRoleScript = `
  const [role, name] = arguments;
  const implied = {
    button: 'button, input[type=button], input[type=submit]',
    link: 'a[href]',
    textbox: 'input:not([type]), input[type=text], input[type=search], input[type=password], textarea',
    checkbox: 'input[type=checkbox]',
    heading: 'h1, h2, h3, h4, h5, h6',
    dialog: 'dialog',
  };
  const selector = '[role="' + role + '"]' + (implied[role] ? ', ' + implied[role] : '');
  const fold = (s) => (s || '').replace(/\\s+/g, ' ').trim();
  for (const el of document.querySelectorAll(selector)) {
    const label = el.getAttribute('aria-label')
      || (el.labels && el.labels[0] && el.labels[0].textContent)
      || el.getAttribute('placeholder') || el.value && el.type !== 'text' && el.value
      || el.textContent;
    if (fold(label) === name) return el;
  }
  return null;`;

function xpathLiteral(text) {
  if (!text.includes('"')) return `"${text}"`;
  if (!text.includes("'")) return `'${text}'`;
  return `concat(${text.split('"').map((p) => `"${p}"`).join(`, '"', `)})`;
}

// The children of `parent` that still run (not those that exited and wait
// to be reaped).
function childPids(parent) {
  const r = spawnSync('pgrep', ['-P', String(parent)], { encoding: 'utf8' });
  return r.stdout.split('\n').filter(Boolean).map(Number).filter((pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
    } catch {
      return false;
    }
  });
}

export async function waitFor(check, timeout, what) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(50);
  }
}

// Starts copies side by side and stops them all when the flow ends, also
// when it fails half-way. Usage inside a node:test `describe`:
//   const copies = useCopies(before, after, 'share', [{name: 'alice'}, {name: 'bob'}]);
export function useCopies(before, after, group, specs) {
  const copies = specs.map((spec, index) => new Copy(spec.name, {
    index, group, multiInstance: specs.length > 1, ...spec,
  }));
  before(async () => {
    try {
      for (const copy of copies) await copy.start();
      // Side by side rather than stacked at 0,0 (Xvfb has no window manager),
      // each right of the one before, so that a screenshot of the screen
      // shows every copy whole.
      if (copies.length > 1) {
        let x = 0;
        for (const copy of copies) {
          const window = copy.driver.manage().window();
          await window.setRect({ x, y: 0 });
          x += (await window.getRect()).width;
        }
      }
    } catch (error) {
      // The flow's tests are then cancelled without a report of their own.
      for (const copy of copies) process.stderr.write(await copy.failureReport('starting the copies'));
      throw error;
    }
  });
  // What each copy showed when a flow failed, printed with the failure: a
  // flake seen once in CI is otherwise gone without a trace.
  afterEach(async (t) => {
    if (t.passed) return;
    for (const copy of copies) process.stderr.write(await copy.failureReport(t.name));
  });
  after(async () => {
    await Promise.all(copies.map((copy) => copy.stop()));
  });
  return copies;
}
