// The settings page's update panel against a release feed the flow serves
// itself (the test build asks http://127.0.0.1:47801/latest.json and trusts
// the test key): a feed that answers 404 and a badly signed package are
// shown as failures and install nothing; a newer release signed with the
// test key is offered and installed, byte for byte, at the place
// QUILLFERRY_UPDATE_TARGET names inside the copy's TMPDIR.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { useCopies, waitFor, By, until } from '../lib/harness.mjs';
import { startUpdateFeed, minisign, testKey, otherKey } from '../lib/update-feed.mjs';

const interfaceMounted = 'return document.getElementById("root")?.childElementCount > 0';
const release = '99.0.0';

describe('updates', () => {
  const [copy] = useCopies(before, after, 'updates', [{ name: 'updater' }]);
  const installDir = path.join(copy.env.TMPDIR, 'installed');
  const target = path.join(installDir, 'quillferry');
  fs.mkdirSync(installDir, { recursive: true });
  copy.env.QUILLFERRY_UPDATE_TARGET = target;
  let feed;

  before(async () => {
    feed = await startUpdateFeed();
  });
  after(async () => {
    await feed?.close();
  });

  const pageText = () => copy.driver.executeScript('return document.body.innerText');
  const panel = () => copy.driver.executeScript(
    'return [...document.querySelectorAll("section")].find((s) => s.querySelector("img[alt=QuillLogo]"))');

  // The panel scrolled into view, then the window.
  async function shoot(name) {
    await copy.driver.executeScript('arguments[0].scrollIntoView({block: "center"})', await panel());
    return copy.screenshot(name);
  }

  async function useTheme(theme) {
    await copy.clickRole('button', theme === 'dark' ? 'Dark' : 'Light');
    await waitFor(async () => (await copy.driver.executeScript(
      'return document.documentElement.classList.contains("dark")')) === (theme === 'dark'), 5000, `the ${theme} theme`);
  }

  // A failure goes back to the button by itself after a few seconds, which
  // on a loaded machine can pass between two looks at the page: the page
  // keeps the text of every failure shown since the last check began.
  const recordFailures = `
    window.__qfFailures = [];
    if (!window.__qfFailureWatch) {
      let shown = null;
      window.__qfFailureWatch = new MutationObserver(() => {
        const alert = document.querySelector('section [role=alert]');
        if (alert && alert !== shown) window.__qfFailures.push(alert.innerText);
        shown = alert;
      });
      window.__qfFailureWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
    }`;

  async function checkForUpdates() {
    const button = await copy.byText('Check for Updates', 10000);
    await copy.driver.executeScript(recordFailures);
    await copy.click(button);
  }

  async function failure() {
    const [alert] = await copy.driver.wait(async () => {
      const seen = await copy.driver.executeScript('return window.__qfFailures');
      return seen.length > 0 ? seen : null;
    }, 30000, 'the panel shows no failure');
    return alert.replace(/\s+/g, ' ');
  }

  // Back to the button (a failure also goes back by itself after a while).
  async function dismiss() {
    await copy.driver.executeScript(
      '[...document.querySelectorAll("section button")].find((b) => b.textContent.trim() === "Dismiss")?.click()');
    await copy.byText('Check for Updates', 10000);
  }

  function leftovers() {
    return fs.readdirSync(installDir);
  }

  it('opens the settings page', async () => {
    const { driver } = copy;
    await driver.wait(() => driver.executeScript(interfaceMounted), 20000, 'the interface did not mount');
    await copy.click(await driver.wait(until.elementLocated(By.css('a[href="/settings"]')), 20000,
      'no link to the settings page'));
    await copy.byText('Check for Updates', 20000);
    // The program asks the feed once by itself, 3 s after its interface
    // appears. Answered while the feed offers a release, that check would make
    // the panel check again in the middle of a flow, replacing the offer under
    // its click; answered now (404), it offers nothing.
    await waitFor(() => feed.checks > 0, 60000, 'the start-up update check');
  });

  for (const theme of ['light', 'dark']) {
    it(`a feed that answers 404 is a failed check, not "up to date" (${theme})`, async () => {
      await useTheme(theme);
      feed.fail(404);
      await checkForUpdates();
      const text = await failure();
      await shoot(`failure-404-${theme}`);
      assert.match(text, /^Update check failed /);
      assert.match(text, /HTTP 404/);
      assert.doesNotMatch(await pageText(), /up to date/i);
      await dismiss();
      assert.deepEqual(leftovers(), []);
    });
  }

  // A package whose signature does not hold is downloaded, refused, and leaves nothing behind.
  const badlySigned = [
    { name: 'bytes changed after signing', theme: 'light', sign: (pkg) => minisign(Buffer.concat([pkg, Buffer.from('x')]), testKey()),
      error: /signature does not match/ },
    { name: 'signed with another key', theme: 'dark', sign: (pkg) => minisign(pkg, otherKey()), error: /signed with another key/ },
  ];
  for (const { name, theme, sign, error } of badlySigned) {
    it(`refuses a badly signed package: ${name} (${theme})`, async () => {
      await useTheme(theme);
      const pkg = crypto.randomBytes(256 * 1024);
      feed.offer({ version: release, pkg, signature: sign(pkg) });
      await checkForUpdates();
      await copy.byText(`Update v${release} Available!`, 30000);
      await shoot(`offer-${theme}`);
      await copy.clickText('Update Now');
      const text = await failure();
      await shoot(`failure-signature-${theme}`);
      // The check went well; what failed is the install.
      assert.match(text, /^Update failed /);
      assert.match(text, error);
      assert.match(text, /nothing was installed/);
      assert.deepEqual(leftovers(), []);
      await dismiss();
    });
  }

  // The panel restarts the program once the update is in place; the restart
  // is held here (the page's request is recorded, not passed on) so that the
  // finished install stays on screen and the session lives on.
  const holdRestart = `
    const handler = window.webkit.messageHandlers.quill;
    const send = handler.postMessage.bind(handler);
    window.__qfRestartAsked = false;
    // Held, or the collector may drop this wrapper (and the override with it) for a fresh one.
    window.__qfHandler = handler;
    handler.postMessage = (message) => {
      if (message && message.cmd === 'plugin:process|restart') {
        window.__qfRestartAsked = true;
        return new Promise(() => {});
      }
      return send(message);
    };`;

  it('installs a newer release signed with the test key', async () => {
    const { driver } = copy;
    await useTheme('light');
    await driver.executeScript(holdRestart);
    // A few MiB, so that the download is seen in progress.
    const pkg = crypto.randomBytes(8 * 1024 * 1024);
    feed.offer({ version: release, pkg, signature: minisign(pkg, testKey()) });
    await checkForUpdates();
    await copy.byText(`Update v${release} Available!`, 30000);
    await copy.clickText('Update Now');
    await driver.wait(() => driver.executeScript('return window.__qfRestartAsked'), 30000,
      'the panel did not restart the program after the install');
    await shoot('installed-light');
    // The finished install stays on screen (the restart is held): seen in the dark theme too.
    await useTheme('dark');
    await shoot('installed-dark');
    assert.match(await pageText(), /100%/);
    assert.deepEqual(leftovers(), ['quillferry']);
    assert.ok(fs.readFileSync(target).equals(pkg), 'the installed file is not the package');
    assert.equal(fs.statSync(target).mode & 0o777, 0o755);
    assert.match(copy.log(), /update installed/);
  });
});
