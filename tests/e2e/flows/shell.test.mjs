// The program's shell, one copy: the windows it opens at start, the page it
// serves from memory under its content security policy, the command channel
// both ways, the permission refusal of plugin commands, and a second launch
// handing its path to the running copy.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { useCopies, screenshotScreen, xWindows } from '../lib/harness.mjs';

// The page has mounted the interface (its module script, from the
// application's own origin, ran).
const interfaceMounted = 'return document.getElementById("root")?.childElementCount > 0';

describe('shell', () => {
  const [app] = useCopies(before, after, 'shell', [{ name: 'app', env: { USER: 'quill-e2e' } }]);

  it('shows the embedded page in "main" and keeps "dropzone" hidden', async () => {
    const { driver } = app;
    await driver.wait(() => driver.executeScript(interfaceMounted), 20000, 'the interface did not mount');
    assert.equal(await driver.executeScript('return location.href'), 'quill://app/');
    assert.equal(await driver.getTitle(), 'QuillFerry');
    await app.screenshot('main');
    screenshotScreen('shell', 'screen-at-start');

    const byTitle = Object.fromEntries(xWindows().map((w) => [w.title, w.mapState]));
    assert.equal(byTitle.QuillFerry, 'IsViewable', `X windows: ${JSON.stringify(byTitle)}`);
    assert.notEqual(byTitle['Quill DropZone'], 'IsViewable', `X windows: ${JSON.stringify(byTitle)}`);

    const handles = await app.windowsByPath();
    assert.ok(handles['/'], `windows: ${JSON.stringify(handles)}`);
    assert.ok(handles['/dropzone'], `windows: ${JSON.stringify(handles)}`);
    const main = await driver.getWindowHandle();
    await driver.switchTo().window(handles['/dropzone']);
    assert.equal(await driver.executeScript('return location.href'), 'quill://app/dropzone');
    await driver.wait(() => driver.executeScript(interfaceMounted), 20000, 'the interface did not mount in "dropzone"');
    await driver.switchTo().window(main);
  });

  it('serves the page with its policy header: listed inline scripts only', async () => {
    // The page's own inline scripts, before one more is added below.
    const listed = await app.driver.executeScript(`
      return Promise.all([...document.querySelectorAll('script:not([src])')].map(async (s) => {
        const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(s.textContent));
        return "'sha256-" + btoa(String.fromCharCode(...new Uint8Array(digest))) + "'";
      }));`);
    const violation = await app.driver.executeScript(`
      return new Promise((resolve) => {
        const report = (e) => resolve(e ? {
          directive: e.effectiveDirective, policy: e.originalPolicy, disposition: e.disposition,
          ran: window.__unlistedRan === true} : {ran: window.__unlistedRan === true});
        document.addEventListener('securitypolicyviolation', report, {once: true});
        const script = document.createElement('script');
        script.textContent = 'window.__unlistedRan = true';
        document.head.appendChild(script);
        setTimeout(() => report(null), 3000);
      });`);
    assert.equal(violation.ran, false);
    assert.match(violation.directive ?? '', /^script-src/, JSON.stringify(violation));
    assert.equal(violation.disposition, 'enforce');
    const directives = Object.fromEntries(violation.policy.split(';').map((d) => d.trim())
      .filter(Boolean).map((d) => [d.split(/\s+/)[0], d.slice(d.indexOf(' ') + 1)]));
    assert.match(directives['script-src'], /^'self' asset: http:\/\/asset\.localhost\b/);
    assert.ok(listed.length > 0, 'the page has no inline script');
    const sources = directives['script-src'].split(/\s+/);
    for (const digest of listed) assert.ok(sources.includes(digest), `${digest} not in script-src`);
    assert.doesNotMatch(directives['script-src'], /'unsafe-inline'/);
    assert.equal(directives['style-src'], "'unsafe-inline' 'self'");
  });

  it('answers commands and refuses plugin commands the window may not use', async () => {
    assert.deepEqual(await app.invoke('get_os_username'), { ok: true, value: 'quill-e2e' });
    assert.deepEqual(await app.invoke('plugin:native-utils|get_safe_download_dir'), {
      ok: false, error: 'Command plugin:native-utils|get_safe_download_dir not allowed by ACL',
    });
    assert.deepEqual(await app.invoke('check_launch_intent'), { ok: true, value: null });
  });

  it('delivers the events a command sends, in order', async () => {
    const folder = path.join(app.env.HOME, 'to-pack');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'a.txt'), 'x'.repeat(1000));
    await app.listenForEvents();
    const packed = await app.invoke('compress_for_transfer', { path: folder });
    assert.equal(packed.ok, true, JSON.stringify(packed));
    assert.ok(fs.existsSync(packed.value), `no archive at ${packed.value}`);
    await app.waitForEvent('quill:compress-done');
    const compressEvents = (await app.events()).filter((e) => e.event.startsWith('quill:compress-'));
    assert.deepEqual(compressEvents.map((e) => [e.event, String(e.payload)]), [
      ['quill:compress-started', '1000'],
      ['quill:compress-progress', '1000:1000'],
      ['quill:compress-done', 'null'],
    ]);
  });

  it('hands a second launch with a path to the running copy, whose send screen takes it', async () => {
    const intent = path.join(app.env.HOME, 'send me.txt');
    fs.writeFileSync(intent, 'hello');
    await app.listenForEvents();
    const second = await app.launchAgain([intent]);
    assert.equal(second.code, 0, `second launch: ${JSON.stringify(second)}`);
    const event = await app.waitForEvent('launch-intent');
    assert.equal(event.payload, intent);
    await app.driver.wait(() => app.driver.executeScript('return document.body.innerText.includes("send me.txt")'),
      10000, 'the interface does not show the handed-over file');
    await app.screenshot('after-second-launch');
  });

  it('writes no GLib/GTK critical warnings', async () => {
    assert.doesNotMatch(app.log(), /-CRITICAL \*\*/);
  });
});
